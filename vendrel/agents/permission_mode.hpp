// Permission modes: which of a session's permission requests are allowed without asking the
// user, where a session's mode is remembered, and how a running engine is told a new one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vn_base/json.hpp"

namespace vn_engine {
class AcpClient;
}
namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}

namespace vendrel::agents {

class PermissionMode {
 public:
  enum Value : uint8_t { Ask = 0, AcceptEdits = 1, Plan = 2, Bypass = 3 };

  constexpr PermissionMode(Value value = Ask) : value_(value) {}  // NOLINT: a mode is its value

  // "accept_edits", "plan" and "bypass" give their modes; every other text gives Ask.
  static PermissionMode parse(std::string_view text);

  Value value() const { return value_; }
  // The stored text: "ask", "accept_edits", "plan" or "bypass".
  std::string_view text() const;
  // The label shown to the user, such as "Accept edits".
  std::string_view label() const;
  // The engine's session mode id for this mode.
  std::string_view acp_id() const;
  // The next mode of the cycle Ask, AcceptEdits, Plan, Bypass, Ask.
  PermissionMode next() const;
  // Whether a request of `kind` is allowed without asking (kinds compared byte-wise).
  bool auto_approves(std::string_view kind) const;

  bool operator==(const PermissionMode&) const = default;

 private:
  Value value_;
};

// The session's mode: its own key "mode:{id}", else its project's default
// "mode:project:{id}", else the workbench's "mode:default", else Ask. The first key that is set
// decides, even when its text is unknown (which reads as Ask). Main thread.
PermissionMode permission_mode_of(const view::AppView& view, int64_t session);

// Who a newly chosen mode is remembered for.
enum class ModeScope : uint8_t {
  // The session, its project's default and the workbench's default: the next session starts in
  // the mode used last.
  SessionAndDefaults,
  // The session alone.
  Session,
};

// The scope a choice of `mode` gets when the user did not ask for one: Bypass stays with the
// session unless the user asks to make it a default; every other mode also becomes the defaults.
ModeScope default_scope(PermissionMode mode);

// Stores the session's new mode (and, by `scope`, the defaults), notes it in the activity,
// tells the session's open main run (never waiting for it) and answers every waiting approval
// of the session that the new mode covers. Main thread; redraws.
void set_permission_mode(view::AppView& view, int64_t session, PermissionMode mode, ModeScope scope,
                         vn_ui::Context& cx);
void set_permission_mode(view::AppView& view, int64_t session, PermissionMode mode, vn_ui::Context& cx);

// A one-at-a-time lane of jobs that tell one engine client its mode. A job posted while another
// one runs waits; a newer job replaces a waiting one, so after several changes in a row the
// engine ends in the last mode chosen and never in an older one. The jobs run on a thread of the
// lane's own, which lives while there is work; posting never blocks.
class ModeLane {
 public:
  ModeLane();
  void post(std::function<void()> job);
  // True while a job runs or waits.
  bool busy() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::optional<std::function<void()>> waiting;
    bool running = false;
  };
  static void drain(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// The mode id that holds the engine whose session/new result is `opened` to the mode whose own
// id is `acp_id`: that id when the engine offers it; for an engine that offers approval presets
// instead (the Codex adapter's "read-only", "auto" and "full-access", whatever its configuration
// chose), "full-access" for Bypass and "read-only" for every other mode, so that each edit and
// each command beyond reading comes to the workbench's approver, which decides by the mode; else
// `acp_id` unchanged (the engine offers no mode to hold it to).
std::string engine_mode_id(std::string_view acp_id, const vn::Json& opened);
// Whether `id` is one of the approval presets engine_mode_id() maps to.
bool is_preset_mode(const vn::Json& opened, std::string_view id);
// Whether a turn under way with its engine in `during` must stop for the window's new engine
// mode `wanted` to hold: an engine of approval presets (the Codex adapter) takes a new preset only
// from its next turn, so a turn in "full-access" would run on unasked in a stricter mode. Engines
// whose modes apply at once (the Claude Code adapter's) never need it.
bool stops_turn_for_mode(const vn::Json& opened, std::string_view during, std::string_view wanted);

// The body of the lane's job for one change: asks the engine to switch its ACP session to the
// mode (the client sends it only when the engine offered that mode) and ignores the outcome.
// Blocks for at most the client's request time limit.
struct ModeTarget {
  std::shared_ptr<vn_engine::AcpClient> client;
  std::string acp_session;
  // The engine's session/new result, where it lists the modes it offers.
  vn::Json opened;
};
void send_mode_to_engine(const ModeTarget& target, PermissionMode mode);

}  // namespace vendrel::agents
