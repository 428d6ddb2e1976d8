/*
 * Signs a user in to an MCP server through OAuth in the browser and later renews the access token.
 * sign_in runs the steps in order: discover finds the endpoints, a loopback listener is opened, a
 * client is registered, the browser is sent to authorize_url, callback_code checks the redirect,
 * and the code is exchanged for tokens. token_response turns the answer of that exchange, and of a
 * later refresh in fresh_token, into an OAuthState that can be stored as JSON. All HTTP requests
 * go through http_request, which runs curl as a child process and blocks until it ends. No mutable
 * state is shared between calls; what must last is in the OAuthState the caller holds.
 */
#include "vn_core/oauth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>

#include "vn_base/encoding.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"
#include "vn_base/thread_guard.hpp"

namespace vn_core::oauth {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCrlf2 = "\r\n\r\n";

// Text without a blank line counts as all head, with an empty body.
std::pair<std::string, std::string> split_head_body(std::string_view text) {
  auto pos = text.find(kCrlf2);
  if (pos == std::string_view::npos) return {std::string(text), std::string()};
  return {std::string(text.substr(0, pos)), std::string(text.substr(pos + kCrlf2.size()))};
}

// The cast is needed because std::isspace is undefined for negative values, which a plain char can
// hold for bytes from 0x80 up.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The words of a line split at white space.
std::vector<std::string_view> words(std::string_view line) {
  // The views point into `line`, so they are valid only as long as its text is.
  std::vector<std::string_view> out;
  size_t p = 0;
  while (p < line.size()) {
    while (p < line.size() && is_space(line[p])) ++p;
    size_t s = p;
    while (p < line.size() && !is_space(line[p])) ++p;
    // White space at the end of the line leaves nothing between `s` and `p`, so no empty word is
    // added.
    if (p > s) out.push_back(line.substr(s, p - s));
  }
  return out;
}

// "HTTP/1.1 401 Unauthorized" gives 401. Anything that is not a plain number in second place gives
// 0, which callers see as a status that is neither 200 nor 401.
uint16_t status_of(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto w = words(line);
  if (w.size() < 2) return 0;
  std::string_view second = w[1];
  // std::from_chars does not accept a leading "+", so it is removed first.
  if (!second.empty() && second.front() == '+') second.remove_prefix(1);
  if (second.empty()) return 0;
  uint16_t v = 0;
  auto [ptr, ec] = std::from_chars(second.data(), second.data() + second.size(), v);
  // A number too large for 16 bits sets `ec`, and "200x" stops before the end; both give 0.
  if (ec != std::errc() || ptr != second.data() + second.size()) return 0;
  return v;
}

// "scheme://host:port" of a URL: everything before the first "/" after "://".
std::string origin_of(std::string_view url) {
  auto scheme = url.find("://");
  size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto slash = url.find('/', from);
  return std::string(slash == std::string_view::npos ? url : url.substr(0, slash));
}

// The path of a URL after its origin, without query, fragment or trailing "/".
std::string path_of(std::string_view url) {
  std::string_view rest = url.substr(origin_of(url).size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(rest);
}

// Unreadable JSON becomes null, so callers can treat it like a document that lacks the fields they
// look for.
vn::Json json_or_null(std::string_view body) {
  auto j = vn::parse_json(body);
  return j ? std::move(*j) : vn::Json();
}

const std::vector<std::pair<std::string, std::string>> kJsonAccept = {{"Accept", "application/json"}};

// GET of a metadata document: nothing when it does not answer 200; else its JSON (null when
// the body is not JSON). With `object_only`, a 200 whose body is no JSON object is nothing
// too: a site that answers every path with a page of its own must not end the search.
vn::Result<std::optional<vn::Json>> fetch_metadata(const std::string& url, bool object_only) {
  // A request that fails outright is an error and ends the discovery; a status other than 200 only
  // means this address has no document.
  auto reply = VN_TRY(http_request("GET", url, kJsonAccept));
  if (reply.status != 200) return std::optional<vn::Json>();
  vn::Json doc = json_or_null(reply.body);
  if (object_only && !doc.is_object()) return std::optional<vn::Json>();
  // A null document is still a present value here, so the search in discover ends with it.
  return std::optional<vn::Json>(std::move(doc));
}

// One address to try; `inserted` is handed to fetch_metadata as `object_only`, so the first form
// is judged more strictly than the appended one.
struct WellKnown {
  std::string url;
  // The form with the path after the well-known segment, tried ahead of the appended form.
  bool inserted = false;
};

// Well-known URLs of a base with a path: the inserted form ("origin/.well-known/x/path")
// first, then the appended form ("base/.well-known/x"); one URL when the base has no path.
std::vector<WellKnown> well_known_urls(std::string_view base, std::string_view suffix) {
  std::string path = path_of(base);
  WellKnown appended{fmt::format("{}/.well-known/{}", base, suffix)};
  if (path.empty()) return {appended};
  return {WellKnown{fmt::format("{}/.well-known/{}{}", origin_of(base), suffix, path), true}, appended};
}

// Bounds how much of a server's answer goes into an error text.
std::string first_chars(std::string_view text, size_t n) { return std::string(vn::take_chars(text, n)); }

// A browser's request line is a few KiB at most; reading stops here whatever follows.
constexpr size_t kMaxRequestLine = 65536;

// Reads up to and including the first line feed (or to the end of the stream), giving up at
// the deadline so a client that connects and sends nothing cannot hold the sign-in. A line
// that passes kMaxRequestLine is cut there; what was read then counts as the line.
vn::Result<std::string> read_request_line(int fd, Clock::time_point deadline) {
  std::string line;
  char buf[8192];
  for (;;) {
    // Rounded up, so a fraction of a millisecond still waits for one more and does not count as
    // expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return vn::fail("sign-in timed out");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return vn::fail(vn::last_os_error());
    }
    if (r == 0) continue;  // deadline check at the top
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return vn::fail(vn::last_os_error());
    }
    // The client closed without a line feed. The text may be empty; callback_code finds no state
    // in it and sign_in goes on waiting.
    if (n == 0) return line;
    line.append(buf, static_cast<size_t>(n));
    auto nl = line.find('\n');
    if (nl != std::string::npos) {
      // The headers after the first line may have come in the same read; they are not needed and
      // are cut off.
      line.resize(nl + 1);
      return line;
    }
    if (line.size() >= kMaxRequestLine) {
      line.resize(kMaxRequestLine);
      return line;
    }
  }
}

