#include "vn_term/pane.hpp"

#include <poll.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "vn_base/json.hpp"
#include "vn_base/text.hpp"
#include "vn_base/timing.hpp"

namespace vn_term::view {

namespace {

// Folder paths compared component by component, so that a trailing "/" makes no difference.
bool same_path(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view s) {
    std::vector<std::string> out;
    for (const auto& part : std::filesystem::path(s)) {
      if (!part.empty()) out.push_back(part.string());
    }
    return out;
  };
  return parts(a) == parts(b);
}

template <typename T>
vn::Json opt_json(const std::optional<T>& v) {
  return v ? vn::Json(*v) : vn::Json(nullptr);
}

}  // namespace

void SharedWriter::write(std::string_view bytes) {
  std::lock_guard lock(mu);
  if (!writer) return;
  (void)writer->write(bytes);
  (void)writer->flush();
}

bool write_to_pty(terminal::SharedModel& model, SharedWriter& writer, std::string_view bytes) {
  // The bytes go first: the model may be held by the output being parsed, which the program
  // does not need to wait for to get its input.
  writer.write(bytes);
  return after_input(model);
}

bool after_input(terminal::SharedModel& model) {
  auto m = model.lock();
  const bool shown_changed = m->selection_kind().has_value() || m->display_offset() != 0;
  m->clear_selection();
  m->scroll_to_bottom();
  return shown_changed;
}

CellAt point_at(terminal::SharedModel& model, Shared<Geometry>& geometry, float x, float y) {
  float ox, oy, cw, lh;
  std::vector<int64_t> rows;
  {
    auto g = geometry.lock();
    ox = g->origin_x;
    oy = g->origin_y;
    cw = g->cell_width;
    lh = g->line_height;
    rows = g->row_lines;
  }
  if (!(cw > 0) || !(lh > 0)) return {};
  auto m = model.lock();
  int64_t screen_rows = m->screen_lines();
  auto r = static_cast<int64_t>(std::floor(std::max((y - oy) / lh, 0.0f)));
  r = std::min(r, screen_rows - 1);
  CellAt at;
  at.line = r < static_cast<int64_t>(rows.size()) ? rows[static_cast<size_t>(r)]
                                                  : r - static_cast<int64_t>(m->display_offset());
  float p = std::max((x - ox) / cw, 0.0f);
  float whole = std::floor(p);
  at.col = static_cast<uint16_t>(std::min<float>(whole, static_cast<float>(m->cols() - 1)));
  at.right_half = p - whole >= 0.5f;
  return at;
}

// ---- reader thread

ReaderThread::ReaderThread(pty::PtyReader reader, vn::Sender<std::string> chunks, Digest digest) {
  if (auto pipe = vn::make_pipe()) {
    stop_r_ = std::move(pipe->first);
    stop_w_ = std::move(pipe->second);
  }
  int stop = stop_r_.get();
  thread_ =
      std::thread([reader = std::move(reader), chunks = std::move(chunks), stop, flow = flow_,
                   digest = std::move(digest)]() mutable {
        std::string chunk;
        size_t digested = 0;  // since the last chunk sent
        bool wanted = false;  // a digest asked for the receiver since the last chunk sent
        size_t last_read = 0;  // bytes the last read took, 0 after a wait in poll
        for (;;) {
          // What the terminal holds goes into one chunk, read after read (a terminal hands over a
          // few KiB a read), up to kChunkSize: one send, one wake of the receiver and one step of
          // the flow control a chunk rather than a read. The chunk goes as soon as the terminal has
          // nothing more, so that a short reply is not held back.
          bool ended = false, empty = false;
          while (!ended && !empty && chunk.size() < kChunkSize && digested < kChunkSize) {
            // A read that took much of what the terminal holds at once says the program is ahead of
            // the reader: its next output is likely on its way in.
            if (last_read >= kStreamingRead) reader.spin_for_output(kOutputSpin);
            const size_t have = chunk.size();
            chunk.resize_and_overwrite(kChunkSize, [&](char* p, size_t room) {
              auto got = reader.read(std::span<char>(p + have, room - have));
              last_read = got && *got ? **got : 0;
              if (!got || (*got && **got == 0)) {
                ended = true;
              } else if (!*got) {
                empty = true;
              } else if (digest) {
                if (digest(std::string_view(p + have, **got))) wanted = true;
                digested += **got;
              } else {
                return have + **got;
              }
              return have;
            });
          }
          if (digested > 0) {
            digested = 0;
            if (wanted && !chunks.send(std::string())) return;
            wanted = false;
          }
          const size_t n = chunk.size();
          if (n > 0) {
            // A short chunk gives back the room it did not use: chunks in flight hold at most twice
            // their bytes.
            if (n < kChunkSize / 2) chunk.shrink_to_fit();
            if (!chunks.send(std::move(chunk))) return;
            chunk = std::string();
            std::unique_lock lock(flow->mu);
            flow->in_flight += n;
            flow->cv.wait(lock, [&] { return flow->stop || flow->in_flight <= kMaxInFlight; });
            if (flow->stop) return;
          }
          if (ended) return;
          // A full chunk may have more behind it; otherwise the terminal was found empty.
          if (!empty) continue;
          last_read = 0;
          pollfd p[2] = {{reader.fd(), POLLIN, 0}, {stop, POLLIN, 0}};
          if (::poll(p, stop >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return;
          if (stop >= 0 && p[1].revents) return;
        }
      });
}

void ReaderThread::taken(size_t bytes) {
  {
    std::lock_guard lock(flow_->mu);
    flow_->in_flight -= std::min(bytes, flow_->in_flight);
  }
  flow_->cv.notify_one();
}

ReaderThread::~ReaderThread() {
  {
    std::lock_guard lock(flow_->mu);
    flow_->stop = true;
  }
  flow_->cv.notify_one();
  if (stop_w_) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_w_.get(), &b, 1);
  }
  if (thread_.joinable()) thread_.join();
}

