// The escape sequence parser against libvterm's: both parse the same streams (generated at
// random, the benchmark workloads and inputs that once broke the model) into the same events.
// The parser is also fed every stream cut at every byte and must produce the events of the
// whole.
#include "vn_term/parser.hpp"

#include <gtest/gtest.h>
#include <vterm.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench/term_workloads.hpp"

using namespace vn_term::parser;

namespace {

// Events as text, adjacent text runs joined (both parsers may cut a run anywhere).
class Log {
 public:
  void text(std::string_view s) {
    if (events_.empty() || !open_text_) events_.push_back("T:");
    events_.back().append(s);
    open_text_ = true;
  }
  void add(std::string e) {
    events_.push_back(std::move(e));
    open_text_ = false;
  }
  const std::vector<std::string>& events() const { return events_; }

 private:
  std::vector<std::string> events_;
  bool open_text_ = false;
};

std::string csi_event(std::string_view leader, const long* args, int n, std::string_view inter, char final) {
  std::string e = "S:" + std::string(leader) + "|";
  for (int k = 0; k < n; ++k) {
    long v = args[k] & kArgMask;
    e += v == kArgMissing ? std::string("-") : std::to_string(v);
    e += (args[k] & kArgMore) ? ":" : ";";
  }
  e += "|" + std::string(inter) + "|" + final;
  return e;
}

class Recorder : public Handler {
 public:
  // With `detail`, a control sequence's event also shows what the model reads beyond libvterm's
  // callback: the parameter bytes counted, whether arguments were dropped, and the whole argument
  // array.
  explicit Recorder(bool detail = false) : detail_(detail) {}
  Log log;
  void text(std::string_view b) override { log.text(b); }
  void control(uint8_t c) override { log.add("C:" + std::to_string(c)); }
  void escape(std::string_view s) override { log.add("E:" + std::string(s)); }
  void csi(const Csi& s) override {
    std::string e =
        csi_event(s.leader, s.args.data(), static_cast<int>(s.args.size()), s.intermediates, s.final);
    if (detail_) {
      e += "#" + std::to_string(s.param_bytes) + (s.args_dropped ? "!" : "") + "#";
      for (size_t k = 0; k < kMaxArgs; ++k) e += std::to_string(s.arg_array[k]) + ",";
    }
    log.add(std::move(e));
  }
  void osc(std::string_view b) override { log.add("O:" + std::string(b)); }
  void dcs(std::string_view b) override { log.add("D:" + std::string(b)); }

 private:
  bool detail_;
};

std::vector<std::string> ours(std::string_view in, const std::vector<size_t>& cuts = {},
                              bool detail = false) {
  Recorder r(detail);
  Parser p(r);
  size_t from = 0;
  for (size_t cut : cuts) {
    p.feed(in.substr(from, cut - from));
    from = cut;
  }
  p.feed(in.substr(from));
  return r.log.events();
}

std::vector<std::string> libvterm(std::string_view in) {
  static const VTermParserCallbacks kCallbacks = {
      .text =
          [](const char* b, size_t n, void* u) {
            size_t k = 0;
            while (k < n && static_cast<uint8_t>(b[k]) >= 0x20 && b[k] != 0x7f) ++k;
            if (k) static_cast<Log*>(u)->text(std::string_view(b, k));
            return static_cast<int>(k);
          },
      .control =
          [](unsigned char c, void* u) {
            static_cast<Log*>(u)->add("C:" + std::to_string(c));
            return 1;
          },
      .escape =
          [](const char* b, size_t n, void* u) {
            static_cast<Log*>(u)->add("E:" + std::string(b, n));
            return 1;
          },
      .csi =
          [](const char* leader, const long args[], int n, const char* inter, char final, void* u) {
            static_cast<Log*>(u)->add(csi_event(leader ? leader : "", args, n, inter ? inter : "", final));
            return 1;
          },
      .osc =
          [](const char* b, size_t n, void* u) {
            static_cast<Log*>(u)->add("O:" + std::string(b, n));
            return 1;
          },
      .dcs =
          [](const char* b, size_t n, void* u) {
            static_cast<Log*>(u)->add("D:" + std::string(b, n));
            return 1;
          },
      .resize = nullptr,
  };
  Log log;
  VTerm* vt = vterm_new(24, 80);
  vterm_set_utf8(vt, 1);
  vterm_parser_set_callbacks(vt, &kCallbacks, &log);
  vterm_input_write(vt, in.data(), in.size());
  vterm_free(vt);
  return log.events();
}

std::string fmt_hex(unsigned char c) {
  static const char* kDigits = "0123456789abcdef";
  return std::string("\\x") + kDigits[c >> 4] + kDigits[c & 15];
}

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt_hex(c);
    }
  }
  return out;
}