// The HTTP status is 200 in both cases; only the text tells the user how it went. Content-Length
// counts the bytes of the page, which is built first for that reason.
std::string callback_page(bool signed_in) {
  std::string page = fmt::format(
      "<!doctype html><meta charset=utf-8><title>Tarrowind</title><body style=\"font:16px "
      "system-ui;padding:40px\">{}</body>",
      signed_in ? "Signed in. You can close this tab and go back to Tarrowind."
                : "Sign-in did not complete. Go back to Tarrowind.");
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      page.size(), page);
}

vn::Result<vn::Fd> loopback_listener(uint16_t& port) {
  // Non-blocking, so that accept4 returns at once if a client reported by poll has gone again; a
  // blocking accept could then outlast the deadline.
  vn::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return vn::fail(vn::last_os_error());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one; getsockname below reads back which it was. `port` is
  // set only on success, in host byte order.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return vn::fail(vn::last_os_error());
  if (::listen(fd.get(), 16) != 0) return vn::fail(vn::last_os_error());
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return vn::fail(vn::last_os_error());
  port = ntohs(addr.sin_port);
  return fd;
}

// A clock set before 1970 counts as 0.
int64_t wall_now() { return std::max<int64_t>(0, vn::unix_now()); }

}  // namespace

HttpReply parse_reply(std::string_view output) {
  auto [head, body] = split_head_body(output);
  // curl also prints interim "100" heads. For "HTTP/1.1 100 Continue", a blank line and then
  // "HTTP/1.1 200 OK", the first split leaves the real head in the body, so it is split again. The
  // test for "HTTP/" ends the loop when no further head follows.
  while (head.find(" 100 ") != std::string::npos && body.starts_with("HTTP/")) {
    auto next = split_head_body(body);
    head = std::move(next.first);
    body = std::move(next.second);
  }
  HttpReply reply;
  reply.status = status_of(head);
  reply.head = std::move(head);
  reply.body = std::move(body);
  return reply;
}

