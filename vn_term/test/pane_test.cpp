#include "vn_term/pane.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "support/capture_writer.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/json.hpp"

using namespace vn_term::view;
using vn_term::test_support::capture_pane;
using vn_term::test_support::CaptureWriter;
namespace ev = vn_term::view::terminal_event;

namespace {

// A pane whose shell was given the nonce "n0nce".
TerminalConfig integrated() {
  TerminalConfig config;
  config.ask_nonce = "n0nce";
  return config;
}

struct Fixture {
  std::shared_ptr<CaptureWriter::Sink> sink = std::make_shared<CaptureWriter::Sink>();
  std::unique_ptr<PaneCore> pane;
  explicit Fixture(TerminalConfig config = integrated()) : pane(capture_pane(sink, std::move(config))) {}
};

// A pseudo-terminal whose program side passes bytes through unchanged (raw mode); empty ends when
// it cannot be had.
struct RawPty {
  vn::Fd master, slave;
};
std::optional<RawPty> open_raw_pty() {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return std::nullopt;
  RawPty pty{vn::Fd(master), vn::Fd(slave)};
  termios raw{};
  if (::tcgetattr(pty.slave.get(), &raw) != 0) return std::nullopt;
  ::cfmakeraw(&raw);
  if (::tcsetattr(pty.slave.get(), TCSANOW, &raw) != 0) return std::nullopt;
  return pty;
}

// A command mark as the shell integration prints it.
std::string pane_mark(std::string_view body) {
  return "\x1b]133;" + std::string(body) + ";nonce=n0nce\a";
}
std::string prompt() {
  return pane_mark("A") + "$ " + pane_mark("B");
}
std::string command(std::string_view cmd) {
  return pane_mark("C;cmdline_url=" + std::string(cmd));
}
std::string done(int status) {
  return pane_mark("D;" + std::to_string(status));
}
// One command at a prompt as the integration prints it: the command line echoed, its output.
std::string run(std::string_view cmd, std::string_view output, int status) {
  std::string s = prompt() + std::string(cmd) + "\r\n" + command(cmd) + std::string(output);
  return s + done(status);
}

TEST(Pane, RepliesToQueriesGoBackToTheProgram) {
  Fixture f;
  f.pane->ingest("\x1b[c");
  f.pane->ingest("\x1b[3;7H\x1b[6n\x1b[18t");
  EXPECT_EQ(f.sink->take(), "\x1b[?1;2c\x1b[3;7R\x1b[8;24;80t");
}

// A file of CJK and box-drawing lines as `cat` prints it, ingested in reads of 64 KiB that cut
// characters anywhere: every line in the scrollback and on the screen shows whole, as when the
// file is ingested at once.
TEST(Pane, CharactersCutByReadsShowWhole) {
  std::string file;
  for (int i = 0; file.size() < 240 * 1024; ++i) {
    file += std::to_string(i) + " \xe2\x94\x82 \xe4\xb8\xad\xe6\x96\x87\xe2\x94\x80\xe5\xad\x97 " +
            std::string(static_cast<size_t>(i % 7), 'a') + "\r\n";
  }
  for (const size_t read : {size_t{64 << 10}, size_t{(64 << 10) + 1}, size_t{(64 << 10) + 2}}) {
    SCOPED_TRACE(read);
    // The reads cut a character at least once.
    bool cuts = false;
    for (size_t at = read; at < file.size(); at += read) cuts |= (static_cast<uint8_t>(file[at]) & 0xc0) == 0x80;
    ASSERT_TRUE(cuts);
    Fixture whole(TerminalConfig{}), cut(TerminalConfig{});
    whole.pane->ingest(file);
    for (size_t at = 0; at < file.size(); at += read) cut.pane->ingest(file.substr(at, read));
    // The scrollback and the screen, as text.
    auto text = [](const PaneCore& pane) {
      auto m = pane.model()->lock();
      const int64_t top = -static_cast<int64_t>(m->history_size());
      return m->text_between({top, 0}, {m->screen_lines() - 1, static_cast<uint16_t>(m->cols() - 1)});
    };
    const std::string got = text(*cut.pane);
    EXPECT_EQ(got.find("\xef\xbf\xbd"), std::string::npos);
    EXPECT_EQ(got, text(*whole.pane));
    EXPECT_NE(got.find("5000 \xe2\x94\x82 \xe4\xb8\xad"), std::string::npos);
  }
}

TEST(Pane, CommandMarksBecomeBlocksAndEvents) {
  Fixture f;
  std::vector<TerminalEvent> events;
  auto take = [&](std::string_view chunk) {
    auto got = f.pane->ingest(chunk);
    events.insert(events.end(), got.begin(), got.end());
  };
  // From a command's end until the prompt after it has been read, the pane awaits its prompt.
  const auto awaiting = f.pane->awaiting_prompt();
  EXPECT_FALSE(awaiting->load());
  take(run("ls", "a\r\nb\r\n", 0));
  EXPECT_TRUE(awaiting->load());
  take(pane_mark("A") + "$ ");
  EXPECT_TRUE(awaiting->load());
  take(pane_mark("B") + "false\r\n" + command("false") + done(1));
  EXPECT_TRUE(awaiting->load());
  take(prompt());
  EXPECT_FALSE(awaiting->load());
  EXPECT_EQ(events,
            (std::vector<TerminalEvent>{ev::CommandStarted{"ls"}, ev::CommandFinished{0, "ls"},
                                        ev::CommandStarted{"false"}, ev::CommandFinished{1, "false"}}));
  auto state = vn::parse_json(f.pane->debug_state());
  ASSERT_TRUE(state);
  const auto& blocks = (*state)["blocks"];
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]["id"], 1);
  EXPECT_EQ(blocks[0]["prompt_line"], 0);
  EXPECT_EQ(blocks[0]["output_line"], 1);
  EXPECT_EQ(blocks[0]["end_line"], 3);
  EXPECT_EQ(blocks[0]["command"], "ls");
  EXPECT_EQ(blocks[0]["exit"], 0);
  EXPECT_EQ(blocks[0]["collapsed"], false);
  EXPECT_EQ(blocks[1]["prompt_line"], 3);
  EXPECT_EQ(blocks[1]["output_line"], 4);
  EXPECT_EQ(blocks[1]["end_line"], 4);
  EXPECT_EQ(blocks[1]["exit"], 1);
  auto ctx = f.pane->last_block_context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->command, "false");
  EXPECT_EQ(ctx->output, "");
  EXPECT_EQ(ctx->exit, 1);
}

