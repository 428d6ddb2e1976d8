// fuzz-libs: vn_bot
// Lines of claude's stream-json output, as a bot turn reads them: reading never crashes, and what a
// line means is its JSON value: the value written again (compact, keys in their order) reads as
// the same events.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vn_bot/turn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto events = vn_bot::parse_line(line);
  if (auto parsed = vn::parse_json(line)) {
    if (vn_bot::parse_line(parsed->dump()) != events) __builtin_trap();
    (void)vn_bot::context_tokens(*parsed);
  }
  return 0;
}
