// A terminal pane without its drawing: the model, the mark scanner and command blocks, the writer
// to the program, the layout of the last paint, and the operations other code calls on a pane
// (ingesting output, writing input, reading the last lines and the last command block).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "vn_base/channel.hpp"
#include "vn_base/fd.hpp"
#include "vn_term/blocks.hpp"
#include "vn_term/colors.hpp"
#include "vn_term/event.hpp"
#include "vn_term/links.hpp"
#include "vn_term/osc133.hpp"
#include "vn_term/pty.hpp"
#include "vn_term/terminal.hpp"

namespace vn_term::view {

// A value behind its own mutex, shared by the pane's output handling, painter and input handlers.
template <typename T>
class Shared {
 public:
  class Locked {
   public:
    Locked(std::mutex& mu, T& v) : lock_(mu), v_(&v) {}
    T* operator->() const { return v_; }
    T& operator*() const { return *v_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* v_;
  };
  Locked lock() { return Locked(mu_, value_); }

 private:
  std::mutex mu_;
  T value_{};
};

namespace terminal_event {
struct CommandStarted {
  std::optional<std::string> command;
  bool operator==(const CommandStarted&) const = default;
};
struct CommandFinished {
  std::optional<int32_t> exit;
  std::optional<std::string> command;
  bool operator==(const CommandFinished&) const = default;
};
struct CwdChanged {
  std::string path;
  bool operator==(const CwdChanged&) const = default;
};
struct Ask {
  std::string question;
  bool operator==(const Ask&) const = default;
};
struct OpenLink {
  links::Link link;
  bool operator==(const OpenLink&) const = default;
};
}  // namespace terminal_event

// What a pane tells its owner.
using TerminalEvent = std::variant<terminal_event::CommandStarted, terminal_event::CommandFinished,
                                   terminal_event::CwdChanged, terminal_event::Ask, terminal_event::OpenLink>;

struct Padding {
  float top = 0, right = 0, bottom = 0, left = 0;
};

struct TerminalConfig {
  std::string font_family = "monospace";
  uint16_t cols = 80;
  uint16_t rows = 24;
  Padding padding;
  colors::ColorPalette palette = colors::ColorPalette::default_palette();
  float font_size = 13;
  float line_height = 1.2f;  // factor of the font's own line height
  // The nonce the shell's command marks and questions carry (from the pty session); without it no
  // mark and no question is taken.
  std::optional<std::string> ask_nonce;
};

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  // Edges included.
  bool contains(float px, float py) const { return px >= x && px <= x + w && py >= y && py <= y + h; }
  bool operator==(const Rect&) const = default;
};

struct Badge {
  Rect rect;
  BlockAction action;
};

// The layout of the last paint, for the mouse and input-method code.
struct Geometry {
  std::vector<int64_t> row_lines;  // the model line shown on each painted row, top first
  std::vector<Badge> badges;
  float origin_x = 0, origin_y = 0;
  float cell_width = 0, line_height = 0;
};

// The pane's writer to its program, shared with other holders of the same input.
struct SharedWriter {
  explicit SharedWriter(std::unique_ptr<pty::ByteWriter> w) : writer(std::move(w)) {}
  std::mutex mu;
  std::unique_ptr<pty::ByteWriter> writer;
  // Writes and flushes; failures (a program that has ended) are dropped.
  void write(std::string_view bytes);
};

// The pane's own input to the program: writes, then clears the selection and scrolls to the
// bottom. True when that changed what the pane shows (there was a selection, or it was scrolled
// back).
bool write_to_pty(terminal::SharedModel& model, SharedWriter& writer, std::string_view bytes);
// What follows the pane's own input once written (write_to_pty without the write, for input
// written ahead): clears the selection and scrolls to the bottom; true when that changed what
// the pane shows.
bool after_input(terminal::SharedModel& model);

struct CellAt {
  uint16_t col = 0;
  int64_t line = 0;
  bool right_half = false;
  bool operator==(const CellAt&) const = default;
};
// The cell under a pixel position, through the layout of the last paint.
CellAt point_at(terminal::SharedModel& model, Shared<Geometry>& geometry, float x, float y);

// Reads the program's output on a thread of its own and sends it in chunks of up to kChunkSize
// bytes: each chunk takes all the terminal holds when it is read, so a stream comes in large
// chunks and a short reply at once. The thread ends at end of file (after sending what it read
// before), on a read error, when nobody receives the chunks any more, or when this handle is
// dropped; the channel closes with it.
//
// Output sent but not yet ingested is bounded: past kMaxInFlight bytes the thread stops reading
// until the receiver reports what it has ingested through `taken`, so a program that floods the
// pane waits on its full terminal instead of piling its output up in memory.
//
// With a digest, each read's bytes go to it on this thread as they are read, and the chunks sent
// are empty: one for each burst of output (or each kChunkSize of it) in which the digest asked for
// the receiver (returned true), telling it that output was taken. The program's next bytes then
// come in while the last ones are digested, and nothing waits in flight.
class ReaderThread {
 public:
  static constexpr size_t kMaxInFlight = 1 << 20;
  static constexpr size_t kChunkSize = 64 << 10;
  // After a read of at least kStreamingRead bytes (half of what the terminal hands over at most),
  // the next read waits up to kOutputSpin on the CPU for output the terminal is moving in, rather
  // than sleeping in the read until it has (PtyReader::spin_for_output). Of the waits that found
  // output after a first empty look, in a stream of coloured cells on two cores, nine in ten
  // found it within 20 µs; a wait that finds none costs a burst of output at most this long.
  static constexpr size_t kStreamingRead = 2 << 10;
  static constexpr std::chrono::nanoseconds kOutputSpin = std::chrono::microseconds(25);
  using Digest = std::function<bool(std::string_view)>;