TEST(Pane, WorkingFolderChangesAreReportedOnce) {
  Fixture f;
  auto cwd = [](std::string_view p) { return "\x1b]7;file://h" + std::string(p) + "\a"; };
  std::vector<TerminalEvent> events;
  for (auto p : {"/home/u/a%20b", "/home/u/a%20b", "/home/u/a%20b/", "/home/u//a%20b", "/tmp"}) {
    auto got = f.pane->ingest(cwd(p));
    events.insert(events.end(), got.begin(), got.end());
  }
  EXPECT_EQ(events, (std::vector<TerminalEvent>{ev::CwdChanged{"/home/u/a b"}, ev::CwdChanged{"/tmp"}}));
  EXPECT_EQ(f.pane->cwd(), "/tmp");
}

TEST(Pane, MarkSplitAcrossChunksWaitsForItsEnd) {
  Fixture f;
  f.pane->ingest(prompt());
  std::string start = command("make%20all");
  EXPECT_TRUE(f.pane->ingest(start.substr(0, 10)).empty());
  EXPECT_TRUE(f.pane->ingest(start.substr(10, start.size() - 11)).empty());
  EXPECT_EQ(f.pane->ingest(start.substr(start.size() - 1)),
            (std::vector<TerminalEvent>{ev::CommandStarted{"make all"}}));
  EXPECT_EQ(f.pane->tail_lines(5), (std::vector<std::string>{"$"}));
}

TEST(Pane, QuestionsAreTakenOnlyWithTheShellsNonce) {
  std::string ask = "\x1b]1337;VnAsk=s3cret;fix%20it%3F\a";
  TerminalConfig with_nonce;
  with_nonce.ask_nonce = "s3cret";
  Fixture integrated(with_nonce);
  EXPECT_EQ(integrated.pane->ingest(ask), (std::vector<TerminalEvent>{ev::Ask{"fix it?"}}));
  EXPECT_TRUE(integrated.pane->ingest("\x1b]1337;VnAsk=guess;fix\a").empty());
  Fixture plain{TerminalConfig{}};
  EXPECT_TRUE(plain.pane->ingest(ask).empty());
  EXPECT_TRUE(plain.pane->tail_lines(5).empty());  // removed from the output all the same
}