// Success means that curl got an answer, whatever its status: a 401 or 500 comes back as a reply
// and the caller must look at it. Failures to connect and timeouts are errors.
vn::Result<HttpReply> http_request(std::string_view method, std::string_view url, const Headers& headers,
                                   const std::optional<std::string>& body) {
  // The origin only: a query may carry a code or a token.
  if (vn::on_window_thread())
    vn::expect_off_window_thread(
        fmt::format("HTTP {} {}", method, origin_of(url.substr(0, url.find_first_of("?#")))));
  // "-D -" puts the response head on standard output ahead of the body, where parse_reply splits
  // them. "-s -S" hides the progress meter but keeps error messages. Redirects are not followed,
  // since curl does that only when told to.
  vn::process::Command cmd({"curl", "-s", "-S", "--max-time", "30", "-D", "-", "-X", std::string(method),
                            std::string(url)});
  // Header values may hold tokens: they go to curl in a private file, not on its command line
  // where any local user could read them.
  std::optional<vn::TempDir> header_dir;
  // Declared outside the block so that the directory object lives until curl has run and read the
  // file.
  if (!headers.empty()) {
    header_dir = VN_TRY_CTX(vn::TempDir::create("vendrel-curl"), "run curl");
    std::string lines;
    for (const auto& [name, value] : headers) lines += fmt::format("{}: {}\n", name, value);
    auto file = header_dir->path() / "headers";
    VN_TRY_CTX(vn::write_file_atomic(file, lines, 0600), "run curl");
    // With "@" curl reads the headers from the file, one on each line.
    cmd.arg("-H").arg("@" + file.string());
  }
  // The body goes through standard input, which keeps codes, refresh tokens and client secrets off
  // the command line. --data-binary sends it unaltered, where --data would strip line breaks.
  if (body) cmd.arg("--data-binary").arg("@-");

  vn::process::RunOptions opts;
  if (body) opts.input = *body;
  else opts.input = std::string();  // curl's input is a pipe, closed at once
  // curl gives up after 30 s itself; this only guards against a curl that hangs anyway.
  opts.timeout = std::chrono::seconds(60);
  auto out = vn::process::run(std::move(cmd), opts);
  if (!out) return vn::fail(std::move(out.error()).context("run curl"));
  if (out->timed_out || !out->status.success()) {
    std::string err = vn::lossy_utf8(out->err);
    if (out->timed_out && err.empty()) err = "curl did not finish in time";
    return vn::fail("{} {}: {}", method, url, vn::trim(err));
  }
  // Bytes that are not UTF-8 are replaced before the split, so head and body are valid text for
  // the JSON parser and for error messages.
  return parse_reply(vn::lossy_utf8(out->out));
}

