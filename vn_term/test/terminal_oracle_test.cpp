// The model against the reference model (the same model as it was built on libvterm): random
// program output, the inputs that once crashed or hung it, recorded output and the benchmark's
// streams, fed whole, in chunks of every size and cut at every byte, with resizes between. Both
// must show the same after every step. A failing stream is shrunk before it is reported.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "bench/term_workloads.hpp"
#include "vn_term/test/reference/twin.hpp"

using vn_term::reference::escaped;
using vn_term::reference::reference_falls_short;
using vn_term::reference::Twin;
using vn_term::reference::utf8_valid;

namespace {

// Plays terminal output into a Twin, which holds the model and the reference side by side, and
// fails where the two differ. A Stream is a list of writes and resizes, drawn from a seeded
// generator, written by hand or read from recorded files. expect_same passes over streams on which
// the reference falls short, runs a play function that returns the first difference as text (empty
// for none), and has shrunk_report cut a failing stream down. The closing tests check the model by
// itself and the predicate that decides what is skipped.
struct OracleResize {
  uint16_t cols, rows;
};
using OracleStep = std::variant<std::string, OracleResize>;

// The starting size is kept apart from the steps, so shrinking, which drops steps, leaves it as it
// was.
struct Stream {
  uint16_t cols = 80, rows = 24;
  std::vector<OracleStep> steps;
};

using Rng = std::mt19937;

// Both ends are included: pick(rng, 0, 3) has four outcomes. `lo` must not be above `hi`.
int pick(Rng& rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// Each entry has the same chance, so a table weights a choice by repeating it; N is deduced, and
// tables can grow without other changes.
template <size_t N>
std::string_view one_of(Rng& rng, const std::string_view (&items)[N]) {
  return items[static_cast<size_t>(pick(rng, 0, static_cast<int>(N) - 1))];
}

std::string times(std::string_view s, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += s;
  return out;
}

// Well-formed text only: how malformed UTF-8 reads is not compared (see reference_falls_short).
constexpr std::string_view kText[] = {
    "\xc3\xa9",
    "\xe4\xb8\xad\xe6\x96\x87",
    "\xf0\x9f\x98\x80",
    "e\xcc\x81",
    "\xcc\x81",
    "\xe2\x80\x8b",
    "\xef\xbd\xb1",
    "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
    "\xe2\x9d\xa4\xef\xb8\x8f",
    "\xe1\xba\x9e",
    "\xc2\x85",
    "\xc2\x9b",
    "\xc2\x9b"
    "5@",
    "\xe2\x94\x80\xe2\x94\x82",
    "\xe2\x80\x8d",
    "\xe4\xb8\xad\xcc\x81",
};
// The NUL entry states its length, since a view made from the bare literal would end at the zero
// byte and be empty.
constexpr std::string_view kControls[] = {
    "\r",   "\n",   "\r\n", "\b",  "\t", "\a", "\v", "\f", "\x0e", "\x0f", std::string_view("\x00", 1),
    "\x7f", "\x18", "\x1a", "\x05"};
// Literals are broken after \x1b where a hex digit follows, because a hex escape takes in every
// hex digit after it. Entries such as a lone ESC are unfinished, so the next token decides what
// they become.
constexpr std::string_view kEscapes[] = {
    "\x1b"
    "7",
    "\x1b"
    "8",
    "\x1b"
    "D",
    "\x1b"
    "E",
    "\x1b"
    "M",
    "\x1b"
    "H",
    "\x1b"
    "c",
    "\x1b=",
    "\x1b>",
    "\x1b#8",
    "\x1b(0",
    "\x1b(B",
    "\x1b)0",
    "\x1b*0",
    "\x1b+B",
    "\x1bN",
    "\x1bO",
    "\x1bn",
    "\x1bo",
    "\x1b\\",
    "\x1b",
    "\x1b ",
    "\x1bZ",
    "\x1b#3",
    "\x1b(A",
    "\x1b%G"};
constexpr std::string_view kCsiFinals[] = {"@", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L",
                                           "M", "P", "S", "T", "X", "Z", "`", "a", "b", "c", "d", "e", "f",
                                           "g", "h", "l", "m", "n", "q", "r", "s", "t", "u", "x"};
// Four of the eight entries are empty, so half of the random control sequences have no leader and
// a quarter have \"?\".
constexpr std::string_view kCsiLeaders[] = {"", "", "", "", "?", "?", ">", "="};
constexpr std::string_view kCsiIntermediates[] = {"", "", "", "", "", "", " ", "!", "$", "\""};
// The empty entry stands for an omitted argument. The four-digit values are also in kModes, so a
// random sequence that ends in h or l can reach a real mode.
constexpr std::string_view kArgs[] = {
    "",   "0",  "1",  "2",  "3",    "4",    "5",    "6",    "7",    "8",    "10",   "12",    "20",
    "25", "47", "69", "80", "1000", "1006", "1007", "1047", "1048", "1049", "2004", "65535", "99999999"};
// Entries that end in a separator are prefixes: sgr() adds the numbers they lack.
constexpr std::string_view kSgr[] = {
    "0",  "1",     "2",     "3",     "4",     "5",     "7",      "8",      "9",   "21", "22",
    "23", "24",    "25",    "27",    "28",    "29",    "30",     "31",     "37",  "39", "40",
    "41", "47",    "49",    "90",    "97",    "100",   "107",    "4:3",    "4:0", "10", "11",
    "53", "38;5;", "48;5;", "38;2;", "48;2;", "38:5:", "38:2::", "58;5;1", ""};
constexpr std::string_view kModes[] = {"1",    "5",    "6",    "7",    "12",   "25",   "47",   "69",
                                       "1000", "1002", "1006", "1007", "1047", "1048", "1049", "2004"};
// Some strings are left open or cut by another sequence. After the bare \"\\x1b]2;\" the following
// tokens fall inside the string until one of them ends it, which the lone BEL can do.
constexpr std::string_view kStrings[] = {"\x1b]0;title\a",
                                         "\x1b]2;t\xc3\xa9\x1b\\",
                                         "\x1b]4;1;rgb:ff/00/80\a",
                                         "\x1b]4;300;#fff\a",
                                         "\x1b]10;#123456\a",
                                         "\x1b]11;rgb:1/2/3\x1b\\",
                                         "\x1b]12;#abc;#def\a",
                                         "\x1b]52;c;aGVsbG8=\a",
                                         "\x1b]52;c;?\a",
                                         "\x1b]104\a",
                                         "\x1b]104;1\a",
                                         "\x1b]110\a",
                                         "\x1b]111\x1b\\",
                                         "\x1b]7;file://h/tmp\a",
                                         "\x1b]8;;http://a\aL\x1b]8;;\a",
                                         "\x1b]2;cut\x1b[1mB",
                                         "\x1b]2;bel\x18x",
                                         "\x1bP$qm\x1b\\",
                                         "\x1bP$qr\x1b\\",
                                         "\x1bP+q544e\x1b\\",
                                         "\x1b]133;A\a",
                                         "\x1b]2;",
                                         "\a"};
constexpr std::string_view kQueries[] = {"\x1b[c",   "\x1b[>c",  "\x1b[5n",    "\x1b[6n",
                                         "\x1b[?6n", "\x1b[18t", "\x1b[?1$p",  "\x1b[4$p",
                                         "\x1b[!p",  "\x1b[3J",  "\x1b[?25$p", "\x1b[0c"};

// Draws from space to tilde, so the run holds no control bytes.
std::string ascii_run(Rng& rng, int lo, int hi) {
  std::string s(static_cast<size_t>(pick(rng, lo, hi)), ' ');
  for (auto& ch : s) ch = static_cast<char>(pick(rng, 0x20, 0x7e));
  return s;
}

// One separator in ten is a colon, which marks a subparameter. The arguments 5, empty and 12 may
// come out as \"5;:12\".
std::string args(Rng& rng, int most) {
  std::string s;
  const int n = pick(rng, 0, most);
  for (int k = 0; k < n; ++k) {
    if (k) s += pick(rng, 0, 9) == 0 ? ':' : ';';
    s += one_of(rng, kArgs);
  }
  return s;
}

std::string sgr(Rng& rng) {
  std::string s = "\x1b[";
  const int n = pick(rng, 1, 5);
  for (int k = 0; k < n; ++k) {
    if (k) s += ';';
    const std::string_view item = one_of(rng, kSgr);
    s += item;
    // Completes a colour prefix by its ending: \"38;5;\" takes one palette index, \"38;2;\" three
    // components. \"58;5;1\" ends in neither and stays as it is.
    if (item.ends_with("5;") || item.ends_with("5:")) {
      s += std::to_string(pick(rng, 0, 255));
    } else if (item.ends_with("2;") || item.ends_with("2::")) {
      // The components keep the prefix's own separator, so \"38:2::\" becomes, say,
      // \"38:2::10:20:30\".
      const char sep = item.back() == ':' ? ':' : ';';
      s += std::to_string(pick(rng, 0, 255)) + sep + std::to_string(pick(rng, 0, 255)) + sep +
           std::to_string(pick(rng, 0, 255));
    }
  }
  return s + "m";
}

// One piece of program output: text, a control, an escape or control sequence, or a string.
std::string token(Rng& rng, const Stream& st) {
  // Twenty equal draws, so a kind's weight is its number of case labels: short ASCII has three in
  // twenty, the hostile kind one.
  switch (pick(rng, 0, 19)) {
    case 0:
    case 1:
    case 2:
      return ascii_run(rng, 1, 30);
    case 3:
      // Long enough to wrap: 260 characters fill more than three rows of 80 columns.
      return ascii_run(rng, 60, 260);
    case 4:
    case 5: {
      std::string s;
      for (int k = pick(rng, 1, 6); k > 0; --k) s += one_of(rng, kText);
      return s;
    }
    case 6:
    case 7:
      return std::string(one_of(rng, kControls));
    case 8:
      // Generated screens have at most 40 rows, so the longest run can scroll a whole one away.
      return times("\n", pick(rng, 1, 40));
    case 9:
      return std::string(one_of(rng, kEscapes));
    case 10:
    case 11:
      return "\x1b[" + std::string(one_of(rng, kCsiLeaders)) + args(rng, 3) +
             std::string(one_of(rng, kCsiIntermediates)) + std::string(one_of(rng, kCsiFinals));
    case 12:
    case 13:
      return sgr(rng);
    case 14:
      // Three times in four the mode is a private one, with \"?\"; otherwise the same number goes
      // out as an ANSI mode.
      return std::string(pick(rng, 0, 3) ? "\x1b[?" : "\x1b[") + std::string(one_of(rng, kModes)) +
             (pick(rng, 0, 1) ? "h" : "l");
    case 15:
      switch (pick(rng, 0, 4)) {
        case 0:
          return "\x1b[4" + std::string(pick(rng, 0, 1) ? "h" : "l");
        case 1:
          return "\x1b[20" + std::string(pick(rng, 0, 1) ? "h" : "l");
        case 2:
          // Limits go up to two past the last row and are drawn independently, so regions with the
          // top below the bottom or beyond the screen come up too.
          return fmt::format("\x1b[{};{}r", pick(rng, 0, st.rows + 2), pick(rng, 0, st.rows + 2));
        case 3:
          // Mode 69 is set first because without it a final s saves the cursor instead of setting
          // left and right margins.
          return fmt::format("\x1b[?69h\x1b[{};{}s", pick(rng, 0, st.cols + 2), pick(rng, 0, st.cols + 2));
        default:
          return fmt::format("\x1b[{}b", pick(rng, 0, 300));
      }
    case 16:
      return fmt::format("\x1b[{};{}H", pick(rng, 0, st.rows + 2), pick(rng, 0, st.cols + 2));
    case 17:
      return std::string(one_of(rng, kStrings));
    case 18:
      return std::string(one_of(rng, kQueries));
    default: {
      // A hostile one: many arguments, huge numbers, a sequence cut by another.
      switch (pick(rng, 0, 3)) {
        case 0:
          // The trailing semicolon leaves an empty last argument before the final byte.
          return "\x1b[" + times("1;", pick(rng, 10, 40)) + std::string(one_of(rng, kCsiFinals));
        case 1:
          // Nine nines still fit in 32 bits; from ten on the number does not, so the parser has to
          // bound it.
          return "\x1b[" + std::string(static_cast<size_t>(pick(rng, 9, 80)), '9') +
                 std::string(one_of(rng, kCsiFinals));
        case 2:
          return "\x1b[3" + std::string(one_of(rng, kEscapes));
        default:
          return "\x1b]2;" + ascii_run(rng, 1, 20) + std::string(one_of(rng, kControls));
      }
    }
  }
}

// Tells whether the stream reaches something on which the two are not comparable. The writes are
// joined in `all` because a sequence may begin in one step and end in a later one.
bool falls_short(const Stream& st) {
  std::string all;
  bool saved = false, resized_since = false;
  for (const auto& step : st.steps) {
    if (const auto* b = std::get_if<std::string>(&step)) {
      // Catches a save, then a resize, then a restore. The test comes before `saved` is updated,
      // so a save within this same write does not count towards it.
      if (saved && resized_since && vn_term::reference::restores_cursor(*b)) return true;
      saved = saved || vn_term::reference::saves_cursor(*b);
      all += *b;
    } else {
      // A resize matters only after a save: with nothing saved yet the flag stays false.
      resized_since = saved;
      // `all` holds just the output before this resize, so this asks whether the resize lands
      // inside an open DCS string.
      if (vn_term::reference::ends_inside_dcs(all)) return true;
    }
  }
  return reference_falls_short(all);
}

Stream random_stream(Rng& rng, int tokens) {
  Stream st;
  // A quarter of the streams use 80x24, a quarter a tiny screen where edges are met constantly,
  // and half any size up to 120x40.
  switch (pick(rng, 0, 3)) {
    case 0:
      st.cols = 80, st.rows = 24;
      break;
    case 1:
      st.cols = static_cast<uint16_t>(pick(rng, 1, 12)), st.rows = static_cast<uint16_t>(pick(rng, 1, 6));
      break;
    default:
      st.cols = static_cast<uint16_t>(pick(rng, 1, 120)), st.rows = static_cast<uint16_t>(pick(rng, 1, 40));
      break;
  }
  // Follows the resizes, so that tokens aim at the current size while `st` keeps the starting one.
  Stream shape = st;
  std::string all;  // the output so far: a token is drawn again while it would make it fall short
  for (int k = 0; k < tokens; ++k) {
    // One chance in 41, so a stream of 150 tokens has between three and four resizes on average.
    if (pick(rng, 0, 40) == 0) {
      shape.cols = static_cast<uint16_t>(pick(rng, 1, 120));
      shape.rows = static_cast<uint16_t>(pick(rng, 1, 40));
      st.steps.emplace_back(OracleResize{shape.cols, shape.rows});
    } else {
      // The whole output is tested with the new token, since a token can complete something begun
      // earlier. The added \".\" makes a character left unfinished at the end count as malformed.
      // The resize rules of falls_short are not applied here, so expect_same may still skip the
      // finished stream.
      std::string t = token(rng, shape);
      while (reference_falls_short(all + t) || !utf8_valid(all + t + ".")) t = token(rng, shape);
      all += t;
      st.steps.emplace_back(std::move(t));
    }
  }
  return st;
}

// Gives one line that can be turned back into a test, such as 80x24: \"ab\" [resize 20x5] \"c\".
std::string describe(const Stream& st) {
  std::string out = fmt::format("{}x{}:", st.cols, st.rows);
  for (const auto& step : st.steps) {
    if (const auto* b = std::get_if<std::string>(&step)) {
      out += " \"" + escaped(*b) + "\"";
    } else {
      out += fmt::format(" [resize {}x{}]", std::get<OracleResize>(step).cols, std::get<OracleResize>(step).rows);
    }
  }
  return out;
}

// Plays the stream into a fresh pair, each step as one write (or, with `chunk`, the output
// between resizes cut into writes of that size), comparing after every write. The first
// difference, or empty.
std::string play(const Stream& st, size_t chunk = 0) {
  Twin twin(st.cols, st.rows);
  std::string pending;
  auto feed = [&](std::string_view bytes) -> std::string {
    twin.process(bytes);
    return twin.first_difference(false);
  };
  auto flush = [&]() -> std::string {
    // With `chunk` zero nothing is ever pending, so the loop does not start; with bytes pending a
    // zero step would never end.
    for (size_t k = 0; k < pending.size(); k += chunk) {
      if (auto d = feed(std::string_view(pending).substr(k, chunk)); !d.empty()) return d;
    }
    pending.clear();
    return {};
  };
  for (const auto& step : st.steps) {
    if (const auto* b = std::get_if<std::string>(&step)) {
      if (chunk) {
        // Steps are joined before cutting, so a write can span two of them: steps of 3 and 5 bytes
        // with a chunk of 4 become two writes of 4.
        pending += *b;
      } else if (auto d = feed(*b); !d.empty()) {
        return d;
      }
      continue;
    }
    // The waiting output must go in before the resize, or the two would change places.
    if (auto d = flush(); !d.empty()) return d;
    twin.resize(std::get<OracleResize>(step).cols, std::get<OracleResize>(step).rows);
    if (auto d = twin.first_difference(); !d.empty()) return "after the resize: " + d;
  }
  // Plays what was gathered since the last resize; in chunk mode those bytes have not reached the
  // twin yet.
  if (auto d = flush(); !d.empty()) return d;
  return twin.first_difference();
}

// The output of the stream cut in two at every byte (resizes dropped): the first difference.
std::string play_cut_everywhere(const Stream& st) {
  std::string all;
  for (const auto& step : st.steps) {
    if (const auto* b = std::get_if<std::string>(&step)) all += *b;
  }
  // Both parts hold at least one byte, so output of fewer than two bytes is never played and
  // counts as the same. Each cut replays everything on a fresh pair, so the cost grows with the
  // square of the length.
  for (size_t cut = 1; cut < all.size(); ++cut) {
    Twin twin(st.cols, st.rows);
    twin.process(std::string_view(all).substr(0, cut));
    auto d = twin.first_difference(false);
    // The second part is played only if the two agreed after the first, so the report names the
    // earlier difference.
    if (d.empty()) {
      twin.process(std::string_view(all).substr(cut));
      d = twin.first_difference();
    }
    if (!d.empty()) return fmt::format("cut at byte {}: {}", cut, d);
  }
  return {};
}

// Drops steps while the stream still fails, and reports the smallest failing stream found.
std::string shrunk_report(Stream st, const std::function<std::string(const Stream&)>& run) {
  std::string failure = run(st);
  // Tries blocks of half the steps first, then halves them: eight steps are tried in blocks of 4,
  // 2 and 1. The lower bound of 1 gives a single-step stream one attempt.
  for (size_t size = std::max<size_t>(st.steps.size() / 2, 1); size >= 1; size /= 2) {
    for (size_t at = 0; at + size <= st.steps.size();) {
      Stream smaller = st;
      smaller.steps.erase(smaller.steps.begin() + static_cast<ptrdiff_t>(at),
                          smaller.steps.begin() + static_cast<ptrdiff_t>(at + size));
      // Any difference counts, even another than the first one; `failure` is replaced with it so
      // that the text matches the stream reported. `at` stays put, because the following steps
      // have moved into the gap.
      if (auto d = run(smaller); !d.empty()) {
        st = std::move(smaller);
        failure = std::move(d);
      } else {
        at += size;
      }
    }
    if (size == 1) break;
  }
  return describe(st) + "\n  " + failure;
}

// A skipped stream is not played and passes silently, so tests that need a real comparison must
// check for that themselves. `run` is called again and again while shrinking and must start from
// fresh state each time.
void expect_same(const Stream& st, const std::function<std::string(const Stream&)>& run) {
  if (falls_short(st) || run(st).empty()) return;
  ADD_FAILURE() << "the model parts from the reference on " << shrunk_report(st, run);
}

Stream bytes_stream(uint16_t cols, uint16_t rows, std::string bytes) {
  Stream st{cols, rows, {}};
  st.steps.emplace_back(std::move(bytes));
  return st;
}

// The saved fuzz inputs of the model: columns, rows and chunk size, then the stream; FF FF c r in
// the stream resizes to 1 + c columns by 1 + r rows.
std::vector<std::pair<std::string, Stream>> recorded_streams() {
  std::vector<std::pair<std::string, Stream>> out;
  const char* src = std::getenv("VN_SOURCE_DIR");
  // Without the variable the list is empty, and the test that reads it fails on its minimum count.
  if (!src) return out;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(src) / "fuzz/regressions/term_model")) {
    std::ifstream f(e.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Shorter files lack the three header bytes.
    if (data.size() < 3) continue;
    // Plain char may be signed, and then a byte of FF would not compare equal to 0xff.
    const auto b = [&](size_t k) { return static_cast<uint8_t>(data[k]); };
    Stream st;
    st.cols = b(0) == 0xff ? 60000 : static_cast<uint16_t>(1 + b(0));
    // Keeps the rows within 1 to 64: a byte of 200 gives 1 + 200 % 64 = 9.
    st.rows = static_cast<uint16_t>(1 + b(1) % 64);
    // The third byte, the chunk size, is passed over; the test that plays these streams sets its
    // own.
    std::string_view rest = std::string_view(data).substr(3);
    while (!rest.empty()) {
      const size_t op = rest.find("\xff\xff");
      // Without a marker the rest becomes the last write. The bytes \"ab\" FF FF 09 04 \"cd\" give
      // the write \"ab\", a resize to 10x5 and the write \"cd\".
      st.steps.emplace_back(std::string(rest.substr(0, op)));
      // Ends at the last write, or at a marker that lacks one of its two size bytes.
      if (op == std::string_view::npos || op + 4 > rest.size()) break;
      const auto c = static_cast<uint8_t>(rest[op + 2]);
      st.steps.emplace_back(OracleResize{c == 0xff ? uint16_t{60000} : static_cast<uint16_t>(1 + c),
                                   static_cast<uint16_t>(1 + static_cast<uint8_t>(rest[op + 3]))});
      rest.remove_prefix(op + 4);
    }
    out.emplace_back(e.path().filename().string(), std::move(st));
  }
  return out;
}

}  // namespace