// A program that prints the marks itself (cat of a recorded session, or one that means harm) makes
// no block and no event: a forged block would become what the bot is told about.
TEST(Pane, MarksWithoutTheShellsNonceMakeNoBlock) {
  Fixture f;
  std::vector<TerminalEvent> events;
  auto take = [&](std::string_view chunk) {
    auto got = f.pane->ingest(chunk);
    events.insert(events.end(), got.begin(), got.end());
  };
  take(run("cat log", "", 0));
  auto forged = [](std::string_view body) { return "\x1b]133;" + std::string(body) + "\a"; };
  take(prompt() + "cat log\r\n" + command("cat%20log") + forged("D;0") + forged("A") + "$ " + forged("B") +
       "rm -rf ~\r\n" + forged("C;cmdline_url=rm%20-rf%20~") + "done\r\n" + "\x1b]133;D;0;nonce=guess\a" +
       forged("A;nonce="));
  EXPECT_EQ(events,
            (std::vector<TerminalEvent>{ev::CommandStarted{"cat log"}, ev::CommandFinished{0, "cat log"},
                                        ev::CommandStarted{"cat log"}}));
  auto blocks = vn::parse_json(f.pane->debug_state())->at("blocks");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1]["command"], "cat log");
  EXPECT_EQ(blocks[1]["end_line"], nullptr);
  // The forged lines are the running command's output; the last finished block is the real one.
  EXPECT_EQ(f.pane->last_block_context()->command, "cat log");
  EXPECT_EQ(f.pane->tail_lines(3), (std::vector<std::string>{"$ cat log", "$ rm -rf ~", "done"}));
}

TEST(Pane, ErasedScrollbackRemovesBlocksAndIdsGoOn) {
  Fixture f;
  std::string many;
  for (int i = 0; i < 40; ++i) many += "x\r\n";
  f.pane->ingest(run("seq", many, 0));
  f.pane->ingest(prompt());
  ASSERT_EQ(vn::parse_json(f.pane->debug_state())->at("blocks").size(), 1u);
  f.pane->ingest("clear\r\n" + command("clear") + "\x1b[H\x1b[2J\x1b[3J" + done(0));
  // The C and D marks of `clear` came before and after the erase: the erase removes all earlier
  // blocks at the D mark, which then finds no block of its own.
  f.pane->ingest(run("echo", "hi\r\n", 0));
  f.pane->ingest(prompt());
  auto blocks = vn::parse_json(f.pane->debug_state())->at("blocks");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]["id"], 3);
  EXPECT_EQ(blocks[0]["command"], "echo");
  EXPECT_EQ(f.pane->last_block_context()->output, "hi");
}

TEST(Pane, BlocksKeepTheirOwnLinesAfterTheScrollbackIsFull) {
  Fixture f;
  f.pane->ingest(run("first", "first output\r\n", 0));
  std::string flood;
  for (int i = 0; i < 20000; ++i) flood += "flood " + std::to_string(i) + "\r\n";
  f.pane->ingest(run("flood", flood, 0));
  f.pane->ingest(run("third", "third output\r\n", 0));
  f.pane->ingest(prompt());
  EXPECT_EQ(f.pane->last_block_context()->output, "third output");

  // The first block's lines have all left the scrollback: it is gone. The flood's block keeps
  // the lines it still has.
  auto blocks = vn::parse_json(f.pane->debug_state())->at("blocks");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]["command"], "flood");
  EXPECT_EQ(blocks[1]["command"], "third");
  // Absolute lines count every line since the start: prompt, echo and output lines of each block.
  EXPECT_EQ(blocks[0]["prompt_line"], 2);
  EXPECT_EQ(blocks[0]["output_line"], 3);
  EXPECT_EQ(blocks[0]["end_line"], 20003);
  EXPECT_EQ(blocks[1]["output_line"], 20004);

  // Plain output after the marks pushes more lines off the top; the block still reads its own.
  std::string more;
  for (int i = 0; i < 300; ++i) more += "later " + std::to_string(i) + "\r\n";
  f.pane->ingest(more);
  EXPECT_EQ(f.pane->last_block_context()->output, "third output");
}