// Finds name="value" in the WWW-Authenticate line of a response head: for Bearer scope="a b" and
// the name "scope" it gives "a b". A value without quotes is not found.
std::optional<std::string> auth_param(std::string_view head, std::string_view name) {
  size_t start = 0;
  while (start <= head.size()) {
    size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view kPrefix = "www-authenticate:";
    bool match = line.size() >= kPrefix.size();
    // Header names ignore case, so each character is lowered and compared with the prefix, which
    // is already in lower case.
    for (size_t i = 0; match && i < kPrefix.size(); ++i)
      match = std::tolower(static_cast<unsigned char>(line[i])) == kPrefix[i];
    if (match) {
      std::string needle = std::string(name) + "=\"";
      auto at = line.find(needle);
      if (at == std::string_view::npos) return std::nullopt;
      auto value_start = at + needle.size();
      auto close = line.find('"', value_start);
      if (close == std::string_view::npos) return std::nullopt;
      return std::string(line.substr(value_start, close - value_start));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Sends an MCP initialize request without a token, because the 401 it should provoke carries the
// hints for the rest: the scope and the address of the metadata.
vn::Result<Discovery> discover(std::string_view url) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"vendrel","version":"2"}}})";
  auto first = VN_TRY(http_request(
      "POST", url, {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}}, body));
  // Any other status ends the attempt, including a 200 from a server that needs no sign-in.
  if (first.status != 401) return vn::fail("{} does not ask for a sign-in (HTTP {})", url, first.status);

  std::string origin = origin_of(url);
  auto challenge_scope = auth_param(first.head, "scope");

  // Protected-resource metadata: the challenge's document, else the well-known one at the
  // origin, first in the form with the resource's path, then without it.
  vn::Json resource_meta;
  if (auto named = auth_param(first.head, "resource_metadata")) {
    auto reply = VN_TRY(http_request("GET", *named, kJsonAccept));
    // The status is not looked at: a body that is no JSON object simply leaves the defaults below
    // in force.
    resource_meta = json_or_null(reply.body);
  } else {
    std::string path = path_of(url);
    std::string plain = origin + "/.well-known/oauth-protected-resource";
    if (!path.empty()) {
      auto reply = VN_TRY(http_request("GET", plain + path, kJsonAccept));
      if (reply.status == 200) resource_meta = json_or_null(reply.body);
    }
    // Also reached when the form with the path answered 200 with something other than a JSON
    // object.
    if (!resource_meta.is_object()) {
      auto reply = VN_TRY(http_request("GET", plain, kJsonAccept));
      resource_meta = json_or_null(reply.body);
    }
  }

  // Without a usable "authorization_servers" entry the server's own origin is taken as the
  // authorization server. Of several listed ones the first is used.
  std::string base = origin;
  if (resource_meta.is_object()) {
    auto it = resource_meta.find("authorization_servers");
    if (it != resource_meta.end() && it->is_array() && !it->empty() && it->front().is_string())
      base = it->front().get<std::string>();
  }
  while (!base.empty() && base.back() == '/') base.pop_back();

  std::optional<vn::Json> server_meta;
  // Both forms of the OAuth document are tried before the OpenID one, so a base with a path costs
  // up to four requests and one without a path two.
  for (const char* doc : {"oauth-authorization-server", "openid-configuration"}) {
    for (const auto& u : well_known_urls(base, doc)) {
      server_meta = VN_TRY(fetch_metadata(u.url, u.inserted));
      if (server_meta) break;
    }
    if (server_meta) break;
  }
  vn::Json meta = server_meta ? std::move(*server_meta) : vn::Json();

  std::optional<std::string> scope;
  // The scope named in the challenge wins over the resource's list. From the list ["a", "b"] the
  // scope becomes "a b", and entries that are not strings are skipped.
  if (challenge_scope) {
    scope = challenge_scope;
  } else if (resource_meta.is_object()) {
    auto it = resource_meta.find("scopes_supported");
    if (it != resource_meta.end() && it->is_array()) {
      std::string joined;
      for (const auto& s : *it) {
        if (!s.is_string()) continue;
        if (!joined.empty()) joined += ' ';
        joined += s.get<std::string>();
      }
      scope = joined;
    }
  }
  // An empty scope is treated as none, so that authorize_url leaves the parameter out.
  if (scope && scope->empty()) scope.reset();

  auto auth = vn::json_opt_string(meta, "authorization_endpoint");
  if (!auth) return vn::fail("no authorization_endpoint");
  auto token = vn::json_opt_string(meta, "token_endpoint");
  if (!token) return vn::fail("no token_endpoint");
  // The registration endpoint may be absent here; sign_in is the one that insists on it.
  return Discovery{*auth, *token, std::string(url), vn::json_opt_string(meta, "registration_endpoint"), scope};
}

vn::Json OAuthState::to_json() const {
  vn::Json j = vn::Json::object();
  j["token_endpoint"] = token_endpoint;
  j["client_id"] = client_id;
  // An absent secret or refresh token is written as null, which from_json reads back as absent.
  j["client_secret"] = client_secret ? vn::Json(*client_secret) : vn::Json();
  j["resource"] = resource;
  j["access_token"] = access_token;
  j["refresh_token"] = refresh_token ? vn::Json(*refresh_token) : vn::Json();
  j["expires_at"] = expires_at;
  return j;
}

std::string OAuthState::to_json_text() const { return vn::dump_json(to_json()); }

