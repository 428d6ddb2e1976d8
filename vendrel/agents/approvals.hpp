// Permission requests and approvals, decided on the main thread: a request is allowed at once
// when the session's permission mode or one of the bot's rules covers it; otherwise it becomes
// an approval (a stored row, a card in the conversation, a note in the activity, a desktop
// notification and the status needs_approval) while its asker waits on a one-slot reply, until
// the user answers, a mode change covers it, or it expires.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/channel.hpp"
#include "vn_core/store.hpp"
#include "vn_engine/approver.hpp"

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}

namespace vendrel::agents {

using DecisionReply = vn::ReplySender<vn_engine::Decision>;

// A request waiting for the user, under its approval id in the view's pending approvals.
// Dropping the entry drops its reply, which rejects the request.
struct PendingApproval {
  vn_engine::PermissionRequest request;
  int64_t session = 0;
  DecisionReply reply;
  // The run message of the engine run that asked; 0 when the asker is no engine run.
  int64_t run_message = 0;
};

// Whether an approval of the session waits for the user.
bool session_has_pending_approval(const view::AppView& view, int64_t session);

// What notes, rows, matches and notifications name: the request's command, else its title.
std::string request_detail(const vn_engine::PermissionRequest& request);

// Whether the bot's ask-before list names the request: the entries "deploy", "git push",
// "deleting files" and "sending messages" stand for fixed needles searched for without regard to
// case in the detail as written and in the commands as the shell runs them (quotes and escapes
// removed, git by any path and after its global options, scripts given to `sh -c` and the like
// read too). A command (kind "execute") whose words the text does not settle (`${IFS}`,
// `$(...)`) is named by any of the four entries, and one whose push check is not harmless
// (`check_push`: an alias, send-pack, configuration for later pushes) by "git push". Every
// other entry names nothing.
bool classify_risky_action(const std::vector<std::string>& ask_before, std::string_view kind,
                           std::string_view detail);

// Whether a request is matched as a command: kind "execute", or any request carrying a command.
bool is_command_request(const vn_engine::PermissionRequest& request);
// Whether rules for the request's kind cover file paths: "edit", "delete" and "move".
bool is_path_kind(std::string_view kind);
// Whether rules for the request's kind cover paths read: "read" and "search".
bool is_read_kind(std::string_view kind);
// Whether a request is matched by the tool it names: kind "other", or an MCP tool ("mcp__...").
bool is_tool_request(const vn_engine::PermissionRequest& request);

// Whether one of the bot's rules allows a request; `folder` is the folder its run works in. The
// kinds must be equal. A command is allowed only when a standing rule may cover it at all
// (`why_asked_every_time`) and its words, as the shell reads them, are exactly the pattern's
// (older patterns, which stored a command's first words, so cover those words alone). A rule of
// a path kind, "*", covers requests that name files, all in `folder` (links followed) and none in
// its .git folder; other patterns of a path kind cover nothing. A tool's rule covers exactly the
// tool it names; a skill's rule ("Skill(deploy)") exactly that skill, and a bare "Skill" none. A read's rule covers requests whose paths all lie in `folder` and in what it
// names: "src/a.cpp" that file, "src/" that folder and what it holds, "./" the whole folder (git's
// own folder only when the rule names a path in it); an older "*" covers the files of `folder`
// outside .git. A fetch's rule covers requests whose address has exactly that host. Other kinds
// match "*" or a detail that begins with the pattern once leading white space is dropped.
bool rule_allows(const vn_core::store::Rule& rule, const vn_engine::PermissionRequest& request,
                 const std::filesystem::path& folder);

// The pattern an "always" answer stores, or the sentence saying why the request is asked every
// time: for a command its words quoted as the shell reads them back; for a path kind "*" when
// the request names files and all lie in `folder`; for a tool its name (for the skill tool
// "Skill(name)" of the skill it loads, and asked every time when it names none); for a read the one path
// it names in `folder`, relative to it ("./" for the folder itself, a final "/" for a folder);
// for a fetch the host of its address (lower case, without a final dot); for other kinds "*".
std::expected<std::string, std::string> always_pattern(const vn_engine::PermissionRequest& request,
                                                       const std::filesystem::path& folder);

// Decides a request: at once by the session's mode or the bot's rules (unless the ask-before
// list names it), else as a new pending approval whose reply is kept. Main thread; the reply is
// always either answered or kept.
void request_approval(view::AppView& view, int64_t session, vn_engine::PermissionRequest request,
                      DecisionReply reply, vn_ui::Context& cx, int64_t run_message = 0);

// A request of an autopilot run: destructive pushes are denied, the common kinds allowed,
// anything the ask-before list names, of another kind, or whose push cannot be read for sure
// goes to request_approval.
void apply_autopilot_policy(view::AppView& view, int64_t session, vn_engine::PermissionRequest request,
                            DecisionReply reply, vn_ui::Context& cx, int64_t run_message = 0);

// The user's answer: "allow_once", "always" or "deny". Fails with "unknown decision {}", with
// "approval {} expired" for one whose asker stopped waiting, or with "no pending approval with
// that id"; a failure changes nothing. Main thread; redraws on success.
std::expected<void, std::string> answer_approval(view::AppView& view, int64_t approval_id,
                                                 std::string_view decision, vn_ui::Context& cx);

// A run has ended (or its engine was stopped): the waiting approvals of the run with that run
// message expire, rejecting their askers; approvals of other runs, and those no run asked for
// (run message 0, which expires nothing), keep waiting. Main thread.
void expire_approvals(view::AppView& view, int64_t run_message, vn_ui::Context& cx);

// Askers of the session that stopped waiting (their time ran out): their approvals expire, and
// the session leaves needs_approval once none waits. Main thread.
void expire_abandoned_approvals(view::AppView& view, int64_t session, vn_ui::Context& cx);

}  // namespace vendrel::agents
