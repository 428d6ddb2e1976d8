/*
 * Shows desktop notifications through the session bus without waiting, with at most one unanswered
 * Notify call per session. A notification posted before the connection exists waits in a list;
 * on_bus then passes the list to send, and on_notify_reply records the id the service gave and
 * sends what was posted for that session meanwhile. The recorded ids let a later notification
 * replace the session's earlier one and let a click signal find its session. The state has no
 * locks, so everything here must run on the main thread.
 */
#include "vendrel/view/notify.hpp"

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vendrel/view/brand.hpp"
#include "vn_base/text.hpp"

namespace vendrel::view::notify {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kAppTitle = "Tarrowind";
// How long the service may take to answer one call.
constexpr int kCallTimeoutMs = 5000;

// The module's state: main thread only, for the life of the process.
struct Bus {
  GDBusConnection* connection = nullptr;
  bool connecting = false;
  // Set when the connection attempt fails and not cleared here: later notifications are dropped
  // without another attempt.
  bool unavailable = false;
  // Notifications posted while the connection was being made.
  std::vector<Notification> waiting;
  // Shown notifications by their id in the service, and each session's newest one.
  std::unordered_map<uint32_t, int64_t> sessions;
  std::unordered_map<int64_t, uint32_t> newest;
  // Sessions whose notification is on its way to the service, each with the one posted since
  // (the newest only: it would replace the others at once).
  std::unordered_map<int64_t, std::optional<Notification>> in_flight;
  std::function<void(int64_t)> on_click;
};

Bus& bus() {
  static Bus* b = new Bus();  // never destroyed: GIO callbacks may run at exit
  return *b;
}

void forget(uint32_t id) {
  Bus& b = bus();
  auto it = b.sessions.find(id);
  if (it == b.sessions.end()) return;
  auto newest = b.newest.find(it->second);
  // Erased only while it still names this id. If 9 has become the session's newest, a late close
  // of 7 must leave 9 in place, or the next notification could not replace it.
  if (newest != b.newest.end() && newest->second == id) b.newest.erase(newest);
  b.sessions.erase(it);
}

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
               GVariant* params, gpointer) {
  Bus& b = bus();
  // The type is checked first because g_variant_get needs a format that matches the value; a
  // signal with other arguments is ignored.
  if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    auto it = b.sessions.find(id);
    // The subscription filters by interface and path, not by who posted, so an id not recorded
    // here is passed over.
    if (it == b.sessions.end() || g_strcmp0(action, "default") != 0) return;
    const int64_t session = it->second;
    if (b.on_click) b.on_click(session);
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
             g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    forget(id);
  }
}

struct Sent {
  int64_t session;
};

void send(const Notification& n);

void on_notify_reply(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the record allocated in send, so it is freed on every path.
  std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
  Bus& b = bus();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    guint32 id = 0;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"))) g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    // The id stays 0 when the reply has another type; then there is nothing to replace or to click
    // later.
    if (id != 0) {
      b.sessions[id] = sent->session;
      b.newest[sent->session] = id;
    }
  } else {
    // No service, or one that did not answer in time: the notification is not shown.
    g_clear_error(&error);
  }
  // The parked notification is taken out and its entry erased before send runs, otherwise send
  // would find the session still in flight and park it again. This happens after a failed call
  // too, so one failure does not block the session.
  std::optional<Notification> next;
  if (auto it = b.in_flight.find(sent->session); it != b.in_flight.end()) {
    next = std::move(it->second);
    b.in_flight.erase(it);
  }
  if (next) send(*next);
}

// Needs an open connection. If A, B and C are posted for one session in quick succession, A goes
// out, C overwrites B, and C is sent after A's reply. By then A's id is known, so C can replace
// it.
void send(const Notification& n) {
  Bus& b = bus();
  if (auto it = b.in_flight.find(n.session); it != b.in_flight.end()) {
    it->second = n;
    return;
  }
  // The entry marks the call as in flight; nullopt means nothing has been posted since.
  b.in_flight[n.session] = std::nullopt;
  // The session's previous notification is replaced, not stacked.
  guint32 replaces = 0;
  // Without a recorded id the value stays 0, which asks the service for a new notification.
  if (auto it = b.newest.find(n.session); it != b.newest.end()) replaces = it->second;

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions are pairs of key and label; "default" is the key on_signal looks for.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(view::brand::kIconName));
  // This consumes both builders, and the call below takes over the floating params, so nothing is
  // released here. The -1 leaves the display time to the service.
  GVariant* params = g_variant_new("(susssasa{sv}i)", kAppTitle, replaces, view::brand::kIconName,
                                   n.title.c_str(), n.text.c_str(), &actions, &hints, -1);
  g_dbus_connection_call(b.connection, kService, kPath, kService, "Notify", params, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_notify_reply,
                         new Sent{n.session});
}

void on_bus(GObject*, GAsyncResult* result, gpointer) {
  Bus& b = bus();
  b.connecting = false;
  GError* error = nullptr;
  b.connection = g_bus_get_finish(result, &error);
  if (!b.connection) {
    g_clear_error(&error);
    b.unavailable = true;
    b.waiting.clear();
    return;
  }
  // Subscribed before the waiting notifications go out, so that their clicks and closings are
  // heard.
  g_dbus_connection_signal_subscribe(b.connection, nullptr, kService, nullptr, kPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_signal, nullptr, nullptr);
  auto waiting = std::exchange(b.waiting, {});
  for (const auto& n : waiting) send(n);
}

}  // namespace

// A blank is written only once another character follows, which drops white space at the end; at
// the start, joined is still empty and none is noted. The cut comes last and may leave a blank at
// the end: " a  b " joins to "a b", and a count of 2 gives "a ".
std::string clip_text(std::string_view text, size_t count) {
  std::string joined;
  size_t pos = 0;
  bool pending_blank = false;
  while (pos < text.size()) {
    size_t at = pos;
    char32_t c = vn::next_char(text, pos);
    if (vn::is_white_space(c)) {
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) joined.push_back(' ');
    pending_blank = false;
    joined.append(text.substr(at, pos - at));
  }
  return std::string(vn::take_chars(joined, count));
}

void post_notification(const vn_core::store::Store& store, int64_t session, std::string_view title,
                       std::string_view text) {
  auto on = store.get_kv("notify:on");
  // A setting that is absent or could not be read leaves notifications on.
  if (on && *on && **on == "0") return;
  // D-Bus strings must be valid UTF-8, so broken bytes are replaced before cutting.
  const std::string valid_title = vn::lossy_utf8(title);
  const std::string valid_text = vn::lossy_utf8(text);
  notify_desktop({session, clip_text(valid_title, 120), clip_text(valid_text, 180)});
}

void notify_desktop(Notification notification) {
  Bus& b = bus();
  if (b.unavailable) return;
  if (b.connection) {
    send(notification);
    return;
  }
  b.waiting.push_back(std::move(notification));
  // Only the first notification starts the connection; later ones just join the list.
  if (b.connecting) return;
  b.connecting = true;
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr);
}

void set_click_handler(std::function<void(int64_t session)> on_click) {
  bus().on_click = std::move(on_click);
}

}  // namespace vendrel::view::notify
