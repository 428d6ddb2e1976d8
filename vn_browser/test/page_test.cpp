// The plain functions of the page actions: the local-address test and the screenshot name.
#include <gtest/gtest.h>

#include "vn_browser/browser.hpp"

TEST(IsLocal, OnlyLoopbackAddressesAndAboutPages) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"about:blank", true},
      {"localhost:8080", true},
      {"http://localhost", true},
      {"http://localhost:3000/path?q=1", true},
      {"https://127.0.0.1/", true},
      {"ws://127.0.0.1:9222", true},
      {"http://127.5.5.5:80/x", true},
      {"http://127.255.255.255/", true},
      {"http://[::1]:8000/", true},
      {"http://[::1]", true},
      {"http://localhost#frag", true},
      {"http://app.localhost/", true},
      {"http://a.b.localhost:5173/", true},
      {"http://localhost./", true},
      {"http://127.0.0.1./x", true},
      {"http://local%68ost/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"HTTP://localhost/", true},
      {"wss://localhost/socket", true},
      // Not local.
      {"http://localhost:1@172.17.0.1:8000/", false},
      {"http://localhost@172.17.0.1/", false},
      {"http://127.0.0.1:80@evil.example/", false},
      {"http://user:pw@localhost/", false},
      {"http://a@b@localhost/", false},
      {"http://evil.example\\@localhost/", false},
      {"http://evil.example\\.localhost/", false},
      {"http://evil.example%2f.localhost/", false},
      {"http://localhost%2f@evil.example/", false},
      {"http://127.0.0.1%2eevil.example/", false},
      {"http://loc\talhost/", false},
      {"http://localhost\n.evil.example/", false},
      {"http://localhost .evil.example/", false},
      {"http://localhost:99999/", false},
      {"http://localhost..evil/", false},
      {"http://evil.example./", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[fe80::1%25lo]/", false},
      {"http://2130706433/", false},
      {"http://0177.0.0.1/", false},
      {"localhost:1@evil.example", false},
      {"javascript:fetch('http://localhost/')", false},
      {"data:text/html,<a href=http://localhost/>", false},
      {"view-source:http://evil.example/", false},
      {"http:evil.example", false},
      {"http://127.evil.example/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.256/", false},
      {"http://127.0.0/", false},
      {"http://127.0.0.1.2/", false},
      {"http://0x7f.0.0.1/", false},
      {"http://LOCALHOST/", false},
      {"http://0.0.0.0:8000/", false},
      {"http://localhost.evil.example/", false},
      {"http://user@localhost/", false},
      {"http://localhost@evil.example/", false},
      {"file:///tmp/a.html", false},
      {"http://[::2]/", false},
      {"https://example.com/", false},
      {"", false},
  };
  for (const auto& k : cases) EXPECT_EQ(vn_browser::is_local(k.url), k.local) << k.url;
}

TEST(ShotPath, MillisecondsThenTheNumberPaddedToFourDigits) {
  struct Case {
    uint64_t n;
    // Four digits are a minimum width: 7 becomes 0007, while 12345 keeps all five digits and is
    // not cut.
    const char* suffix;
  } cases[] = {{7, "-0007.png"}, {0, "-0000.png"}, {12345, "-12345.png"}};
  // Read before any name is made and in the same unit, so the time in each name can be equal or
  // later, not earlier.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  for (const auto& k : cases) {
    auto p = vn_browser::shot_path("/data/shots/42", k.n);
    EXPECT_EQ(p.parent_path(), "/data/shots/42");
    std::string name = p.filename().string();
    // This must stop the test on a mismatch, because the subtraction below would wrap around for a
    // name shorter than the suffix.
    ASSERT_TRUE(name.ends_with(k.suffix)) << name;
    // For n = 7 the suffix "-0007.png" has 9 characters, and what stands before them is the time.
    std::string ms = name.substr(0, name.size() - std::string(k.suffix).size());
    ASSERT_FALSE(ms.empty());
    // std::stoll accepts a sign and ignores trailing letters, so the digits are checked
    // separately; an empty string, ruled out above, would make it throw.
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_GE(std::stoll(ms), before) << name;
  }
}
