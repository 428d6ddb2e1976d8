/*
 * Checks the scanner that cuts a terminal's byte stream into plain output and typed segments for
 * prompts, commands, directories and questions. The scanner keeps an unfinished sequence between
 * pushes, so much of the testing feeds the same bytes whole, cut in two or byte by byte and
 * expects equal results. Command marks and questions count only with the nonce given to the
 * scanner, whereas a directory report needs none. The last tests bound what an unfinished mark can
 * hold back and check percent decoding by itself.
 */
#include "vn_term/osc133.hpp"

#include <gtest/gtest.h>

using namespace vn_term::osc133;
namespace sg = vn_term::osc133::segment;

namespace {

// Joins neighbouring output segments so that streams cut at different places compare equal.
std::vector<Segment> normalised(const std::vector<Segment>& in) {
  std::vector<Segment> out;
  for (const auto& s : in) {
    // The check for an empty result must come before out.back(), which is undefined on an empty
    // vector.
    if (auto* o = std::get_if<sg::Output>(&s); o && !out.empty()) {
      if (auto* prev = std::get_if<sg::Output>(&out.back())) {
        prev->bytes += o->bytes;
        continue;
      }
    }
    out.push_back(s);
  }
  return out;
}

// The scanner is gone after one push, so bytes it still holds back are missing from the result.
std::vector<Segment> scan(std::string_view stream, std::string nonce = "n0nce") {
  Scanner s(std::move(nonce));
  return normalised(s.push(stream));
}

// A command mark as the shell integration prints it: its parameters, then the shell's nonce.
std::string mark(std::string_view body, std::string_view end = "\a") {
  // The nonce goes last, so for a body of "D" it becomes the first parameter, and the scanner must
  // not read it as an exit status.
  return "\x1b]133;" + std::string(body) + ";nonce=n0nce" + std::string(end);
}

// Mixes both terminators, BEL and ESC backslash, with sequences the scanner must leave in the
// output, such as a title. It ends in a lone ESC, which may be the start of another mark.
const std::string kStream =
    "hello\x1b[31mred\x1b[0m\r\n"
    "\x1b]7;file://host/home/u/my%20dir\a" +
    mark("A") + "$ " + mark("B", "\x1b\\") + mark("C;cmdline_url=ls%20-l%22x%22") +
    "out\x1b]0;title\a put\r\n"
    "\x1b]1337;File=x\a" +
    mark("D;0") +
    "\x1b]1337;VnAsk=n0nce;why%3F\a"
    "tail\x1b";

TEST(Scanner, SegmentsOfAWholeStream) {
  // The title and the File sequence stay within the surrounding output. The last segment is "tail"
  // without the ESC, because the scanner is still holding it.
  std::vector<Segment> want = {
      sg::Output{"hello\x1b[31mred\x1b[0m\r\n"},
      sg::Cwd{"/home/u/my dir"},
      sg::PromptStart{},
      sg::Output{"$ "},
      sg::InputStart{},
      sg::CommandStart{"ls -l\"x\""},
      sg::Output{"out\x1b]0;title\a put\r\n\x1b]1337;File=x\a"},
      sg::CommandDone{0},
      sg::Ask{"why?"},
      sg::Output{"tail"},
  };
  EXPECT_EQ(scan(kStream), want);
}

TEST(Scanner, SplitAtEveryByteGivesTheSameSegments) {
  // The added "x" settles the final ESC: the two cannot begin a mark, so both come out and the
  // comparison covers every byte.
  auto whole = scan(kStream + "x");
  // Runs from an empty first push to an empty second one. The last cut equals the length of the
  // text, the largest offset substr accepts without throwing.
  for (size_t cut = 0; cut <= kStream.size() + 1; ++cut) {
    std::string s = kStream + "x";
    Scanner scanner("n0nce");
    auto got = scanner.push(std::string_view(s).substr(0, cut));
    auto rest = scanner.push(std::string_view(s).substr(cut));
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(normalised(got), whole) << "cut at " << cut;
  }
  // And fed one byte at a time.
  Scanner scanner("n0nce");
  std::vector<Segment> got;
  for (char c : kStream + "x") {
    auto part = scanner.push(std::string_view(&c, 1));
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(normalised(got), whole);
}

TEST(Scanner, HoldsBackOnlyWhatMayStartAMark) {
  Scanner s("n0nce");
  // A lone ESC at the end is held back.
  auto first = s.push("abc\x1b");
  EXPECT_EQ(first, (std::vector<Segment>{sg::Output{"abc"}}));
  EXPECT_EQ(s.carried(), 1u);
  // Not continued as a mark: it comes out at the start of the next push.
  auto second = s.push("[0m");
  EXPECT_EQ(second, (std::vector<Segment>{sg::Output{"\x1b[0m"}}));
  EXPECT_EQ(s.carried(), 0u);
  // A prefix cut in the middle, then the payload cut before the terminator.
  EXPECT_TRUE(s.push("\x1b]13").empty());
  EXPECT_TRUE(s.push("3;D;4").empty());
  EXPECT_EQ(s.push("2;nonce=n0nce\x1b"), std::vector<Segment>{});
  // The status 42 was cut between its digits, and the terminator between ESC and backslash;
  // neither cut may leave a trace in the output.
  EXPECT_EQ(s.push("\\z"), (std::vector<Segment>{sg::CommandDone{42}, sg::Output{"z"}}));
}

TEST(Scanner, MarkEdgeCases) {
  struct Case {
    const char* what;
    std::string in;
    // An empty list means that the sequence vanishes without a segment. A status that is not a
    // whole signed 32-bit number still ends the command, only without a value: 2147483647 is kept
    // and 2147483648 is dropped.
    std::vector<Segment> want;
  } cases[] = {
      {"A with ST", mark("A", "\x1b\\"), {sg::PromptStart{}}},
      {"B ignores parameters", mark("B;x=1"), {sg::InputStart{}}},
      {"unknown head is removed", "a" + mark("Z") + "b", {sg::Output{"a"}, sg::Output{"b"}}},
      {"long head is removed", mark("AB"), {}},
      {"empty payload is removed", "\x1b]133;\a", {}},
      {"C without command line", mark("C"), {sg::CommandStart{}}},
      {"C with empty command line", mark("C;cmdline_url="), {sg::CommandStart{""}}},
      {"C takes the first cmdline_url",
       mark("C;k=v;cmdline_url=a%41;cmdline_url=b"),
       {sg::CommandStart{"aA"}}},
      {"D without status", mark("D"), {sg::CommandDone{}}},
      {"D not a number", mark("D;abc"), {sg::CommandDone{}}},
      {"D minus one", mark("D;-1"), {sg::CommandDone{-1}}},
      {"D plus sign", mark("D;+7"), {sg::CommandDone{7}}},
      {"D largest", mark("D;2147483647"), {sg::CommandDone{2147483647}}},
      {"D smallest", mark("D;-2147483648"), {sg::CommandDone{-2147483647 - 1}}},
      {"D beyond 32 bits", mark("D;2147483648"), {sg::CommandDone{}}},
      {"D with trailing junk", mark("D;1x"), {sg::CommandDone{}}},
      {"D with two signs", mark("D;+-5"), {sg::CommandDone{}}},
      {"D with a sign only", mark("D;-"), {sg::CommandDone{}}},
      {"D reads only its first parameter", mark("D;x;4"), {sg::CommandDone{}}},
      {"cwd without file://", "\x1b]7;/tmp\a", {}},
      {"cwd without a path after the host", "\x1b]7;file://host\a", {}},
      {"cwd with empty host", "\x1b]7;file:///a%2Fb/c\a", {sg::Cwd{"/a/b/c"}}},
      {"other OSC 1337 passes", "\x1b]1337;SetMark\a", {sg::Output{"\x1b]1337;SetMark\a"}}},
      {"other OSC passes", "\x1b]8;;http://x\a", {sg::Output{"\x1b]8;;http://x\a"}}},
      {"an ESC right before a mark's is output",
       "a\x1b[1m\x1b" + mark("A"),
       {sg::Output{"a\x1b[1m\x1b"}, sg::PromptStart{}}},
      {"an ESC after a cancelled prefix may begin a mark",
       "\x1b]13\x1b" + mark("B"),
       {sg::Output{"\x1b]13\x1b"}, sg::InputStart{}}},
      {"brackets outside a mark are output",
       "]x]\x1b[0m]" + mark("A") + "]",
       {sg::Output{"]x]\x1b[0m]"}, sg::PromptStart{}, sg::Output{"]"}}},
      {"invalid UTF-8 in a command", mark("C;cmdline_url=%FFok"), {sg::CommandStart{"\xef\xbf\xbdok"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scanner s("n0nce");
    // Compared without joining, so a removed mark still leaves "a" and "b" as two segments. The
    // cut runs below join both sides, since a cut can divide output further.
    EXPECT_EQ(s.push(c.in), c.want);
    // These inputs all end outside a sequence, so anything still held would be output withheld for
    // no reason.
    EXPECT_EQ(s.carried(), 0u);
    // Cut anywhere, the same.
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      Scanner split("n0nce");
      auto got = split.push(std::string_view(c.in).substr(0, cut));
      auto rest = split.push(std::string_view(c.in).substr(cut));
      got.insert(got.end(), rest.begin(), rest.end());
      ASSERT_EQ(normalised(got), normalised(c.want)) << "cut at " << cut;
    }
  }
}

// A question carries its nonce as the first field, before the text. A refused question is removed,
// not shown as output, and a scanner with an empty nonce takes none, even when the sequence's
// nonce is empty too.
TEST(Scanner, QuestionsNeedTheShellsNonce) {
  struct Case {
    const char* what;
    std::string nonce;
    std::string in;
    std::vector<Segment> want;
  } cases[] = {
      {"right nonce", "k3y", "\x1b]1337;VnAsk=k3y;what%20now%3F\a", {sg::Ask{"what now?"}}},
      {"wrong nonce", "k3y", "\x1b]1337;VnAsk=guess;pwned\a", {}},
      {"no nonce in the sequence", "k3y", "\x1b]1337;VnAsk=pwned\a", {}},
      {"empty nonce in the sequence", "k3y", "\x1b]1337;VnAsk=;pwned\a", {}},
      {"a pane without integration takes none", "", "\x1b]1337;VnAsk=;pwned\a", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scanner s(c.nonce);
    EXPECT_EQ(s.push(c.in), c.want);
  }
}

// A program's output may print the marks too; only those with the nonce the shell was given count.
TEST(Scanner, MarksNeedTheShellsNonce) {
  struct Case {
    const char* what;
    std::string nonce;
    std::string in;
    // Whether the row's sequence must yield a segment; which one it is gets checked only for the
    // two calls after the loop.
    bool taken;
  } cases[] = {
      {"right nonce", "k3y", "\x1b]133;D;1;nonce=k3y\a", true},
      {"nonce before the other parameters", "k3y", "\x1b]133;C;nonce=k3y;cmdline_url=ls\a", true},
      {"no nonce", "k3y", "\x1b]133;A\a\x1b]133;C;cmdline_url=rm\a\x1b]133;D;0\a", false},
      {"wrong nonce", "k3y", "\x1b]133;A;nonce=guess\a", false},
      {"empty nonce", "k3y", "\x1b]133;B;nonce=\a", false},
      {"part of the nonce", "k3y", "\x1b]133;A;nonce=k3\a", false},
      {"more than the nonce", "k3y", "\x1b]133;A;nonce=k3yy\a", false},
      {"the nonce inside another parameter", "k3y", "\x1b]133;C;cmdline_url=nonce=k3y\a", false},
      {"the nonce as the exit status", "k3y", "\x1b]133;D;k3y\a", false},
      {"a pane without integration takes none", "", "\x1b]133;A;nonce=\a\x1b]133;D;0\a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scanner s(c.nonce);
    // Joining turns the outputs on both sides of a refused mark into one "ab", so a leftover byte
    // of the sequence would show. A taken mark stays between them and keeps them apart.
    auto got = normalised(s.push("a" + c.in + "b"));
    // Taken or not, the sequence is cut out of the output.
    if (c.taken) {
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got.front(), Segment(sg::Output{"a"}));
      EXPECT_EQ(got.back(), Segment(sg::Output{"b"}));
    } else {
      EXPECT_EQ(got, std::vector<Segment>{sg::Output{"ab"}});
    }
  }
  // The nonce must not disturb the other parameters, whether it follows the status or comes before
  // the command line.
  Scanner s("k3y");
  EXPECT_EQ(s.push("\x1b]133;D;1;nonce=k3y\a"), (std::vector<Segment>{sg::CommandDone{1}}));
  EXPECT_EQ(s.push("\x1b]133;C;nonce=k3y;cmdline_url=ls\a"), (std::vector<Segment>{sg::CommandStart{"ls"}}));
}

TEST(Scanner, UnterminatedMarkIsHeldOnlyUpToTheBound) {
  Scanner s("n0nce");
  std::string head = "\x1b]133;C;cmdline_url=";
  // Payload (after the 6-byte prefix) of exactly the bound: still held.
  const size_t fill = kMaxPayload - (head.size() - 6);
  EXPECT_TRUE(s.push(head + std::string(fill, 'x')).empty());
  EXPECT_EQ(s.carried(), head.size() + fill);
  // One more chunk takes the payload past the bound: everything is passed through.
  auto out = s.push(std::string(100, 'y'));
  std::string joined;
  // std::get throws if a segment is not output, so a mark made from the unfinished bytes would
  // fail the test.
  for (const auto& seg : out) joined += std::get<sg::Output>(seg).bytes;
  EXPECT_EQ(joined, head + std::string(fill, 'x') + std::string(100, 'y'));
  EXPECT_EQ(s.carried(), 0u);
  // A terminated mark still works afterwards.
  EXPECT_EQ(s.push(mark("A")), (std::vector<Segment>{sg::PromptStart{}}));
}

// Output that keeps starting a mark and never ends one, pushed the way the pane reads it: each byte
// is looked at once and the carry stays within its bound, so 64 MiB pass as quickly as plain text
// (the scanner once went back over its whole carry on every push).
TEST(Scanner, UnfinishedMarksInFourKibChunksPassThroughOnce) {
  struct Case {
    const char* what;
    std::string pattern;
  } cases[] = {
      {"a prefix over and over", "\x1b]133;"},
      {"a payload that never ends", "\x1b]133;C;cmdline_url=" + std::string(8192, 'x')},
      {"an ESC in the payload that is no terminator", "\x1b]133;D;1\x1b]7;file://h/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Grows by whole patterns to at least 4 MiB, so the sixteen rounds below push at least 64 MiB
    // through one scanner. The carry also crosses from the end of one round into the next.
    std::string stream;
    while (stream.size() < 4 << 20) stream += c.pattern;
    Scanner s("n0nce");
    size_t in = 0, out = 0, most_carried = 0;
    for (int round = 0; round < 16; ++round) {
      for (size_t off = 0; off < stream.size(); off += 4096) {
        // substr shortens the last chunk of a round when fewer than 4096 bytes remain.
        auto chunk = std::string_view(stream).substr(off, 4096);
        in += chunk.size();
        for (const auto& seg : s.push(chunk)) out += std::get<sg::Output>(seg).bytes.size();
        most_carried = std::max(most_carried, s.carried());
      }
    }
    // No byte may be lost or doubled: what went in has either come out or is still held.
    EXPECT_EQ(out + s.carried(), in);
    // The 32 bytes leave room for what is held besides the payload, such as the 6-byte prefix.
    EXPECT_LE(most_carried, kMaxPayload + 32);
  }
}

// A percent sign without two hex digits after it stays as it is, so "%%41" keeps the first sign
// and decodes the rest to "%A". A plus sign is not turned into a blank. Decoded bytes that are not
// valid UTF-8, such as a lone C3, become U+FFFD.
TEST(PercentDecode, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"%41", "A"},           {"a%2fb%2Fc", "a/b/c"},  {"100%", "100%"},
      {"%4", "%4"},           {"%zz", "%zz"},          {"%%41", "%A"},
      {"%C3%A9", "\xc3\xa9"}, {"%C3", "\xef\xbf\xbd"}, {"plain+text", "plain+text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in), c.want);
  }
}

}  // namespace
