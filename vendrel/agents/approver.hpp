// The engine side of a permission request: the approver an engine run hands to the engine host.
// It asks the main thread over the agents channel and waits for the one-slot answer; the main
// thread never waits for it.
#pragma once

#include <chrono>
#include <cstdint>

#include "vendrel/agents/agents.hpp"
#include "vn_engine/approver.hpp"

namespace vendrel::agents {

class RunApprover final : public vn_engine::Approver {
 public:
  // How long one request waits for the user before it is rejected.
  static constexpr std::chrono::seconds kDecisionLimit{3600};

  // `run_message` is the run message of the engine run asking (0 when unknown): its approvals
  // expire with that run and not with other runs of the session.
  RunApprover(AgentSender events, int64_t session, bool autopilot, int64_t run_message = 0,
              std::chrono::milliseconds limit = kDecisionLimit)
      : events_(std::move(events)),
        session_(session),
        autopilot_(autopilot),
        run_message_(run_message),
        limit_(limit) {}

  // Called on the engine host's thread for one request; blocks until the answer or the time
  // limit. A closed agents channel, a dropped reply or the time running out all answer Reject.
  // When the time runs out the main thread is told, so the approval shows that it expired.
  vn_engine::Decision decide(const vn_engine::PermissionRequest& request) override;

  int64_t session() const { return session_; }
  bool autopilot() const { return autopilot_; }
  int64_t run_message() const { return run_message_; }

 private:
  AgentSender events_;
  int64_t session_;
  bool autopilot_;
  int64_t run_message_;
  std::chrono::milliseconds limit_;
};

}  // namespace vendrel::agents
