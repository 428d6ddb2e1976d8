// OAuth 2 sign-in for MCP servers reached over HTTP: discovery of the authorization server,
// dynamic client registration, PKCE, a loopback redirect, token exchange and refresh. Every
// request runs the `curl` program once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_base/json.hpp"

namespace vn_core::oauth {

// The outcome of one HTTP request.
struct HttpReply {
  // Status line and header lines of the final response, without the blank line ending them.
  std::string head;
  // Status code from the first line of `head`; 0 when none can be read there.
  uint16_t status = 0;
  std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request through `curl` (30 s limit, no redirects followed). Any HTTP status is a
// success; only a failure to run curl, or curl's own failure, is an error. The body and the
// headers reach curl through its standard input and a private 0600 file, never its arguments.
vn::Result<HttpReply> http_request(std::string_view method, std::string_view url, const Headers& headers,
                                   const std::optional<std::string>& body = std::nullopt);

// Splits curl's output (`-D -`) into head, status and body, skipping "100 Continue" blocks.
HttpReply parse_reply(std::string_view output);

// One quoted parameter of the first WWW-Authenticate line of `head`.
std::optional<std::string> auth_param(std::string_view head, std::string_view name);

struct Discovery {
  std::string authorization_endpoint;
  std::string token_endpoint;
  // The MCP server URL, sent as `resource` with every later request.
  std::string resource;
  std::optional<std::string> registration_endpoint;
  // Space-separated; never empty.
  std::optional<std::string> scope;
};

// Finds the authorization server of an MCP server that answers 401 to an unauthenticated
// initialize request.
vn::Result<Discovery> discover(std::string_view url);

struct OAuthState {
  std::string token_endpoint;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string resource;
  std::string access_token;
  std::optional<std::string> refresh_token;
  // Unix seconds at which the access token runs out; 0 means no known expiry.
  int64_t expires_at = 0;

  // All seven keys in order, absent options as null.
  vn::Json to_json() const;
  // Compact JSON text of to_json().
  std::string to_json_text() const;
  // Strict: a repeated key makes the object invalid; the four required keys must be strings.
  static vn::Result<OAuthState> from_json(std::string_view text);

  bool operator==(const OAuthState&) const = default;
};

// Signs in through the user's browser; blocks for the whole exchange, at most `limit` waiting
// for the redirect (counted from when the browser was started).
vn::Result<OAuthState> sign_in(std::string_view url, std::chrono::milliseconds limit);

// Refreshes the tokens from 60 s before they run out. True when it refreshed (the state is then
// replaced); false when nothing was due. On failure the state is unchanged.
vn::Result<bool> fresh_token(OAuthState& state);
// As above with the wall-clock time given (Unix seconds).
vn::Result<bool> fresh_token(OAuthState& state, int64_t now);

// PKCE (S256): a verifier of 32 random bytes and its challenge.
vn::Result<std::pair<std::string, std::string>> pkce();
vn::Result<std::string> challenge(std::string_view verifier);
std::string base64url(std::string_view bytes);
std::string authorize_url(const Discovery& discovery, std::string_view client_id, std::string_view redirect_uri,
                          std::string_view challenge, std::string_view state);
// The code of the redirect's request line. A missing or foreign state fails with "state
// mismatch (ignored a callback that was not ours)" before anything else is looked at.
vn::Result<std::string> callback_code(std::string_view request_line, std::string_view expected_state);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
// A new state from a token endpoint's answer, the rest copied from `tmpl`; `now` is Unix seconds.
vn::Result<OAuthState> token_response(const vn::Json& answer, const OAuthState& tmpl);
vn::Result<OAuthState> token_response(const vn::Json& answer, const OAuthState& tmpl, int64_t now);

}  // namespace vn_core::oauth
