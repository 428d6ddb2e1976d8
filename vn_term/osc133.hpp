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
  // The shell that was given `nonce` puts it in every sequence that tells the pane something: a
  // command mark carries a "nonce=<nonce>" parameter, a question "<nonce>;<question>". Output of
  // other programs cannot, and such a sequence from them counts for nothing. Without a nonce no
  // mark and no question is accepted.
  explicit Scanner(std::string nonce) : nonce_(std::move(nonce)) {}

  // Where push hands what it finds, in stream order.
  class Sink {
   public:
    virtual ~Sink() = default;
    // Program output (a segment::Output's bytes), valid during the call only.
    virtual void output(std::string_view bytes) = 0;
    // Any other segment.
    virtual void segment(Segment&& s) = 0;
  };

  // The segments found in `chunk`, in stream order. Every byte is looked at once, however the
  // stream is cut into chunks. The output is handed on in place, without a copy of the chunk.
  void push(std::string_view chunk, Sink& sink);
  // The same, collected.
  std::vector<Segment> push(std::string_view chunk);

  // Bytes held back from earlier pushes (an unfinished sequence).
  size_t carried() const { return held_.size(); }

 private:
  // Ground: outside any sequence looked for. Prefix: after an ESC, while the bytes so far may
  // still begin one of the sequences. Payload: after a whole prefix, up to BEL or ESC "\".
  // PayloadEsc: an ESC in the payload, which ends the sequence with a "\" and cancels it otherwise.
  enum class State { Ground, Prefix, Payload, PayloadEsc };

  std::optional<Segment> decode(int kind, std::string_view payload) const;

  State state_ = State::Ground;
  // The sequence under way when it began in an earlier push: its bytes so far.
  std::string held_;
  uint8_t alive_ = 0;   // Prefix: the prefixes still possible, one bit each
  size_t matched_ = 0;  // Prefix: bytes of the prefix seen; afterwards the prefix's length
  int kind_ = 0;        // Payload: which prefix was seen
  size_t payload_ = 0;  // Payload: bytes of payload seen
  std::string nonce_;
};

// Decodes %XX escapes (either case); anything else, a lone "%" included, is copied. The result is
// read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace vn_term::osc133
