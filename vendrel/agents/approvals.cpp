#include "vendrel/agents/approvals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/command_checks.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/agents/permission_mode.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/view/notify.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/shell.hpp"
#include "vn_base/text.hpp"
#include "vn_base/url.hpp"
#include "vn_engine/requests.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::agents {

namespace {

using vn_core::store::SessionStatus;
using vn_engine::Decision;

bool holds_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// The needles are lower case: the detail is lower-cased before it is searched.
bool entry_matches(std::string_view entry, std::string_view kind, std::string_view lower) {
  if (entry == "deploy") {
    return holds_any(lower, {"deploy", "kubectl apply", "terraform apply", "fly deploy", "vercel"});
  }
  if (entry == "git push") return holds_any(lower, {"git push"});
  if (entry == "deleting files") {
    return kind == "delete" || holds_any(lower, {"rm ", "rm\t", "git rm", "rmdir", "unlink"});
  }
  if (entry == "sending messages") {
    return holds_any(lower, {"sendmail", "mail ", "slack", "curl -x post", "gh pr comment"});
  }
  return false;
}

// The four entries that stand for needles.
bool is_needle_entry(std::string_view entry) {
  return entry == "deploy" || entry == "git push" || entry == "deleting files" || entry == "sending messages";
}

// The folder the asking run works in: a parallel run's own lane, else the session's worktree,
// else its project's folder; empty when none is known.
std::filesystem::path request_folder(const view::AppView& view, int64_t session, int64_t run_message) {
  if (run_message != 0) {
    auto it = view.runs.parallel_runs.find(run_message);
    if (it != view.runs.parallel_runs.end() && it->second && !it->second->folder.empty())
      return it->second->folder;
  }
  auto& store = view.core.store;
  auto s = store.session(session);
  if (!s) return {};
  if (!s->worktree.empty()) return s->worktree;
  if (auto p = store.project(s->project_id)) return p->path;
  return {};
}

// The files a request of a path kind names, each inside `folder` and outside its .git folder;
// the sentence saying why it is asked every time when it names none or one lies elsewhere.
std::expected<void, std::string> files_within(const vn_engine::PermissionRequest& request,
                                              const std::filesystem::path& folder) {
  if (request.diffs.empty())
    return std::unexpected(std::string("Asked every time: the request names no file."));
  std::error_code ec;
  std::filesystem::path root = std::filesystem::weakly_canonical(folder, ec);
  if (ec) root = folder;
  for (const auto& d : request.diffs) {
    if (d.path.empty()) return std::unexpected(std::string("Asked every time: the request names no file."));
    auto outside = [&] {
      return std::unexpected(fmt::format("Asked every time: {} is outside the worktree.", d.path));
    };
    if (folder.empty()) return outside();
    auto resolved = vn_engine::resolve_workspace_path(folder, d.path);
    if (!resolved) return outside();
    // Git's own files (configuration, hooks) decide what git runs: no rule covers them.
    for (const auto& part : resolved->lexically_relative(root)) {
      if (part == ".git")
        return std::unexpected(fmt::format("Asked every time: {} is one of git's own files.", d.path));
    }
  }
  return {};
}

// Where `path` lies in `folder` (links followed), relative to it ("." for the folder itself);
// nothing when it lies elsewhere.
std::optional<std::filesystem::path> relative_inside(const std::filesystem::path& folder,
                                                     std::string_view path) {
  if (folder.empty() || path.empty()) return std::nullopt;
  auto resolved = vn_engine::resolve_workspace_path(folder, path);
  if (!resolved) return std::nullopt;
  std::error_code ec;
  std::filesystem::path root = std::filesystem::weakly_canonical(folder, ec);
  if (ec) root = folder;
  return resolved->lexically_relative(root);
}

bool in_git_folder(const std::filesystem::path& relative) {
  return std::ranges::any_of(relative, [](const auto& part) { return part == ".git"; });
}

// The paths a read or search names, relative to `folder`; the sentence saying why it is asked
// every time when it names none or one lies elsewhere.
std::expected<std::vector<std::filesystem::path>, std::string> read_paths(
    const vn_engine::PermissionRequest& request, const std::filesystem::path& folder) {
  if (request.paths.empty())
    return std::unexpected(std::string("Asked every time: the request names no file."));
  std::vector<std::filesystem::path> out;
  for (const auto& p : request.paths) {
    if (p.empty()) return std::unexpected(std::string("Asked every time: the request names no file."));
    auto relative = relative_inside(folder, p);
    if (!relative) return std::unexpected(fmt::format("Asked every time: {} is outside the worktree.", p));
    out.push_back(std::move(*relative));
  }
  return out;
}

// Whether a read rule's pattern covers a path relative to the run's folder: "src/a.cpp" that
// file, "src/" that folder and everything in it, "./" the whole folder. Git's own folder is
// covered only by a pattern inside it.
bool read_pattern_covers(std::string_view pattern, const std::filesystem::path& relative) {
  if (pattern.empty()) return false;
  const std::string path = relative.generic_string();
  if (!pattern.ends_with('/')) return path == pattern;
  std::string_view base = pattern.substr(0, pattern.size() - 1);
  if (in_git_folder(relative) && !in_git_folder(std::filesystem::path(base))) return false;
  if (base == ".") return true;
  return path == base || (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
}

// The host a fetch names, lower case and without a final dot, or why it is asked every time.
std::expected<std::string, std::string> fetch_host(const vn_engine::PermissionRequest& request) {
  if (!request.url || request.url->empty())
    return std::unexpected(std::string("Asked every time: the request names no address."));
  auto address = vn::web_address(*request.url);
  if (!address) {
    return std::unexpected(
        fmt::format("Asked every time: the address {} cannot be read for sure.", *request.url));
  }
  std::string host = vn::to_lower(address->host);
  if (host.ends_with('.')) host.pop_back();
  return host;
}

// The tool a request names: the engine's name for it, else its title.
std::string_view tool_of(const vn_engine::PermissionRequest& request) {
  return request.tool && !request.tool->empty() ? std::string_view(*request.tool)
                                                : std::string_view(request.title);
}

// What a tool's rule stores and matches: the tool's name; for the skill tool the skill it loads
// too ("Skill(deploy)"), so that "always" for one skill allows no other. None for a request that
// names no tool, or a skill request that names no skill.
std::optional<std::string> tool_rule_name(const vn_engine::PermissionRequest& request) {
  const std::string_view tool = tool_of(request);
  if (tool.empty()) return std::nullopt;
  if (tool == "Skill") {
    if (!request.skill || request.skill->empty()) return std::nullopt;
    return fmt::format("Skill({})", *request.skill);
  }
  return std::string(tool);
}

void note(view::AppView& view, int64_t session, std::string_view kind, std::string_view text, vn_ui::Context& cx) {
  save_event(view, session, kind, text, cx);
}

vn::Json approval_body(int64_t id, const vn_engine::PermissionRequest& request, bool ask_before,
                       const std::optional<std::string>& no_always) {
  vn::Json body = vn::Json::object();
  body["approval_id"] = id;
  body["title"] = request.title;
  body["kind"] = request.kind;
  body["command"] = request.command ? vn::Json(*request.command) : vn::Json();
  vn::Json diffs = vn::Json::array();
  for (const auto& d : request.diffs) {
    vn::Json diff = vn::Json::object();
    diff["path"] = d.path;
    diff["old_text"] = d.old_text;
    diff["new_text"] = d.new_text;
    diffs.push_back(std::move(diff));
  }
  body["diffs"] = std::move(diffs);
  body["status"] = "pending";
  body["ask_before"] = ask_before;
  if (no_always) body["no_always"] = *no_always;
  return body;
}

// Writes `status` into the approval cards of `session` whose ids are in `ids` and that still
// show "pending".
void mark_cards(view::AppView& view, int64_t session, const std::unordered_set<int64_t>& ids,
                std::string_view status, vn_ui::Context& cx) {
  auto& store = view.core.store;
  auto messages = store.messages(session);
  if (!messages) return;
  for (auto& m : *messages) {
    if (m.kind != "approval" || !m.body.is_object()) continue;
    auto it = m.body.find("approval_id");
    if (it == m.body.end() || !it->is_number_integer()) continue;
    if (!ids.contains(it->get<int64_t>())) continue;
    if (m.body.value("status", std::string()) != "pending") continue;
    m.body["status"] = status;
    save_update(view, session, m.id, std::move(m.body), cx);
  }
}

// Removes the entries `pick` chooses, drops their replies (rejecting whoever still waits) and
// shows them expired on their rows and cards.
template <typename Pick>
void expire_where(view::AppView& view, Pick pick, vn_ui::Context& cx) {
  std::unordered_map<int64_t, std::unordered_set<int64_t>> by_session;
  auto& pending = view.runs.pending_approvals;
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->second && pick(*it->second)) {
      by_session[it->second->session].insert(it->first);
      view.runs.expired_approvals.insert(it->first);
      // Approvals are written for the record and never read back: the card and the event say it.
      (void)view.core.store.decide_approval(it->first, "expired");
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [session, ids] : by_session) mark_cards(view, session, ids, "expired", cx);
}

}  // namespace

