// The workbench's end: the close of its window, of its display, and on a signal (quit.hpp).
#include "vendrel/app/quit.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/agents/kept_writes.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/app/instance.hpp"
#include "vendrel/terminal/terminal.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/error.hpp"
#include "vn_base/process.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::app {

namespace {

// The data folder's lock while this process holds it (main), else -1.
int g_lock_fd = -1;

// The window's end (its close button, or a signal asking the workbench to end): the agents' work
// ends with it instead of running on after the window. Every group on the record (engines, the
// bot's claude, the commands engines set apart, git) gets SIGTERM now; an engine's job gives its
// engine the short grace and then SIGKILL as it ends, a run's background wait ends at its next
// tick, and what is left once the loop is over gets SIGKILL (main).
void end_agents_work(view::AppView& v) {
  for (auto& [message, activity] : v.runs.run_activity) {
    if (activity) activity->stop_waiting = true;
  }
  (void)vn::process::signal_registered_groups(SIGTERM);
}

// How long the window shows what waits before it closes.
constexpr std::chrono::milliseconds kQuitNoticeTime{1500};

// The kept file's place for the window's and standard error's texts.
vn::Result<std::filesystem::path> kept_file(view::AppView& v) {
  if (!v.unsaved.kept) return vn::fail("no data folder");
  auto place = v.unsaved.kept->where();
  if (!place) return std::unexpected(std::move(place.error()));
  return place->file;
}

// Hands what waits (runs ended meanwhile may have added their last bodies) to the file the next
// start takes in; the record writer keeps there what it still holds as it ends.
void keep_waiting_writes(view::AppView& v) {
  const auto kept = agents::keep_waiting_writes(v);
  if (kept.empty()) return;
  auto file = kept_file(v);
  if (!file) return;
  if (auto unwritten = v.unsaved.kept->unwritten()) {
    fmt::print(stderr, "could not keep {} in {}: {}\n", agents::waiting_text(kept), file->native(), *unwritten);
  } else {
    fmt::print(stderr, "kept {} in {}\n", agents::waiting_text(kept), file->native());
  }
}

}  // namespace

void set_closing_lock(int lock) { g_lock_fd = lock; }

void note_closing() {
  if (g_lock_fd < 0) return;
  if (auto marked = mark_closing(g_lock_fd); !marked)
    fmt::print(stderr, "could not note the closing in the lock file: {:#}\n", marked.error());
}

std::string quit_notice_text(view::AppView& v, const agents::WaitingWrites& waiting) {
  auto file = kept_file(v);
  const std::string what = agents::waiting_text(waiting);
  // Promised only when the file holds them.
  const auto unwritten = v.unsaved.kept ? v.unsaved.kept->unwritten() : std::nullopt;
  if (!file)
    return fmt::format("Quitting: {} not stored yet (the store refuses writes), and {:#}: they are lost.", what,
                       file.error());
  if (unwritten)
    return fmt::format(
        "Quitting: {} not stored yet (the store refuses writes), and they could not be kept ({}): they are lost.", what,
        *unwritten);
  return fmt::format("Quitting: {} not stored yet (the store refuses writes). Kept in {} and stored at the next start.",
                     what, file->native());
}

namespace {

// What the store has refused (a full disk) and still waits is kept in a file on another file
// system for the next start. The window says how much first, and closes a moment later (a second
// close request closes it at once). False when nothing waits: the window closes now.
bool hold_close_for_waiting_writes(view::AppView& v, vn_ui::App& app, vn_ui::Context& cx) {
  const auto waiting = agents::keep_waiting_writes(v);
  if (waiting.empty()) return false;
  v.notices.quit_notice = quit_notice_text(v, waiting);
  fmt::print(stderr, "{}\n", *v.notices.quit_notice);
  cx.notify();
  std::weak_ptr<view::AppView> weak = std::static_pointer_cast<view::AppView>(v.shared_from_this());
  app.after(kQuitNoticeTime, [weak, &app] {
    auto view = weak.lock();
    if (!view) return;  // closed at a second request, which kept what waited
    if (vn_ui::Window* w = app.window_for(view.get())) w->request_close();
  });
  return true;
}

}  // namespace

bool close_requested(const std::weak_ptr<view::AppView>& weak, vn_ui::App& app, vn_ui::Window& w) {
  auto v = weak.lock();
  if (!v) return true;
  // Asked again while the window says what waits (or at the end of that moment): it closes now.
  if (v->notices.quit_notice) {
    keep_waiting_writes(*v);
    return true;
  }
  note_closing();
  // A finished command's record waits for its frame, which will not come now.
  vn_ui::Context cx(app, &w, v.get());
  terminal::send_all_waiting_shell_events(*v, cx);
  // An answer still streaming is kept as it is shown, before its claude is ended.
  agents::keep_cut_short_answers(*v, cx);
  end_agents_work(*v);
  return !hold_close_for_waiting_writes(*v, app, cx);
}

void close_without_display(const std::weak_ptr<view::AppView>& weak, vn_ui::App& app) {
  note_closing();
  auto v = weak.lock();
  if (v) {
    vn_ui::Context cx(app, nullptr, v.get());
    agents::keep_cut_short_answers(*v, cx);
    end_agents_work(*v);
    keep_waiting_writes(*v);
    // Its last attempt, and what the store still refuses into the kept file, for a bounded time.
    v->runs.record_writer.reset();
    if (v->unsaved.kept && !v->unsaved.kept->flush_for(agents::kKeptEndWait))
      fmt::print(stderr, "the kept file's last lines were not written in {} s: {}\n", agents::kKeptEndWait.count() / 1000,
                 v->unsaved.kept->unwritten().value_or("its disk does not answer"));
  }
  (void)vn::process::signal_registered_groups(SIGKILL);
}

void end_on_signals(vn_ui::App& app) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        +[](gpointer data) -> gboolean {
          auto* a = static_cast<vn_ui::App*>(data);
          std::vector<vn_ui::Window*> open;
          for (const auto& w : a->windows()) open.push_back(w.get());
          for (auto* w : open) w->request_close();
          // A window that holds its close a moment (to say what waits) ends the loop itself.
          if (a->windows().empty()) a->quit();
          return G_SOURCE_CONTINUE;
        },
        &app);
  }
}

}  // namespace vendrel::app
