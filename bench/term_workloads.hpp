// The four kinds of program output the terminal ingest benchmarks and the comparison script feed:
// generated from a fixed seed, so every run (and every terminal) sees the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace vn_bench {

struct Workload {
  std::string_view name;
  std::string (*make)(size_t bytes);
};

namespace workload_detail {

inline void append_utf8(std::string& s, char32_t c) {
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xc0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xe0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    s += static_cast<char>(0xf0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (c & 0x3f));
  }
}

inline int pick(std::mt19937& rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

}  // namespace workload_detail

// Lines of printable ASCII from empty to longer than a 200-column screen (some wrap), as a log.
inline std::string ascii_lines(size_t bytes) {
  using namespace workload_detail;
  std::mt19937 rng(1);
  std::string s;
  s.reserve(bytes + 512);
  while (s.size() < bytes) {
    const int len = pick(rng, 0, 240);
    for (int k = 0; k < len; ++k) s += static_cast<char>(pick(rng, 0, 9) == 0 ? ' ' : pick(rng, 0x21, 0x7e));
    s += "\r\n";
  }
  s.resize(bytes);
  return s;
}

// Words each in its own pen: 16, 256 and true colours, bold, underline, background; a reset at
// the end of every line, as a coloured listing or a compiler's diagnostics.
inline std::string dense_sgr(size_t bytes) {
  using namespace workload_detail;
  std::mt19937 rng(2);
  std::string s;
  s.reserve(bytes + 512);
  while (s.size() < bytes) {
    const int words = pick(rng, 1, 20);
    for (int w = 0; w < words; ++w) {
      switch (pick(rng, 0, 5)) {
        case 0: s += "\x1b[" + std::to_string(pick(rng, 30, 37)) + "m"; break;
        case 1: s += "\x1b[1;" + std::to_string(pick(rng, 90, 97)) + "m"; break;
        case 2: s += "\x1b[38;5;" + std::to_string(pick(rng, 0, 255)) + "m"; break;
        case 3:
          s += "\x1b[38;2;" + std::to_string(pick(rng, 0, 255)) + ";" + std::to_string(pick(rng, 0, 255)) + ";" +
               std::to_string(pick(rng, 0, 255)) + "m";
          break;
        case 4: s += "\x1b[4;48;5;" + std::to_string(pick(rng, 0, 255)) + "m"; break;
        default: s += "\x1b[0m"; break;
      }
      const int len = pick(rng, 1, 10);
      for (int k = 0; k < len; ++k) s += static_cast<char>(pick(rng, 'a', 'z'));
      s += ' ';
    }
    s += "\x1b[0m\r\n";
  }
  s.resize(bytes);
  return s;
}

// Accented Latin, Greek and Cyrillic, wide CJK, combining marks and emoji, mixed with ASCII.
inline std::string unicode_mix(size_t bytes) {
  using namespace workload_detail;
  std::mt19937 rng(3);
  std::string s;
  s.reserve(bytes + 512);
  while (s.size() < bytes) {
    const int chars = pick(rng, 0, 120);
    for (int k = 0; k < chars; ++k) {
      switch (pick(rng, 0, 7)) {
        case 0: append_utf8(s, static_cast<char32_t>(pick(rng, 0x4e00, 0x9fff))); break;  // CJK, wide
        case 1: append_utf8(s, static_cast<char32_t>(pick(rng, 0x1f600, 0x1f64f))); break;  // emoji, wide
        case 2:  // a letter with a combining mark
          s += static_cast<char>(pick(rng, 'a', 'z'));
          append_utf8(s, static_cast<char32_t>(pick(rng, 0x300, 0x36f)));
          break;
        case 3: append_utf8(s, static_cast<char32_t>(pick(rng, 0xc0, 0x17f))); break;   // Latin
        case 4: append_utf8(s, static_cast<char32_t>(pick(rng, 0x3b1, 0x3c9))); break;  // Greek
        case 5: append_utf8(s, static_cast<char32_t>(pick(rng, 0x430, 0x44f))); break;  // Cyrillic
        default: s += static_cast<char>(pick(rng, 0x20, 0x7e)); break;
      }
    }
    s += "\r\n";
  }
  // Cut at a character boundary.
  size_t end = bytes;
  while (end > 0 && (static_cast<uint8_t>(s[end]) & 0xc0) == 0x80) --end;
  s.resize(end);
  s.append(bytes - end, ' ');
  return s;
}

// A full-screen program on the alternate screen: the cursor jumps to random cells of a 200 by 60
// screen and writes a few characters in a random 256-colour pen.
inline std::string alt_screen_cells(size_t bytes) {
  using namespace workload_detail;
  std::mt19937 rng(4);
  std::string s = "\x1b[?1049h";
  s.reserve(bytes + 512);
  const std::string_view leave = "\x1b[?1049l";
  while (s.size() + leave.size() < bytes) {
    s += "\x1b[" + std::to_string(pick(rng, 1, 60)) + ";" + std::to_string(pick(rng, 1, 200)) + "H";
    s += "\x1b[38;5;" + std::to_string(pick(rng, 0, 255)) + ";48;5;" + std::to_string(pick(rng, 0, 255)) + "m";
    const int len = pick(rng, 1, 8);
    for (int k = 0; k < len; ++k) s += static_cast<char>(pick(rng, 0x21, 0x7e));
  }
  s.resize(bytes - leave.size());
  // Whatever sequence the cut left open is closed by the leave's ESC.
  s += leave;
  return s;
}

inline constexpr std::array<Workload, 4> kWorkloads = {{
    {"ascii", ascii_lines},
    {"sgr", dense_sgr},
    {"unicode", unicode_mix},
    {"cells", alt_screen_cells},
}};

}  // namespace vn_bench
