// Sign-in against a local OAuth server with the real curl and a scripted browser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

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

  // What the server's scans of every command line found: {"leaks":[...],"curlsSeen":N}.
  vn::Json leaks() {
    auto r = oauth::http_request("GET", base_ + "/_leaks", {});
    return r ? vn::parse_json(r->body).value_or(vn::Json()) : vn::Json();
  }

  // Method and path of each request the server got since the last call.
  std::vector<std::string> seen() {
    auto r = oauth::http_request("GET", base_ + "/_seen", {});
    if (!r) return {"unreadable"};
    auto j = vn::parse_json(r->body);
    return j && j->is_array() ? j->get<std::vector<std::string>>() : std::vector<std::string>{"unreadable"};
  }

  vn::process::Child server_;
  vn::Fd stdin_, stdout_;
  std::string base_;
};

// Children of this process run as the fake opener, zombies included.
std::vector<int> opener_children() {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    auto stat = vn::read_file(entry.path() / "stat");
    if (!stat) continue;
    // "pid (comm) state ppid ..."
    auto close = stat->rfind(')');
    auto open = stat->find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string comm = stat->substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && comm == "xdg-open") out.push_back(std::stoi(entry.path().filename().string()));
  }
  return out;
}

TEST_F(OAuthServer, SignInThenRefreshWithNoSecretOnAnyCommandLine) {
  configure(R"({"clientSecret":"shh-client-secret"})");
  auto pages = vn::TempDir::create("oauth-pages");
  ASSERT_TRUE(pages);
  ::setenv("VN_FAKE_BROWSER_DIR", pages->path().c_str(), 1);
  auto state = oauth::sign_in(base_ + "/mcp", 30s);
  ::unsetenv("VN_FAKE_BROWSER_DIR");
  ASSERT_TRUE(state) << fmt::format("{:#}", state.error());
  EXPECT_EQ(state->token_endpoint, base_ + "/token");
  EXPECT_EQ(state->client_id, "client-1");
  EXPECT_EQ(state->client_secret, "shh-client-secret");
  EXPECT_EQ(state->resource, base_ + "/mcp");
  EXPECT_EQ(state->access_token, "access-2");
  EXPECT_EQ(state->refresh_token, "refresh-2");
  EXPECT_GT(state->expires_at, vn::unix_now() + 3500);
  // The whole exchange, in order: discovery, registration, the browser, the code exchange.
  EXPECT_EQ(seen(), (std::vector<std::string>{"POST /mcp", "GET /meta/resource",
                                              "GET /.well-known/oauth-authorization-server/tenant", "POST /register",
                                              "GET /authorize", "POST /token"}));

  // Every request to the listener got the page, byte for byte: the three that were not the
  // awaited redirect (its icon, a foreign state, a refusal without our state) were answered and
  // ignored, and the sign-in went on to the real one.
  auto response = [](std::string_view text) {
    std::string page = fmt::format(
        "<!doctype html><meta charset=utf-8><title>Tarrowind</title><body style=\"font:16px "
        "system-ui;padding:40px\">{}</body>",
        text);
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        page.size(), page);
  };
  const std::string not_done = response("Sign-in did not complete. Go back to Tarrowind.");
  for (const char* ignored : {"icon", "foreign", "refused-without-state"}) {
    EXPECT_EQ(vn::read_file(pages->path() / ignored).value_or("missing"), not_done) << ignored;
  }
  EXPECT_EQ(vn::read_file(pages->path() / "callback").value_or("missing"),
            response("Signed in. You can close this tab and go back to Tarrowind."));

  // The opener was reaped: no child of ours stays behind as a zombie once it has finished.
  auto reaped_by = std::chrono::steady_clock::now() + 30s;
  while (!opener_children().empty() && std::chrono::steady_clock::now() < reaped_by) std::this_thread::yield();
  EXPECT_EQ(opener_children(), std::vector<int>{});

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

  // The server scanned every command line while our curl ran for each token request (it saw
  // curl alive) and found no code, verifier, token or client secret in any of them.
  auto scans = leaks();
  EXPECT_EQ(scans["leaks"], vn::Json::array()) << vn::dump_json(scans);
  EXPECT_GE(scans["curlsSeen"].get<int>(), 1);
}

TEST_F(OAuthServer, HeadersAndBodyReachCurlOffItsCommandLine) {
  // A body large enough for curl to ask "Expect: 100-continue" first: the interim block is skipped.
  const std::string body = "grant=" + std::string(4000, 'b') + "-sekrit-body";
  auto r = oauth::http_request("POST", base_ + "/_scan",
                               {{"Authorization", "Bearer sekrit-token-123"}, {"Accept", "application/json"}}, body);
  ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->head.starts_with("HTTP/1.1 200 OK\r\n")) << r->head;
  auto got = vn::parse_json(r->body);
  ASSERT_TRUE(got) << r->body;
  EXPECT_EQ((*got)["authorization"], "Bearer sekrit-token-123");
  EXPECT_EQ((*got)["body"], body);
  auto scans = leaks();
  EXPECT_EQ(scans["leaks"], vn::Json::array()) << vn::dump_json(scans);
  EXPECT_GE(scans["curlsSeen"].get<int>(), 1);
}

