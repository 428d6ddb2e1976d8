#include "vendrel/agents/approver.hpp"

namespace vendrel::agents {

vn_engine::Decision RunApprover::decide(const vn_engine::PermissionRequest& request) {
  // The answer's end is closed when the lambda returns, so by the time the main thread hears
  // that the time ran out it also sees that nobody waits for this reply.
  auto decision = [&]() -> vn::Result<vn_engine::Decision> {
    auto [reply, answer] = vn::reply_channel<vn_engine::Decision>();
    vn::Status sent =
        autopilot_
            ? events_.send(event::AutopilotPermission{request, std::move(reply), session_, run_message_})
            : events_.send(event::Permission{request, std::move(reply), session_, run_message_});
    if (!sent) return std::unexpected(sent.error());
    return answer.recv_timeout(limit_);
  }();
  if (decision) return *decision;
  if (decision.error().is_timeout()) (void)events_.send(event::PermissionAbandoned{session_});
  return vn_engine::Decision::Reject;
}

}  // namespace vendrel::agents
