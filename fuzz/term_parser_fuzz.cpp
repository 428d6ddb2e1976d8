// fuzz-libs: vn_term
// Program output through the escape sequence parser and the UTF-8 decoder, whole and cut in two
// at a point the first byte picks: both must give the same events, and every sequence and string
// handed on stays inside the parser's limits. Nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vn_term/parser.hpp"

namespace {

using namespace vn_term::parser;

// The events folded into a running hash of their kinds and bytes, text runs joined.
class Fold : public Handler {
 public:
  void text(std::string_view b) override {
    if (!in_text_) mix('T');
    in_text_ = true;
    for (char c : b) mix(static_cast<uint8_t>(c));
    utf8.decode(b, chars);
    chars.clear();
  }
  void control(uint8_t c) override {
    event('C');
    mix(c);
  }
  void escape(std::string_view s) override {
    if (s.empty() || s.size() > kMaxIntermediates + 1) __builtin_trap();
    event('E');
    for (char c : s) mix(static_cast<uint8_t>(c));
  }
  void csi(const Csi& s) override {
    if (s.args.empty() || s.args.size() > kMaxArgs || s.leader.size() > kMaxLeader ||
        s.intermediates.size() > kMaxIntermediates) {
      __builtin_trap();
    }
    event('S');
    for (char c : s.leader) mix(static_cast<uint8_t>(c));
    for (long a : s.args) mix(static_cast<uint64_t>(a));
    for (char c : s.intermediates) mix(static_cast<uint8_t>(c));
    mix(static_cast<uint8_t>(s.final));
  }
  void osc(std::string_view b) override { string('O', b); }
  void dcs(std::string_view b) override { string('D', b); }

  uint64_t hash = 1469598103934665603ULL;
  Utf8Decoder utf8;
  std::u32string chars;

 private:
  void string(char kind, std::string_view b) {
    if (b.size() > kMaxString) __builtin_trap();
    event(kind);
    for (char c : b) mix(static_cast<uint8_t>(c));
  }
  void event(char kind) {
    in_text_ = false;
    mix(static_cast<uint8_t>(kind));
  }
  void mix(uint64_t v) { hash = (hash ^ v) * 1099511628211ULL; }
  bool in_text_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Fold whole;
  Parser(whole).feed(in);
  Fold split;
  Parser p(split);
  size_t cut = in.empty() ? 0 : data[0] % (in.size() + 1);
  p.feed(in.substr(0, cut));
  p.feed(in.substr(cut));
  if (whole.hash != split.hash) __builtin_trap();
  return 0;
}
