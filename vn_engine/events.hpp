// Events of an engine made from its session/update notifications, and the readers of
// tool-call details shared with the permission requests.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vn_base/json.hpp"

namespace vn_engine {

// One file edit shown with a tool call or a permission request.
struct FileDiff {
  std::string path;
  std::string old_text;
  std::string new_text;

  bool operator==(const FileDiff&) const = default;
};

// {"path", "old_text", "new_text"}; reading is lenient: a missing or non-text member is empty.
void to_json(vn::Json& j, const FileDiff& d);
void from_json(const vn::Json& j, FileDiff& d);

// One event of an engine, in the order of the engine's lines.
struct AcpEvent {
  struct MessageChunk {
    std::string text;
    bool operator==(const MessageChunk&) const = default;
  };
  struct ThoughtChunk {
    std::string text;
    bool operator==(const ThoughtChunk&) const = default;
  };
  struct ToolCall {
    std::string id;
    std::string title;
    std::string kind;
    std::string status;
    std::vector<FileDiff> diffs;
    std::optional<std::string> command;
    std::optional<std::string> subagent;
    bool operator==(const ToolCall&) const = default;
  };
  struct ToolCallUpdate {
    std::string id;
    std::optional<std::string> status;
    std::optional<std::string> title;
    std::vector<FileDiff> diffs;
    std::optional<std::string> text;
    std::optional<std::string> subagent;
    bool run_in_background = false;
    bool operator==(const ToolCallUpdate&) const = default;
  };
  struct Usage {
    std::optional<vn::Json> rate_limit;
    std::optional<std::string> origin;
    bool operator==(const Usage&) const = default;
  };
  struct Plan {
    std::vector<std::string> entries;
    bool operator==(const Plan&) const = default;
  };
  // A command the engine runs (an execute tool call in progress) went into a process group of
  // its own (as a shell tool's commands do); stopping the engine stops that group too.
  struct CommandGroup {
    pid_t group = 0;
    bool operator==(const CommandGroup&) const = default;
  };
  // The engine's output has ended; always the last event of an engine. `error` says why the
  // workbench stopped the engine itself, and is empty when the output simply ended.
  struct Exited {
    std::string error;
    bool operator==(const Exited&) const = default;
  };

  using Variant =
      std::variant<MessageChunk, ThoughtChunk, ToolCall, ToolCallUpdate, Usage, Plan, CommandGroup, Exited>;
  Variant value;

  template <typename T>
  requires std::is_constructible_v<Variant, T&&> AcpEvent(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }

  bool operator==(const AcpEvent&) const = default;
};

// The event of one session/update `update` object; none for an update kind that makes no event.
std::optional<AcpEvent> event_of_update(const vn::Json& update);

// The diff items of a tool call's "content", in order.
std::vector<FileDiff> diffs_of(const vn::Json& tool_call);
// The shell command at /rawInput/command: a text, or an array's texts joined with blanks.
std::optional<std::string> command_of(const vn::Json& tool_call);
// "label: description" when the tool call starts a subagent, else none.
std::optional<std::string> subagent_of(const vn::Json& tool_call);

}  // namespace vn_engine
