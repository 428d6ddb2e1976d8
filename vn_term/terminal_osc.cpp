// OSC strings: the window title, colours programs set, and the clipboard.

#include <optional>
#include <string_view>
#include <vector>

#include "vn_base/encoding.hpp"
#include "vn_base/text.hpp"
#include "vn_term/terminal.hpp"
#include "vn_term/terminal_internal.hpp"

namespace vn_term::terminal {

namespace {

// At most four digits, so the value fits 16 bits. The callers scale by the number of digits, so
// leading zeros count: "f" and "0f" are different shades.
std::optional<uint32_t> parse_hex(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

}  // namespace

std::optional<uint32_t> parse_uint(std::string_view s) {
  // Nine digits reach 999999999 at most, which fits 32 bits, so the loop needs no overflow check.
  if (s.empty() || s.size() > 9) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

// Empty parts are kept: "a;;b" gives three, and an empty string gives one empty part. The parts
// are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t k = s.find(sep);
    parts.push_back(s.substr(0, k));
    if (k == std::string_view::npos) return parts;
    s.remove_prefix(k + 1);
  }
}

// X11 colours: "rgb:R/G/B" (1 to 4 hex digits each) and "#RGB" to "#RRRRGGGGBBBB".
std::optional<colors::Rgb> parse_x11_color(std::string_view s) {
  uint32_t ch[3];
  if (s.starts_with("rgb:")) {
    auto parts = split(s.substr(4), '/');
    if (parts.size() != 3) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
      auto v = parse_hex(parts[i]);
      if (!v) return std::nullopt;
      // The largest value of that many digits (15, 255, 4095 or 65535) becomes 255, and adding
      // half of it rounds to nearest: "8" gives (8 * 255 + 7) / 15 = 136.
      uint32_t max = (1u << (4 * parts[i].size())) - 1;
      ch[i] = (*v * 255 + max / 2) / max;
    }
  } else if (s.starts_with("#")) {
    s.remove_prefix(1);
    if (s.empty() || s.size() % 3 != 0 || s.size() > 12) return std::nullopt;
    size_t n = s.size() / 3;
    for (size_t i = 0; i < 3; ++i) {
      auto v = parse_hex(s.substr(i * n, n));
      if (!v) return std::nullopt;
      // Here longer values are cut to their top eight bits, not scaled: "1234" gives 0x12. One
      // digit is doubled, so "f" gives 15 * 17 = 255.
      ch[i] = n == 1 ? *v * 17 : *v >> (4 * (n - 2));
    }
  } else {
    return std::nullopt;
  }
  return colors::Rgb{static_cast<uint8_t>(ch[0]), static_cast<uint8_t>(ch[1]), static_cast<uint8_t>(ch[2])};
}

void Model::osc(std::string_view s) {
  apply_osc(s, overrides_, events_);
}

void apply_osc(std::string_view s, colors::ColorOverrides& overrides, const event::TermEventProxy& events) {
  size_t semi = s.find(';');
  auto code = parse_uint(s.substr(0, semi));
  if (!code) return;
  // Without a semicolon the whole string is the code and the rest is empty, which 104 below takes
  // as a reset of the palette.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
  switch (*code) {
    case 0:
    case 2:
      events.send_event(event::term_event::Title{vn::lossy_utf8(rest)});
      break;
    case 4: {
      auto parts = split(rest, ';');
      // Index and colour come in pairs. A last index without a colour is dropped, and a pair that
      // does not parse is skipped without stopping those after it.
      for (size_t k = 0; k + 1 < parts.size(); k += 2) {
        auto idx = parse_uint(parts[k]);
        auto rgb = parse_x11_color(parts[k + 1]);
        if (idx && *idx < 256 && rgb) overrides[*idx] = *rgb;
      }
      break;
    }
    case 10:
    case 11:
    case 12: {
      // Further colours go to the slots that follow, up to the cursor's: "10;A;B" sets the
      // foreground and the slot after it. One that does not parse leaves its slot alone but still
      // uses it up.
      size_t slot = colors::slot(colors::NamedColor::Foreground) + (*code - 10);
      for (auto color : split(rest, ';')) {
        if (slot > colors::slot(colors::NamedColor::Cursor)) break;
        if (auto rgb = parse_x11_color(color)) overrides[slot] = *rgb;
        ++slot;
      }
      break;
    }
    case 52: {
      // What stands before the semicolon is not looked at: any selection name leads to the same
      // clipboard.
      size_t sel = rest.find(';');
      if (sel == std::string_view::npos) break;
      std::string_view data = rest.substr(sel + 1);
      if (data == "?") {
        events.send_event(event::term_event::ClipboardLoad{});
      } else if (auto text = vn::base64_decode(data)) {
        events.send_event(event::term_event::ClipboardStore{vn::lossy_utf8(*text)});
      }
      break;
    }
    case 104:
      // This needs its own branch: splitting an empty string gives one empty part, which is no
      // index, so nothing would be reset.
      if (rest.empty()) {
        for (size_t k = 0; k < 256; ++k) overrides[k].reset();
      } else {
        for (auto part : split(rest, ';')) {
          if (auto idx = parse_uint(part); idx && *idx < 256) overrides[*idx].reset();
        }
      }
      break;
    case 110:
    case 111:
    case 112:
      overrides[colors::slot(colors::NamedColor::Foreground) + (*code - 110)].reset();
      break;
    default:
      break;
  }
}

}  // namespace vn_term::terminal
