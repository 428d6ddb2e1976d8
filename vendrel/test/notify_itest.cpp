// Desktop notifications against a real notification daemon: dunst on a private X screen and a
// private session bus, read back with dunstctl, its click played with `dunstctl action`.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "support/test_env.hpp"
#include "vendrel/agents/approvals.hpp"
#include "vendrel/view/notify.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/json.hpp"
#include "vn_base/process.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"
#include "vn_ui/screen.hpp"

namespace vendrel::view::notify {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the default main context (where the module's bus calls answer) until `done` holds.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Handles everything that is ready without blocking, so the condition is checked against
    // up-to-date state.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    // Wakes at least every 50 ms to look at the condition again.
    GSource* tick = g_timeout_source_new(50);
    // The blocking iteration below returns only when some source fires. Without this timer a quiet
    // bus would hold it past the deadline, since the deadline is read only between rounds. The
    // timer removes itself after firing once.
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    g_source_unref(tick);
    g_main_context_iteration(nullptr, TRUE);
  }
  // One last look, for a condition that came true in the final iteration, just as the time ran
  // out.
  return done();
}

// Watches the private bus as a monitor: every Notify call (the id it replaces and its text) and
// the id the daemon answered it with, so that a test reads what was asked, not the daemon's timing.
class NotifyWatch {
 public:
  // `id` stays empty until the daemon's answer has been seen, which tells an unanswered call from
  // an answered one.
  struct Call {
    uint32_t replaces = 0;
    std::string body;
    std::optional<uint32_t> id;
  };

  static vn::Result<std::unique_ptr<NotifyWatch>> start(const std::string& address) {
    auto watch = std::unique_ptr<NotifyWatch>(new NotifyWatch());
    GError* error = nullptr;
    watch->connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!watch->connection_) return vn::fail("connect: {}", take_message(error));
    // Added before BecomeMonitor, so that no call watched from then on can slip by unrecorded.
    g_dbus_connection_add_filter(watch->connection_, &NotifyWatch::filter, watch.get(), nullptr);
    // A method return carries no interface or member to match on, so the second rule lets in every
    // return on the bus; the filter picks out the ones that answer a Notify. The closing nullptr
    // ends the list for "^as".
    const gchar* rules[] = {"type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
                            "type='method_return'", nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        watch->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
        "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error);
    if (!reply) return vn::fail("become a monitor: {}", take_message(error));
    g_variant_unref(reply);
    return watch;
  }
  ~NotifyWatch() {
    // There is no connection when start() failed to connect and drops the half-made watch.
    if (!connection_) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  // Hands out a copy made under the lock, because the filter keeps adding to the list from the
  // connection's thread.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  NotifyWatch() = default;

  // Takes over the error: its text is copied, then it is freed, so the caller must not touch its
  // own pointer afterwards. A null error is accepted.
  static std::string take_message(GError* error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
  }

  // On the connection's own thread. Watched calls are taken (a monitor answers nothing); every
  // other message goes on, the answer to BecomeMonitor among them.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    auto* self = static_cast<NotifyWatch*>(data);
    if (!incoming) return message;
    std::lock_guard lock(self->mutex_);
    GVariant* body = g_dbus_message_get_body(message);
    const auto type = g_dbus_message_get_message_type(message);
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      // The signature is checked before any child is read, since reading a child as the wrong type
      // is an error in GLib. Child 1 is the id to replace, child 4 the body text.
      if (g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0 && body &&
          g_variant_is_of_type(body, G_VARIANT_TYPE("(susssasa{sv}i)"))) {
        Call call;
        const gchar* text = nullptr;
        g_variant_get_child(body, 1, "u", &call.replaces);
        // "&s" borrows the string from the message, so it is copied into the call before the
        // message is released below.
        g_variant_get_child(body, 4, "&s", &text);
        call.body = text ? text : "";
        const std::string sender = g_dbus_message_get_sender(message) ? g_dbus_message_get_sender(message) : "";
        // Serials are unique only per connection, hence the sender in the key. The value is an
        // index, not a pointer, because calls_ may move its elements as it grows.
        self->pending_[{sender, g_dbus_message_get_serial(message)}] = self->calls_.size();
        self->calls_.push_back(std::move(call));
      }
      // A filter owns the message it is given: one that returns nullptr has to release it.
      g_object_unref(message);
      return nullptr;
    }
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
      const char* to = g_dbus_message_get_destination(message);
      // An answer mirrors its call: its destination is the caller and its reply serial the call's
      // serial. A call with serial 9 from ":1.4" is found by a return to ":1.4" with reply serial
      // 9. Other returns that carry a single number find no entry and pass through.
      auto it = self->pending_.find({to ? to : "", g_dbus_message_get_reply_serial(message)});
      if (it != self->pending_.end()) {
        uint32_t id = 0;
        g_variant_get(body, "(u)", &id);
        self->calls_[it->second].id = id;
        self->pending_.erase(it);
      }
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::map<std::pair<std::string, uint32_t>, size_t> pending_;
  std::vector<Call> calls_;
};