TEST(Oracle, RandomOutputShowsAsOnTheReference) {
  // A fixed seed repeats the same streams with a given standard library, so the traced index is
  // enough to find a failing one again.
  Rng rng(20261212);
  for (int k = 0; k < 300; ++k) {
    const Stream st = random_stream(rng, 150);
    SCOPED_TRACE(k);
    expect_same(st, [](const Stream& s) { return play(s); });
    // Stops at the first failing stream, since shrinking one already replays it many times.
    if (HasFailure()) return;
  }
}

TEST(Oracle, RandomOutputInWritesOfAnySize) {
  Rng rng(7);
  const size_t chunks[] = {1, 2, 3, 7, 64, 4096};
  for (int k = 0; k < 120; ++k) {
    const Stream st = random_stream(rng, 120);
    // The 120 streams go round the six sizes, twenty for each.
    const size_t chunk = chunks[static_cast<size_t>(k) % std::size(chunks)];
    SCOPED_TRACE(fmt::format("stream {} in writes of {}", k, chunk));
    expect_same(st, [chunk](const Stream& s) { return play(s, chunk); });
    if (HasFailure()) return;
  }
}

TEST(Oracle, ShortOutputCutAtEveryByte) {
  Rng rng(35);
  std::vector<std::pair<std::string, Stream>> streams = {
      {"C1 as UTF-8 in insert mode",
       bytes_stream(80, 24, "\x1b[4h" + times("\xc2\x9b", 10) + times("x", 10))},
      {"C1 after a control",
       bytes_stream(8, 4, "\x1b[4hA\xc2\r\x9b" + times("\xc2\x9b", 9) + "\x1bH\x1b[5@")},
      {"REP after a zero-width glyph", bytes_stream(80, 24, "A\r\xe2\x80\x8d\x1b[b")},
      {"REP past the kept arguments", bytes_stream(80, 24, "\xe2\x80\x8d\x1b[5" + times(";1", 20) + "b")},
      {"REP after escape intermediates", bytes_stream(10, 3, "\x1b#[b\x1b (\x7f[3b")},
      {"a long sequence after intermediates", bytes_stream(20, 3, "\x1b([31" + times(";1", 30) + "mA")},
      {"controls inside an escape",
       bytes_stream(20, 3, "\x1b\r[31" + times(";1", 30) + "mA\x1b\x7f[" + times("1;", 30) + "m")},
      {"OSC split by a C1 lead", bytes_stream(20, 3, "\x1b]2;\xc2\x9b\aA")},
      {"wide glyphs at the edge",
       bytes_stream(5, 3, "abcd\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\x1b[1;5H\xe4\xb8\xad")},
      {"combining marks", bytes_stream(6, 2,
                                       "e\xcc\x81\xcc\x82 \xcc\x81 \xe4\xb8\xad\xcc\x81"
                                       "abc\xcc\x81")},
      {"line drawing", bytes_stream(10, 3,
                                    "\x1b(0lqqk\x0e"
                                    "abc\x0f"
                                    "x\x1b(B")},
      // Where the reference is corrected to read output as xterm does.
      {"cursor moves across a region's margins",
       bytes_stream(10, 5,
                    "\x1b[2;4r\x1b[3;1H\x1b[5BX\x1b[9AY\x1b[5;1H\x1b[9FZ"
                    "\x1b[1;1H\x1b[9EW\x1b[5;3H\x1b[2AV")},
      {"insert, delete and erase waiting to wrap",
       bytes_stream(10, 5, "abcdefghij\x1b[PX\x1b[2;1Habcdefghij\x1b[@Y\x1b[3;1Habcdefghij\x1b[XZ"
                           "\x1b[4;1Habcdefghij\x1b[KW\x1b[5;1Habcdefghij\x1b[1JV")},
      {"insert and delete outside a region",
       bytes_stream(10, 5, "abc\x1b[2;4r\x1b[1;1H\x1b[@\x1b[5;1Hxyz\x1b[5;1H\x1b[P")},
      {"erases from half of a wide glyph",
       bytes_stream(20, 5,
                    "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\x1b[2G\x1b[X"
                    "\x1b[2;1H\xe4\xb8\xad\xe6\x96\x87\x1b[4G\x1b[K"
                    "\x1b[3;1H\xe4\xb8\xad\xe6\x96\x87\x1b[3G\x1b[1K"
                    "\x1b[4;1H\xe4\xb8\xad\xe6\x96\x87\x1b[4G\x1b[J")},
      {"modes 1047 and 1049",
       bytes_stream(10, 3, "\x1b[?1049hAB\x1b[?1047hC\x1b[?1047lD\x1b[?1049hE\x1b[?1049l\x1b[?1047hF")},
      {"marks after no glyph",
       bytes_stream(10, 3, "\xcc\x81X\x1b[5G\xcc\x81" "ab\x1b[2G\xcc\x81\r\n\xcc\x81")},
      {"faint text",
       bytes_stream(10, 2, "\x1b[2mA\x1b[22mB\x1b[1;2mC\x1b[0mD\x1b[2;38;5;1mE\x1b[38;2;1;2;3;2mF\x1b[mG")},
  };
  // Runs of ASCII written a row segment at a time, rows scrolled in a colour (filled a few cells
  // at a time) and lines of every length kept in the scrollback.
  std::string lengths;
  // On 11 columns the lengths run from an empty line to 23 characters, which take three rows (11 +
  // 11 + 1), while the background goes round eight colours.
  for (int n = 0; n <= 23; ++n) lengths += "\x1b[4" + std::to_string(n % 8) + "m" + times("q", n) + "\r\n";
  streams.push_back({"lines of every length into the scrollback", bytes_stream(11, 2, lengths)});
  // The run of x is one longer than two full rows, 9 characters on 4 columns, so it always ends
  // just past an edge.
  for (const uint16_t cols : {1, 3, 4, 5, 7, 9}) {
    streams.push_back(
        {fmt::format("runs over the edge and coloured scrolls, {} columns", cols),
         bytes_stream(cols, 3,
                      "\x1b[44mab\r\n" + times("x", 2 * cols + 1) + "\x1b[41m\n\n\n" + "cdefghijk\x1b[0mlm" +
                          "\x1b[?7lnopqrstuvw\x1b[?7h\x1b[1;2Hyz\x1b[4;42m\x1b[2S" + times("w", cols) +
                          "v")});
  }
  // Twelve tokens keep these short, as each is replayed once for every byte of its output.
  for (int k = 0; k < 60; ++k) streams.emplace_back(fmt::format("random {}", k), random_stream(rng, 12));
  for (const auto& [name, st] : streams) {
    SCOPED_TRACE(name);
    // Resizes in the random streams still count when falls_short decides on skipping, though the
    // cut replay leaves them out.
    expect_same(st, play_cut_everywhere);
    if (HasFailure()) return;
  }
}

