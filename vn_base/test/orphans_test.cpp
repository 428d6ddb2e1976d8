#include "vn_base/orphans.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"

using namespace std::chrono_literals;
using vn::process::Command;

namespace {

bool pid_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  auto stat = vn::read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

bool ends(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pid_alive(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return !pid_alive(pid);
}

// Starts a `sleep` that outlives its shell (an orphan) and carries `mark`; returns its pid.
pid_t orphan_with_mark(const std::string& mark) {
  auto out = vn::process::run(Command({"sh", "-c", "sleep 300 >/dev/null 2>&1 </dev/null & echo $!"})
                                  .set_env(vn::process::kParentMarkVar, mark),
                              {.timeout = 10s});
  EXPECT_TRUE(out && out->status.success());
  if (!out) return 0;
  return static_cast<pid_t>(std::stol(std::string(vn::trim(out->out))));
}

TEST(Orphans, MarkOfAProcessIsItsPidAndStartTime) {
  std::string mark = vn::process::mark_of(::getpid());
  ASSERT_TRUE(mark.starts_with(fmt::format("{}:", ::getpid()))) << mark;
  EXPECT_GT(mark.size(), fmt::format("{}:", ::getpid()).size());
  EXPECT_EQ(mark, vn::process::mark_of(::getpid()));

  vn::process::Child child = *vn::process::Child::spawn(Command({"true"}));
  pid_t dead = child.pid();
  (void)child.wait();
  EXPECT_EQ(vn::process::mark_of(dead), "");
}

TEST(Orphans, GroupChildrenCarryTheMarkOthersDoNot) {
  vn::process::mark_group_children();
  ASSERT_FALSE(vn::process::parent_mark().empty());
  Command group({"sh", "-c", "printf %s \"$VN_WORKBENCH_PARENT\""});
  group.new_group = true;
  group.stop_if_orphaned = true;
  auto marked = vn::process::run(group);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->out, vn::process::parent_mark());
  // A group of its own without asking (a browser handed to the user) is not marked.
  group.stop_if_orphaned = false;
  auto plain = vn::process::run(group);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->out, "");
}

TEST(Orphans, AMarkIsLiveOnlyForTheSameProcess) {
  vn::process::Child finished = *vn::process::Child::spawn(Command({"true"}));
  pid_t dead = finished.pid();
  (void)finished.wait();
  struct Case {
    std::string mark;
    bool live;
  };
  const Case cases[] = {
      {vn::process::mark_of(::getpid()), true},
      {fmt::format("{}:1", ::getpid()), false},  // the pid was reused by another process
      {fmt::format("{}:12345", dead), false},
      {"garbage", true},  // not a mark: never a reason to kill
      {"x:1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(vn::process::mark_is_live(c.mark), c.live) << c.mark;
}

TEST(Orphans, OnlyOrphansOfAGoneParentAreKilled) {
  // A stand-in parent that is alive while its orphans are made, so no other process looking for
  // orphans at the same moment takes them early; then it dies.
  vn::process::Child parent = *vn::process::Child::spawn(Command({"sleep", "300"}));
  const std::string parent_mark = vn::process::mark_of(parent.pid());
  ASSERT_FALSE(parent_mark.empty());

  pid_t orphan = orphan_with_mark(parent_mark);
  pid_t of_live = orphan_with_mark(vn::process::mark_of(::getpid()));
  pid_t unmarked = orphan_with_mark("");
  ASSERT_TRUE(orphan > 0 && of_live > 0 && unmarked > 0);

  auto none = vn::process::kill_orphans();
  ASSERT_TRUE(none) << fmt::format("{:#}", none.error());
  EXPECT_TRUE(pid_alive(orphan));

  parent.kill();
  (void)parent.wait();
  auto killed = vn::process::kill_orphans();
  ASSERT_TRUE(killed) << fmt::format("{:#}", killed.error());
  EXPECT_TRUE(ends(orphan));
  EXPECT_TRUE(pid_alive(of_live));
  EXPECT_TRUE(pid_alive(unmarked));
  ::kill(of_live, SIGKILL);
  ::kill(unmarked, SIGKILL);
}

}  // namespace
