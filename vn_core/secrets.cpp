#include "vn_core/secrets.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "vn_base/shared_library.hpp"
#include "vn_base/text.hpp"
#include "vn_base/thread_guard.hpp"

namespace vn_core::secrets {
namespace {

constexpr std::string_view kService = "vendrel";
// How long the Secret Service may take to answer a ping (this covers starting it on demand). A
// bus where nobody owns the name answers at once; a hung keyring must not cost the D-Bus default
// of 25 seconds on every call.
constexpr int kProbeMs = 5000;
// How long one operation may take once the service answered: long enough for the user to answer
// an unlock prompt of a locked keyring.
constexpr std::chrono::seconds kOperationLimit{60};

// The library the headers above belong to, loaded the first time a secret is read or written.
constexpr const char* kLibSecret = "libsecret-1.so.0";

// The functions of libsecret used here.
struct SecretLib {
  decltype(&::secret_service_get_sync) service_get = nullptr;
  decltype(&::secret_service_lookup_sync) lookup = nullptr;
  decltype(&::secret_service_store_sync) store = nullptr;
  decltype(&::secret_service_clear_sync) clear = nullptr;
  decltype(&::secret_value_new) value_new = nullptr;
  decltype(&::secret_value_get) value_get = nullptr;
  decltype(&::secret_value_unref) value_unref = nullptr;
};

vn::Result<SecretLib> load_libsecret() {
  void* lib = VN_TRY(vn::open_library(kLibSecret));
  SecretLib l;
  VN_TRY(vn::bind_function(lib, kLibSecret, "secret_service_get_sync", l.service_get));
  VN_TRY(vn::bind_function(lib, kLibSecret, "secret_service_lookup_sync", l.lookup));
  VN_TRY(vn::bind_function(lib, kLibSecret, "secret_service_store_sync", l.store));
  VN_TRY(vn::bind_function(lib, kLibSecret, "secret_service_clear_sync", l.clear));
  VN_TRY(vn::bind_function(lib, kLibSecret, "secret_value_new", l.value_new));
  VN_TRY(vn::bind_function(lib, kLibSecret, "secret_value_get", l.value_get));
  VN_TRY(vn::bind_function(lib, kLibSecret, "secret_value_unref", l.value_unref));
  return l;
}

// Loaded once, by whichever thread needs it first.
const vn::Result<SecretLib>& libsecret() {
  static const vn::Result<SecretLib> loaded = load_libsecret();
  return loaded;
}

const SecretSchema* schema() {
  // DONT_MATCH_NAME: entries are found by their two attributes alone, also when another tool
  // (secret-tool) stored them.
  static const SecretSchema s = {
      .name = "vendrel.Secret",
      .flags = SECRET_SCHEMA_DONT_MATCH_NAME,
      .attributes = {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &s;
}

struct GErrorPtr {
  GError* e = nullptr;
  ~GErrorPtr() {
    if (e) g_error_free(e);
  }
  GError** out() { return &e; }
  std::string message() const {
    if (!e) return "unknown error";
    // "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name ..." reads as "The name ...".
    if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
    return vn::lossy_utf8(e->message ? e->message : "");
  }
};

// Cancels the operation it guards when it outlives its limit.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : cancellable_(g_cancellable_new()) {
    thread_ = std::jthread([this, limit](std::stop_token stop) {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, stop, limit, [] { return false; });
      if (!stop.stop_requested()) g_cancellable_cancel(cancellable_);
    });
  }
  ~Watchdog() {
    thread_.request_stop();
    thread_.join();
    g_object_unref(cancellable_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool fired() const { return g_cancellable_is_cancelled(cancellable_); }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

// An account name travels as a D-Bus string: UTF-8 without NUL.
bool valid_account(std::string_view account) {
  return vn::is_valid_utf8(account) && account.find('\0') == std::string_view::npos;
}

GHashTable* attributes(std::string_view account) {
  GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attrs, g_strdup("service"), g_strndup(kService.data(), kService.size()));
  g_hash_table_insert(attrs, g_strdup("account"), g_strndup(account.data(), account.size()));
  return attrs;
}

// Asks the bus whether anyone answers for the Secret Service, starting it when the bus knows how.
vn::Status service_answers() {
  GErrorPtr err;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out());
  if (!bus) return vn::fail("keychain: no session bus to reach a Secret Service on ({})", err.message());
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kProbeMs, nullptr, err.out());
  g_object_unref(bus);
  if (!reply) {
    if (g_error_matches(err.e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
      return vn::fail("keychain: the Secret Service on the session bus did not answer within {} seconds",
                      kProbeMs / 1000);
    return vn::fail("keychain: no Secret Service (a desktop keyring) answers on the session bus ({})",
                    err.message());
  }
  g_variant_unref(reply);
  return {};
}

std::string operation_error(const GErrorPtr& err, const Watchdog& dog) {
  if (dog.fired())
    return fmt::format("keychain: the Secret Service did not finish within {} seconds",
                       kOperationLimit.count());
  return "keychain: " + err.message();
}

// The Secret Service proxy (libsecret keeps one per process), or an error text.
vn::Result<SecretService*> service(const SecretLib& lib, const Watchdog& dog) {
  GErrorPtr err;
  SecretService* s = lib.service_get(SECRET_SERVICE_OPEN_SESSION, dog.cancellable(), err.out());
  if (!s) return vn::fail("{}", operation_error(err, dog));
  return s;
}

}  // namespace

std::optional<std::string> get(std::string_view account) {
  vn::expect_off_window_thread("secret lookup");
  const auto& lib = libsecret();
  if (!lib || !valid_account(account) || !service_answers()) return std::nullopt;
  Watchdog dog(kOperationLimit);
  auto s = service(*lib, dog);
  if (!s) return std::nullopt;
  GHashTable* attrs = attributes(account);
  GErrorPtr err;
  SecretValue* value = lib->lookup(*s, schema(), attrs, dog.cancellable(), err.out());
  g_hash_table_unref(attrs);
  g_object_unref(*s);
  if (!value) return std::nullopt;
  gsize len = 0;
  const gchar* data = lib->value_get(value, &len);
  std::string text = vn::lossy_utf8(std::string_view(data ? data : "", data ? len : 0));
  lib->value_unref(value);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

vn::Status set(std::string_view account, std::string_view value) {
  vn::expect_off_window_thread("secret store");
  if (!valid_account(account)) return vn::fail("keychain: the account name is not valid text");
  const auto& lib = libsecret();
  if (!lib) return vn::fail(vn::Error(lib.error()).context("keychain"));
  if (auto up = service_answers(); !up) return up;
  Watchdog dog(kOperationLimit);
  auto s = VN_TRY(service(*lib, dog));
  GHashTable* attrs = attributes(account);
  SecretValue* secret =
      lib->value_new(value.empty() ? "" : value.data(), static_cast<gssize>(value.size()), "text/plain");
  std::string label = fmt::format("vendrel {}", account);
  GErrorPtr err;
  gboolean ok = lib->store(s, schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                           dog.cancellable(), err.out());
  lib->value_unref(secret);
  g_hash_table_unref(attrs);
  g_object_unref(s);
  if (!ok) return vn::fail("{}", operation_error(err, dog));
  return {};
}

void remove(std::string_view account) {
  vn::expect_off_window_thread("secret removal");
  const auto& lib = libsecret();
  if (!lib || !valid_account(account) || !service_answers()) return;
  Watchdog dog(kOperationLimit);
  auto s = service(*lib, dog);
  if (!s) return;
  GHashTable* attrs = attributes(account);
  GErrorPtr err;
  lib->clear(*s, schema(), attrs, dog.cancellable(), err.out());
  g_hash_table_unref(attrs);
  g_object_unref(*s);
}

}  // namespace vn_core::secrets