// Random output of every kind a program may write, well-formed or not.
std::string parser_random_stream(std::mt19937& rng, size_t pieces) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::string s;
  for (size_t k = 0; k < pieces; ++k) {
    switch (pick(0, 11)) {
      case 0:
      case 1:
        for (int n = pick(1, 12); n > 0; --n) s += static_cast<char>(pick(0x20, 0x7e));
        break;
      case 2:
        s += std::vector<std::string>{"\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
                                      "\xcc\x81", "\xc2\x9b",     "\xc2",
                                      "\xe0\x82", "\xff",         "\x80"}[static_cast<size_t>(pick(0, 8))];
        break;
      case 3:
        s += static_cast<char>(pick(0, 0x1f));
        break;
      case 4: {  // a control sequence, sometimes malformed
        s += pick(0, 5) ? "\x1b[" : "\xc2\x9b";
        if (pick(0, 3) == 0) s += static_cast<char>(pick(0x3c, 0x3f));
        // libvterm writes past its argument array beyond 16 arguments: fewer here.
        // Nor numbers that overflow its arguments: at most 6 digits each.
        int separators = 0, digits = 0;
        for (int n = pick(0, 20); n > 0; --n) {
          int r = pick(0, 9);
          if (r < 6 && digits < 6) {
            s += static_cast<char>('0' + pick(0, 9));
            ++digits;
            continue;
          }
          if (separators == 14) break;
          digits = 0;
          ++separators;
          if (r == 9)
            s += static_cast<char>(pick(0x3a, 0x3f));
          else
            s += r == 8 ? ':' : ';';
        }
        if (pick(0, 4) == 0) s += static_cast<char>(pick(0x20, 0x2f));
        s += static_cast<char>(pick(0, 6) ? pick(0x40, 0x7e) : pick(0, 0xff));
        break;
      }
      case 5:  // an escape sequence, sometimes with intermediates
        s += '\x1b';
        if (pick(0, 2) == 0) s += static_cast<char>(pick(0x20, 0x2f));
        s += static_cast<char>(pick(0x20, 0x7f));
        break;
      case 6:
      case 7: {  // a string, ended by BEL or ST or not at all
        s += pick(0, 3) ? "\x1b]" : "\x1bP";
        for (int n = pick(0, 30); n > 0; --n) s += static_cast<char>(pick(0x20, 0x7e));
        int end = pick(0, 4);
        if (end == 0)
          s += '\a';
        else if (end == 1)
          s += "\x1b\\";
        else if (end == 2)
          s += static_cast<char>(pick(0, 0x1f));
        break;
      }
      case 8:
        s +=
            std::vector<std::string>{
                "\x18", "\x1a", "\x7f", std::string(1, '\0'), "\x1b", "\x1b\x1b"}[static_cast<size_t>(
                pick(0, 5))];
        break;
      case 9:
        s += static_cast<char>(pick(0, 0xff));
        break;
      default:
        s += "\r\n";
        break;
    }
  }
  return s;
}

// libvterm misreads a string ended by ESC, controls, then '\\': it reports bytes from past the end
// of the string as part of it. It also runs the C0 controls inside a DCS string and ends one at a
// BEL, where xterm drops them. Such streams are compared against our own expectation instead.
bool libvterm_misreads(std::string_view in) {
  for (size_t k = 0; k + 2 < in.size(); ++k) {
    if (in[k] != '\x1b') continue;
    size_t p = k + 1;  // past intermediates, the controls that run and the bytes ignored in an escape
    while (p < in.size() && (static_cast<uint8_t>(in[p]) < 0x30 || static_cast<uint8_t>(in[p]) >= 0x7f) &&
           in[p] != '\x1b' && in[p] != '\x18' && in[p] != '\x1a') {
      ++p;
    }
    if (p < in.size() && in[p] == 'P') {
      const size_t end = in.find_first_of("\x1b\x18\x1a", p + 1);
      const std::string_view body = in.substr(p + 1, end == std::string_view::npos ? end : end - p - 1);
      if (std::ranges::any_of(body, [](char ch) { return static_cast<uint8_t>(ch) < 0x20; })) return true;
    }
    size_t j = k + 1;
    while (j < in.size() && static_cast<uint8_t>(in[j]) < 0x20 && in[j] != '\x1b') ++j;
    if (j > k + 1 && j < in.size() && in[j] == '\\') return true;
  }
  return false;
}

