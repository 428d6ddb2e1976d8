// Text fields in a real GTK window on a private X server, typed into with xdotool: non-ASCII text
// through GTK's input method, a compose-key sequence, Enter with and without Shift, Backspace,
// and pastes of an image and of text put on the clipboard by xclip.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_ui/gtk_app.hpp"
#include "vn_ui/screen.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::view::input {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Host : public view::AppView {
 public:
  Host() : AppView(std::move(*vn_core::store::Store::in_memory()), std::chrono::steady_clock::now()) {}
  vn_ui::Element render(vn_ui::Context&) override {
    auto root = vn_ui::div().id("root").size_full().flex_col().gap(8).p(16).bg(0x121418);
    for (const auto& entry : core.fields) root.child(vn_ui::div().id("host-" + entry.id).child(entry.field));
    return root;
  }
};

class Recorder : public vn_ui::View {
 public:
  vn_ui::Element render(vn_ui::Context&) override { return vn_ui::div(); }
  std::vector<TextFieldEvent> events;
};

// A 1x1 PNG.
constexpr unsigned char kPngBytes[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
                                       0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                                       0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
                                       0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0,
                                       0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00,
                                       0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
const std::string kPng(reinterpret_cast<const char*>(kPngBytes), sizeof kPngBytes);

TEST(TypingOnScreen, XdotoolTextReachesTheFocusedFieldAndPastesTakeImagesFirst) {
  for (const char* program : {"xdotool", "xclip"}) {
    ASSERT_TRUE(vn::process::find_program(program, vn::env_var("PATH").value_or("/usr/bin:/bin")))
        << program << " is not installed";
  }
  auto tmp = vn::TempDir::create("typing");
  ASSERT_TRUE(tmp);
  const fs::path png = tmp->path() / "dot.png";
  ASSERT_TRUE(vn::write_file_atomic(png, kPng));

  auto screen = vn_ui::start_private_screen(800, 600);
  ASSERT_TRUE(screen) << screen.error();
  vn::ignore_sigpipe();
  setenv("DISPLAY", screen->display.c_str(), 1);
  setenv("GSK_RENDERER", "cairo", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
  unsetenv("WAYLAND_DISPLAY");

  std::mutex mu;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(what));
  };

  std::jthread driver;
  std::shared_ptr<TextField> field;
  auto host = std::make_shared<Host>();
  auto recorder = std::make_shared<Recorder>();
  vn_ui::Subscription sub;

  int rc = vn_ui::run_gtk_app([&](vn_ui::App& app) {
    vn_ui::Window& win = app.open_window(host, {.title = "fields under test", .size = {600, 300}});
    vn_ui::Context cx(app, &win, host.get());
    field = TextField::create(*host, "task.text", "What should the bot do?", true, cx);
    sub = cx.subscribe(recorder.get(), field,
                       [](Recorder& r, const TextFieldEvent& e, vn_ui::Context&) { r.events.push_back(e); });
    win.focus(field->focus_handle);
    win.activate();

    driver = std::jthread([&] {
      // Runs `f` on the main thread and gives its result.
      auto on_main = [&](std::function<bool()> f) {
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        app.post([f, done] { done->set_value(f()); });
        return result.wait_for(10s) == std::future_status::ready && result.get();
      };
      // Polls the main thread until `f` holds, for 10 s at most.
      auto wait_for = [&](const std::function<bool()>& f) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
          if (on_main(f)) return true;
          std::this_thread::sleep_for(20ms);
        }
        return false;
      };
      auto current = [&] {
        auto text = std::make_shared<std::string>();
        on_main([&, text] {
          *text = field->text;
          return true;
        });
        return *text;
      };
      // xclip stays behind to serve the clipboard: its output must not be waited for.
      auto run = [&](std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
        vn::process::RunOptions opts;
        opts.timeout = 20s;
        opts.input = std::move(input);
        vn::process::Command cmd(argv);
        // xdotool types and xclip serves UTF-8 text only in a UTF-8 locale, whatever the test
        // process was given (the git test support sets LC_ALL=C for its own repositories).
        cmd.set_env("LC_ALL", "C.UTF-8");
        if (argv[0] == "xclip") cmd.out = vn::process::Stdio::Null;
        if (argv[0] == "xclip") cmd.err = vn::process::Stdio::Null;
        auto out = vn::process::run(cmd, opts);
        if (!out || !out->status.success()) {
          fail(fmt::format("{} failed: {}", argv[0], out ? out->err : out.error().full()));
          return false;
        }
        return true;
      };
      auto text_is = [&](std::string want) { return [&, want] { return field->text == want; }; };
      auto step = [&]() -> bool {
        if (!run({"xdotool", "search", "--sync", "--name", "^fields under test$", "windowfocus", "--sync"}))
          return false;
        // xdotool types a character the keymap lacks by remapping a spare key just before pressing
        // it; on a loaded server the window can read that press before the new mapping and the
        // character is lost. The text is typed again, into an emptied field, until it arrives whole.
        bool typed = false;
        for (int attempt = 0; attempt < 3 && !typed; ++attempt) {
          if (attempt > 0 && !on_main([&] {
                vn_ui::Context c(app, &win, host.get());
                field->clear(c);
                return field->text.empty();
              }))
            return fail("the field could not be emptied"), false;
          if (!run({"xdotool", "type", "--delay", "30", "héllo wörld ✓"})) return false;
          typed = wait_for(text_is("héllo wörld ✓"));
        }
        if (!typed) return fail("typed text: '" + current() + "'"), false;
        // A compose sequence: shown as a composition while it runs, committed as one character.
        if (!run({"xdotool", "key", "Multi_key", "apostrophe"})) return false;
        if (!wait_for([&] { return field->marked.has_value(); })) return fail("no composition shown"), false;
        if (!run({"xdotool", "key", "e"})) return false;
        if (!wait_for([&] { return field->text == "héllo wörld ✓é" && !field->marked; }))
          return fail("compose: '" + current() + "'"), false;
        if (!run({"xdotool", "key", "BackSpace"})) return false;
        if (!wait_for(text_is("héllo wörld ✓")))
          return fail("backspace after compose: '" + current() + "'"), false;
        if (!run({"xdotool", "key", "shift+Return"})) return false;
        if (!wait_for(text_is("héllo wörld ✓\n"))) return fail("shift-enter: '" + current() + "'"), false;
        if (!run({"xdotool", "key", "BackSpace", "BackSpace"})) return false;
        if (!wait_for(text_is("héllo wörld "))) return fail("backspace: '" + current() + "'"), false;
        // Enter submits; this plain field gets its text back from the root view.
        if (!run({"xdotool", "key", "Return"})) return false;
        if (!wait_for([&] {
              return !recorder->events.empty() &&
                     std::holds_alternative<event::Submit>(recorder->events.back()) &&
                     std::get<event::Submit>(recorder->events.back()).text == "héllo wörld " &&
                     field->text == "héllo wörld ";
            }))
          return fail("enter did not submit"), false;

        // An image on the clipboard is pasted as an image, the text left alone.
        if (!run({"xclip", "-selection", "clipboard", "-t", "image/png", "-i", png.string()})) return false;
        if (!run({"xdotool", "key", "ctrl+v"})) return false;
        if (!wait_for([&] {
              return !recorder->events.empty() &&
                     std::holds_alternative<event::PastedImage>(recorder->events.back());
            }))
          return fail("no image pasted"), false;
        bool same = on_main([&] {
          const auto& image = std::get<event::PastedImage>(recorder->events.back());
          return image.bytes == kPng && image.mime == "image/png" && field->text == "héllo wörld ";
        });
        if (!same) return fail("the pasted image differs"), false;

        // Text on the clipboard is appended.
        if (!run({"xclip", "-selection", "clipboard", "-i"}, "ünïcode")) return false;
        if (!run({"xdotool", "key", "ctrl+v"})) return false;
        if (!wait_for(text_is("héllo wörld ünïcode"))) return fail("text paste: '" + current() + "'"), false;
        return true;
      };
      step();
      app.post([&app] { app.quit(); });
    });
  });
  driver = {};
  EXPECT_EQ(rc, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace vendrel::view::input
