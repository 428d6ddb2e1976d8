// The secret store and the HTTP client refuse the window's thread in the test build, before they
// reach the keyring or start curl.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "vn_base/thread_guard.hpp"
#include "vn_core/oauth.hpp"
#include "vn_core/secrets.hpp"

namespace {

struct Fired {
  std::string what;
};
void throw_fired(std::string_view what) {
  throw Fired{std::string(what)};
}

// What the guard said of `call` on a new thread marked as the window's (nothing: let through).
std::optional<std::string> on_window_thread(const std::function<void()>& call) {
  std::optional<std::string> said;
  std::thread([&] {
    vn::WindowThreadScope scope;
    try {
      call();
    } catch (const Fired& f) {
      said = f.what;
    }
  }).join();
  return said;
}

TEST(WindowThreadGuard, SecretsAndHttpRequestsAreRefusedOnTheWindowThread) {
  auto previous = vn::set_window_thread_guard_handler(throw_fired);
  EXPECT_EQ(on_window_thread([] { (void)vn_core::secrets::get("mcp/1/gh/header:Authorization"); }),
            "secret lookup");
  EXPECT_EQ(on_window_thread([] { (void)vn_core::secrets::set("mcp/1/gh/header:Authorization", "v"); }),
            "secret store");
  EXPECT_EQ(on_window_thread([] { vn_core::secrets::remove("mcp/1/gh/header:Authorization"); }),
            "secret removal");
  // Only the origin is named: the rest of the address may carry a code or a token.
  EXPECT_EQ(on_window_thread([] {
              (void)vn_core::oauth::http_request("POST", "https://auth.example/token?code=s3cret", {}, "x");
            }),
            "HTTP POST https://auth.example");
  vn::set_window_thread_guard_handler(previous);
}

}  // namespace