void expect_same(const std::string& in) {
  if (libvterm_misreads(in)) return;
  auto want = libvterm(in);
  auto got = ours(in);
  ASSERT_EQ(got, want) << "input: " << printable(in);
}

// A sequence whole in one write may be read in one go; cut, it is read byte by byte. Both must
// give the model the same, to the argument array.
void expect_split_same(const std::string& in) {
  const auto whole = ours(in, {}, true);
  for (size_t cut = 1; cut < in.size(); ++cut) {
    ASSERT_EQ(ours(in, {cut}, true), whole) << "cut at " << cut << " of " << printable(in);
  }
  std::vector<size_t> every;
  for (size_t k = 1; k < in.size(); ++k) every.push_back(k);
  ASSERT_EQ(ours(in, every, true), whole) << "byte by byte: " << printable(in);
}

}  // namespace

TEST(Parser, SequencesOfEveryKindParseAsLibvtermParsesThem) {
  const std::string cases[] = {
      "plain text\r\n",
      "\x1b[m\x1b[1;31mred\x1b[0m",
      "\x1b[?1049h\x1b[?25l\x1b[>c\x1b[=5u",
      "\x1b[38:2::10:20:30m\x1b[4:3m",
      "\x1b[ q\x1b[!p\x1b[1\"q",
      "\x1b"
      "7\x1b"
      "8\x1b(0\x1b)B\x1b#8\x1b"
      "c\x1b=\x1b>",
      "\x1b"
      "D\x1b"
      "E\x1bM\x1bH",
      "\x1b]0;title\a\x1b]2;other\x1b\\\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\",
      "\x1bPq#0;2;0;0;0\x1b\\\x1bP$q\"p\x1b\\",
      "\xc2\x9b"
      "31m\xc2\x9d"
      "0;t\a",
      "a\x1b[3\r1mb\x1b[2\x1b[Kc",
      "\x1b]0;ab\x18"
      "cd\x1b[31\x1a"
      "ef",
      "\x1b]0;a\rb\a",
      "\x1b]0;a\x1bxb\a",
      "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16m",
      "\x1b[?;;5;h\x1b[;m\x1b[<0;1;2M",
      "\x1b[31\x7f;4\0m",
      "\x1b[1$x\x1b[1 2m\x1b[12<m",
      "\x1b\x7f[5m\x1b (\x7f"
      "B",
      "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 e\xcc\x81",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c));
    expect_same(c);
    expect_split_same(c);
  }
}

TEST(Parser, ControlsBetweenEscAndBackslashRunInOscAndTheStringStillEnds) {
  EXPECT_TRUE(libvterm_misreads("\x1b]0;ab\x1b\n\\X"));
  EXPECT_EQ(ours("\x1b]0;ab\x1b\n\\X"), (std::vector<std::string>{"C:10", "O:0;ab", "T:X"}));
  EXPECT_EQ(ours("\x1bPq\x1b\r\b\\X"), (std::vector<std::string>{"C:13", "C:8", "D:q", "T:X"}));
  // Inside a DCS string controls are dropped, a BEL among them, and only ESC \\ ends it.
  EXPECT_EQ(ours("\x1bP1$rabc\r\ndef\x07XY\x1b\\CD"), (std::vector<std::string>{"D:1$rabcdefXY", "T:CD"}));
}

TEST(Parser, RandomStreamsParseAsLibvtermParsesThem) {
  std::mt19937 rng(35);
  for (int k = 0; k < 20000; ++k) {
    std::string in = parser_random_stream(rng, 16);
    expect_same(in);
    if (HasFatalFailure()) return;
  }
}

TEST(Parser, RandomStreamsCutAnywhereGiveTheEventsOfTheWhole) {
  std::mt19937 rng(7);
  for (int k = 0; k < 1000; ++k) {
    expect_split_same(parser_random_stream(rng, 10));
    if (HasFatalFailure()) return;
  }
}

