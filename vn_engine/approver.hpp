// The interface through which the engine host asks whether a tool call of the engine may run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vn_engine/events.hpp"

namespace vn_engine {

// What the approver is shown for one permission request of an engine.
struct PermissionRequest {
  std::string tool_call_id;
  std::string title;
  std::string kind;
  std::vector<FileDiff> diffs;
  std::optional<std::string> command;
  // The paths the tool call names: its locations, then the path fields of its input.
  std::vector<std::string> paths;
  // The address the tool call fetches: its input's "url".
  std::optional<std::string> url;
  // The name of the tool, when the engine gives it ("Read", "mcp__github__delete_repository").
  std::optional<std::string> tool;
  // The skill a skill tool call loads: its input's "skill".
  std::optional<std::string> skill;

  bool operator==(const PermissionRequest&) const = default;
};

enum class Decision { AllowOnce, AllowAlways, Reject };

// Called on the engine's request threads, several at once, so implementations must be safe to
// call from any thread. `decide` may block as long as it needs; the engine's request simply
// stays unanswered meanwhile.
class Approver {
 public:
  virtual ~Approver() = default;
  virtual Decision decide(const PermissionRequest& request) = 0;
};

}  // namespace vn_engine