bool session_has_pending_approval(const view::AppView& view, int64_t session) {
  for (const auto& [id, entry] : view.runs.pending_approvals) {
    if (entry && entry->session == session) return true;
  }
  return false;
}

std::string request_detail(const vn_engine::PermissionRequest& request) {
  return request.command ? *request.command : request.title;
}

bool classify_risky_action(const std::vector<std::string>& ask_before, std::string_view kind,
                           std::string_view detail) {
  std::string lower = vn::to_lower(detail);
  ShellCommands commands = read_shell_commands(detail);
  std::string run = vn::to_lower(shell_run_text(commands));
  bool unsettled = kind == "execute" && !commands.sure();
  // A push the needle does not show: one through an alias, git's plumbing, or configuration.
  bool hidden_push = kind == "execute" && check_push(detail) != PushCheck::Harmless;
  for (const auto& entry : ask_before) {
    if (entry_matches(entry, kind, lower) || entry_matches(entry, kind, run)) return true;
    if (unsettled && is_needle_entry(entry)) return true;
    if (hidden_push && entry == "git push") return true;
  }
  return false;
}

bool is_command_request(const vn_engine::PermissionRequest& request) {
  return request.kind == "execute" || request.command.has_value();
}

bool is_path_kind(std::string_view kind) {
  return kind == "edit" || kind == "delete" || kind == "move";
}