// Marks with no line between them once kept every block, and each mark went over all of them.
TEST(Pane, MarksWithoutLinesBetweenThemKeepABoundedNumberOfBlocks) {
  Fixture f;
  const int n = 30000;
  std::string stream = "\n";
  for (int k = 0; k < n; ++k) stream += pane_mark("A") + pane_mark("C") + pane_mark("D;0");
  size_t finished = 0;
  for (size_t off = 0; off < stream.size(); off += 4096) {
    for (const auto& e : f.pane->ingest(std::string_view(stream).substr(off, 4096))) {
      finished += std::holds_alternative<ev::CommandFinished>(e);
    }
  }
  EXPECT_EQ(finished, static_cast<size_t>(n));
  auto blocks = f.pane->blocks()->lock();
  EXPECT_EQ(blocks->list().size(), vn_term::blocks::kMaxBlocks);
  EXPECT_EQ(blocks->list().back().id, static_cast<uint64_t>(n));
  EXPECT_EQ(blocks->list().back().end_line, 1);
}

TEST(Pane, TailLines) {
  struct Case {
    const char* what;
    std::string output;
    size_t n;
    std::vector<std::string> want;
  } cases[] = {
      {"empty screen", "", 5, {}},
      {"fewer than asked", "a\r\n\r\nb  \r\n", 10, {"a", "b"}},
      {"last n", "1\r\n2\r\n3\r\n4", 2, {"3", "4"}},
      {"blank lines skipped", "x\r\n   \r\n\ty", 5, {"x", "        y"}},
      {"only the live screen", "old\r\n" + std::string("\x1b[2J\x1b[Hnew"), 5, {"new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.pane->ingest(c.output);
    EXPECT_EQ(f.pane->tail_lines(c.n), c.want);
  }
}

TEST(Pane, LastBlockContextSkipsRunningCommands) {
  Fixture f;
  EXPECT_FALSE(f.pane->last_block_context());
  f.pane->ingest("\x1b]7;file://h/srv/app\a");
  f.pane->ingest(run("make", "building\r\nerror: x   \r\n", 2));
  f.pane->ingest(prompt() + "sleep 9\r\n" + command("sleep%209") + "zz");
  auto ctx = f.pane->last_block_context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(*ctx, (BlockContext{"building\nerror: x", "/srv/app", "make", 2}));
}

TEST(Pane, DebugStateOfAFreshPane) {
  Fixture f;
  EXPECT_EQ(f.pane->debug_state(),
            R"({"display_offset":0,"cols":80,"rows":24,"selection":null,"marked_text":null,"blocks":[]})");
  f.pane->marked_text = "\xe3\x81\x82";
  {
    auto m = f.pane->model()->lock();
    m->process("pick");
    m->start_selection(vn_term::terminal::SelectionKind::Lines, {0, 0}, vn_term::terminal::Side::Left);
  }
  EXPECT_EQ(
      f.pane->debug_state(),
      "{\"display_offset\":0,\"cols\":80,\"rows\":24,\"selection\":\"pick\",\"marked_text\":\"\xe3\x81\x82\","
      "\"blocks\":[]}");
}

TEST(Pane, PointAtMapsPixelsThroughThePaintedRows) {
  Fixture f;
  auto model = f.pane->model();
  auto& geometry = *f.pane->geometry();
  EXPECT_EQ(point_at(*model, geometry, 50, 50), (CellAt{0, 0, false}));  // before the first paint
  {
    auto g = geometry.lock();
    g->origin_x = 10;
    g->origin_y = 20;
    g->cell_width = 8;
    g->line_height = 16;
    g->row_lines = {-5, -4, 0, 1};  // a collapsed block hides lines -3 to -1
  }
  struct Case {
    float x, y;
    CellAt want;
  } cases[] = {
      {0, 0, {0, -5, false}},  // left of and above the grid
      {10, 20, {0, -5, false}},
      {14, 20, {0, -5, true}},  // exactly the middle of a cell
      {13.9f, 20, {0, -5, false}},
      {10 + 8 * 3 + 1, 20 + 16 * 2, {3, 0, false}},
      {10 + 8 * 3 + 7, 20 + 16 * 3 + 15, {3, 1, true}},
      {5000, 20 + 16 * 10, {79, 10, true}},  // past the painted rows: screen line, clamped column
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(point_at(*model, geometry, c.x, c.y), c.want);
  }
}

TEST(Pane, WritingInputClearsTheSelectionAndScrollsDown) {
  Fixture f;
  std::string lines;
  for (int i = 0; i < 60; ++i) lines += std::to_string(i) + "\r\n";
  f.pane->ingest(lines);
  {
    auto m = f.pane->model()->lock();
    m->scroll_display(10);
    m->start_selection(vn_term::terminal::SelectionKind::Lines, {-3, 0}, vn_term::terminal::Side::Left);
  }
  write_to_pty(*f.pane->model(), *f.pane->writer(), "ls\r");
  EXPECT_EQ(f.sink->take(), "ls\r");
  auto m = f.pane->model()->lock();
  EXPECT_EQ(m->display_offset(), 0u);
  EXPECT_FALSE(m->selection_kind());
}

TEST(Pane, InputReachesTheProgramWhileTheModelIsHeld) {
  Fixture f;
  std::thread typing;
  std::string got;
  {
    // Held as the reader's thread holds it while it parses output.
    auto m = f.pane->model()->lock();
    typing = std::thread([&] { write_to_pty(*f.pane->model(), *f.pane->writer(), "a"); });
    for (int i = 0; i < 1000 && got.empty(); ++i) {
      got = f.sink->take();
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  typing.join();
  EXPECT_EQ(got, "a");
}

TEST(Pane, ModelEventsReachTheCallbacksAndExitComesOnce) {
  Fixture f;
  std::vector<std::string> seen;
  f.pane->on_bell = [&] { seen.push_back("bell"); };
  f.pane->on_title = [&](const std::string& t) { seen.push_back("title " + t); };
  f.pane->on_clipboard = [&](const std::string& t) { seen.push_back("clip " + t); };
  f.pane->on_exit = [&] { seen.push_back("exit"); };
  f.pane->ingest("\a\x1b]2;make\a\x1b]52;c;aGk=\a\x1b]52;c;?\a");
  f.pane->output_ended();
  f.pane->drain_term_events();
  f.pane->drain_term_events();
  EXPECT_EQ(seen, (std::vector<std::string>{"bell", "title make", "clip hi", "exit"}));
}

TEST(ReaderThread, SendsChunksUntilEndOfFile) {
  auto pipe = vn::make_pipe();
  ASSERT_TRUE(pipe);
  auto [tx, rx] = vn::channel<std::string>();
  ReaderThread reader(vn_term::pty::PtyReader(std::move(pipe->first)), std::move(tx));
  // More than a chunk holds, every byte telling its place; the end of file follows the last write
  // at once, so what was read just before it must still be sent.
  std::string data(3 * ReaderThread::kChunkSize + 10000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  vn::Fd w = std::move(pipe->second);
  std::jthread writer([&] {
    for (size_t at = 0; at < data.size(); at += 5000) {
      (void)vn::write_all(w.get(), std::string_view(data).substr(at, 5000));
    }
    w.reset();
  });
  std::string got;
  size_t chunks = 0;
  while (auto chunk = rx.recv_timeout(std::chrono::seconds(10))) {
    EXPECT_LE(chunk->size(), ReaderThread::kChunkSize);
    got += *chunk;
    ++chunks;
  }
  EXPECT_EQ(got, data);
  EXPECT_GE(chunks, 4u);
  EXPECT_TRUE(rx.is_closed());
}

// A terminal hands over a few KiB a read: what it holds when the reader gets to it still comes
// as one chunk, whole and in order, and a short write that follows comes at once.
TEST(ReaderThread, WhatATerminalHoldsComesInOneChunk) {
  auto pty = open_raw_pty();
  ASSERT_TRUE(pty);
  vn::Fd m = std::move(pty->master), s = std::move(pty->slave);
  ASSERT_EQ(::fcntl(m.get(), F_SETFL, ::fcntl(m.get(), F_GETFL) | O_NONBLOCK), 0);
  // Two reads' worth: well within what a terminal holds unread.
  std::string data(8000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + (i / 100) % 26);
  // Written without waiting: a terminal that took less fails the test instead of hanging it.
  ASSERT_EQ(::fcntl(s.get(), F_SETFL, ::fcntl(s.get(), F_GETFL) | O_NONBLOCK), 0);
  ASSERT_TRUE(vn::write_all(s.get(), data));
  auto [tx, rx] = vn::channel<std::string>();
  ReaderThread reader(vn_term::pty::PtyReader(std::move(m)), std::move(tx));
  auto first = rx.recv_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(first);
  EXPECT_GT(first->size(), 4096u);
  std::string got = *first;
  while (got.size() < data.size()) {
    auto chunk = rx.recv_timeout(std::chrono::seconds(10));
    ASSERT_TRUE(chunk);
    got += *chunk;
  }
  EXPECT_EQ(got, data);
  ASSERT_TRUE(vn::write_all(s.get(), "y"));
  auto reply = rx.recv_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "y");
}

// The reader's wait on the CPU: it returns once output is in (written before it or while it
// waits), and gives up on a terminal that stays empty, leaving what comes later to the next read.
TEST(PtyReader, SpinForOutputSeesWhatTheTerminalMovesIn) {
  auto pty = open_raw_pty();
  ASSERT_TRUE(pty);
  vn::Fd s = std::move(pty->slave);
  vn_term::pty::PtyReader reader(std::move(pty->master));
  char buf[64];
  auto read_all = [&] {
    auto got = reader.read(buf);
    return got && *got ? std::string(buf, **got) : std::string();
  };

  EXPECT_FALSE(reader.spin_for_output(std::chrono::milliseconds(1)));
  EXPECT_EQ(read_all(), "");

  // Written before the wait: on its way in, or already in.
  ASSERT_TRUE(vn::write_all(s.get(), "before"));
  EXPECT_TRUE(reader.spin_for_output(std::chrono::seconds(10)));
  EXPECT_EQ(read_all(), "before");

  // Written while it waits.
  std::jthread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)vn::write_all(s.get(), "during");
  });
  EXPECT_TRUE(reader.spin_for_output(std::chrono::seconds(10)));
  writer.join();
  EXPECT_EQ(read_all(), "during");

  // Once the program's side has closed, the wait runs out and the read reports the end.
  s.reset();
  EXPECT_FALSE(reader.spin_for_output(std::chrono::milliseconds(1)));
  auto end = reader.read(buf);
  ASSERT_TRUE(end);
  ASSERT_TRUE(*end);
  EXPECT_EQ(**end, 0u);
}

TEST(ReaderThread, OutputNotYetIngestedIsBounded) {
  auto pipe = vn::make_pipe();
  ASSERT_TRUE(pipe);
  auto [tx, rx] = vn::channel<std::string>();
  ReaderThread reader(vn_term::pty::PtyReader(std::move(pipe->first)), std::move(tx));
  constexpr size_t kTotal = 8 << 20;
  vn::Fd w = std::move(pipe->second);
  std::jthread flood([&w] {
    (void)vn::write_all(w.get(), std::string(kTotal, 'y'));
    w.reset();
  });
  // Nothing reported as ingested: the reader goes on up to the bound however slowly it is
  // scheduled, then stops there, and the flood waits.
  size_t received = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received < ReaderThread::kMaxInFlight && std::chrono::steady_clock::now() < deadline) {
    auto chunk = rx.recv_timeout(std::chrono::milliseconds(100));
    if (chunk) received += chunk->size();
  }
  ASSERT_GE(received, ReaderThread::kMaxInFlight);
  while (auto chunk = rx.recv_timeout(std::chrono::milliseconds(300))) received += chunk->size();
  EXPECT_LE(received, ReaderThread::kMaxInFlight + ReaderThread::kChunkSize);
  // Once it is taken, the rest comes, to the end.
  reader.taken(received);
  while (auto chunk = rx.recv_timeout(std::chrono::seconds(10))) {
    received += chunk->size();
    reader.taken(chunk->size());
  }
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(rx.is_closed());
}

