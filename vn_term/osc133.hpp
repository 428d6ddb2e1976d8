// Cuts the shell integration's escape sequences (command marks, working folder, questions) out of a
// program's output, even when a sequence is split across reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vn_term::osc133 {

namespace segment {
struct Output {
  std::string bytes;
  bool operator==(const Output&) const = default;
};
struct PromptStart {
  bool operator==(const PromptStart&) const = default;
};
struct InputStart {
  bool operator==(const InputStart&) const = default;
};
struct CommandStart {
  std::optional<std::string> command;
  bool operator==(const CommandStart&) const = default;
};
struct CommandDone {
  std::optional<int32_t> exit;
  bool operator==(const CommandDone&) const = default;
};
struct Cwd {
  std::string path;
  bool operator==(const Cwd&) const = default;
};
struct Ask {
  std::string question;
  bool operator==(const Ask&) const = default;
};
}  // namespace segment

using Segment = std::variant<segment::Output, segment::PromptStart, segment::InputStart,
                             segment::CommandStart, segment::CommandDone, segment::Cwd, segment::Ask>;

// Longest payload held back while waiting for a sequence's terminator.
inline constexpr size_t kMaxPayload = 65536;

class Scanner {
 public:
  Scanner() = default;
  // A question sequence carries "<nonce>;<question>"; only the shell that was given this nonce
  // can ask, so output of other programs cannot. Without a nonce no question is accepted.
  explicit Scanner(std::string ask_nonce) : ask_nonce_(std::move(ask_nonce)) {}

  // The segments found in `chunk`, in stream order.
  std::vector<Segment> push(std::string_view chunk);

  // Bytes held back from earlier pushes (an unfinished sequence).
  size_t carried() const { return carry_.size(); }

 private:
  std::optional<Segment> decode(int kind, std::string_view payload) const;

  std::string carry_;
  std::string ask_nonce_;
};

// Decodes %XX escapes (either case); anything else, a lone "%" included, is copied. The result is
// read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace vn_term::osc133