// One bus, screen and dunst serve all the tests of the suite, so whatever a test leaves displayed
// or in the history is there for the next one. The later tests therefore close everything before
// they count.
class Daemon : public ::testing::Test {
 protected:
  // The order matters: dunst needs both the bus address and the display when it is started. Each
  // ASSERT leaves at the first failure, with the later pointers still null.
  static void SetUpTestSuite() {
    auto dir = vn::TempDir::create("notify");
    ASSERT_TRUE(dir);
    tmp_ = new vn::TempDir(std::move(*dir));
    address_ = "unix:path=" + (tmp_->path() / "bus").string();
    auto bus = vn::process::Child::spawn(
        vn::process::Command({"dbus-daemon", "--session", "--nofork", "--address=" + address_}));
    ASSERT_TRUE(bus) << bus.error();
    bus_ = new vn::process::Child(std::move(*bus));
    auto screen = vn_ui::start_private_screen(800, 600);
    ASSERT_TRUE(screen) << screen.error();
    screen_ = new vn_ui::PrivateScreen(std::move(*screen));
    // A configuration and a home of its own keep the user's dunst settings out of the results.
    test::write_file(tmp_->path() / "dunstrc", "[global]\n");
    vn::process::Command dunst({"dunst", "-config", (tmp_->path() / "dunstrc").string()});
    dunst.set_env("DISPLAY", screen_->display).set_env("DBUS_SESSION_BUS_ADDRESS", address_);
    dunst.set_env("HOME", tmp_->path().string());
    dunst.out = dunst.err = vn::process::Stdio::Null;
    auto daemon = vn::process::Child::spawn(dunst);
    ASSERT_TRUE(daemon) << daemon.error();
    dunst_ = new vn::process::Child(std::move(*daemon));
    // The module's connection is made on first use, from this variable.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // A spawned process is not yet a listening one: dunstctl fails until dunst answers on the bus,
    // so it is asked again until it succeeds.
    ASSERT_TRUE(run_until([] { return dunstctl({"is-paused"}).has_value(); }, 20s)) << "dunst did not start";
  }
  static void TearDownTestSuite() {
    // Dunst goes before the screen and the bus it is connected to, and the folder with the bus
    // socket goes last. Pointers left null by a set-up that stopped early are fine to delete.
    delete dunst_;
    delete screen_;
    delete bus_;
    delete tmp_;
  }

