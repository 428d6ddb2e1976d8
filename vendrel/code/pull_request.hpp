// Pull requests: a request puts a confirmation card ("pr_confirm") into the session's
// conversation; an approved card pushes the branch to origin in the background and, when origin
// is on GitHub, opens the pull request with `gh`; the outcome is written into the card and the
// session's events.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}

namespace vendrel::code::changes {

// How long `git push` and `gh` may take before they are killed with their process group.
inline constexpr std::chrono::minutes kPushTimeout{5};

// What the background job gets: copies of texts only.
struct PullRequestJob {
  std::string worktree;
  std::string branch;
  std::string base;
  // The revision the branch's own commits are counted from (the session's base as stored, e.g.
  // "origin/main"); `base` when empty.
  std::string since;
};

// The branch a pull request targets: the base without the "origin/" of a remote-tracking name.
std::string pull_request_base(std::string_view base);

// Why a branch cannot be pushed for a pull request into `base`, if it cannot: it is "HEAD" or
// empty (no branch of its own), or it is the base itself.
std::optional<std::string> refuse_branch(std::string_view branch, std::string_view base);

// Makes the card (status "pending") and writes the event; in the bypass mode approves it at once.
// A store error comes back whole ("session 9: Query returned no rows"): its outer text alone says
// too little.
std::expected<void, std::string> request_pull_request(view::AppView& v, int64_t session, vn_ui::Context& cx);

// Approves (push and open) or denies a pending card; a card is answered once.
std::expected<void, std::string> answer_pull_request(view::AppView& v, int64_t message, bool approve,
                                                     vn_ui::Context& cx);

// Runs the job on the background pool and writes its outcome into the card and the events.
void apply_pull_request_result(view::AppView& v, PullRequestJob job, int64_t message, int64_t session,
                               vn_ui::Context& cx);

// The job itself (blocking): check that the branch has a commit of its own ahead of the base,
// push it to origin, then `gh pr create`. The pull request's URL, or the failure text.
std::expected<std::string, std::string> open_pull_request(const PullRequestJob& job);

}  // namespace vendrel::code::changes