// Where the reference is corrected to read output as xterm does, the comparison runs through the
// whole stream (it neither falls short nor parts), whole and cut at every byte.
TEST(Oracle, CorrectedClassesAreComparedToTheEnd) {
  const std::vector<std::pair<std::string, Stream>> streams = {
      {"marks on blank cells and on a wide glyph's right half",
       bytes_stream(10, 3, "\xcc\x81" "ab\x1b[5G\xcc\x81\r\n\xe4\xb8\xad\x1b[2;2H\xcc\x81")},
      {"a mark after an SGR keeps the glyph's colours", bytes_stream(10, 3, "abc\x1b[1Gx\x1b[1;31m\xcc\x81\x1b[0mq")},
      {"autowrap off while waiting to wrap", bytes_stream(9, 4, "abcdefghi\x1b[?7ls\r\nabcdefghi\x1b[?7lt")},
      {"RI waiting to wrap", bytes_stream(10, 3, "abcdefghij\x1bMX\x1b[2;3r\x1b[3;1Habcdefghij\x1bMY")},
      {"DECALN in a pen", bytes_stream(10, 3, "\x1b[1;31;44m\x1b#8\x1b[2;2Hx")},
      {"concealment restored with the cursor",
       bytes_stream(10, 3, "\x1b[8m\x1b" "7\x1b[28m\x1b" "8A\x1b[28m\x1b" "7\x1b[8m\x1b" "8B\x1b[s\x1b[8m\x1b[uC")},
      {"screens cleared while waiting to wrap",
       bytes_stream(10, 3, "abcdefghij\x1b[?1049hX\x1b[?1049l\x1b[?1047habcdefghij\x1b[?1047lY")},
  };
  for (const auto& [name, st] : streams) {
    SCOPED_TRACE(name);
    // Without this a stream that the skips cover would pass in expect_same with nothing compared.
    ASSERT_FALSE(falls_short(st));
    std::string all;
    // The steps must all be writes: std::get throws on a resize.
    for (const auto& step : st.steps) all += std::get<std::string>(step);
    Twin twin(st.cols, st.rows);
    twin.process(all);
    EXPECT_EQ(twin.first_difference(), "");
    // An empty difference is not enough here: the twin must also not have parted on the way.
    EXPECT_FALSE(twin.parted());
    expect_same(st, play_cut_everywhere);
  }
}