bool is_read_kind(std::string_view kind) {
  return kind == "read" || kind == "search";
}

bool is_tool_request(const vn_engine::PermissionRequest& request) {
  return request.kind == "other" || tool_of(request).starts_with("mcp__");
}

bool rule_allows(const vn_core::store::Rule& rule, const vn_engine::PermissionRequest& request,
                 const std::filesystem::path& folder) {
  const auto& [rule_kind, pattern] = rule;
  if (rule_kind != request.kind) return false;
  std::string detail = request_detail(request);
  if (is_command_request(request)) {
    if (why_asked_every_time(detail)) return false;
    vn::shell::Reading approved = vn::shell::read(pattern);
    if (!approved.sure() || approved.tokens.empty()) return false;
    for (const auto& t : approved.tokens) {
      if (t.is_operator()) return false;
    }
    return approved.words() == vn::shell::read(detail).words();
  }
  if (is_path_kind(request.kind)) return pattern == "*" && files_within(request, folder).has_value();
  if (is_tool_request(request)) {
    auto name = tool_rule_name(request);
    return name && pattern == *name;
  }
  if (is_read_kind(request.kind)) {
    auto paths = read_paths(request, folder);
    if (!paths) return false;
    return std::ranges::all_of(*paths, [&](const std::filesystem::path& p) {
      // Rules stored before reads were kept apart covered every read: now the folder's files.
      return pattern == "*" ? !in_git_folder(p) : read_pattern_covers(pattern, p);
    });
  }
  if (request.kind == "fetch") {
    auto host = fetch_host(request);
    return host && pattern == *host;
  }
  if (pattern == "*") return true;
  return vn::trim_start(detail).starts_with(pattern);
}