// A pane that parses where it reads: every byte reaches the digest on the reader's thread, in
// order, before the chunk that announces it; nothing counts as in flight, so a flood far past the
// bound passes without `taken`.
TEST(ReaderThread, ADigestTakesEveryByteBeforeItsNoticeAndNothingWaitsInFlight) {
  auto pipe = vn::make_pipe();
  ASSERT_TRUE(pipe);
  auto [tx, rx] = vn::channel<std::string>();
  std::mutex mu;
  std::string digested;
  std::set<std::thread::id> threads;
  ReaderThread reader(vn_term::pty::PtyReader(std::move(pipe->first)), std::move(tx), [&](std::string_view b) {
    std::lock_guard lock(mu);
    digested.append(b);
    threads.insert(std::this_thread::get_id());
    return true;
  });
  vn::Fd w = std::move(pipe->second);
  ASSERT_TRUE(vn::write_all(w.get(), "hello"));
  auto notice = rx.recv_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, "");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(digested, "hello");
  }
  std::string data(4 * ReaderThread::kMaxInFlight + 777, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  std::jthread writer([&] {
    for (size_t at = 0; at < data.size(); at += 5000) {
      (void)vn::write_all(w.get(), std::string_view(data).substr(at, 5000));
    }
    w.reset();
  });
  size_t notices = 0;
  while (auto chunk = rx.recv_timeout(std::chrono::seconds(10))) {
    EXPECT_EQ(*chunk, "");
    ++notices;
  }
  EXPECT_TRUE(rx.is_closed());
  // A notice at least every two chunks' worth (a read may fill most of one), not one at the end.
  EXPECT_GE(notices, data.size() / (2 * ReaderThread::kChunkSize));
  std::lock_guard lock(mu);
  EXPECT_EQ(digested, "hello" + data);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

// Output the digest does not ask the receiver for sends no notice: the pane asks for one a frame.
TEST(ReaderThread, OnlyOutputWhoseDigestAsksForTheReceiverIsAnnounced) {
  auto pipe = vn::make_pipe();
  ASSERT_TRUE(pipe);
  auto [tx, rx] = vn::channel<std::string>();
  Shared<std::string> digested;
  ReaderThread reader(vn_term::pty::PtyReader(std::move(pipe->first)), std::move(tx), [&](std::string_view b) {
    digested.lock()->append(b);
    return b.find('!') != std::string_view::npos;
  });
  vn::Fd w = std::move(pipe->second);
  ASSERT_TRUE(vn::write_all(w.get(), "quiet"));
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       *digested.lock() != "quiet" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  ASSERT_EQ(*digested.lock(), "quiet");
  ASSERT_TRUE(vn::write_all(w.get(), "loud!"));
  w.reset();
  size_t notices = 0;
  while (auto chunk = rx.recv_timeout(std::chrono::seconds(10))) ++notices;
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(notices, 1u);
  EXPECT_EQ(*digested.lock(), "quietloud!");
}

// The output's writer takes the model again microseconds after it let it go; a frame that waits
// for the model gets it after the writer's current hold (or the one just starting), not after
// however many more the mutex would hand the writer.
TEST(SharedModel, AWaitingReaderGoesBeforeTheOutputsNextLock) {
  auto [tx, rx] = vn::channel<vn_term::event::TermEvent>();
  vn_term::terminal::SharedModel model(80, 24, tx);
  std::atomic<int> holds = 0;
  std::atomic<bool> stop = false;
  std::jthread writer([&] {
    while (!stop) {
      auto m = model.lock_for_output();
      ++holds;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  while (holds < 3) std::this_thread::yield();
  int most = 0;
  for (int k = 0; k < 20; ++k) {
    const int before = holds;
    {
      auto m = model.lock();
      most = std::max(most, holds - before);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  EXPECT_LE(most, 2);
}

TEST(ReaderThread, DroppingItStopsAReaderThatWaitsForOutput) {
  auto pipe = vn::make_pipe();
  ASSERT_TRUE(pipe);
  auto [tx, rx] = vn::channel<std::string>();
  {
    ReaderThread reader(vn_term::pty::PtyReader(std::move(pipe->first)), std::move(tx));
    ASSERT_TRUE(vn::write_all(pipe->second.get(), "x"));
    auto first = rx.recv_timeout(std::chrono::seconds(10));
    ASSERT_TRUE(first);
  }
  // The write end is still open; the thread ended all the same and the channel closed.
  EXPECT_TRUE(rx.is_closed());
}

}  // namespace