TEST_F(OAuthServer, DiscoveryFindsTheAuthorizationServer) {
  struct Case {
    std::string config;
    std::string path;
    std::string want;  // token endpoint + " | " + scope, or "error: ..."
    std::vector<std::string> requests;
  };
  const std::string token = base_ + "/token";
  const std::string pr = "GET /.well-known/oauth-protected-resource";
  const std::string as = "GET /.well-known/oauth-authorization-server";
  const std::string oidc = "GET /.well-known/openid-configuration";
  for (const auto& c : std::vector<Case>{
           // The challenge names the metadata and the scope; an issuer with a path is read in the
           // form with the path after the well-known segment.
           {R"({"challenge":"named","asForm":"inserted"})", "/mcp", token + " | mcp:read mcp:write",
            {"POST /mcp", "GET /meta/resource", as + "/tenant"}},
           // The appended form still works; no scope in the challenge: the resource's list. The
           // resource's own metadata is looked for with its path first, then at the origin.
           {R"({"challenge":"plain","asForm":"appended"})", "/deep/path/mcp", token + " | a b",
            {"POST /deep/path/mcp", pr + "/deep/path/mcp", pr, as + "/tenant",
             "GET /tenant/.well-known/oauth-authorization-server"}},
           // Resource metadata found in the form with the path is used as it is.
           {R"({"challenge":"plain","asForm":"appended","resourceForm":"inserted"})", "/deep/path/mcp",
            token + " | inserted",
            {"POST /deep/path/mcp", pr + "/deep/path/mcp", as + "/tenant",
             "GET /tenant/.well-known/oauth-authorization-server"}},
           // A page answering 200 in the inserted form is not metadata: the appended form is read.
           {R"({"challenge":"named","asForm":"html"})", "/mcp", token + " | mcp:read mcp:write",
            {"POST /mcp", "GET /meta/resource", as + "/tenant", "GET /tenant/.well-known/oauth-authorization-server"}},
           {R"({"challenge":"plain","asForm":"openid"})", "/mcp", token + " | a b",
            {"POST /mcp", pr + "/mcp", pr, as + "/tenant", "GET /tenant/.well-known/oauth-authorization-server",
             oidc + "/tenant", "GET /tenant/.well-known/openid-configuration"}},
           // No resource metadata at all: the origin is the authorization server.
           {R"({"challenge":"plain","asForm":"origin"})", "/deep/path/mcp", token + " | -",
            {"POST /deep/path/mcp", pr + "/deep/path/mcp", pr, as}},
           {R"({"challenge":"plain","asForm":"missing"})", "/mcp", "error: no authorization_endpoint",
            {"POST /mcp", pr + "/mcp", pr, as + "/tenant", "GET /tenant/.well-known/oauth-authorization-server",
             oidc + "/tenant", "GET /tenant/.well-known/openid-configuration"}},
           {R"({"challenge":"none"})", "/mcp", "error: " + base_ + "/mcp does not ask for a sign-in (HTTP 200)",
            {"POST /mcp"}},
       }) {
    SCOPED_TRACE(c.config);
    configure(c.config);
    (void)seen();
    auto d = oauth::discover(base_ + c.path);
    std::string got = d ? d->token_endpoint + " | " + d->scope.value_or("-") : "error: " + fmt::format("{:#}", d.error());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(seen(), c.requests);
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

  // No opener on PATH (curl alone is there): the sign-in says it could not open the browser.
  {
    auto bin = vn::TempDir::create("oauth-no-opener");
    ASSERT_TRUE(bin);
    auto curl = vn::process::find_program("curl", vn::env_var("PATH").value_or(""));
    ASSERT_TRUE(curl);
    fs::create_symlink(*curl, bin->path() / "curl");
    std::string saved = vn::env_var("PATH").value_or("");
    ::setenv("PATH", bin->path().c_str(), 1);
    configure(R"({})");
    auto no_opener = oauth::sign_in(base_ + "/mcp", 30s);
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(no_opener);
    EXPECT_EQ(fmt::format("{:#}", no_opener.error()), "open the browser: No such file or directory");
  }

  auto unreachable = oauth::discover("http://127.0.0.1:1/mcp");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("POST http://127.0.0.1:1/mcp: curl: (7)"))
      << unreachable.error().message();
}

TEST_F(OAuthServer, SilentClientCannotHoldTheSignInPastItsDeadline) {
  // The fake browser connects, sends nothing, and holds its connection until released here.
  auto dir = vn::TempDir::create("oauth-silent");
  ASSERT_TRUE(dir);
  auto release = dir->path() / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  ::setenv("VN_FAKE_BROWSER", "silent", 1);
  ::setenv("VN_FAKE_BROWSER_DIR", dir->path().c_str(), 1);
  auto r = oauth::sign_in(base_ + "/mcp", 5s);
  ::unsetenv("VN_FAKE_BROWSER_DIR");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sign-in timed out");
  // The sign-in ended while the silent client was still connected: it did not wait for its line.
  EXPECT_TRUE(fs::exists(dir->path() / "connected"));
  // Let it go: its reading end of the FIFO may not be open yet, so try until it is.
  auto until = std::chrono::steady_clock::now() + 30s;
  vn::Fd writer;
  while (!writer && std::chrono::steady_clock::now() < until) {
    writer.reset(::open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!writer) std::this_thread::yield();
  }
  if (writer) (void)vn::write_all(writer.get(), "go\n");
}

}  // namespace
