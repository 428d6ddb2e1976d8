// Text fields in a real GTK window on a private X server, typed into with xdotool: non-ASCII text
// through GTK's input method, a compose-key sequence, Enter with and without Shift, Backspace,
// and pastes of an image and of text put on the clipboard by xclip. A terminal pane typed into
// the same way: what its program gets, and which keys are written as their event arrives.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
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
#include "vn_term/view.hpp"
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

// A private X server of 800x600 for GTK: DISPLAY names it, cairo draws, no accessibility bus, and
// GTK's own input method.
vn::Result<vn_ui::PrivateScreen> open_screen() {
  auto screen = VN_TRY(vn_ui::start_private_screen(800, 600));
  // The keys these tests type that Xvfb's keymap lacks. Otherwise xdotool remaps a spare key just
  // before each press, and a loaded window can look the key up after the mapping is undone.
  const std::string typed[] = {"Multi_key", "dead_acute", "eacute", "odiaeresis", "U2713"};
  VN_TRY(vn_ui::add_keys_to_keymap(screen.display, typed));
  vn::ignore_sigpipe();
  setenv("DISPLAY", screen.display.c_str(), 1);
  setenv("GSK_RENDERER", "cairo", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
  unsetenv("WAYLAND_DISPLAY");
  return screen;
}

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

  auto screen = open_screen();
  ASSERT_TRUE(screen) << screen.error();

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
        if (!run({"xdotool", "type", "--delay", "30", "héllo wörld ✓"})) return false;
        if (!wait_for(text_is("héllo wörld ✓"))) return fail("typed text: '" + current() + "'"), false;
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

// The program's side of a terminal pane: every write, and those made while the display hands an
// event from the X server round, before GDK translates it (keys sent ahead).
// Bytes with control characters spelled out, for failure messages.
std::string shown(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return "'" + out + "'";
}

class ProgramInput : public vn_term::pty::ByteWriter {
 public:
  struct State {
    std::mutex mu;
    std::string all, ahead;
    bool in_x_event = false;
  };
  explicit ProgramInput(std::shared_ptr<State> state) : state_(std::move(state)) {}
  vn::Status write(std::string_view bytes) override {
    std::lock_guard lock(state_->mu);
    state_->all += bytes;
    if (state_->in_x_event) state_->ahead += bytes;
    return {};
  }
  vn::Status flush() override { return {}; }

 private:
  std::shared_ptr<State> state_;
};

// One burst of presses, faster than the window handles them, of keys written ahead and keys that
// go the ordinary way: each key's bytes reach the program once and in order, and only the keys
// whose bytes are sure (typed Latin-1 characters with GTK's own input method at rest, Return,
// Backspace, Tab, the arrows) are written as their event arrives; Ctrl and Alt chords, Shift+Tab
// and a key bound in the window go the ordinary way. Then a compose sequence and a dead key: the
// ordinary way, and the key after them is written ahead again.
TEST(TypingOnScreen, TerminalKeysReachTheProgramOnceInOrderAndAheadOnlyWhenSure) {
  ASSERT_TRUE(vn::process::find_program("xdotool", vn::env_var("PATH").value_or("/usr/bin:/bin")))
      << "xdotool is not installed";
  auto home = vn::TempDir::create("typing-home");
  ASSERT_TRUE(home);
  auto screen = open_screen();
  ASSERT_TRUE(screen) << screen.error();
  // No compose file of the user's: GTK's input method composes from its own table.
  setenv("HOME", home->path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home->path() / "config").c_str(), 1);

  struct Case {
    std::vector<std::string> keys;  // xdotool's names
    std::string bytes;              // what the program gets
    bool ahead;
  };
  const std::vector<Case> burst = {
      {{"a"}, "a", true},
      {{"shift+b"}, "B", true},
      {{"Return"}, "\r", true},
      {{"ctrl+c"}, "\x03", false},
      {{"z"}, "", false},  // bound in the window
      {{"space"}, " ", true},
      {{"BackSpace"}, "\x7f", true},
      {{"Left"}, "\x1b[D", true},
      {{"Tab"}, "\t", true},
      {{"alt+f"},
       "\x1b"
       "f",
       false},
      {{"1"}, "1", true},
      {{"shift+Tab"}, "\x1b[Z", false},
      {{"q"}, "q", true},
  };
  // Typed one after the other, each with the key that follows it.
  const std::vector<Case> compositions = {
      {{"Multi_key", "o", "c"}, "\u00a9", false},
      {{"dead_acute", "e"}, "\u00e9", false},
  };
  const Case after_composition = {{"x"}, "x", true};

  struct Root : vn_ui::View {
    vn_ui::Entity<vn_term::view::TerminalView> pane;
    vn_ui::Element render(vn_ui::Context&) override {
      return vn_ui::div().id("root").size_full().child(pane);
    }
  };
  auto program = std::make_shared<ProgramInput::State>();
  auto root = std::make_shared<Root>();
  std::atomic<int> bound{0};
  std::optional<std::string> failure;
  std::jthread typist;
  std::atomic<bool> finished{false};
  std::mutex mu;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(what));
  };
  auto got = [&] {
    std::lock_guard lock(program->mu);
    return std::pair(program->all, program->ahead);
  };
  // Waits (10 s at most) until the program has at least `n` bytes, then a little longer: a key
  // written twice would come in that time.
  auto wait_for_bytes = [&](size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got().first.size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    return got().first.size() >= n;
  };
  auto xdotool = [&](std::vector<std::string> keys) {
    std::vector<std::string> argv = {"xdotool", "key", "--delay", "0"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    auto out = vn::process::run(vn::process::Command(argv), {.timeout = 20s});
    if (!out || !out->status.success()) fail("xdotool failed: " + (out ? out->err : out.error().full()));
  };
  auto drive = [&] {
    auto focus = vn::process::run(vn::process::Command({"xdotool", "search", "--sync", "--name",
                                                        "^pane under test$", "windowfocus", "--sync"}),
                                  {.timeout = 20s});
    if (!focus || !focus->status.success()) return fail("the window did not get the keyboard");
    std::vector<std::string> keys;
    std::string want, want_ahead;
    for (const auto& c : burst) {
      keys.insert(keys.end(), c.keys.begin(), c.keys.end());
      want += c.bytes;
      if (c.ahead) want_ahead += c.bytes;
    }
    xdotool(keys);
    wait_for_bytes(want.size());
    auto [all, ahead] = got();
    if (all != want) fail(fmt::format("the burst gave the program {}, not {}", shown(all), shown(want)));
    if (ahead != want_ahead)
      fail(fmt::format("of the burst, {} was written ahead, not {}", shown(ahead), shown(want_ahead)));
    if (bound != 1) fail(fmt::format("the bound key ran its binding {} times", bound.load()));

    for (const auto& c : compositions) {
      const auto [all_before, ahead_before] = got();
      std::vector<std::string> with_next = c.keys;
      with_next.insert(with_next.end(), after_composition.keys.begin(), after_composition.keys.end());
      xdotool(with_next);
      wait_for_bytes(all_before.size() + c.bytes.size() + after_composition.bytes.size());
      const auto [all_now, ahead_now] = got();
      const std::string came = all_now.substr(all_before.size());
      if (came != c.bytes + after_composition.bytes) {
        fail(fmt::format("{} gave the program {}", fmt::join(c.keys, " "), shown(came)));
      }
      if (ahead_now.substr(ahead_before.size()) != after_composition.bytes) {
        fail(fmt::format("after {}, {} was written ahead", fmt::join(c.keys, " "),
                         shown(ahead_now.substr(ahead_before.size()))));
      }
    }
  };

  const auto start = std::chrono::steady_clock::now();
  int rc = vn_ui::run_gtk_app([&](vn_ui::App& app) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || g_signal_lookup("xevent", G_OBJECT_TYPE(display)) == 0) {
      failure = "not on X11";
      app.quit();
      return;
    }
    // Around the window's own handlers of the display's events (connected as it opens): while an
    // event from the X server is handed round, before GDK translates it.
    struct Bracket {
      ProgramInput::State* state;
      bool value;
    };
    static Bracket open_bracket, close_bracket;
    open_bracket = {program.get(), true};
    close_bracket = {program.get(), false};
    auto on_xevent = +[](GdkDisplay*, gpointer, gpointer data) -> gboolean {
      auto* b = static_cast<Bracket*>(data);
      std::lock_guard lock(b->state->mu);
      b->state->in_x_event = b->value;
      return FALSE;
    };
    g_signal_connect(display, "xevent", G_CALLBACK(on_xevent), &open_bracket);
    vn_ui::Context cx(app, nullptr, root.get());
    auto writer = std::make_shared<vn_term::view::SharedWriter>(std::make_unique<ProgramInput>(program));
    root->pane =
        vn_term::view::TerminalView::create(writer, std::nullopt, vn_term::view::TerminalConfig{}, cx);
    vn_ui::Window& win = app.open_window(root, {.title = "pane under test", .size = {600, 300}});
    g_signal_connect(display, "xevent", G_CALLBACK(on_xevent), &close_bracket);
    win.bind_key("z", "", [&bound](const vn_ui::KeyDownEvent&, vn_ui::Context&) { ++bound; }).detach();
    win.focus(root->pane->focus_handle());
    win.activate();
    auto step = std::make_shared<std::function<void()>>();
    *step = [&, step, w = &win, a = &app] {
      if (finished || std::chrono::steady_clock::now() - start > 120s) {
        a->quit();
        return;
      }
      if (!typist.joinable() && w->frames_presented() > 0 && !w->needs_frame()) {
        typist = std::jthread([&] {
          drive();
          finished = true;
        });
      }
      a->after(20ms, [step] { (*step)(); });
    };
    app.after(20ms, [step] { (*step)(); });
  });
  typist = {};
  ASSERT_EQ(rc, 0);
  ASSERT_FALSE(failure) << *failure;
  EXPECT_TRUE(finished) << "the keys were not all typed in 120 s";
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace vendrel::view::input
