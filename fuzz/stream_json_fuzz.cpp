// fuzz-libs: vn_bot
// Lines of claude's stream-json output, as a bot turn reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vn_bot/turn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto events = vn_bot::parse_line(line);
  // Every event is copied and compared, as the channel and the tests do with them.
  auto copy = events;
  if (copy != events) __builtin_trap();
  if (auto parsed = vn::parse_json(line)) (void)vn_bot::context_tokens(*parsed);
  return 0;
}
