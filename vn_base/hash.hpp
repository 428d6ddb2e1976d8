// Hash values built up from parts, for cache keys (not for anything that must resist a chosen input).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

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

// 64-bit FNV-1a of `text`: the same on every run and build, for names made from a text (a file
// or container name after its folder). Not for anything that must resist a chosen input.
inline uint64_t stable_hash(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace vn
