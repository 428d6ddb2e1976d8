// The pull-request card, its answer, and the push and `gh` run behind it.
#include "vendrel/code/pull_request.hpp"

#include <fmt/format.h>

#include <tuple>

#include "vendrel/agents/permission_mode.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/watch.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"
#include "vn_git/git.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::code::changes {

namespace {

constexpr std::string_view kGitHubHost = "github.com";

// Whether the session's permission mode is bypass: a pull request then needs no confirmation.
bool bypass_mode(const view::AppView& v, int64_t session) {
  return agents::permission_mode_of(v, session) == agents::PermissionMode::Bypass;
}

std::string output_text(const std::string& bytes) {
  return std::string(vn::trim(vn::lossy_utf8(bytes)));
}

// Writes the outcome into the card and the events; `branch`, when given, is the branch the job
// acted on in place of the card's (its new name), which the card then names.
void write_outcome(view::AppView& v, int64_t message, int64_t session,
                   const std::expected<std::string, std::string>& outcome, vn_ui::Context& cx,
                   const std::optional<std::string>& branch = std::nullopt) {
  auto& store = v.core.store;
  if (outcome) {
    agents::save_event(v, session, "done", fmt::format("Pull request: {}", *outcome), cx);
  } else {
    agents::save_event(v, session, "error", fmt::format("Pull request not created: {}", outcome.error()), cx);
  }
  // A card that cannot be read is not written over with only the new keys.
  auto card = store.message(message);
  if (!card || !card->body.is_object()) return;
  vn::Json body = card->body;
  if (branch) body["branch"] = *branch;
  if (outcome) {
    body["status"] = "done";
    body["url"] = *outcome;
  } else {
    body["status"] = "failed";
    body["error"] = outcome.error();
  }
  agents::save_update(v, session, message, std::move(body), cx);
}

}  // namespace

std::string pull_request_base(std::string_view base) {
  for (std::string_view prefix : {"refs/remotes/origin/", "remotes/origin/", "origin/"}) {
    if (base.starts_with(prefix) && base.size() > prefix.size())
      return std::string(base.substr(prefix.size()));
  }
  return std::string(base);
}

std::optional<std::string> refuse_branch(std::string_view branch, std::string_view base) {
  if (branch.empty() || branch == "HEAD") {
    return std::string("The session is not on a branch of its own (HEAD), so there is nothing to push.");
  }
  if (branch == pull_request_base(base) || branch == base) {
    return fmt::format("Branch {} is the base branch: a pull request needs a branch of its own.", branch);
  }
  return std::nullopt;
}

std::expected<void, std::string> request_pull_request(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  auto s = v.core.store.session(session);
  if (!s) return std::unexpected(s.error().full());
  if (s->base.empty()) {
    return std::unexpected(
        std::string("This project is a plain folder: open pull requests from the repo inside it."));
  }
  const std::string base = pull_request_base(s->base);
  if (auto refused = refuse_branch(s->branch, s->base)) return std::unexpected(*refused);
  vn::Json body = vn::Json::object();
  body["branch"] = s->branch;
  body["base"] = base;
  body["status"] = "pending";
  auto id = v.core.store.add_message(session, "system", "pr_confirm", body);
  if (!id) return std::unexpected(id.error().full());
  agents::save_event(v, session, "approval",
                     fmt::format("Approval requested: push {} and open a pull request", s->branch), cx);
  v.core.page = view::page::Workspace{};
  if (bypass_mode(v, session)) return answer_pull_request(v, *id, true, cx);
  cx.notify();
  return {};
}