TEST(Oracle, RecordedOutputWithResizes) {
  const auto streams = recorded_streams();
  ASSERT_GE(streams.size(), 8u);
  int compared = 0;
  for (const auto& [name, st] : streams) {
    SCOPED_TRACE(name);
    // Adds one for each stream that is really compared.
    compared += !falls_short(st);
    // Zero plays each step as one write; the other sizes join and cut the output between resizes.
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{5}, size_t{4096}}) {
      expect_same(st, [chunk](const Stream& s) { return play(s, chunk); });
    }
  }
  // Guards against skips that grow until most recorded streams pass uncompared.
  EXPECT_GE(compared, 5);
}

TEST(Oracle, BenchmarkStreams) {
  for (const auto& w : vn_bench::kWorkloads) {
    SCOPED_TRACE(w.name);
    const std::string data = w.make(512 << 10);
    Twin twin(200, 60);
    for (size_t off = 0; off < data.size(); off += 4096) {
      twin.process(std::string_view(data).substr(off, 4096));
      // Compares on every sixteenth write, as 64 KiB holds sixteen of 4096 bytes, because a
      // comparison each time would be slow. The offset reported is where the last write began.
      if (off % (64 << 10) == 0) {
        ASSERT_EQ(twin.first_difference(), "") << "after " << off << " bytes";
      }
    }
    // Covers the writes after the last checkpoint.
    ASSERT_EQ(twin.first_difference(), "");
  }
}

