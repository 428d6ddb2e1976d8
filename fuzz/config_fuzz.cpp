// fuzz-libs: vn_core
// The user's configuration file as any text: reading it never crashes nor reaches undefined
// behaviour in the TOML reader, and a file that is refused says why.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vn_core/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = vn_core::config::Config::parse(text);
  if (config.problem && config.problem->empty()) __builtin_trap();
  return 0;
}
