/*
 * Tests the OAuth sign-in helpers one at a time: splitting a raw HTTP reply, reading the challenge
 * header, making the PKCE pair, building the authorize URL, taking the code out of the callback
 * request line, and turning a token response into stored state. The tests share nothing, and
 * several walk a table of inputs and print the input when a row fails. The current time is passed
 * in as a plain number, 1000 here, so expiry results can be compared exactly.
 */
#include "vn_core/oauth.hpp"

#include <gtest/gtest.h>

namespace oauth = vn_core::oauth;

namespace {

TEST(OAuthReply, SplitsHeadBodyAndSkipsInterimResponses) {
  struct Case {
    std::string out;
    std::string head;
    uint16_t status;
    std::string body;
  };
  // The 100 head is dropped and the 401 block after it is what comes back. Without a blank line
  // the whole text is head and the body is empty. A status that cannot be read gives 0: "garbage"
  // has none, and 99999 is more than the 65535 a uint16_t can hold. A leading plus is accepted, so
  // "+201" reads as 201.
  for (const auto& c : std::vector<Case>{
           {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\n\r\n{\"e\":1}",
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer", 401, "{\"e\":1}"},
           {"HTTP/1.1 200 OK\r\nA: b", "HTTP/1.1 200 OK\r\nA: b", 200, ""},
           {"HTTP/2 404\r\n\r\n", "HTTP/2 404", 404, ""},
           {"HTTP/1.1 +201 Created\r\n\r\nx", "HTTP/1.1 +201 Created", 201, "x"},
           {"garbage\r\n\r\nbody", "garbage", 0, "body"},
           {"HTTP/1.1 99999 Big\r\n\r\n", "HTTP/1.1 99999 Big", 0, ""},
           {"", "", 0, ""},
       }) {
    auto r = oauth::parse_reply(c.out);
    EXPECT_EQ(r.head, c.head) << c.out;
    EXPECT_EQ(r.status, c.status) << c.out;
    EXPECT_EQ(r.body, c.body) << c.out;
  }
}

TEST(OAuthAuthParam, ReadsOnlyTheFirstChallengeLine) {
  std::string head =
      "HTTP/1.1 401 Unauthorized\r\nwww-AUTHENTICATE: Bearer resource_metadata=\"https://x/meta\", "
      "myscope=\"a b\"\r\nWWW-Authenticate: Bearer error=\"second\"";
  // The header name is matched in any letter case.
  EXPECT_EQ(oauth::auth_param(head, "resource_metadata"), "https://x/meta");
  // A name may be the tail of a longer word.
  EXPECT_EQ(oauth::auth_param(head, "scope"), "a b");
  EXPECT_EQ(oauth::auth_param(head, "error"), std::nullopt);
  EXPECT_EQ(oauth::auth_param("HTTP/1.1 401\r\nWWW-Authenticate: Bearer resource_metadata=https://x", "resource_metadata"),
            std::nullopt);
  EXPECT_EQ(oauth::auth_param("HTTP/1.1 401\r\nWWW-Authenticate: Bearer scope=\"open", "scope"), std::nullopt);
  EXPECT_EQ(oauth::auth_param("HTTP/1.1 401\r\nX: y", "scope"), std::nullopt);
}

TEST(OAuthPkce, ChallengeMatchesTheRfcVectorAndPairsAgree) {
  EXPECT_EQ(oauth::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk").value(),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // A SHA-256 digest is 32 bytes, and 256 bits at 6 bits a character round up to 43 characters of
  // unpadded base64url. For the verifier, 43 is also the shortest length PKCE allows.
  auto [verifier, ch] = oauth::pkce().value();
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(ch.size(), 43u);
  EXPECT_EQ(oauth::challenge(verifier).value(), ch);
  EXPECT_NE(oauth::pkce().value().first, verifier);
  // The bits of FB FF split into 62, 63 and 60, which are '-', '_' and '8' in the URL alphabet.
  // Plain base64 would give "+/8=", with characters that need escaping in a URL.
  EXPECT_EQ(oauth::base64url("\xfb\xff"), "-_8");
}

TEST(OAuthUrls, FormEncodingAndAuthorizeUrl) {
  // A space becomes %20 and not a plus, é is escaped as its two UTF-8 bytes C3 A9, and ~ is
  // unreserved and stays as it is.
  EXPECT_EQ(oauth::form_encode({{"a", "x y"}, {"b", "é~"}}), "a=x%20y&b=%C3%A9~");
  EXPECT_EQ(oauth::form_encode({{"redirect_uri", "http://127.0.0.1:5000/callback"}}),
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback");
  // This endpoint already has a query, so the parameters are joined on with & and tenant=1
  // survives. No scope is set, so the URL has no scope parameter at all.
  oauth::Discovery d{"https://as/authorize?tenant=1", "https://as/token", "https://mcp/x", std::nullopt, std::nullopt};
  EXPECT_EQ(oauth::authorize_url(d, "cid", "http://127.0.0.1:1/callback", "CH", "ST"),
            "https://as/authorize?tenant=1&response_type=code&client_id=cid&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%"
            "2Fcallback&code_challenge=CH&code_challenge_method=S256&state=ST&resource=https%3A%2F%2Fmcp%2Fx");
  // Without a query in the endpoint the first parameter follows a ?, and a scope that is set goes
  // last.
  d.authorization_endpoint = "https://as/authorize";
  d.scope = "read write";
  EXPECT_TRUE(oauth::authorize_url(d, "c", "r", "h", "s").starts_with("https://as/authorize?response_type=code&"));
  EXPECT_TRUE(oauth::authorize_url(d, "c", "r", "h", "s").ends_with("&scope=read%20write"));
}

TEST(OAuthCallback, StateIsCheckedBeforeAnythingElse) {
  struct Case {
    std::string line;
    std::string want;  // the code, or "error: <message>"
  };
  const std::string mismatch = "error: state mismatch (ignored a callback that was not ours)";
  // When a name is repeated the last value counts: state=S2 followed by state=S1 passes, and
  // code=1 followed by code=2 gives 2. A plus reads as a space and %2F as a slash. With the right
  // state, an error outranks a code in the same request. The byte FF is not valid UTF-8 and comes
  // back as U+FFFD. Lines with no query, or no text, have no state and so fail as a mismatch.
  for (const auto& c : std::vector<Case>{
           {"GET /callback?code=a+b%2Fc&state=S1 HTTP/1.1\r\n", "a b/c"},
           {"GET /callback?code=x&state=S2 HTTP/1.1\r\n", mismatch},
           {"GET /favicon.ico HTTP/1.1\r\n", mismatch},
           {"GET /callback?state=S1&error=access_denied&code=x HTTP/1.1\r\n", "error: the provider refused: access_denied"},
           // A refusal without our state is someone else's request: ignored, not the end of the sign-in.
           {"GET /callback?error=access_denied HTTP/1.1\r\n", mismatch},
           {"GET /callback?state=S1 HTTP/1.1\r\n", "error: no code in the callback"},
           {"GET /callback?state=S2&code=c&state=S1 HTTP/1.1\r\n", "c"},
           {"GET /callback?code=1&code=2&state=S1 HTTP/1.1\r\n", "2"},
           {"GET /callback?code=%FF&state=S1 HTTP/1.1\r\n", "\xEF\xBF\xBD"},
           {"GET", mismatch},
           {"", mismatch},
       }) {
    auto r = oauth::callback_code(c.line, "S1");
    EXPECT_EQ(r ? *r : "error: " + r.error().message(), c.want) << c.line;
  }
}

TEST(OAuthTokens, TokenResponseLifetimesAndRefreshTokens) {
  // The template supplies what a token response does not carry: endpoint, client and resource, and
  // the refresh token to keep when the response has none.
  oauth::OAuthState tmpl{"https://as/token", "cid", "sec", "https://mcp", "", "old-refresh", 0};
  auto parse = [](const char* s) { return vn::parse_json(s).value(); };

  auto a = oauth::token_response(parse(R"({"access_token":"A","expires_in":3600})"), tmpl, 1000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->access_token, "A");
  // 1000 now plus a lifetime of 3600 seconds.
  EXPECT_EQ(a->expires_at, 4600);
  EXPECT_EQ(a->refresh_token, "old-refresh");
  EXPECT_EQ(a->client_secret, "sec");

  // A refresh token that is present replaces the old one even when it is empty. Only a whole
  // number is taken as a lifetime: 1.5, the string "60" and a missing value all leave the expiry
  // at 0, which fresh_token treats as never expiring.
  auto b = oauth::token_response(parse(R"({"access_token":"B","refresh_token":"","expires_in":1.5})"), tmpl, 1000);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->refresh_token, "");
  EXPECT_EQ(b->expires_at, 0);
  EXPECT_EQ(oauth::token_response(parse(R"({"access_token":"C","expires_in":"60"})"), tmpl, 1000)->expires_at, 0);
  EXPECT_EQ(oauth::token_response(parse(R"({"access_token":"C"})"), tmpl, 1000)->expires_at, 0);
  // Adding 1000 to the largest int64 would overflow, so this lifetime also ends as 0.
  EXPECT_EQ(oauth::token_response(parse(R"({"access_token":"C","expires_in":9223372036854775807})"), tmpl, 1000)
                ->expires_at,
            0);

  auto none = oauth::token_response(vn::Json(), tmpl, 1000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no access_token: null");
  std::string long_error(300, 'e');
  // The response quoted in the message is cut to 200 bytes. The 300 letters alone exceed that, so
  // the size is the prefix plus exactly 200.
  auto cut = oauth::token_response(vn::Json{{"error", long_error}}, tmpl, 1000);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message().size(), std::string("no access_token: ").size() + 200);
}

TEST(OAuthTokens, FreshTokenSendsNothingWhenNotDue) {
  oauth::OAuthState s{"http://127.0.0.1:9/token", "cid", std::nullopt, "r", "A", "R", 0};
  // expires_at 0 never expires; 61 s ahead is not due yet. Neither reaches the (closed) endpoint.
  EXPECT_EQ(oauth::fresh_token(s, 1000), false);
  s.expires_at = 1061;
  EXPECT_EQ(oauth::fresh_token(s, 1000), false);
  s.refresh_token.reset();
  // With 60 seconds left the token is already due, one second closer than the case above. There is
  // no refresh token to use, so the call fails and leaves the access token as it was.
  s.expires_at = 1060;
  auto r = oauth::fresh_token(s, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "expired and no refresh token: sign in again");
  EXPECT_EQ(s.access_token, "A");
  // A stored expiry at the lowest integer is long past, not wrapped around into the future.
  s.expires_at = INT64_MIN;
  auto lowest = oauth::fresh_token(s, 1000);
  ASSERT_FALSE(lowest);
  EXPECT_EQ(lowest.error().message(), "expired and no refresh token: sign in again");
}

TEST(OAuthState, JsonRoundTripAndStrictReading) {
  oauth::OAuthState s{"t", "c", std::nullopt, "r", "a", "rt", 42};
  // The text is compared exactly, so the key order and the null for an absent secret are both
  // pinned.
  EXPECT_EQ(s.to_json_text(),
            R"({"token_endpoint":"t","client_id":"c","client_secret":null,"resource":"r","access_token":"a","refresh_token":"rt","expires_at":42})");
  EXPECT_EQ(oauth::OAuthState::from_json(s.to_json_text()).value(), s);
  // An unknown key such as x is ignored, and absent optional keys take their defaults.
  auto no_expiry = oauth::OAuthState::from_json(R"({"token_endpoint":"t","client_id":"c","resource":"r","access_token":"a","x":1})");
  ASSERT_TRUE(no_expiry);
  EXPECT_EQ(no_expiry->expires_at, 0);
  EXPECT_EQ(no_expiry->refresh_token, std::nullopt);
  // A missing access_token fails the whole read. So does a key given twice, instead of one of its
  // values winning.
  EXPECT_FALSE(oauth::OAuthState::from_json(R"({"token_endpoint":"t","client_id":"c","resource":"r"})"));
  EXPECT_FALSE(oauth::OAuthState::from_json(
      R"({"token_endpoint":"t","client_id":"c","resource":"r","access_token":"a","access_token":"b"})"));
  EXPECT_FALSE(oauth::OAuthState::from_json("[]"));
  EXPECT_FALSE(oauth::OAuthState::from_json("not json"));
}

}  // namespace