// Once the scrollback is full, a new line takes the memory of the oldest: lines of every length
// up to the width, in changing colours, must keep exactly their cells.
TEST(Oracle, ScrollbackPastItsSizeKeepsEveryCell) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // Goes 200 lines past the limit, so the oldest lines must give way.
  for (size_t i = 0; i < vn_term::terminal::kScrollbackLines + 200; ++i) {
    // No line wraps on 29 columns: the longest, at i = 21, has 21 letters and \" tail\", 26 cells.
    // The reset before the tail puts plain cells next to coloured ones.
    out += fmt::format("\x1b[4{};3{}m{}\x1b[0m{}\r\n", i % 8, i % 7, letters.substr(0, i % 24),
                       i % 3 ? "" : " tail");
  }
  Twin twin(29, 3);
  for (size_t off = 0; off < out.size(); off += 4096) twin.process(std::string_view(out).substr(off, 4096));
  EXPECT_EQ(twin.first_difference(), "");
}

// Where the reference falls short: the model's own behaviour.

TEST(Oracle, HugeCountsAreTheLargestCount) {
  vn_term::terminal::Model m(11, 6);
  const std::string huge(30, '9');
  m.process("\x1b[" + huge + "B");
  EXPECT_EQ(m.cursor().line, 5);
  m.process("\x1b[" + huge + "C");
  EXPECT_EQ(m.cursor().col, 10);
  m.process("\x1b[" + huge + "A\x1b[" + huge + "D");
  EXPECT_EQ(m.cursor().line, 0);
  EXPECT_EQ(m.cursor().col, 0);
  m.process("\x1b[" + huge + ";" + huge + "H");
  EXPECT_EQ(m.cursor().line, 5);
  EXPECT_EQ(m.cursor().col, 10);
}

