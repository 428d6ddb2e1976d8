#include "vn_ui/screen.hpp"

#include <gtk/gtk.h>
#include <poll.h>

#include <chrono>

#include "vn_base/fd.hpp"

namespace vn_ui {

vn::Result<PrivateScreen> start_private_screen(int width, int height) {
  vn::process::Command cmd({"Xvfb", "-displayfd", "1", "-screen", "0", fmt::format("{}x{}x24", width, height),
                            "-nolisten", "tcp"});
  cmd.out = vn::process::Stdio::Pipe;
  cmd.err = vn::process::Stdio::Null;
  cmd.new_group = true;
  auto child = VN_TRY(vn::process::Child::spawn(cmd));
  vn::Fd out = child.take_stdout();
  // Xvfb writes the number of the display it took once it is ready.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.find('\n') == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return vn::fail("Xvfb: no display within 20 s");
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    auto chunk = vn::read_some(out.get(), 64);
    if (!chunk) return vn::fail(std::move(chunk.error()).context("Xvfb"));
    if (chunk->empty()) return vn::fail("Xvfb ended before it had a display");
    number += *chunk;
  }
  number.resize(number.find('\n'));
  return PrivateScreen{std::move(child), ":" + number};
}

void screenshot_then_quit(App& app, const std::string& display, const std::filesystem::path& file,
                          std::optional<std::string>& failure) {
  // Everything drawn has reached the X server before another client reads the screen.
  gdk_display_sync(gdk_display_get_default());
  // The screenshot blocks: take it off the main thread.
  app.spawn_background([&app, &failure, display, file] {
    auto out = vn::process::run(
        vn::process::Command({"import", "-display", display, "-window", "root", file.string()}),
        {.timeout = std::chrono::seconds(30)});
    std::optional<std::string> err;
    if (!out) {
      err = fmt::format("import: {:#}", out.error());
    } else if (!out->status.success()) {
      err = fmt::format("import: {}: {}", out->status.describe(), out->err);
    }
    app.post([&app, &failure, err] {
      failure = err;
      app.quit();
    });
  });
}

}  // namespace vn_ui