std::expected<void, std::string> answer_pull_request(view::AppView& v, int64_t message, bool approve,
                                                     vn_ui::Context& cx) {
  auto& store = v.core.store;
  auto card = store.message(message);
  if (!card) return std::unexpected(card.error().full());
  if (card->kind != "pr_confirm" || !card->body.is_object() || !card->body.contains("status") ||
      card->body["status"] != "pending") {
    return std::unexpected(std::string("no pending pull request confirmation"));
  }
  vn::Json body = card->body;
  if (!approve) {
    body["status"] = "denied";
    agents::save_update(v, card->session_id, message, std::move(body), cx);
    agents::save_event(v, card->session_id, "approval", "Denied: open pull request", cx);
    cx.notify();
    return {};
  }
  body["status"] = "running";
  // A card the store does not mark running would still offer its buttons: nothing is pushed.
  if (auto st = store.update_message(message, body); !st) return std::unexpected(st.error().full());
  auto s = store.session(card->session_id);
  if (!s) {
    // Never left "running": nothing will run for it.
    write_outcome(v, message, card->session_id, std::unexpected(s.error().full()), cx);
    cx.notify();
    return std::unexpected(s.error().full());
  }
  const std::string base = body.contains("base") && body["base"].is_string() ? body["base"].get<std::string>()
                                                                             : pull_request_base(s->base);
  // The branch the card named, which the user approved.
  const std::string branch =
      body.contains("branch") && body["branch"].is_string() ? body["branch"].get<std::string>() : s->branch;
  apply_pull_request_result(v, PullRequestJob{s->worktree.string(), branch, base, s->base}, message,
                            card->session_id, cx);
  cx.notify();
  return {};
}

void apply_pull_request_result(view::AppView& v, PullRequestJob job, int64_t message, int64_t session,
                               vn_ui::Context& cx) {
  // The worktree's branch, the branch pushed when it is not the card's, and the outcome.
  using Done =
      std::tuple<std::optional<std::string>, std::optional<std::string>, std::expected<std::string, std::string>>;
  cx.spawn_background(
      [job = std::move(job)]() mutable {
        // The branch the card named is pushed while it exists, whatever the worktree has checked
        // out now; one renamed since the card was asked for (it exists no more) is pushed under
        // the name the worktree's branch has now.
        auto current = vn_git::current_branch(job.worktree);
        std::optional<std::string> pushed;
        if (current && !vn_git::branch_exists(job.worktree, job.branch)) pushed = job.branch = *current;
        return Done{std::move(current), std::move(pushed), open_pull_request(job)};
      },
      cx.on_main(&v, [message, session](view::AppView& self, Done done, vn_ui::Context& dcx) {
        view::follow_worktree_branch(self, session, std::get<0>(done), dcx);
        write_outcome(self, message, session, std::get<2>(done), dcx, std::get<1>(done));
        dcx.notify();
      }));
}

std::expected<std::string, std::string> open_pull_request(const PullRequestJob& job) {
  const std::filesystem::path worktree = job.worktree;
  if (auto refused = refuse_branch(job.branch, job.base)) return std::unexpected(*refused);
  // A branch with nothing of its own would open an empty pull request (gh refuses it after the
  // push). Only git's answer of none refuses: a base git cannot find is left to the push and gh.
  const std::string since = job.since.empty() ? job.base : job.since;
  if (auto own =
          vn_git::git(worktree, {"rev-list", "--count", "--end-of-options", fmt::format("{}..{}", since, job.branch)});
      own && vn::trim(*own) == "0") {
    return std::unexpected(fmt::format(
        "Branch {} has no commit of its own ahead of {}: commit the work first, then open the pull request.",
        job.branch, job.base));
  }
  auto url = vn_git::remote_url(worktree, "origin");
  if (!url) {
    return std::unexpected(std::string(
        "No remote named origin. Add a GitHub remote (git remote add origin …) to open a pull request."));
  }
  if (auto pushed =
          vn_git::git(worktree, {"push", "-u", "--end-of-options", "origin", job.branch}, kPushTimeout);
      !pushed) {
    return std::unexpected(fmt::format("Push failed: {}", pushed.error().message()));
  }
  if (url->find(kGitHubHost) == std::string::npos) {
    return std::unexpected(fmt::format(
        "Branch {} pushed to {}, but that remote is not on GitHub, so no pull request was opened.",
        job.branch, *url));
  }
  vn::process::Command gh({"gh", "pr", "create", "--base", job.base, "--head", job.branch, "--fill"});
  gh.dir(worktree);
  gh.new_group = true;
  gh.stop_if_orphaned = true;
  auto out = vn::process::run(std::move(gh), {.timeout = kPushTimeout});
  if (!out) return std::unexpected(fmt::format("gh could not start: {}", out.error().cause()));
  if (out->timed_out) {
    return std::unexpected(
        fmt::format("gh pr create failed: timed out after {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(kPushTimeout).count()));
  }
  if (!out->status.success()) {
    std::string err = output_text(out->err);
    if (err.empty()) err = out->status.describe();
    return std::unexpected(fmt::format("gh pr create failed: {}", err));
  }
  return output_text(out->out);
}

}  // namespace vendrel::code::changes
