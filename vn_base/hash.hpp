// Hash values built up from parts, for cache keys (not for anything that must resist a chosen input).
#pragma once

#include <cstdint>
#include <cstring>

namespace vn {

// Mixes `v` into the running hash `h`.
inline uint64_t hash_mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

// The bits of a float, so that a key holding one compares exactly.
inline uint64_t float_bits(float f) {
  uint32_t u;
  static_assert(sizeof u == sizeof f);
  std::memcpy(&u, &f, sizeof u);
  return u;
}

}  // namespace vn
