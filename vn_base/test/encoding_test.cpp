/*
 * Checks hashing, base64, percent-encoding and random bytes against fixed results, round trips and
 * malformed input. File hashes are compared with the in-memory hash of the same bytes, which the
 * known digests check first.
 */
#include "vn_base/encoding.hpp"

#include <gtest/gtest.h>

#include "vn_base/fs.hpp"

namespace {

TEST(Encoding, Sha256KnownVectors) {
  EXPECT_EQ(vn::sha256_hex("").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(vn::sha256_hex("abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto dir = vn::TempDir::create();
  ASSERT_TRUE(dir);
  // Long enough to span several reads if hashed in pieces: at 64 KiB each, four.
  std::string big(200000, 'q');
  ASSERT_TRUE(vn::write_file_atomic(dir->path() / "f", big));
  auto file_hash = vn::sha256_file(dir->path() / "f");
  ASSERT_TRUE(file_hash);
  EXPECT_EQ(*file_hash, vn::sha256_hex(big).value());
  auto missing = vn::sha256_file(dir->path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().cause(), "No such file or directory");
  // A folder opens but cannot be read: the system's text, not a made-up one.
  auto folder = vn::sha256_file(dir->path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().cause(), "Is a directory");
}

TEST(Encoding, Base64RoundTripsBothAlphabets) {
  struct Case {
    std::string in, std, url;
  };
  // Lengths 0 to 3 cover each padding case. The last row's bytes split into the six-bit values 62,
  // 63, 63, 62, the two digits where the alphabets differ.
  for (const auto& c : std::vector<Case>{{"", "", ""},
                                         {"f", "Zg==", "Zg"},
                                         {"fo", "Zm8=", "Zm8"},
                                         {"foo", "Zm9v", "Zm9v"},
                                         {"\xfb\xff\xfe", "+//+", "-__-"}}) {
    EXPECT_EQ(vn::base64_encode(c.in), c.std);
    EXPECT_EQ(vn::base64url_encode(c.in), c.url);
    EXPECT_EQ(vn::base64_decode(c.std).value(), c.in);
    EXPECT_EQ(vn::base64url_decode(c.url).value(), c.in);
  }
  EXPECT_FALSE(vn::base64_decode("ab$d"));
  // Five characters leave one over after a group of four, and its six bits cannot fill a byte.
  EXPECT_FALSE(vn::base64_decode("abcde"));
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(vn::base64_decode(vn::base64_encode(all)).value(), all);
}

TEST(Encoding, PercentEncoding) {
  EXPECT_EQ(vn::percent_encode("a b&c=d/é~-._"), "a%20b%26c%3Dd%2F%C3%A9~-._");
  // Malformed or cut-off escapes pass through unchanged.
  EXPECT_EQ(vn::percent_decode("a%20b%2Fc%zz%4"), "a b/c%zz%4");
  // With the flag set, a literal plus becomes a blank, but one decoded from %2B must stay a plus.
  EXPECT_EQ(vn::percent_decode("a+b%2B", true), "a b+");
  EXPECT_EQ(vn::percent_decode("a+b", false), "a+b");
  EXPECT_EQ(vn::percent_decode(vn::percent_encode("ünï cøde\n")), "ünï cøde\n");
}

TEST(Encoding, RandomBytesDiffer) {
  auto a = vn::random_bytes(32), b = vn::random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two equal 32-byte draws are too unlikely to make this flaky.
  EXPECT_NE(a, b);
}

}  // namespace
