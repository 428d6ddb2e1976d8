/*
 * Checks how an error gathers context on its way up through nested calls, and how errno values
 * turn into messages. parse_port fails at the bottom, open_server and start each wrap that
 * failure, and the tests compare the outermost text with the whole chain.
 */
#include "vn_base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

vn::Result<int> parse_port(std::string_view s) {
  if (s.empty()) return vn::fail("empty");
  // Fixed for non-empty input, so open_server("8") yields 80 + 1 = 81.
  return 80;
}

vn::Result<int> open_server(std::string_view s) {
  int port = VN_TRY_CTX(parse_port(s), "read port {}", "x");
  return port + 1;
}

vn::Status start(std::string_view s) {
  VN_TRY_CTX(open_server(s), "start server");
  return {};
}

TEST(Error, ChainFormatsOutermostOrWhole) {
  auto r = start("");
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{}", r.error()), "start server");
  EXPECT_EQ(fmt::format("{:#}", r.error()), "start server: read port x: empty");
  EXPECT_EQ(r.error().cause(), "empty");
  // One link for the original failure and one for each of the two wrapping calls.
  EXPECT_EQ(r.error().chain().size(), 3u);
  EXPECT_TRUE(start("8"));
  EXPECT_EQ(*open_server("8"), 81);
}

TEST(Error, ErrnoTextsAreTheSystemsWords) {
  auto e = vn::errno_error(ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory");
  EXPECT_TRUE(e.is_not_found());
  EXPECT_EQ(vn::errno_error(EACCES).message(), "Permission denied");
  EXPECT_FALSE(vn::errno_error(EACCES).is_not_found());
  auto wrapped = vn::with_context(vn::Result<int>(vn::fail(vn::errno_error(EEXIST))), "create {}", "/x");
  EXPECT_EQ(fmt::format("{:#}", wrapped.error()), "create /x: File exists");
}

}  // namespace