TEST(Oracle, AStatusRequestCutAcrossWritesIsAnswered) {
  // The answer the reference gives to the request in one write.
  Twin whole(20, 4);
  // Only the reference half is fed. The bold red set first gives the SGR request something other
  // than the default to report.
  whole.reference().process("\x1b[1;31m\x1bP$qm\x1b\\");
  const std::string want = whole.reference().take_replies();
  // An empty answer here would let a model that never replies pass.
  ASSERT_FALSE(want.empty());
  const std::string request = "\x1b[1;31m\x1bP$qm\x1b\\";
  // The cuts fall in the colour sequence, the request and its two-byte terminator, ESC and
  // backslash, alike.
  for (size_t cut = 1; cut < request.size(); ++cut) {
    vn_term::terminal::Model m(20, 4);
    m.process(request.substr(0, cut));
    m.process(request.substr(cut));
    EXPECT_EQ(escaped(m.take_replies()), escaped(want)) << "cut at " << cut;
  }
}

TEST(Oracle, ACursorSavedOnALargerScreenIsRestoredInsideTheSmallerOne) {
  // ESC 7 and ESC 8 (octal escapes end after three digits).
  const std::pair<std::string, std::string> ways[] = {{"\0337", "\0338"}, {"\x1b[?1048h", "\x1b[?1048l"}};
  for (const auto& [save, restore] : ways) {
    SCOPED_TRACE(escaped(save));
    vn_term::terminal::Model m(40, 20);
    m.process("\x1b[18;35H" + save);
    m.resize(10, 5);
    m.process(restore + "x");
    EXPECT_EQ(m.cursor().line, 4);
    const auto row = m.line(4);
    // A full row is required before row[9] is read, since a line may hold fewer cells than the
    // screen is wide.
    ASSERT_EQ(row.size(), 10u);
    EXPECT_EQ(row[9].ch, U'x') << "the text after the restore is written where it shows";
  }
}

// Controls run inside a sequence without ending it: the skips see the sequence through them.
TEST(Oracle, SkipsSeeSequencesThroughTheControlsInside) {
  // The first string gives its length because a NUL sits inside the sequence and would otherwise
  // end it. The others put control bytes or DEL after the ESC, after the parenthesis or among the
  // arguments.
  const std::string cases[] = {
      std::string("line1\r\nline2\x1b[?3\0h", 19),
      "\x1b" "7\x1b\x12(0lqk\x1b" "8",
      "\x1b" "7\x1b(\x0e" "0x\x1b" "8",
      "\x1b[?3;1\x7fl",
  };
  for (const auto& c : cases) EXPECT_TRUE(reference_falls_short(c)) << escaped(c);
}
