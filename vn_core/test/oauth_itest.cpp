// Sign-in against a local OAuth server with the real curl and a scripted browser.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_core/oauth.hpp"

namespace oauth = vn_core::oauth;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path fixtures() { return fs::path(vn::env_var("VN_SOURCE_DIR").value_or(".")) / "vn_core/test/fixtures"; }

class OAuthServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vn::ignore_sigpipe();
    // The scripted browser stands in for the desktop's opener.
    std::string path = fixtures().string() + ":" + vn::env_var("PATH").value_or("/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
  }

  void SetUp() override {
    vn::process::Command cmd({"node", (fixtures() / "oauth_server.mjs").string()});
    cmd.in = vn::process::Stdio::Pipe;
    cmd.err = vn::process::Stdio::Inherit;
    auto child = vn::process::Child::spawn(cmd);
    ASSERT_TRUE(child) << fmt::format("{:#}", child.error());
    server_ = std::move(*child);
    stdin_ = server_.take_stdin();
    stdout_ = server_.take_stdout();
    vn::LineReader lines(stdout_.get());
    auto first = lines.next();
    ASSERT_TRUE(first && *first && (*first)->starts_with("PORT ")) << "server did not start";
    base_ = fmt::format("http://127.0.0.1:{}", (*first)->substr(5));
    ::setenv("VN_FAKE_BROWSER", "follow", 1);
  }

  void configure(const std::string& json) {
    auto r = oauth::http_request("POST", base_ + "/_config", {{"Content-Type", "application/json"}}, json);
    ASSERT_TRUE(r && r->status == 200);
  }

  std::string leaks() {
    auto r = oauth::http_request("GET", base_ + "/_leaks", {});
    return r ? r->body : "unreadable";
  }

  vn::process::Child server_;
  vn::Fd stdin_, stdout_;
  std::string base_;
};

TEST_F(OAuthServer, SignInThenRefreshWithNoSecretOnAnyCommandLine) {
  configure(R"({"clientSecret":"shh-client-secret"})");
  auto state = oauth::sign_in(base_ + "/mcp", 30s);
  ASSERT_TRUE(state) << fmt::format("{:#}", state.error());
  EXPECT_EQ(state->token_endpoint, base_ + "/token");
  EXPECT_EQ(state->client_id, "client-1");
  EXPECT_EQ(state->client_secret, "shh-client-secret");
  EXPECT_EQ(state->resource, base_ + "/mcp");
  EXPECT_EQ(state->access_token, "access-2");
  EXPECT_EQ(state->refresh_token, "refresh-2");
  EXPECT_GT(state->expires_at, vn::unix_now() + 3500);

  // 61 s before expiry nothing is sent; 59 s before, the tokens are refreshed and the refresh
  // token is kept when the answer has none.
  int64_t now = state->expires_at - 61;
  auto unchanged = *state;
  EXPECT_EQ(oauth::fresh_token(*state, now), false);
  EXPECT_EQ(*state, unchanged);
  auto refreshed = oauth::fresh_token(*state, state->expires_at - 59);
  ASSERT_TRUE(refreshed) << fmt::format("{:#}", refreshed.error());
  EXPECT_TRUE(*refreshed);
  EXPECT_EQ(state->access_token, "access-3");
  EXPECT_EQ(state->refresh_token, "refresh-2");

  // A refresh token the server no longer knows fails and leaves the state as it was.
  state->refresh_token = "stale";
  state->expires_at = 1;
  auto before = *state;
  auto refused = oauth::fresh_token(*state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(refresh failed (HTTP 400): no access_token: {"error":"invalid_grant"})");
  EXPECT_EQ(*state, before);

  EXPECT_EQ(leaks(), "[]");
}

TEST_F(OAuthServer, DiscoveryFindsTheAuthorizationServer) {
  struct Case {
    std::string config;
    std::string path;
    std::string want;  // token endpoint + " | " + scope, or "error: ..."
  };
  const std::string token = base_ + "/token";
  for (const auto& c : std::vector<Case>{
           // Challenge names the metadata and the scope; issuer with a path, RFC 8414 form.
           {R"({"challenge":"named","asForm":"inserted"})", "/mcp", token + " | mcp:read mcp:write"},
           // The appended form still works; no scope in the challenge: the resource's list.
           {R"({"challenge":"plain","asForm":"appended"})", "/deep/path/mcp", token + " | a b"},
           {R"({"challenge":"plain","asForm":"openid"})", "/mcp", token + " | a b"},
           // No resource metadata at all: the origin is the authorization server.
           {R"({"challenge":"plain","asForm":"origin"})", "/deep/path/mcp", token + " | -"},
           {R"({"challenge":"plain","asForm":"missing"})", "/mcp", "error: no authorization_endpoint"},
           {R"({"challenge":"none"})", "/mcp", "error: " + base_ + "/mcp does not ask for a sign-in (HTTP 200)"},
       }) {
    configure(c.config);
    auto d = oauth::discover(base_ + c.path);
    std::string got = d ? d->token_endpoint + " | " + d->scope.value_or("-") : "error: " + fmt::format("{:#}", d.error());
    EXPECT_EQ(got, c.want) << c.config;
    if (d) {
      EXPECT_EQ(d->resource, base_ + c.path);
      EXPECT_EQ(d->registration_endpoint, base_ + "/register");
    }
  }
}

TEST_F(OAuthServer, FailuresEndTheSignInWithTheirTexts) {
  configure(R"({"authorize":"deny"})");
  auto denied = oauth::sign_in(base_ + "/mcp", 30s);
  ASSERT_FALSE(denied);
  EXPECT_EQ(fmt::format("{:#}", denied.error()), "the provider refused: access_denied");

  configure(R"({"authorize":"code","registration":"broken"})");
  auto broken = oauth::sign_in(base_ + "/mcp", 30s);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "client registration failed (HTTP 500): <html>" + std::string(194, 'x'));

  auto unreachable = oauth::discover("http://127.0.0.1:1/mcp");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("POST http://127.0.0.1:1/mcp: curl: (7)"))
      << unreachable.error().message();
}

TEST_F(OAuthServer, SilentClientCannotHoldTheSignInPastItsDeadline) {
  ::setenv("VN_FAKE_BROWSER", "silent", 1);
  auto start = std::chrono::steady_clock::now();
  auto r = oauth::sign_in(base_ + "/mcp", 1500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sign-in timed out");
  // The silent connection stays open for 10 s; the sign-in must not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

}  // namespace