TEST(Parser, BenchmarkWorkloadsParseAsLibvtermParsesThem) {
  for (const auto& w : vn_bench::kWorkloads) {
    SCOPED_TRACE(std::string(w.name));
    std::string in = w.make(256 * 1024);
    expect_same(in);
    // Fed in the pieces a pty hands over, cut mid-sequence.
    std::vector<size_t> cuts;
    for (size_t k = 4093; k < in.size(); k += 4093) cuts.push_back(k);
    EXPECT_EQ(ours(in, cuts), ours(in));
  }
}

namespace {

// Whether libvterm can be given the stream: it writes past its argument array after 16 arguments
// and overflows on long numbers, even in a sequence that is abandoned later. The model keeps such
// sequences from it; here they are only fed to our parser.
bool libvterm_survives(std::string_view in) {
  for (size_t k = 0; k + 1 < in.size(); ++k) {
    if (in[k] != '[') continue;  // after ESC, its intermediates or controls: any '[' here
    int separators = 0, digits = 0;
    for (size_t j = k + 1; j < in.size(); ++j) {
      const auto c = static_cast<uint8_t>(in[j]);
      if (c >= '0' && c <= '9') {
        if (++digits > 9) return false;
      } else if (c == ';' || c == ':') {
        digits = 0;
        if (++separators >= 15) return false;
      } else if (!(c < 0x20 && c != 0x1b && c != 0x18 && c != 0x1a) && !(c >= 0x3c && c <= 0x3f) &&
                 c != 0x7f) {
        break;
      }
    }
  }
  return true;
}

std::string parser_times(std::string_view s, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += s;
  return out;
}

}  // namespace

TEST(Parser, RecordedAndHostileStreamsParseAsLibvtermAndCutAnywhere) {
  std::vector<std::pair<std::string, std::string>> streams = {
      {"C1 as UTF-8 in insert mode", "\x1b[4h" + parser_times("\xc2\x9b", 10) + parser_times("x", 10)},
      {"C1 after a control", "\x1b[4hA\xc2\r\x9b" + parser_times("\xc2\x9b", 9) + "\x1bH\x1b[5@"},
      {"arguments past the kept ones", "\xe2\x80\x8d\x1b[5" + parser_times(";1", 20) + "b"},
      {"a number longer than kept", "\xe2\x80\x8d\x1b[" + std::string(80, '0') + "3b"},
      {"REP after escape intermediates", "\x1b#[b\x1b (\x7f[3b"},
      {"a long sequence after intermediates", "\x1b([31" + parser_times(";1", 30) + "mA"},
      {"controls inside an escape", "\x1b\r[31" + parser_times(";1", 30) + "mA\x1b\x7f[" + parser_times("1;", 30) + "m"},
      {"OSC split by a C1 lead", "\x1b]2;\xc2\x9b\aA"},
  };
  // The model's saved fuzz inputs: recorded program output after three bytes of pane size.
  const char* src = std::getenv("VN_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "VN_SOURCE_DIR is not set";
  const auto dir = std::filesystem::path(src) / "fuzz" / "regressions" / "term_model";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.size() > 3) streams.emplace_back(e.path().filename().string(), bytes.substr(3));
  }
  ASSERT_GT(streams.size(), 12u);
  int oracle = 0;
  for (const auto& [name, in] : streams) {
    SCOPED_TRACE(name);
    if (libvterm_survives(in)) {
      ++oracle;
      expect_same(in);
    }
    expect_split_same(in);
  }
  EXPECT_GE(oracle, 8);
}

