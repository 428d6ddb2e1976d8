// One turn of the dispatcher bot: a run of `claude` in streaming-JSON print mode whose output
// lines become bot events on a channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vn_base/channel.hpp"
#include "vn_base/error.hpp"
#include "vn_base/json.hpp"
#include "vn_bot/prompt.hpp"

namespace vn_bot {

// A variable set for a child process on top of the workbench's own environment.
using EnvPair = std::pair<std::string, std::string>;

// How long a turn's claude may print nothing before it is taken for hung.
inline constexpr std::chrono::milliseconds kTurnSilenceLimit = std::chrono::minutes(30);

// Everything one turn needs; the caller keeps what the views point at alive for the call.
struct TurnRequest {
  // Working folder: the session's worktree, or the project folder.
  std::string_view cwd;
  std::string_view model;
  // Appended to claude's own system prompt. It reaches claude in a 0600 file of a private
  // folder (--append-system-prompt-file), never on the command line, and is removed after the turn.
  std::string_view append_system_prompt;
  // Passed after --mcp-config as it stands: the path of a file holding the configuration.
  std::string_view mcp_config;
  // The user's message.
  std::string_view prompt;
  std::span<const Image> images;
  // The program: a path, or a name looked up on PATH.
  std::string_view claude = "claude";
  // Set in order; a later pair wins over an earlier one of the same name.
  std::span<const EnvPair> env;
  // Conversation id of an earlier turn to continue (its first SessionId).
  std::optional<std::string_view> resume;
  // A claude that prints nothing for this long is stopped with its group, and the turn ends with
  // an Error event saying so.
  std::chrono::milliseconds silence_limit = kTurnSilenceLimit;
};

struct BotEvent {
  // The conversation id to resume next time.
  struct SessionId {
    std::string id;
    bool operator==(const SessionId&) const = default;
  };
  // One text block of an assistant message, trimmed, never empty.
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct ToolUse {
    std::string name;
    vn::Json input;
    bool operator==(const ToolUse&) const = default;
  };
  // The result line that ends the conversation turn.
  struct Done {
    std::string text;
    bool is_error = false;
    bool operator==(const Done&) const = default;
  };
  // The process ended with a failure status.
  struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
  };
  // One streamed piece of answer text, untrimmed.
  struct Delta {
    std::string text;
    bool operator==(const Delta&) const = default;
  };
  // A rate-limit reading, as claude reported it.
  struct RateLimit {
    vn::Json info;
    bool operator==(const RateLimit&) const = default;
  };
  // claude is about to send a request again after the API refused it ("api_retry").
  struct Retry {
    int64_t attempt = 0;
    int64_t max_retries = 0;
    // The HTTP status of the refusal; absent when claude gave none (a dropped connection).
    std::optional<int64_t> status;
    bool operator==(const Retry&) const = default;
  };
  // Context size of an assistant message.
  struct ContextTokens {
    uint64_t tokens = 0;
    bool operator==(const ContextTokens&) const = default;
  };
  // Largest context window a result line reported.
  struct ContextWindow {
    uint64_t tokens = 0;
    bool operator==(const ContextWindow&) const = default;
  };

  using Value =
      std::variant<SessionId, Text, ToolUse, Done, Error, Delta, RateLimit, ContextTokens, ContextWindow, Retry>;
  Value value;

  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, BotEvent> && std::is_constructible_v<Value, T&&>) BotEvent(T&& v)
      : value(std::forward<T>(v)) {}
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const BotEvent&) const = default;
};

// Runs one turn to its end, sending its events in order on `events` as lines arrive. Succeeds
// when claude was started and ran to its end, whatever its exit status (a failed exit is one
// Error event, unless a failed result line already told why). Blocks the calling thread while
// claude runs.
vn::Status run_turn(const TurnRequest& request, const vn::Sender<BotEvent>& events);

// What a turn says when the program `claude` (a path or a name on PATH) is not there.
std::string claude_not_found_text(std::string_view claude);

// The events one output line of claude yields, in order; none for lines it does not know. The
// assistant message claude makes of an API error yields no Text: the failed result that follows
// carries the same words.
std::vector<BotEvent> parse_line(std::string_view line);

// The context size of an assistant message's usage object: input, cache-read and
// cache-creation tokens together; nullopt when that is 0 or the value is not an object.
std::optional<uint64_t> context_tokens(const vn::Json& usage);

// "API error 529, retrying (4 of 10)": what a session shows while claude retries.
std::string retry_text(const BotEvent::Retry& retry);

// The longest single argument Linux passes to a program (MAX_ARG_STRLEN less its NUL).
inline constexpr size_t kMaxArgBytes = 128 * 1024 - 1;

}  // namespace vn_bot