  // dunstctl's standard output, or nullopt when it failed.
  static std::optional<std::string> dunstctl(std::vector<std::string> args) {
    vn::process::Command cmd({"dunstctl"});
    for (auto& a : args) cmd.arg(std::move(a));
    cmd.set_env("DBUS_SESSION_BUS_ADDRESS", address_);
    vn::process::RunOptions opts;
    opts.timeout = 5s;
    auto out = vn::process::run(cmd, opts);
    // A timeout, a failed start and a non-zero exit all come out as nullopt, which lets callers
    // simply poll again.
    if (!out || !out->status.success()) return std::nullopt;
    return out->out;
  }
  static int displayed() {
    auto n = dunstctl({"count", "displayed"});
    // -1 for a failed call, so that waiting for `displayed() == 0` is not met by a daemon that did
    // not answer.
    return n ? std::atoi(n->c_str()) : -1;
  }
  // The history, newest first: (app name, summary, body, id) of each notification.
  static std::vector<std::array<std::string, 4>> history() {
    // Also empty when dunstctl fails or its output does not parse, so an empty result does not
    // prove an empty history.
    std::vector<std::array<std::string, 4>> out;
    auto text = dunstctl({"history"});
    if (!text) return out;
    auto doc = vn::parse_json(*text);
    if (!doc) return out;
    // The list sits one level down, as the first element of "data", and every field is an object
    // with its value under "data". The id is a number there and is returned as its decimal text.
    for (const auto& n : (*doc)["data"][0]) {
      out.push_back({n["appname"]["data"].get<std::string>(), n["summary"]["data"].get<std::string>(),
                     n["body"]["data"].get<std::string>(), n["id"]["data"].dump()});
    }
    return out;
  }

  static inline vn::TempDir* tmp_ = nullptr;
  static inline std::string address_;
  static inline vn::process::Child* bus_ = nullptr;
  static inline vn_ui::PrivateScreen* screen_ = nullptr;
  static inline vn::process::Child* dunst_ = nullptr;
};

TEST_F(Daemon, ShowsTheCutTextsAndAClickSelectsItsSession) {
  auto store = vn_core::store::Store::in_memory();
  ASSERT_TRUE(store);
  std::vector<int64_t> clicked;
  set_click_handler([&](int64_t session) { clicked.push_back(session); });

  // Switched off: nothing is shown.
  ASSERT_TRUE(store->set_kv("notify:on", "0"));
  post_notification(*store, 3, "off", "not shown");
  // Any other value is on.
  ASSERT_TRUE(store->set_kv("notify:on", "off"));
  // Holds a newline with a tab, a run of spaces and far too many characters, to exercise both the
  // joining of white space and the cut.
  std::string long_text = "Needs your approval:\n\tnpm   install\n" + std::string(500, 'y');
  post_notification(*store, 7, "fix  the\nlogin page", long_text);
  ASSERT_TRUE(run_until([] { return displayed() == 1; })) << "displayed: " << displayed();

  ASSERT_TRUE(dunstctl({"action", "0"}));
  ASSERT_TRUE(run_until([&] { return !clicked.empty(); })) << "the click never arrived";
  EXPECT_EQ(clicked, std::vector<int64_t>{7});

  // Closing moves what is still displayed to the history, the one place where the texts can be
  // read back.
  ASSERT_TRUE(dunstctl({"close-all"}));
  ASSERT_TRUE(run_until([] { return !history().empty(); }));
  auto shown = history();
  // Exactly one entry also proves that the switched-off notification never reached the daemon. It
  // holds only while no earlier test has put anything in the shared history.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0][0], "Tarrowind");
  EXPECT_EQ(shown[0][1], "fix the login page");
  // With each run of white space made one space, the text before the y's is 33 characters long, so
  // 533 in all are cut to 180.
  EXPECT_EQ(shown[0][2], clip_text("Needs your approval: npm install " + std::string(500, 'y'), 180));
  EXPECT_EQ(shown[0][2].size(), 180u);
}