TEST(Parser, SequencesWholeInOneWriteReadAsByteByByte) {
  // Around the limits of reading a sequence in one go: numbers of seven, eight and more digits,
  // the last kept argument, sub-parameters, bytes that end a number but no sequence, and what an
  // earlier sequence left in the argument array. Text after each keeps it away from the end, so
  // that it may be read in one go.
  const std::string pad(48, '.');
  const std::string cases[] = {
      "\x1b[1234567;12345678;123456789;0000001;00000000Hx",
      "\x1b[9999999m\x1b[10000000m\x1b[" + std::string(30, '9') + "m",
      "\x1b[m\x1b[;m\x1b[;;H\x1b[0;0m",
      "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16m\x1b[5m",
      "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17m\x1b[m",
      "\x1b[;;;;;;;;;;;;;;;m\x1b[;;;;;;;;;;;;;;;;m\x1b[;;;;;;;;;;;;;;;;;;1m\x1b[1:::::::::::::::::2H",
      "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15:16m\x1b[1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16:17m",
      "\x1b[38:2::10:20:30m\x1b[4:3;1:m\x1b[::m",
      "\x1b[12\xfam\x1b[3\xff;4m\x1b[5\x80m\x1b[6 q\x1b[7?m\x1b[?25l\x1b[8<m",
      std::string("\x1b[31\r;4m\x1b[2\x1b[3m\x1b[4\x18m\x1b[1\x7f"
                  "2m\x1b[1\0002m",
                  32),
      "\x1b[/m\x1b[=m\x1b[3@\x1b[4~\x1b[5\x7fm",
      "\x1b[1;2;3;4;5;6;7;8m\x1b[9m\x1b[1;2m\x1b[m",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c));
    expect_split_same(c + pad);
    expect_split_same(pad + c + pad);
  }
}

TEST(Parser, OverlongSequencesStayBounded) {
  // Arguments past the kept number and strings past the kept length are dropped; the sequence
  // still ends where it should and what follows is text again.
  std::string many_args = "\x1b[";
  for (int k = 0; k < 1000; ++k) many_args += "1;";
  many_args += "mX";
  auto got = ours(many_args);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::count(got[0].begin(), got[0].end(), ';'), static_cast<long>(kMaxArgs));
  EXPECT_EQ(got[1], "T:X");

  std::string long_osc = "\x1b]2;" + std::string(kMaxString * 2, 'a') + "\aY";
  got = ours(long_osc);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 2 + kMaxString);
  EXPECT_EQ(got[1], "T:Y");

  got = ours("\x1b[" + std::string(40, '9') + "mZ");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0], "S:|-;||m");  // a huge number is kept as a large one, not as missing
  EXPECT_EQ(got[1], "T:Z");
}

