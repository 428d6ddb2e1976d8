#include "vn_ui/screen.hpp"

#include <gtk/gtk.h>

#include <chrono>

#include "vn_base/fd.hpp"

namespace vn_ui {

vn::Result<PrivateScreen> start_private_screen(int width, int height) {
  vn::process::Command cmd({"Xvfb", "-displayfd", "1", "-screen", "0", fmt::format("{}x{}x24", width, height),
                            "-nolisten", "tcp", "-noreset"});
  cmd.out = vn::process::Stdio::Pipe;
  cmd.err = vn::process::Stdio::Null;
  cmd.new_group = true;
  auto child = VN_TRY(vn::process::Child::spawn(cmd));
  vn::Fd out = child.take_stdout();
  // Xvfb writes the number of the display it took once it is ready.
  auto number = VN_TRY_CTX(vn::read_line_within(out.get(), std::chrono::seconds(20)), "Xvfb: no display");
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