// ---- pane

PaneCore::PaneCore(std::shared_ptr<SharedWriter> writer, TerminalConfig config)
    : PaneCore(std::move(writer), std::move(config), vn::channel<event::TermEvent>()) {}

PaneCore::PaneCore(std::shared_ptr<SharedWriter> writer, TerminalConfig config, EventChannel events)
    : config_(std::move(config)),
      events_tx_(std::move(events.first)),
      events_rx_(std::move(events.second)),
      state_(config_.cols, config_.rows, events_tx_),
      scanner_(config_.ask_nonce.value_or("")),
      writer_(std::move(writer)),
      geometry_(std::make_shared<Shared<Geometry>>()),
      blocks_(std::make_shared<Shared<blocks::Blocks>>()) {}

int64_t PaneCore::absolute_line(int64_t model_line) const {
  auto m = state_.model()->lock();
  return static_cast<int64_t>(m->dropped_lines() + m->history_size()) + model_line;
}

std::vector<TerminalEvent> PaneCore::ingest(std::string_view chunk) {
  struct Sink : osc133::Scanner::Sink {
    PaneCore& pane;
    std::vector<TerminalEvent> events;
    explicit Sink(PaneCore& p) : pane(p) {}
    void output(std::string_view bytes) override { pane.take_output(bytes); }
    void segment(osc133::Segment&& s) override { pane.take_segment(s, events); }
  } sink(*this);
  scanner_.push(chunk, sink);
  return std::move(sink.events);
}

void PaneCore::take_output(std::string_view bytes) {
  std::string replies;
  {
    auto m = state_.model()->lock_for_output();
    m->process(bytes);
    replies = m->take_replies();
  }
  if (!replies.empty() && writer_) writer_->write(replies);
}

void PaneCore::take_segment(const osc133::Segment& segment, std::vector<TerminalEvent>& events) {
  namespace sg = osc133::segment;
  if (auto* cwd = std::get_if<sg::Cwd>(&segment)) {
    std::lock_guard lock(cwd_mu_);
    if (cwd_ && same_path(*cwd_, cwd->path)) return;
    cwd_ = cwd->path;
    events.push_back(terminal_event::CwdChanged{cwd->path});
    return;
  }
  if (auto* ask = std::get_if<sg::Ask>(&segment)) {
    events.push_back(terminal_event::Ask{ask->question});
    return;
  }
  size_t history;
  uint64_t dropped;
  int64_t cursor_line;
  {
    auto m = state_.model()->lock_for_output();
    history = m->history_size();
    dropped = m->dropped_lines();
    cursor_line = m->cursor().line;
  }
  auto b = blocks_->lock();
  if (history < history_seen_) b->clear();
  history_seen_ = history;
  // Blocks whose lines have all left the scrollback point at nothing any more.
  b->forget_before(static_cast<int64_t>(dropped));
  b->apply(segment, static_cast<int64_t>(dropped + history) + cursor_line, std::chrono::steady_clock::now());
  if (std::holds_alternative<sg::InputStart>(segment)) {
    // The prompt's end: its text is in the model now (for the benchmarks' timing lines).
    awaiting_prompt_->store(false, std::memory_order_release);
    vn::mark_time("shell prompt read");
  } else if (auto* start = std::get_if<sg::CommandStart>(&segment)) {
    events.push_back(terminal_event::CommandStarted{start->command});
  } else if (auto* done = std::get_if<sg::CommandDone>(&segment)) {
    const blocks::Block* started = b->last_started();
    awaiting_prompt_->store(true, std::memory_order_release);
    events.push_back(terminal_event::CommandFinished{done->exit, started ? started->command : std::nullopt});
  }
}

