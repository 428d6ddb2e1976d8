// The bot's own shell commands: a run_command call becomes a permission request of kind
// "execute"; once it is allowed, `sh -c` runs the command in the session's worktree in its own
// process group, at most two minutes, and the exit code and output come back as CommandDone.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vendrel/agents/agents.hpp"
#include "vn_base/channel.hpp"
#include "vn_engine/approver.hpp"

namespace vendrel::agents {

inline constexpr std::chrono::seconds kDirectCommandLimit{120};
inline constexpr size_t kDirectCommandOutputChars = 8000;

// Hands a permission request to the approvals: it answers the sender at once (mode, rules) or
// keeps it until the user decides; a dropped sender counts as a refusal.
using ApprovalRequester = std::function<void(view::AppView&, int64_t session, vn_engine::PermissionRequest,
                                             vn::ReplySender<vn_engine::Decision>, vn_ui::Context&)>;

// What one direct command's thread owns.
struct DirectCommandRequest {
  std::string folder;
  std::string command;
  vn::ReplyReceiver<vn_engine::Decision> decision;
  ToolReply reply;
  std::optional<AgentSender> events;
  int64_t session = 0;
  std::chrono::milliseconds limit = kDirectCommandLimit;
};

// The permission request of a direct command: kind "execute", the command as title and command.
vn_engine::PermissionRequest direct_command_request(std::string_view command);

// A run_command call on the main thread. Refusals are replied at once; otherwise the request
// goes to `request_approval` and a detached thread waits for the decision and runs the command.
void handle_run_command(view::AppView& view, std::string_view scope, const vn::Json& arguments,
                        ToolReply reply, vn_ui::Context& cx, const ApprovalRequester& request_approval);
// The same with the workbench's approvals.
void handle_run_command(view::AppView& view, std::string_view scope, const vn::Json& arguments,
                        ToolReply reply, vn_ui::Context& cx);

// Runs `bash -c command` in `folder` (bash, as the approval rules read it): standard input is the null
// device, standard error shares the output pipe, which is drained while the command runs; the command and
// everything it started are killed once `limit` has passed ("timed out after {} s"). The output is read as
// UTF-8 with invalid bytes replaced and cut to its first 8000 characters; the exit code is -1 for a command
// ended by a signal. A shell that cannot start gives the system's error text.
std::expected<event::CommandOutput, std::string> run_shell_command(const std::string& folder,
                                                                   const std::string& command,
                                                                   std::chrono::milliseconds limit);

// The body of a direct command's thread: waits for the decision (without a time limit), runs the
// command when it is allowed and sends CommandDone when `events` is set.
void run_direct_command(DirectCommandRequest request);

}  // namespace vendrel::agents
