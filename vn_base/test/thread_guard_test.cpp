#include "vn_base/thread_guard.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "vn_base/process.hpp"

namespace {

// The guard's handler throws what it was told, so the call it guards stops there.
struct Fired {
  std::string what;
};
void throw_fired(std::string_view what) {
  throw Fired{std::string(what)};
}

// What `call` made the guard say on a new thread, marked as the window's or not; nothing when it
// let the call through.
std::optional<std::string> guard_says(bool marked, const std::function<void()>& call) {
  std::optional<std::string> said;
  std::thread([&] {
    std::optional<vn::WindowThreadScope> scope;
    if (marked) scope.emplace();
    try {
      call();
    } catch (const Fired& f) {
      said = f.what;
    }
  }).join();
  return said;
}

class WindowThreadGuard : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = vn::set_window_thread_guard_handler(throw_fired); }
  void TearDown() override { vn::set_window_thread_guard_handler(previous_); }
  vn::WindowThreadGuardHandler previous_ = nullptr;
};

TEST_F(WindowThreadGuard, IsBuiltIntoTheTestBuild) {
  EXPECT_TRUE(vn::window_thread_guard_enabled());
}

TEST_F(WindowThreadGuard, FailsAProcessRunOrAWaitOnTheMarkedThreadOnly) {
  auto run_true = [] { (void)vn::process::run(vn::process::Command({"true"})); };
  EXPECT_EQ(guard_says(true, run_true), "run true");
  EXPECT_EQ(guard_says(false, run_true), std::nullopt);

  // Starting a child is fine on the window's thread; waiting for it is not.
  auto child = vn::process::Child::spawn(vn::process::Command({"sleep", "60"}));
  ASSERT_TRUE(child);
  EXPECT_EQ(guard_says(true, [&] { (void)child->try_wait(); }), std::nullopt);
  EXPECT_EQ(guard_says(true, [&] { (void)child->wait(); }), fmt::format("wait for child {}", child->pid()));
  EXPECT_EQ(guard_says(true, [&] { (void)child->wait_timeout(std::chrono::seconds(5)); }),
            fmt::format("wait for child {}", child->pid()));
  EXPECT_EQ(guard_says(true, [&] { (void)vn::process::communicate(*child); }),
            fmt::format("wait for the output of child {}", child->pid()));
  child->kill();
  EXPECT_TRUE(child->wait());
}

TEST_F(WindowThreadGuard, TheMarkIsPerThreadAndAScopeRestoresIt) {
  EXPECT_FALSE(vn::on_window_thread());
  {
    vn::WindowThreadScope outer;
    EXPECT_TRUE(vn::on_window_thread());
    std::thread([] { EXPECT_FALSE(vn::on_window_thread()); }).join();
    {
      vn::WindowThreadScope inner;
      EXPECT_TRUE(vn::on_window_thread());
    }
    EXPECT_TRUE(vn::on_window_thread()) << "an inner scope unmarked its outer one";
  }
  EXPECT_FALSE(vn::on_window_thread());
}

// The default handler stops the process, naming the call.
TEST(WindowThreadGuardDeath, AbortsNamingTheCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        vn::WindowThreadScope scope;
        vn::expect_off_window_thread("run git status");
      },
      "blocking call on the window's thread: run git status");
}

}  // namespace