void PaneCore::output_ended() {
  (void)events_tx_.send(event::term_event::Exit{});
}

void PaneCore::drain_term_events() {
  namespace te = event::term_event;
  while (auto ev = events_rx_.try_recv()) {
    if (std::holds_alternative<te::Bell>(*ev)) {
      if (on_bell) on_bell();
    } else if (auto* title = std::get_if<te::Title>(&*ev)) {
      if (on_title) on_title(title->text);
    } else if (auto* store = std::get_if<te::ClipboardStore>(&*ev)) {
      if (on_clipboard) on_clipboard(store->text);
    } else if (std::holds_alternative<te::Exit>(*ev)) {
      if (on_exit) on_exit();
    }
  }
}

std::vector<std::string> PaneCore::tail_lines(size_t n) const {
  std::vector<std::string> lines;
  {
    auto m = state_.model()->lock();
    for (int64_t l = 0; l < m->screen_lines(); ++l) {
      std::string text(vn::trim_end(m->text_between({l, 0}, {l, static_cast<uint16_t>(m->cols() - 1)})));
      if (!text.empty()) lines.push_back(std::move(text));
    }
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(n));
  return lines;
}

std::optional<BlockContext> PaneCore::last_block_context() const {
  int64_t output_line, end_line;
  BlockContext ctx;
  {
    auto b = blocks_->lock();
    // Only the newest block may be open: the newest finished one is among the last two.
    const blocks::Block* found = nullptr;
    auto list = b->list();
    for (size_t k = 0; k < 2 && k < list.size(); ++k) {
      const blocks::Block& block = list[list.size() - 1 - k];
      if (block.output_line && block.end_line) {
        found = &block;
        break;
      }
    }
    if (!found) return std::nullopt;
    output_line = *found->output_line;
    end_line = *found->end_line;
    ctx.command = found->command;
    ctx.exit = found->exit;
  }
  if (output_line < end_line) {
    auto m = state_.model()->lock();
    auto base = static_cast<int64_t>(m->dropped_lines() + m->history_size());
    std::string text =
        m->text_between({output_line - base, 0}, {end_line - 1 - base, static_cast<uint16_t>(m->cols() - 1)});
    ctx.output = std::string(vn::trim_end(text));
  }
  ctx.cwd = cwd();
  return ctx;
}

std::string PaneCore::debug_state() const {
  vn::Json doc = vn::Json::object();
  {
    auto m = state_.model()->lock();
    doc["display_offset"] = m->display_offset();
    doc["cols"] = m->cols();
    doc["rows"] = m->screen_lines();
    doc["selection"] = opt_json(m->selection_text());
  }
  doc["marked_text"] = opt_json(marked_text);
  vn::Json list = vn::Json::array();
  {
    auto b = blocks_->lock();
    for (const auto& block : b->list()) {
      if (!block.output_line) continue;
      vn::Json j = vn::Json::object();
      j["id"] = block.id;
      j["prompt_line"] = block.prompt_line;
      j["output_line"] = opt_json(block.output_line);
      j["end_line"] = opt_json(block.end_line);
      j["command"] = opt_json(block.command);
      j["exit"] = opt_json(block.exit);
      j["duration_ms"] = opt_json(block.duration_ms);
      j["collapsed"] = block.collapsed;
      list.push_back(std::move(j));
    }
  }
  doc["blocks"] = std::move(list);
  return vn::dump_json(doc);
}

}  // namespace vn_term::view
