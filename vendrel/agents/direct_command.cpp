#include "vendrel/agents/direct_command.hpp"

#include <fmt/format.h>

#include <thread>

#include "vendrel/agents/approvals.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"

namespace vendrel::agents {

namespace {

// Enough bytes for the kept characters however they are encoded (at most four bytes each, or
// three for a replaced invalid byte); the rest of the output is read and dropped.
constexpr size_t kKeptBytes = kDirectCommandOutputChars * 4;

// The bot's command waits for the user's decision like an engine's request (no run asked for it).
void request_workbench_approval(view::AppView& view, int64_t session, vn_engine::PermissionRequest request,
                                vn::ReplySender<vn_engine::Decision> decision, vn_ui::Context& cx) {
  request_approval(view, session, std::move(request), std::move(decision), cx);
}

}  // namespace

vn_engine::PermissionRequest direct_command_request(std::string_view command) {
  return vn_engine::PermissionRequest{.tool_call_id = "",
                                      .title = std::string(command),
                                      .kind = "execute",
                                      .diffs = {},
                                      .command = std::string(command)};
}

void handle_run_command(view::AppView& v, std::string_view scope, const vn::Json& arguments, ToolReply reply,
                        vn_ui::Context& cx) {
  handle_run_command(v, scope, arguments, std::move(reply), cx, request_workbench_approval);
}

void handle_run_command(view::AppView& v, std::string_view scope, const vn::Json& arguments, ToolReply reply,
                        vn_ui::Context& cx, const ApprovalRequester& request_approval) {
  auto parsed = parse_tool_scope(v, scope);
  if (!parsed) {
    refuse(reply, fmt::format("unknown scope {}", scope));
    return;
  }
  const int64_t session_id = parsed->first;
  auto& store = v.core.store;
  auto session = store.session(session_id);
  if (!session) return;  // the dropped reply ends the bot's call
  auto bot = store.bot(session->bot_id);
  if (!bot) return;
  if (!bot->direct) {
    refuse(reply, "Direct action is off for this bot: delegate to an engine.");
    return;
  }
  std::string command = text_arg(arguments, "command");
  if (command.empty()) {
    refuse(reply, "command is required");
    return;
  }

  auto [decision_tx, decision_rx] = vn::reply_channel<vn_engine::Decision>();
  request_approval(v, session_id, direct_command_request(command), std::move(decision_tx), cx);

  DirectCommandRequest request;
  request.folder = session->worktree.string();
  // A session without a worktree of its own works in its project's folder, as its bot does.
  if (request.folder.empty()) {
    if (auto p = store.project(session->project_id)) request.folder = p->path.string();
  }
  request.command = std::move(command);
  request.decision = std::move(decision_rx);
  request.reply = std::move(reply);
  if (v.core.agents_tx) request.events = *v.core.agents_tx;
  request.session = session_id;
  // Its own thread: it may wait for the user's decision for as long as the card stays open,
  // which must not hold a worker of the background pool.
  std::thread(run_direct_command, std::move(request)).detach();
}

std::expected<event::CommandOutput, std::string> run_shell_command(const std::string& folder,
                                                                   const std::string& command,
                                                                   std::chrono::milliseconds limit) {
  // bash, the shell the approval rules read the command as: the words approved are the words run.
  vn::process::Command cmd({"bash", "-c", command});
  if (!folder.empty()) cmd.cwd = folder;
  cmd.err = vn::process::Stdio::Stdout;
  cmd.new_group = true;
  cmd.stop_if_orphaned = true;

  std::string kept;
  vn::process::RunOptions opts;
  opts.timeout = limit;
  opts.on_stdout = [&kept](std::string_view bytes) {
    if (kept.size() < kKeptBytes) kept.append(bytes.substr(0, kKeptBytes - kept.size()));
    return true;  // keep draining, so the command never blocks on a full pipe
  };
  auto ran = vn::process::run(std::move(cmd), opts);
  if (!ran) return std::unexpected(ran.error().message());
  if (ran->timed_out) {
    return std::unexpected(
        fmt::format("timed out after {} s", std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  const std::string text = vn::lossy_utf8(kept);
  event::CommandOutput out;
  out.exit = ran->status.signal != 0 ? -1 : ran->status.code;
  out.output = std::string(vn::take_chars(text, kDirectCommandOutputChars));
  return out;
}

void run_direct_command(DirectCommandRequest request) {
  std::expected<event::CommandOutput, std::string> result =
      std::unexpected(std::string("The user did not allow this command."));
  auto decision = request.decision.recv();
  if (decision &&
      (*decision == vn_engine::Decision::AllowOnce || *decision == vn_engine::Decision::AllowAlways)) {
    result = run_shell_command(request.folder, request.command, request.limit);
  }
  if (!request.events) return;
  (void)request.events->send(event::CommandDone{std::move(result), std::move(request.command),
                                                std::move(request.reply), request.session});
}

}  // namespace vendrel::agents