  ReaderThread(pty::PtyReader reader, vn::Sender<std::string> chunks, Digest digest = {});
  ~ReaderThread();
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;

  // The receiver has ingested `bytes` of the chunks (callable from any thread).
  void taken(size_t bytes);

 private:
  struct Flow {
    std::mutex mu;
    std::condition_variable cv;
    size_t in_flight = 0;
    bool stop = false;
  };
  std::shared_ptr<Flow> flow_ = std::make_shared<Flow>();
  vn::Fd stop_r_, stop_w_;
  std::thread thread_;
};

class PaneCore {
 public:
  PaneCore(std::shared_ptr<SharedWriter> writer, TerminalConfig config);
  PaneCore(const PaneCore&) = delete;
  PaneCore& operator=(const PaneCore&) = delete;

  // Takes program output: marks go to the command blocks and become events, the rest goes to the
  // model; answers the model prepared for the program are written back to it. One thread at a
  // time (a running pane's reader): what else it reads and writes is under the model's, the
  // blocks' and the working folder's locks.
  std::vector<TerminalEvent> ingest(std::string_view chunk);
  // The program's output has ended: the exit callback runs at the next drain.
  void output_ended();
  // Hands the model's events since the last call to the callbacks.
  void drain_term_events();

  // Up to `n` non-empty lines of the live screen, top to bottom, trailing blanks removed.
  std::vector<std::string> tail_lines(size_t n) const;
  // The newest finished command block.
  std::optional<BlockContext> last_block_context() const;
  // A JSON snapshot: display offset, size, selection, marked text, command blocks.
  std::string debug_state() const;

  // Absolute line of a model line, and back.
  int64_t absolute_line(int64_t model_line) const;

  const TerminalConfig& config() const { return config_; }
  const std::shared_ptr<terminal::SharedModel>& model() const { return state_.model(); }
  const std::shared_ptr<SharedWriter>& writer() const { return writer_; }
  const std::shared_ptr<Shared<Geometry>>& geometry() const { return geometry_; }
  const std::shared_ptr<Shared<blocks::Blocks>>& blocks() const { return blocks_; }
  std::optional<std::string> cwd() const {
    std::lock_guard lock(cwd_mu_);
    return cwd_;
  }
  // Whether the shell has reported a command's end and not yet the end of the prompt after it:
  // the output up to then shows no prompt. Set where the output is ingested.
  std::shared_ptr<const std::atomic<bool>> awaiting_prompt() const { return awaiting_prompt_; }
  vn::Sender<event::TermEvent> event_sender() const { return events_tx_; }

  std::optional<std::string> marked_text;
  float scroll_remainder = 0;

  std::function<void()> on_bell;
  std::function<void(const std::string&)> on_title;
  std::function<void(const std::string&)> on_clipboard;
  std::function<void()> on_exit;
  // One holder for the pane's life: what a render handed its canvas sees a callback set later
  // (a window resize paints again without rendering).
  std::shared_ptr<std::function<void(uint16_t cols, uint16_t rows)>> on_resize =
      std::make_shared<std::function<void(uint16_t cols, uint16_t rows)>>();

 private:
  using EventChannel = std::pair<vn::Sender<event::TermEvent>, vn::Receiver<event::TermEvent>>;
  PaneCore(std::shared_ptr<SharedWriter> writer, TerminalConfig config, EventChannel events);
  // What ingest's scanner finds: output for the model, and the shell integration's marks.
  void take_output(std::string_view bytes);
  void take_segment(const osc133::Segment& segment, std::vector<TerminalEvent>& events);

  TerminalConfig config_;
  vn::Sender<event::TermEvent> events_tx_;
  vn::Receiver<event::TermEvent> events_rx_;
  terminal::TerminalState state_;
  osc133::Scanner scanner_;
  // Set where the output is ingested (the reader's thread), read on the window's.
  mutable std::mutex cwd_mu_;
  std::optional<std::string> cwd_;
  std::shared_ptr<SharedWriter> writer_;
  std::shared_ptr<Shared<Geometry>> geometry_;
  std::shared_ptr<Shared<blocks::Blocks>> blocks_;
  size_t history_seen_ = 0;
  std::shared_ptr<std::atomic<bool>> awaiting_prompt_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vn_term::view
