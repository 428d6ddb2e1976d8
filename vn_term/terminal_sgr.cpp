// SGR: the pen's attributes and colours, read straight from the parser's arguments, the concealed
// attribute with them (only from sequences of up to 64 parameter bytes and 16 arguments), and the
// pen as a status request reports it.

#include <fmt/format.h>

#include "vn_term/terminal.hpp"
#include "vn_term/terminal_internal.hpp"

namespace vn_term::terminal {

namespace {

using parser::kArgMask;
using parser::kArgMissing;
using parser::kArgMore;

PackedColor palette_color(long index) {
  if (index < 16) return kKindNamed << kKindShift | static_cast<uint32_t>(index);
  return kKindIndexed << kKindShift | static_cast<uint32_t>(index);
}

// Arguments past the end read what an earlier sequence left in the parser's array, as programs
// written against other terminals may expect of a sequence cut short (38 with nothing after it).
struct Args {
  std::span<const long> args;
  const long* array;
  long raw(size_t k) const {
    if (k < args.size()) return args[k];
    return array && k < parser::kMaxArgs ? array[k] : 0;
  }
  bool more(size_t k) const { return raw(k) & kArgMore; }
  long value(size_t k) const { return raw(k) & kArgMask; }
};

}  // namespace

void Model::reset_pen() {
  pen_.flags &= kHidden;
  pen_.fg = kDefaultFg;
  pen_.bg = kDefaultBg;
  pen_extra_ = PenExtra{};
}

// An extended colour (38 or 48) from argument `k` on: 5 and an index, or 2 and red, green and blue.
// Returns the number of arguments it took after the 38 or 48.
// `rest` counts the arguments after the palette, negative when the palette itself is past the end.
static size_t extended_color(const Args& a, size_t k, PackedColor& color) {
  const long palette = a.value(k + 1);
  const long rest = static_cast<long>(a.args.size()) - static_cast<long>(k) - 2;
  if (palette == 2) {
    // Written with colons, four sub-parameters after the 2 begin with a colour space, which is
    // skipped: 38:2:CS:R:G:B (CS often empty); three are red, green and blue.
    size_t red = k + 2;
    if (a.more(k) && a.more(k + 1)) {
      size_t last = k + 1;
      while (last < a.args.size() && a.more(last)) ++last;
      if (last - (k + 1) >= 4) red = k + 3;
    }
    if (static_cast<long>(a.args.size()) - static_cast<long>(red) < 3) return static_cast<size_t>(1 + rest);
    color = pack_color(colors::Rgb{static_cast<uint8_t>(a.value(red)), static_cast<uint8_t>(a.value(red + 1)),
                                   static_cast<uint8_t>(a.value(red + 2))});
    return red + 2 - k;
  }
  if (palette == 5) {
    if (rest == 0) return 1;
    // The index is taken modulo 256.
    const long index = a.value(k + 2);
    if (index != kArgMissing) color = palette_color(index & 0xff);
    return 2;
  }
  return 1;
}

// Whether the extended colour (38 or 48) at `k` ends the arguments or names its kind as 2 or 5.
static bool extended_kind(std::span<const long> args, size_t k) {
  if (k + 1 >= args.size()) return true;
  const long kind = args[k + 1] & kArgMask;
  return kind == 2 || kind == 5;
}

void Model::sgr(std::span<const long> args, const long* arg_array, bool read_conceal) {
  const Args all{args, arg_array};
  auto flag = [&](uint16_t f, bool on) { pen_.flags = on ? (pen_.flags | f) : (pen_.flags & ~f); };
  const bool was_hidden = pen_.flags & kHidden;
  // The concealed attribute is followed along: while no argument has sub-parameters, no 58 comes
  // and every 38 or 48 is followed by 2 or 5 (or ends the sequence), this loop steps over exactly
  // the arguments conceal_after skips, and `hidden` is what it would return.
  bool hidden = was_hidden, plain = true;
  size_t k = 0;
  while (k < args.size()) {
    const long v = args[k] & kArgMask;
    switch (v) {
      case kArgMissing:
      case 0:
        reset_pen();
        hidden = false;
        break;
      case 8:
        hidden = true;
        break;
      case 28:
        hidden = false;
        break;
      case 58:
        plain = false;
        break;
      case 1:
        flag(kBold, true);
        break;
      case 2:
        flag(kFaint, true);
        break;
      case 3:
        flag(kItalic, true);
        break;
      case 4:
        pen_extra_.underline = 1;
        if (all.more(k)) {
          ++k;
          const long style = all.value(k);
          if (style >= 0 && style <= 3) pen_extra_.underline = static_cast<uint8_t>(style);
        }
        flag(kUnderline, pen_extra_.underline != 0);
        break;
      case 5:
        flag(kBlink, true);
        break;
      case 7:
        flag(kReverse, true);
        break;
      case 9:
        flag(kStrike, true);
        break;
      case 10: case 11: case 12: case 13: case 14: case 15: case 16: case 17: case 18: case 19:
        pen_extra_.font = static_cast<uint8_t>(v - 10);
        break;
      case 21:
        pen_extra_.underline = 2;
        flag(kUnderline, true);
        break;
      case 22:
        flag(kBold | kFaint, false);
        break;
      case 23:
        flag(kItalic, false);
        break;
      case 24:
        pen_extra_.underline = 0;
        flag(kUnderline, false);
        break;
      case 25:
        flag(kBlink, false);
        break;
      case 27:
        flag(kReverse, false);
        break;
      case 29:
        flag(kStrike, false);
        break;
      case 30: case 31: case 32: case 33: case 34: case 35: case 36: case 37:
        pen_.fg = palette_color(v - 30);
        break;
      case 38:
        plain &= extended_kind(args, k);
        k += extended_color(all, k, pen_.fg);
        break;
      case 39:
        pen_.fg = kDefaultFg;
        break;
      case 40: case 41: case 42: case 43: case 44: case 45: case 46: case 47:
        pen_.bg = palette_color(v - 40);
        break;
      case 48:
        plain &= extended_kind(args, k);
        k += extended_color(all, k, pen_.bg);
        break;
      case 49:
        pen_.bg = kDefaultBg;
        break;
      case 90: case 91: case 92: case 93: case 94: case 95: case 96: case 97:
        pen_.fg = palette_color(v - 90 + 8);
        break;
      case 100: case 101: case 102: case 103: case 104: case 105: case 106: case 107:
        pen_.bg = palette_color(v - 100 + 8);
        break;
      default:
        break;
    }
    // Sub-parameters left over belong to the argument just read.
    while (all.more(k)) ++k;
    ++k;
  }
  if (!read_conceal) return;
  long bits = 0;
  for (const long a : args) bits |= a;
  if (bits & kArgMore) plain = false;
  flag(kHidden, plain ? hidden : conceal_after(args, was_hidden));
}

// Whether text is concealed after an SGR with `args`, when it was `hidden` before: 8 conceals,
// 0 (or nothing) and 28 reveal. Arguments grouped by ':' are skipped, and so are the arguments of
// an extended colour (38;5;N, 48;2;R;G;B).
bool Model::conceal_after(std::span<const long> args, bool hidden) {
  if (args.size() == 1 && !(args[0] & kArgMore)) {
    const long v = args[0] & kArgMask;
    if (v == kArgMissing || v == 0 || v == 28) return false;
    return v == 8 || hidden;
  }
  // Only those four values change it: most sequences (colours) hold none of them.
  bool may_change = false;
  for (const long a : args) {
    const long v = a & kArgMask;
    may_change |= v == kArgMissing || v == 0 || v == 8 || v == 28;
  }
  if (!may_change) return hidden;
  int skip = 0;
  bool extended = false;
  for (size_t k = 0; k < args.size();) {
    size_t last = k;
    while (last + 1 < args.size() && (args[last] & kArgMore)) ++last;
    const bool grouped = last > k || (args[last] & kArgMore);
    const long v = args[k] & kArgMask;
    const bool kind = extended && !grouped && (v == 5 || v == 2);
    extended = false;
    if (kind) {
      skip = v == 5 ? 1 : 3;
    } else if (skip > 0) {
      --skip;
    } else if (!grouped) {
      if (v == kArgMissing || v == 0 || v == 28) {
        hidden = false;
      } else if (v == 8) {
        hidden = true;
      } else if (v == 38 || v == 48 || v == 58) {
        extended = true;
      }
    }
    k = last + 1;
  }
  return hidden;
}

// The pen as SGR arguments, as a status request (DECRQSS m) reports it.
std::string Model::pen_report() const {
  std::string out;
  auto add = [&](std::string_view s) {
    if (!out.empty()) out += ';';
    out += s;
  };
  if (pen_.flags & kBold) add("1");
  if (pen_.flags & kItalic) add("3");
  if (pen_extra_.underline == 1) add("4");
  if (pen_extra_.underline == 3) add("4:3");
  if (pen_.flags & kBlink) add("5");
  if (pen_.flags & kReverse) add("7");
  if (pen_.flags & kStrike) add("9");
  if (pen_extra_.font) add(fmt::format("{}", 10 + pen_extra_.font));
  if (pen_extra_.underline == 2) add("21");
  auto color = [&](PackedColor c, PackedColor def, int base, int bright, int ext) {
    if (c == def) return;
    const uint32_t kind = c >> kKindShift;
    const uint32_t v = c & 0xffffff;
    if (kind == kKindNamed && v < 8) {
      add(fmt::format("{}", base + static_cast<int>(v)));
    } else if (kind == kKindNamed && v < 16) {
      add(fmt::format("{}", bright + static_cast<int>(v) - 8));
    } else if (kind == kKindIndexed) {
      add(fmt::format("{}:5:{}", ext, v & 0xff));
    } else {
      add(fmt::format("{}:2:{}:{}:{}", ext, v >> 16 & 0xff, v >> 8 & 0xff, v & 0xff));
    }
  };
  color(pen_.fg, kDefaultFg, 30, 90, 38);
  color(pen_.bg, kDefaultBg, 40, 100, 48);
  return out;
}

}  // namespace vn_term::terminal