vn::Result<OAuthState> OAuthState::from_json(std::string_view text) {
  auto j = VN_TRY(vn::parse_json_strict(text));
  if (!j.is_object()) return vn::fail("an OAuth state must be a JSON object");
  OAuthState s;
  // Both helpers write straight into `s`, which is returned only when every field has been read.
  auto required = [&](const char* key, std::string& into) -> vn::Status {
    auto v = vn::json_opt_string(j, key);
    if (!v) return vn::fail("missing field `{}`", key);
    into = std::move(*v);
    return {};
  };
  auto optional = [&](const char* key, std::optional<std::string>& into) -> vn::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return vn::fail("invalid type for `{}`", key);
    into = it->get<std::string>();
    return {};
  };
  VN_TRY(required("token_endpoint", s.token_endpoint));
  VN_TRY(required("client_id", s.client_id));
  VN_TRY(optional("client_secret", s.client_secret));
  VN_TRY(required("resource", s.resource));
  VN_TRY(required("access_token", s.access_token));
  VN_TRY(optional("refresh_token", s.refresh_token));
  // A missing expiry keeps the field's default; null or a fraction is refused.
  if (auto it = j.find("expires_at"); it != j.end()) {
    if (!it->is_number_integer()) return vn::fail("invalid type for `expires_at`");
    s.expires_at = it->get<int64_t>();
  }
  return s;
}

std::string base64url(std::string_view bytes) { return vn::base64url_encode(bytes); }

// The S256 form of PKCE encodes the raw digest bytes, not their hex text; an encoded hex digest
// would not match what the provider computes.
vn::Result<std::string> challenge(std::string_view verifier) {
  auto digest = VN_TRY(vn::sha256(verifier));
  return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

vn::Result<std::pair<std::string, std::string>> pkce() {
  // 32 bytes fill 43 base64url characters, the shortest verifier PKCE allows, so fewer bytes must
  // not be used.
  std::string verifier = base64url(vn::random_bytes(32));
  std::string ch = VN_TRY(challenge(verifier));
  return std::pair{std::move(verifier), std::move(ch)};
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    // Names and values are encoded one by one, so an "&" or "=" inside a value cannot split a
    // pair. The result serves both as a query and as a form body.
    out += vn::percent_encode(name);
    out += '=';
    out += vn::percent_encode(value);
  }
  return out;
}

// Only the challenge goes through the browser. The verifier stays in sign_in until the token
// exchange, so a code seen on the way cannot be redeemed without it.
std::string authorize_url(const Discovery& d, std::string_view client_id, std::string_view redirect_uri,
                          std::string_view ch, std::string_view state) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"response_type", "code"},
      {"client_id", std::string(client_id)},
      {"redirect_uri", std::string(redirect_uri)},
      {"code_challenge", std::string(ch)},
      {"code_challenge_method", "S256"},
      {"state", std::string(state)},
      {"resource", d.resource},
  };
  if (d.scope) pairs.emplace_back("scope", *d.scope);
  // An endpoint may already have a query of its own; then the parameters are joined on with "&".
  std::string sep = d.authorization_endpoint.find('?') != std::string::npos ? "&" : "?";
  return d.authorization_endpoint + sep + form_encode(pairs);
}

// For "GET /callback?code=a%2Bb&state=s HTTP/1.1" and the expected state "s" this returns "a+b".
vn::Result<std::string> callback_code(std::string_view request_line, std::string_view expected_state) {
  auto w = words(request_line);
  // A line of fewer than two words has no target and so no state, and ends as a state mismatch.
  std::string_view target = w.size() >= 2 ? w[1] : std::string_view();
  auto q = target.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  std::optional<std::string> code, state, error;
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find('&', start);
    std::string_view part = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto eq = part.find('=');
    // Without "=", `eq` is npos and the whole part is the name, with an empty value. If a name is
    // repeated, the last value counts.
    std::string_view name = part.substr(0, eq);
    std::string value =
        eq == std::string_view::npos ? std::string() : vn::lossy_utf8(vn::percent_decode(part.substr(eq + 1), true));
    if (name == "code") code = std::move(value);
    else if (name == "state") state = std::move(value);
    else if (name == "error") error = std::move(value);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The state is checked first: anyone on this machine can reach the loopback port, and only
  // the awaited redirect may end the sign-in, even with an error.
  if (!state || *state != expected_state) return vn::fail("state mismatch (ignored a callback that was not ours)");
  if (error) return vn::fail("the provider refused: {}", *error);
  if (!code) return vn::fail("no code in the callback");
  return *code;
}

