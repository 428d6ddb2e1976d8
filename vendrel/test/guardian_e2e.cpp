// The guardian killed first, then the workbench: the workbench notices its guardian's end and
// starts another, told of every group it runs, so that its own kill -9 still takes the engine's
// processes with it at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/app_fixture.hpp"
#include "support/app_processes.hpp"
#include "support/test_agent.hpp"
#include "support/test_env.hpp"
#include "vn_base/fs.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;

int64_t g_session = 0;

void seed(vn_core::store::Store& store) {
  static vn::TempDir repos = *vn::TempDir::create("vn-guardian-e2e");
  auto seeded = seed_agent_repo(store, repos.path());
  ASSERT_TRUE(seeded) << seeded.error();
  auto id = seed_ready_session(store, *seeded, "guarded");
  ASSERT_TRUE(id) << id.error();
  g_session = *id;
}

class Guardian : public AppTest<Guardian> {
 public:
  static AppOptions app_options() { return {.seed = seed, .prepare = declare_test_agent}; }
};

// The app's guardian: its child started with the guardian's argument.
std::vector<pid_t> guardians(pid_t app) {
  std::vector<pid_t> out;
  for (const auto& p : all_processes()) {
    if (p.parent == app && p.command.find("--vn-guardian") != std::string::npos) out.push_back(p.pid);
  }
  return out;
}

// The processes of the test agent's engine below the app.
std::vector<pid_t> engines(pid_t app) {
  std::vector<pid_t> out;
  for (const auto& p : descendants(app)) {
    if (p.command.find("acp_test_agent") != std::string::npos) out.push_back(p.pid);
  }
  return out;
}

TEST_F(Guardian, AKilledGuardianIsReplacedAndTheWorkbenchsKillStillEndsItsEngine) {
  if (!node_peers_installed()) GTEST_SKIP() << "run npm ci in tests/node";
  // An engine that works on (sleeps) until someone ends it.
  ASSERT_TRUE(delegate_steps(app(), g_session, vn::Json::array({{{"sleep", 600000}}})));
  std::vector<pid_t> engine;
  ASSERT_TRUE(wait_for([&] { return !(engine = engines(app().pid())).empty(); }, 60s))
      << listing(descendants(app().pid()));
  std::vector<pid_t> first;
  ASSERT_TRUE(wait_for([&] { return (first = guardians(app().pid())).size() == 1; }, 30s))
      << listing(descendants(app().pid()));

  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  std::vector<pid_t> now;
  ASSERT_TRUE(wait_for(
      [&] {
        now = guardians(app().pid());
        return now.size() == 1 && now[0] != first[0];
      },
      10s))
      << "no new guardian after the first was killed:\n"
      << listing(descendants(app().pid())) << app().stderr_text();
  EXPECT_NE(app().stderr_text().find(fmt::format("the guardian (process {}) ended; another was started", first[0])),
            std::string::npos)
      << app().stderr_text();

  // The workbench killed outright: the new guardian ends the engine it was told of.
  ASSERT_TRUE(app().kill_hard());
  EXPECT_TRUE(wait_for([&] { return std::all_of(engine.begin(), engine.end(), process_gone); }, 3s))
      << "the engine outlived the killed workbench";
  EXPECT_TRUE(wait_for([&] { return process_gone(now[0]); }, 10s)) << "the guardian did not end after its work";
}

}  // namespace
}  // namespace vendrel::test
