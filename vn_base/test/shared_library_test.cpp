/*
 * Loads the C library at run time and calls a function bound from it, then checks that a failed
 * load and a failed lookup each name what was sought.
 */
#include "vn_base/shared_library.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(SharedLibrary, FindsFunctionsOfALoadedLibrary) {
  auto libc = vn::open_library("libc.so.6");
  ASSERT_TRUE(libc) << libc.error();
  pid_t (*own_pid)() = nullptr;
  ASSERT_TRUE(vn::bind_function(*libc, "libc.so.6", "getpid", own_pid));
  EXPECT_EQ(own_pid(), ::getpid());
}

TEST(SharedLibrary, ErrorsNameWhatIsMissing) {
  auto missing = vn::open_library("libvn-no-such-library.so.7");
  ASSERT_FALSE(missing);
  // The message names the failed step; the dynamic loader's own reason is checked separately, in
  // the cause.
  EXPECT_EQ(missing.error().message(), "load libvn-no-such-library.so.7");
  EXPECT_NE(missing.error().cause().find("cannot open shared object file"), std::string::npos)
      << missing.error();

  auto libc = vn::open_library("libc.so.6");
  ASSERT_TRUE(libc);
  void (*none)() = nullptr;
  auto symbol = vn::bind_function(*libc, "libc.so.6", "vn_no_such_function", none);
  ASSERT_FALSE(symbol);
  EXPECT_EQ(symbol.error().message(), "find vn_no_such_function in libc.so.6");
  // After a failed lookup the pointer must be null, not a stray address.
  EXPECT_EQ(none, nullptr);
}

}  // namespace