std::expected<std::string, std::string> always_pattern(const vn_engine::PermissionRequest& request,
                                                       const std::filesystem::path& folder) {
  if (is_command_request(request)) {
    std::string detail = request_detail(request);
    if (auto why = why_asked_every_time(detail)) return std::unexpected(std::move(*why));
    return vn::shell::join(vn::shell::read(detail).words());
  }
  if (is_path_kind(request.kind)) {
    if (auto within = files_within(request, folder); !within)
      return std::unexpected(std::move(within.error()));
    return std::string("*");
  }
  if (is_tool_request(request)) {
    if (tool_of(request).empty())
      return std::unexpected(std::string("Asked every time: the request names no tool."));
    auto name = tool_rule_name(request);
    if (!name) return std::unexpected(std::string("Asked every time: the request names no skill."));
    return *name;
  }
  if (is_read_kind(request.kind)) {
    auto paths = read_paths(request, folder);
    if (!paths) return std::unexpected(std::move(paths.error()));
    const std::filesystem::path& first = paths->front();
    for (const auto& p : *paths) {
      if (p != first)
        return std::unexpected(std::string("Asked every time: the request names more than one file."));
    }
    std::string pattern = first.generic_string();
    std::error_code ec;
    // The folder itself, or a folder in it, is approved with everything in it.
    if (std::filesystem::is_directory(folder / first, ec)) pattern += '/';
    return pattern;
  }
  if (request.kind == "fetch") return fetch_host(request);
  return std::string("*");
}

void request_approval(view::AppView& view, int64_t session, vn_engine::PermissionRequest request,
                      DecisionReply reply, vn_ui::Context& cx, int64_t run_message) {
  auto& store = view.core.store;
  auto s = store.session(session);
  if (!s) {
    reply.send(Decision::Reject);
    return;
  }
  auto bot = store.bot(s->bot_id);
  std::string detail = request_detail(request);

  PermissionMode mode = permission_mode_of(view, session);
  if (mode.auto_approves(request.kind)) {
    note(view, session, "approval", fmt::format("Allowed ({}): {}", mode.label(), detail), cx);
    reply.send(Decision::AllowOnce);
    return;
  }

  bool ask = bot && classify_risky_action(bot->ask_before, request.kind, detail);
  const std::filesystem::path folder = request_folder(view, session, run_message);
  if (!ask) {
    auto rules = store.rules(s->bot_id);
    for (const auto& rule : rules.value_or(std::vector<vn_core::store::Rule>{})) {
      if (rule_allows(rule, request, folder)) {
        note(view, session, "approval", fmt::format("Allowed by bot rule: {}", detail), cx);
        reply.send(Decision::AllowOnce);
        return;
      }
    }
  }

  auto id = store.add_approval(session, request.kind, detail);
  if (!id) {
    reply.send(Decision::Reject);
    return;
  }
  auto pattern = always_pattern(request, folder);
  std::optional<std::string> no_always;
  if (!pattern) no_always = pattern.error();
  // A card the store refuses is kept and shown once stored; the request waits for it meanwhile.
  save_message(view, session, "system", "approval", approval_body(*id, request, ask, no_always), cx);
  note(view, session, "approval", fmt::format("Approval requested: {}", detail), cx);
  view::notify::post_notification(store, session, s->name, fmt::format("Needs your approval: {}", detail));
  save_status(view, session, SessionStatus::NeedsApproval, cx);
  view.runs.pending_approvals[*id] = std::make_shared<PendingApproval>(
      PendingApproval{std::move(request), session, std::move(reply), run_message});
  cx.notify();
}