// Builds the new state from an answer of the token endpoint; `tmpl` supplies the endpoint, client
// and resource, which are carried over from it.
vn::Result<OAuthState> token_response(const vn::Json& answer, const OAuthState& tmpl, int64_t now) {
  auto access = vn::json_opt_string(answer, "access_token");
  if (!access) return vn::fail("no access_token: {}", first_chars(vn::dump_json(answer), 200));
  OAuthState s;
  s.token_endpoint = tmpl.token_endpoint;
  s.client_id = tmpl.client_id;
  s.client_secret = tmpl.client_secret;
  s.resource = tmpl.resource;
  s.access_token = std::move(*access);
  auto refresh = vn::json_opt_string(answer, "refresh_token");
  // A provider may leave the refresh token out of a refresh answer, meaning that the old one stays
  // valid. Dropping it here would force a new sign-in at the next expiry.
  s.refresh_token = refresh ? refresh : tmpl.refresh_token;
  // 0 stands for an unknown expiry, for which fresh_token does not refresh.
  s.expires_at = 0;
  if (answer.is_object()) {
    auto it = answer.find("expires_in");
    if (it != answer.end() && it->is_number_integer()) {
      // An unsigned value above INT64_MAX would turn negative when read as int64_t, so it is
      // treated as no expiry.
      bool fits = it->is_number_unsigned() ? it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX) : true;
      if (fits) {
        int64_t in = it->get<int64_t>();
        int64_t at;
        // With `now` at 1000 and "expires_in" 3600 the expiry is 4600; a sum that overflows leaves
        // it at 0.
        if (!__builtin_add_overflow(now, in, &at)) s.expires_at = at;
      }
    }
  }
  return s;
}

vn::Result<OAuthState> token_response(const vn::Json& answer, const OAuthState& tmpl) {
  return token_response(answer, tmpl, wall_now());
}

// Returns true when `state` was replaced and should be stored, false when the token needs no
// refresh. On an error `state` is unchanged.
vn::Result<bool> fresh_token(OAuthState& state, int64_t now) {
  if (state.expires_at == 0) return false;
  // A stored expiry near the lowest integer must not wrap around.
  int64_t due_from = 0;
  // The 60 seconds are a margin so that a token does not run out on its way to the server: one
  // that expires at 4600 is refreshed from 4540 on.
  if (__builtin_sub_overflow(state.expires_at, int64_t{60}, &due_from)) due_from = INT64_MIN;
  if (now < due_from) return false;
  if (!state.refresh_token) return vn::fail("expired and no refresh token: sign in again");
  std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "refresh_token"},
      {"refresh_token", *state.refresh_token},
      {"client_id", state.client_id},
      {"resource", state.resource},
  };
  if (state.client_secret) form.emplace_back("client_secret", *state.client_secret);
  auto reply = VN_TRY(http_request(
      "POST", state.token_endpoint,
      {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}}, form_encode(form)));
  auto next = token_response(json_or_null(reply.body), state, now);
  // The status is not tested by itself; what counts is whether the answer holds an access token.
  // The status only helps to explain a failure.
  if (!next) return vn::fail("refresh failed (HTTP {}): {}", reply.status, next.error().message());
  state = std::move(*next);
  return true;
}

vn::Result<bool> fresh_token(OAuthState& state) { return fresh_token(state, wall_now()); }