TEST_F(Daemon, ASessionsNewNotificationReplacesItsPreviousOne) {
  auto store = vn_core::store::Store::in_memory();
  ASSERT_TRUE(store);
  ASSERT_TRUE(dunstctl({"close-all"}));
  ASSERT_TRUE(run_until([] { return displayed() == 0; }));
  // Must be watching before the first post, or the calls to compare would be missed.
  auto watch = NotifyWatch::start(address_);
  ASSERT_TRUE(watch) << watch.error();
  // Posted one after the other: the second waits for the first's id, then replaces it.
  post_notification(*store, 11, "first", "run finished");
  post_notification(*store, 11, "first", "run failed");
  post_notification(*store, 12, "second", "needs you");
  std::map<std::string, NotifyWatch::Call> calls;
  // The list is rebuilt on every round and takes in only answered calls, keyed by their distinct
  // bodies. Three entries therefore mean that all three ids are known and can be dereferenced
  // below.
  ASSERT_TRUE(run_until([&] {
    calls.clear();
    for (auto& c : (*watch)->calls()) {
      if (c.id) calls[c.body] = c;
    }
    return calls.size() == 3;
  })) << "answered calls: " << calls.size();
  const uint32_t first = *calls["run finished"].id;
  // Zero asks for a new notification. If the daemon answers the first call with 5, the second must
  // carry 5 and get 5 back, while the other session's call carries 0 and gets a different id.
  EXPECT_EQ(calls["run finished"].replaces, 0u);
  EXPECT_EQ(calls["run failed"].replaces, first);
  EXPECT_EQ(*calls["run failed"].id, first);
  EXPECT_EQ(calls["needs you"].replaces, 0u);
  EXPECT_NE(*calls["needs you"].id, first);

  // The daemon shows the replacement under the first one's id, the other session's apart.
  ASSERT_TRUE(dunstctl({"close-all"}));
  std::map<std::string, std::string> ids;
  // Looked up by body and not by count, because entries of earlier tests may still be in the
  // history.
  ASSERT_TRUE(run_until([&] {
    ids.clear();
    for (const auto& n : history()) ids[n[2]] = n[3];
    return ids.contains("run failed") && ids.contains("needs you");
  }));
  EXPECT_EQ(ids["run failed"], std::to_string(first));
  EXPECT_EQ(ids["needs you"], std::to_string(*calls["needs you"].id));
}

// A permission request that waits for the user tells the desktop, titled with the session's name.
TEST_F(Daemon, AnApprovalThatWaitsShowsNeedsYourApproval) {
  auto store = vn_core::store::Store::in_memory();
  ASSERT_TRUE(store);
  auto view = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
  // The store was moved into the view, so from here on it is reached only through this reference.
  auto& s = view->core.store;
  auto project = s.add_project("/tmp/p", "p", "main");
  auto bot = s.create_bot("Ada", "");
  ASSERT_TRUE(project && bot);
  auto session = s.create_session(*project, *bot, "fix the login", "task", "feat", "main", "/tmp/p", "Fake");
  ASSERT_TRUE(session);
  ASSERT_TRUE(dunstctl({"close-all"}));
  ASSERT_TRUE(run_until([] { return displayed() == 0; }));

  vn_ui::TestApp app;
  vn_ui::Context cx(app.app(), nullptr, view.get());
  auto [reply, answer] = vn::reply_channel<vn_engine::Decision>();
  vn_engine::PermissionRequest request;
  request.title = "Run";
  request.kind = "execute";
  request.command = "npm publish";
  agents::request_approval(*view, *session, request, std::move(reply), cx);
  // Checked before the main context runs: the approval is registered by the call itself, without
  // waiting for the desktop. Nobody answers it in this test.
  ASSERT_EQ(view->runs.pending_approvals.size(), 1u);

  ASSERT_TRUE(run_until([] { return displayed() == 1; })) << "displayed: " << displayed();
  ASSERT_TRUE(dunstctl({"close-all"}));
  ASSERT_TRUE(run_until([] { return !history().empty(); }));
  auto shown = history();  // newest first
  // Only the newest entry is read, since older ones may come from the tests before. Its body names
  // the request's command, not its title "Run".
  EXPECT_EQ(shown[0][1], "fix the login");
  EXPECT_EQ(shown[0][2], "Needs your approval: npm publish");
}

}  // namespace
}  // namespace vendrel::view::notify
