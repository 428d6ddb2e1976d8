// A DEC/ANSI escape sequence parser for program output: a state machine that splits a byte
// stream into text runs, C0/C1 controls, escape sequences, control sequences (CSI) and strings
// (OSC, DCS). Runs of printable bytes are found in bulk and handed on whole. Sequences may be
// split anywhere across calls to feed(). UTF-8 text is decoded separately by Utf8Decoder.
//
// The terminal model reads program output through it; the tests compare it with libvterm's parser.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vn_term::parser {

// CSI arguments, encoded as libvterm encodes them so that the model's handlers can read either:
// a missing argument is kArgMissing, and an argument followed by ':' (a sub-parameter follows)
// carries kArgMore.
inline constexpr long kArgMore = 1L << 31;
inline constexpr long kArgMask = ~kArgMore;
inline constexpr long kArgMissing = (1L << 31) - 1;
// Limits of one sequence; bytes past them are dropped, the sequence is still dispatched.
inline constexpr size_t kMaxArgs = 16;
inline constexpr size_t kMaxLeader = 15;
inline constexpr size_t kMaxIntermediates = 15;
// The longest OSC or DCS string kept; the rest of a longer one is dropped.
inline constexpr size_t kMaxString = 64 * 1024;

struct Csi {
  std::string_view leader;         // private marker bytes 0x3c-0x3f before the arguments
  std::span<const long> args;      // at least one
  std::string_view intermediates;  // bytes 0x20-0x2f after the arguments
  char final = 0;
  // Parameter, leader and intermediate bytes seen (counted up to 0xffff), and whether arguments
  // past kMaxArgs were dropped.
  uint16_t param_bytes = 0;
  bool args_dropped = false;
  // The parser's whole argument array (kMaxArgs entries): past args.size() it holds what earlier
  // sequences left there, which a handler that reads past the end of its arguments gets.
  const long* arg_array = nullptr;
};

struct Options {
  // The longest OSC string handed on; the rest of a longer one is dropped, or (drop_long_osc) the
  // whole string.
  size_t max_osc = kMaxString;
  bool drop_long_osc = false;
  // An OSC string takes C0 controls, NUL and DEL as part of its body instead of running them; only
  // BEL, ESC, CAN and SUB end it.
  bool osc_keeps_controls = false;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Printable bytes (0x20 and up, without DEL), a run as long as the input allows; a UTF-8
  // sequence may be split across two calls.
  virtual void text(std::string_view bytes) = 0;
  // A C0 control (other than ESC, CAN, SUB, NUL and DEL, which the parser consumes), or a C1
  // control written as ESC and a byte 0x40-0x5f (given as that byte + 0x40).
  virtual void control(uint8_t c) = 0;
  // ESC, its intermediate bytes and its final byte (0x30-0x7e), without the ESC.
  virtual void escape(std::string_view intermediates_and_final) = 0;
  virtual void csi(const Csi& seq) = 0;
  // The whole of a string, from after its introducer up to its terminator (BEL or ESC \ for OSC,
  // ESC \ alone for DCS, whose C0 controls are dropped).
  virtual void osc(std::string_view body) = 0;
  virtual void dcs(std::string_view body) = 0;
};

class Parser {
 public:
  explicit Parser(Handler& handler, Options options = {}) : h_(handler), opt_(options) {}
  void feed(std::string_view bytes);
  // Back to the ground state, anything under way dropped.
  void reset();
  // Leaves `args` in the argument array, as parsing a sequence with them would, when no sequence
  // is under way (see Csi::arg_array).
  void leave_args(std::span<const long> args);

 private:
  enum class State : uint8_t { Ground, CsiLeader, CsiArgs, CsiIntermediate, Osc, Dcs };
  bool in_string() const { return state_ == State::Osc || state_ == State::Dcs; }
  void enter_csi();
  void add_digit(uint8_t c);
  void next_arg();
  void dispatch_csi(char final);
  const char* whole_csi(const char* p, const char* end);
  void end_string();
  void string_bytes(std::string_view bytes);
  void c1(uint8_t c);
  void start_string(State s);
  void count_params(size_t n) { param_bytes_ = static_cast<uint16_t>(std::min<size_t>(param_bytes_ + n, 0xffff)); }

  Handler& h_;
  Options opt_;
  State state_ = State::Ground;
  bool in_esc_ = false;
  std::string intermediates_;
  std::string leader_;
  long args_[kMaxArgs + 1] = {};
  size_t argi_ = 0;
  bool args_full_ = false;
  uint16_t param_bytes_ = 0;
  std::string string_;
  bool string_overflow_ = false;
};

// UTF-8 to code points, one call per run of text as the parser hands it on. Each malformed
// sequence (a stray continuation byte, a cut-short or overlong sequence, a surrogate, a value past
// U+10FFFF) becomes one U+FFFD. The old five- and six-byte forms count as one sequence each;
// bytes FE and FF each give a U+FFFD of their own without cutting a sequence short. A
// sequence left unfinished at the end of a run waits for the next run, across any
// controls and escape sequences between: it goes on if that run starts with a continuation byte,
// is dropped without a trace if it starts with ASCII, and gives a U+FFFD if it starts with a lead.
class Utf8Decoder {
 public:
  // Appends the code points of the run `bytes` to `out`.
  void decode(std::string_view bytes, std::u32string& out);
  // The end of the stream: a U+FFFD for a sequence under way.
  void flush(std::u32string& out);
  bool pending() const { return need_ != 0; }

 private:
  char32_t cp_ = 0;
  char32_t min_ = 0;
  uint8_t need_ = 0;
};

}  // namespace vn_term::parser