// Blocks until the user has finished in the browser or `limit` has passed. The limit covers the
// wait for the redirect; the HTTP requests before and after it have their own timeouts.
vn::Result<OAuthState> sign_in(std::string_view url, std::chrono::milliseconds limit) {
  auto d = VN_TRY(discover(url));

  uint16_t port = 0;
  // Opened before the registration because the redirect address sent there must already contain
  // the real port.
  auto listener = VN_TRY_CTX(loopback_listener(port), "loopback listener");
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", port);

  if (!d.registration_endpoint) return vn::fail("{} has no dynamic client registration", url);

  vn::Json reg = vn::Json::object();
  reg["client_name"] = "Tarrowind";
  reg["redirect_uris"] = vn::Json::array({redirect_uri});
  reg["grant_types"] = vn::Json::array({"authorization_code", "refresh_token"});
  reg["response_types"] = vn::Json::array({"code"});
  // Asks to be a client without a secret, since PKCE protects the exchange. A provider may still
  // issue a secret, which is then kept and sent with each token request.
  reg["token_endpoint_auth_method"] = "none";
  auto reg_reply = VN_TRY(http_request("POST", *d.registration_endpoint,
                                       {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                                       vn::dump_json(reg)));
  vn::Json reg_answer = json_or_null(reg_reply.body);
  auto client_id = vn::json_opt_string(reg_answer, "client_id");
  if (!client_id)
    return vn::fail("client registration failed (HTTP {}): {}", reg_reply.status, first_chars(reg_reply.body, 200));
  auto client_secret = vn::json_opt_string(reg_answer, "client_secret");

  auto [verifier, ch] = VN_TRY(pkce());
  // Ties the redirect to this one attempt: callback_code refuses a request that does not repeat
  // it.
  std::string state = base64url(vn::random_bytes(16));

  // The desktop's opener shows the page in the default browser; it is reaped in the
  // background so no zombie is left.
  {
    vn::process::Command open({"xdg-open", authorize_url(d, *client_id, redirect_uri, ch, state)});
    open.out = vn::process::Stdio::Null;
    open.err = vn::process::Stdio::Null;
    auto child = vn::process::Child::spawn(open);
    if (!child) return vn::fail(std::move(child.error()).context("open the browser"));
    child->detach_reaped();
  }

  auto deadline = Clock::now() + limit;
  std::string code;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return vn::fail("sign-in timed out");
    pollfd p{listener.get(), POLLIN, 0};
    // Waits at most 200 ms at a time and then looks at the deadline again, which also keeps the
    // value within an int for a large `limit`.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 200)));
    if (r < 0 && errno != EINTR) return vn::fail(vn::last_os_error());
    if (r <= 0) continue;
    vn::Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      // The client went away between poll and accept4, or a signal came; neither ends the sign-in.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return vn::fail(vn::last_os_error());
    }
    // Uses the same deadline as the loop, so a slow client does not extend the total wait.
    auto line = VN_TRY(read_request_line(conn.get(), deadline));
    if (!vn::is_valid_utf8(line)) return vn::fail("stream did not contain valid UTF-8");
    auto got = callback_code(line, state);
    (void)vn::write_all(conn.get(), callback_page(got.has_value()));
    // Closed before the token exchange, so the browser finishes loading the page at once.
    conn.reset();
    if (got) {
      code = std::move(*got);
      break;
    }
    // Depends on the wording of the error in callback_code. If that text changes without this
    // line, a stray request to the port would end the sign-in.
    if (got.error().message().find("state mismatch") != std::string::npos) continue;
    return std::unexpected(std::move(got.error()));
  }

  // The redirect address must be the same as in authorize_url, and the verifier must match the
  // challenge sent there, or the provider refuses the code.
  std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "authorization_code"}, {"code", code},          {"redirect_uri", redirect_uri},
      {"client_id", *client_id},            {"code_verifier", verifier}, {"resource", std::string(url)},
  };
  if (client_secret) form.emplace_back("client_secret", *client_secret);
  auto reply = VN_TRY(http_request(
      "POST", d.token_endpoint,
      {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}}, form_encode(form)));
  // Fields in the order of the struct. The access token is empty because token_response takes it
  // from the answer, and with no refresh token here only one from the answer can be stored.
  OAuthState tmpl{d.token_endpoint, *client_id, client_secret, std::string(url), "", std::nullopt, 0};
  auto result = token_response(json_or_null(reply.body), tmpl);
  if (!result) return vn::fail("token exchange failed (HTTP {}): {}", reply.status, result.error().message());
  return result;
}

}  // namespace vn_core::oauth
