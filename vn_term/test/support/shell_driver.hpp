// Runs a program on a real pseudo-terminal behind a pane, and pumps its output on the test thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vn_term/pane.hpp"
#include "vn_term/pty.hpp"

namespace vn_term::test_support {

// Spawns a program on a pseudo-terminal and joins it to a PaneCore: a reader thread puts output
// chunks on a channel, and the pump methods take them on the calling thread, feed the pane and
// gather raw bytes and events. The pane takes in output only while a pump runs, so a test types,
// pumps until a condition holds, then inspects the screen.
class ShellDriver {
 public:
  // A failed spawn is recorded as a test failure and gives null, so callers must check the pointer
  // before use.
  static std::unique_ptr<ShellDriver> start(const pty::PtyConfig& config, uint16_t cols = 100,
                                            uint16_t rows = 30) {
    auto session = pty::PtySession::spawn(config, cols, rows);
    if (!session) {
      ADD_FAILURE() << fmt::format("{:#}", session.error());
      return nullptr;
    }
    return std::unique_ptr<ShellDriver>(new ShellDriver(std::move(*session), cols, rows));
  }

  // The body runs before the members are destroyed, so the kill is sent while the reader still
  // exists.
  ~ShellDriver() { (void)session_.kill(); }

  // Pumps output into the pane until `done` holds; false when the program's output ends or
  // `limit` passes first.
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Fixed once, so `limit` bounds the whole pump and not the wait for each chunk.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto chunk = chunks_.recv_deadline(deadline);
      if (!chunk) return false;
      raw_ += *chunk;
      auto got = pane_->ingest(*chunk);
      reader_->taken(chunk->size());
      events_.insert(events_.end(), got.begin(), got.end());
    }
    return true;
  }

  // Pumps until output ends.
  bool pump_to_end(std::chrono::seconds limit = std::chrono::seconds(20)) {
    // With a condition that never holds, pump_until returns false both at the end of output and at
    // the limit; the closed channel tells the two apart.
    return !pump_until([] { return false; }, limit) && chunks_.is_closed();
  }

  bool screen_contains(std::string_view text) const {
    // Each line is searched alone: text spread over two of them is not found.
    for (const auto& line : pane_->tail_lines(1000)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool wait_for_text(std::string_view text) {
    return pump_until([&] { return screen_contains(text); });
  }

  template <typename E>
  std::vector<E> events_of() const {
    std::vector<E> out;
    for (const auto& e : events_) {
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
  template <typename E>
  bool wait_for_events(size_t n) {
    // Counts events since the driver started, so `n` must include those that earlier waits already
    // saw.
    return pump_until([&] { return events_of<E>().size() >= n; });
  }

  void type(std::string_view bytes) { view::write_to_pty(*pane_->model(), *pane_->writer(), bytes); }

  view::PaneCore& pane() { return *pane_; }
  pty::PtySession& session() { return session_; }
  const std::string& raw() const { return raw_; }
  const std::vector<view::TerminalEvent>& events() const { return events_; }

 private:
  ShellDriver(pty::PtySession session, uint16_t cols, uint16_t rows) : session_(std::move(session)) {
    view::TerminalConfig config;
    config.cols = cols;
    config.rows = rows;
    config.ask_nonce = session_.ask_nonce();
    auto writer = session_.take_writer();
    auto reader = session_.take_reader();
    EXPECT_TRUE(writer && reader);
    pane_ = std::make_unique<view::PaneCore>(
        std::make_shared<view::SharedWriter>(std::make_unique<pty::PtyWriter>(std::move(*writer))), config);
    auto [tx, rx] = vn::channel<std::string>();
    chunks_ = std::move(rx);
    reader_.emplace(std::move(*reader), std::move(tx));
  }

  pty::PtySession session_;
  std::unique_ptr<view::PaneCore> pane_;
  vn::Receiver<std::string> chunks_;
  // Optional because it can only be built once the constructor has made the channel.
  std::optional<view::ReaderThread> reader_;
  std::vector<view::TerminalEvent> events_;
  std::string raw_;
};

}  // namespace vn_term::test_support
