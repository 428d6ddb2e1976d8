#include "vendrel/agents/approver.hpp"

namespace vendrel::agents {

vn_engine::Decision RunApprover::decide(const vn_engine::PermissionRequest& request) {
  auto [reply, answer] = vn::reply_channel<vn_engine::Decision>();
  vn::Status sent = autopilot_
                  ? events_.send(event::AutopilotPermission{request, std::move(reply), session_})
                  : events_.send(event::Permission{request, std::move(reply), session_});
  if (!sent) return vn_engine::Decision::Reject;
  auto decision = answer.recv_timeout(limit_);
  return decision ? *decision : vn_engine::Decision::Reject;
}

}  // namespace vendrel::agents
