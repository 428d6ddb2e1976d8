// Permission requests and approvals, decided on the main thread: a request is allowed at once
// when the session's permission mode or one of the bot's rules covers it; otherwise it becomes
// an approval (a stored row, a card in the conversation, a note in the activity, a desktop
// notification and the status needs_approval) while its asker waits on a one-slot reply, until
// the user answers, a mode change covers it, or it expires.
#pragma once

#include <cstdint>
#include <expected>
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
// "deleting files" and "sending messages" stand for fixed needles searched for in the detail
// without regard to case; every other entry names nothing.
bool classify_risky_action(const std::vector<std::string>& ask_before, std::string_view kind,
                           std::string_view detail);

// Whether a command holds a shell control operator: ; & | $( ` > < or a line break.
bool has_shell_operator(std::string_view command);

// Whether one of the bot's rules allows a request. The kinds must be equal. A command (kind
// "execute") is allowed only when it holds no shell control operator and its words begin with
// the pattern's words (or the pattern is "*"); other kinds match "*" or a detail that begins with
// the pattern once leading white space is dropped.
bool rule_allows(const vn_core::store::Rule& rule, std::string_view kind, std::string_view detail);

// The rule an "always" answer stores: for a command its first two words, for other kinds "*";
// nothing for a blank command, whose empty pattern would allow every later command.
std::optional<std::string> always_pattern(std::string_view kind, std::string_view detail);

// Whether an autopilot run's command pushes destructively: a word after "push" that forces,
// deletes, prunes or mirrors (--force*, --prune, --mirror, --delete, short options with f or d,
// refspecs beginning + or :, or holding :+).
bool is_destructive_push(std::string_view command);

// Decides a request: at once by the session's mode or the bot's rules (unless the ask-before
// list names it), else as a new pending approval whose reply is kept. Main thread; the reply is
// always either answered or kept.
void request_approval(view::AppView& view, int64_t session, vn_engine::PermissionRequest request,
                      DecisionReply reply, vn_ui::Context& cx, int64_t run_message = 0);

// A request of an autopilot run: destructive pushes are denied, the common kinds allowed,
// anything the ask-before list names or of another kind goes to request_approval.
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