void apply_autopilot_policy(view::AppView& view, int64_t session, vn_engine::PermissionRequest request,
                            DecisionReply reply, vn_ui::Context& cx, int64_t run_message) {
  auto& store = view.core.store;
  std::string detail = request_detail(request);
  bool ask = false;
  if (auto s = store.session(session)) {
    if (auto bot = store.bot(s->bot_id)) ask = classify_risky_action(bot->ask_before, request.kind, detail);
  }
  static constexpr std::array<std::string_view, 7> kCommon{"read",   "edit",   "move",   "think",
                                                           "delete", "search", "execute"};
  bool common = false;
  for (auto k : kCommon) common = common || request.kind == k;
  if (!common) ask = true;

  PushCheck push = request.command ? check_push(*request.command) : PushCheck::Harmless;
  if (push == PushCheck::Destructive) {
    note(view, session, "error", fmt::format("Denied (autopilot never does this): {}", detail), cx);
    reply.send(Decision::Reject);
    return;
  }
  if (push == PushCheck::Unsure) ask = true;
  if (ask) {
    request_approval(view, session, std::move(request), std::move(reply), cx, run_message);
    return;
  }
  note(view, session, "approval", fmt::format("Allowed (autopilot): {}", detail), cx);
  reply.send(Decision::AllowOnce);
}

std::expected<void, std::string> answer_approval(view::AppView& view, int64_t approval_id,
                                                 std::string_view decision, vn_ui::Context& cx) {
  Decision answer;
  std::string_view label;
  if (decision == "deny") {
    answer = Decision::Reject;
    label = "Denied";
  } else if (decision == "allow_once") {
    answer = Decision::AllowOnce;
    label = "Approved";
  } else if (decision == "always") {
    answer = Decision::AllowOnce;
    label = "Approved (always for this bot)";
  } else {
    return std::unexpected(fmt::format("unknown decision {}", decision));
  }
  auto& pending = view.runs.pending_approvals;
  auto it = pending.find(approval_id);
  if (it == pending.end() || !it->second) {
    if (view.runs.expired_approvals.contains(approval_id)) {
      return std::unexpected(fmt::format("approval {} expired", approval_id));
    }
    return std::unexpected(std::string("no pending approval with that id"));
  }
  auto entry = std::move(it->second);
  pending.erase(it);

  auto& store = view.core.store;
  std::string detail = request_detail(entry->request);
  if (decision == "always") {
    auto pattern = always_pattern(entry->request, request_folder(view, entry->session, entry->run_message));
    if (!pattern) {
      // No rule can cover it: the answer allows this request once, and says so.
      note(view, entry->session, "approval", pattern.error(), cx);
      decision = "allow_once";
      label = "Approved";
    } else if (auto s = store.session(entry->session)) {
      if (auto added = store.add_rule(s->bot_id, entry->request.kind, *pattern); !added) {
        // Allowed this once; the next such request asks again.
        note(view, entry->session, "error", fmt::format("Could not store the rule: {:#}", added.error()), cx);
        decision = "allow_once";
        label = "Approved";
      } else {
        note(view, entry->session, "approval",
             fmt::format("Rule added for this bot: {} {}", entry->request.kind, *pattern), cx);
      }
    }
  }
  entry->reply.send(answer);
  // Approvals are written for the record and never read back: the card and the event say it.
  (void)store.decide_approval(approval_id, decision);
  note(view, entry->session, "approval", fmt::format("{}: {}", label, detail), cx);
  mark_cards(view, entry->session, {approval_id}, decision, cx);
  if (!session_has_pending_approval(view, entry->session)) save_status(view, entry->session, SessionStatus::Running, cx);
  cx.notify();
  return {};
}

void expire_approvals(view::AppView& view, int64_t run_message, vn_ui::Context& cx) {
  // 0 stands for "no run": those approvals belong to no run that could end.
  if (run_message == 0) return;
  expire_where(view, [run_message](const PendingApproval& p) { return p.run_message == run_message; }, cx);
  cx.notify();
}

void expire_abandoned_approvals(view::AppView& view, int64_t session, vn_ui::Context& cx) {
  std::vector<std::string> details;
  expire_where(view, [&](const PendingApproval& p) {
    if (p.session != session || p.reply.is_wanted()) return false;
    details.push_back(request_detail(p.request));
    return true;
  }, cx);
  if (details.empty()) return;
  for (const auto& d : details) note(view, session, "approval", fmt::format("Approval expired: {}", d), cx);
  auto& store = view.core.store;
  if (!session_has_pending_approval(view, session)) {
    if (auto s = store.session(session); s && s->status == SessionStatus::NeedsApproval) {
      save_status(view, session, SessionStatus::Running, cx);
    }
  }
  cx.notify();
}

}  // namespace vendrel::agents
