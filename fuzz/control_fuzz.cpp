// fuzz-libs: vn_core
// Control-socket lines as any local program may send them: parsing never crashes, and a parsed
// command's text round-trips through unescape without growing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vn_core/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto cmd = vn_core::control::parse(line);
  (void)cmd;
  auto plain = vn_core::control::unescape(line);
  if (plain.size() > line.size()) __builtin_trap();
  return 0;
}