TEST(Utf8Decoder, DecodesWellFormedTextAndReplacesEachMalformedSequence) {
  struct Case {
    const char* what;
    std::string in;
    std::u32string want;
  } cases[] = {
      {"ascii", "abc", U"abc"},
      {"two, three and four bytes", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", U"\u00e9\u4e2d\U0001F600"},
      {"stray continuation",
       "a\x80"
       "b",
       U"a\uFFFDb"},
      {"cut short by ascii",
       "\xe4\xb8"
       "a",
       U"\uFFFDa"},
      {"cut short by a lead byte", "\xc3\xc3\xa9", U"\uFFFD\u00e9"},
      {"overlong", "\xc0\xaf\xe0\x80\xaf", U"\uFFFD\uFFFD"},
      {"surrogate", "\xed\xa0\x80", U"\uFFFD"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", U"\uFFFD"},
      {"bytes never in UTF-8", "\xfe\xff", U"\uFFFD\uFFFD"},
      {"the old five- and six-byte forms", "\xf8\x88\x80\x80\x80\xfc\x84\x80\x80\x80\x80", U"\uFFFD\uFFFD"},
      {"a five-byte lead cut short",
       "\xf8\xbf"
       "Z",
       U"\uFFFDZ"},
      {"FF inside a sequence", "\xc3\xff\xa9", U"\uFFFD\u00e9"},
      {"C1 as UTF-8 decodes to its code point", "\xc2\x9b", U"\u009b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::u32string whole;
    Utf8Decoder d;
    d.decode(c.in, whole);
    d.flush(whole);
    EXPECT_EQ(whole, c.want);
    // A cut inside a sequence changes nothing; one before ASCII is the case below.
    for (size_t cut = 1; cut < c.in.size(); ++cut) {
      if (static_cast<uint8_t>(c.in[cut]) < 0x80) continue;
      std::u32string split;
      Utf8Decoder s;
      s.decode(std::string_view(c.in).substr(0, cut), split);
      s.decode(std::string_view(c.in).substr(cut), split);
      s.flush(split);
      EXPECT_EQ(split, c.want) << "cut at " << cut;
    }
  }
}

TEST(Utf8Decoder, ASequenceLeftAtTheEndOfARunWaitsForTheNext) {
  struct Case {
    const char* what;
    std::vector<std::string> runs;
    std::u32string want;
  } cases[] = {
      {"continued", {"\xe4", "\xb8\xad"}, U"\u4e2d"},
      {"dropped by ASCII", {"\xe4\xb8", "x"}, U"x"},
      {"cut short by a lead byte", {"\xe4\xb8", "\xc3\xa9"}, U"\uFFFD\u00e9"},
      {"ASCII inside a run still cuts it short", {"\xe4\xb8x"}, U"\uFFFDx"},
      {"at the end of the stream", {"\xe4\xb8"}, U"\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::u32string out;
    Utf8Decoder d;
    for (const auto& r : c.runs) d.decode(r, out);
    d.flush(out);
    EXPECT_EQ(out, c.want);
    EXPECT_FALSE(d.pending());
  }
}

namespace {

// The code points libvterm prints for text: the characters of every glyph it puts on the screen.
std::u32string libvterm_chars(std::string_view text) {
  static const VTermStateCallbacks kCallbacks = {
      .putglyph =
          [](VTermGlyphInfo* info, VTermPos, void* u) {
            for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && info->chars[k]; ++k) {
              static_cast<std::u32string*>(u)->push_back(static_cast<char32_t>(info->chars[k]));
            }
            return 1;
          },
      .movecursor = nullptr,
      .scrollrect = nullptr,
      .moverect = nullptr,
      .erase = nullptr,
      .initpen = nullptr,
      .setpenattr = nullptr,
      .settermprop = nullptr,
      .bell = nullptr,
      .resize = nullptr,
      .setlineinfo = nullptr,
  };
  std::u32string out;
  VTerm* vt = vterm_new(24, 80);
  vterm_set_utf8(vt, 1);
  VTermState* state = vterm_obtain_state(vt);
  vterm_state_set_callbacks(state, &kCallbacks, &out);
  vterm_state_reset(state, 1);
  vterm_input_write(vt, text.data(), text.size());
  vterm_free(vt);
  return out;
}

}  // namespace

// Our parser and decoder as the model would chain them: each run of text decoded, nothing else.
// Sets `spans_runs` when a sequence was left unfinished at the end of a run: what libvterm makes
// of one depends on what came before it in its run, so those streams are left to the cases above.
std::u32string our_chars(std::string_view in, bool& spans_runs) {
  class Chars : public Handler {
   public:
    void text(std::string_view b) override {
      utf8.decode(b, out);
      spans |= utf8.pending();
    }
    void control(uint8_t) override {}
    void escape(std::string_view) override {}
    void csi(const Csi&) override {}
    void osc(std::string_view) override {}
    void dcs(std::string_view) override {}
    Utf8Decoder utf8;
    std::u32string out;
    bool spans = false;
  } chars;
  Parser p(chars);
  p.feed(in);
  chars.utf8.flush(chars.out);
  spans_runs = chars.spans;
  return chars.out;
}

TEST(Utf8Decoder, DecodesRandomTextAsLibvtermDoes) {
  // Spacing characters only (a combining mark makes libvterm print its base twice), broken
  // sequences of every kind but one (libvterm passes on values past U+10FFFF, which are no
  // characters; the table above has them), and controls and sequences that print nothing.
  const std::vector<std::string> pieces = {"a",
                                           "Z ",
                                           "\xc3\xa9",
                                           "\xe4\xb8\xad",
                                           "\xf0\x9f\x98\x80",
                                           "\xe2\x82\xac",
                                           "\xc2",
                                           "\xe4\xb8",
                                           "\x80",
                                           "\xbf",
                                           "\xc0\xaf",
                                           "\xe0\x80\xaf",
                                           "\xed\xa0\x80",
                                           "\xf8",
                                           "\xff",
                                           "\r",
                                           "\b",
                                           "\x7f",
                                           "\x1b[m",
                                           "\x1b[1;31m",
                                           "\x1b]0;t\a",
                                           "\x1b"
                                           "7",
                                           "\x18"};
  std::mt19937 rng(11);
  int compared = 0;
  for (int k = 0; k < 5000; ++k) {
    std::string in;
    for (int n = std::uniform_int_distribution<int>(1, 12)(rng); n > 0; --n) {
      in += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
    }
    in += "x";
    bool spans_runs = false;
    auto got = our_chars(in, spans_runs);
    if (spans_runs) continue;
    ++compared;
    ASSERT_EQ(got, libvterm_chars(in)) << printable(in);
  }
  EXPECT_GT(compared, 1000);
}
