// The process and path helpers shared by the setup checks, the start-up and the engine pages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/test_env.hpp"
#include "vendrel/settings/setup.hpp"
#include "vn_base/fs.hpp"

namespace vendrel::settings::setup {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::write_file;
using test::write_script;

// Checks the helpers that look for tools in folders outside PATH and run them under a time limit.
// Each test gets its own temporary folder, fills it with small files or shell scripts that stand
// in for real tools, and compares a helper's result with what they should yield. An empty optional
// means no usable answer, which the tests keep apart from an empty string, the answer of a program
// that succeeded and printed nothing.
class SetupHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = vn::TempDir::create("vn-setup");
    ASSERT_TRUE(dir);
    tmp_ = std::move(*dir);
  }
  fs::path tmp() const { return tmp_.path(); }
  vn::TempDir tmp_;
};

TEST_F(SetupHelpers, ExtraFoldersAreThoseThatExistInTheirOrder) {
  // This folder belongs to the machine, not the test, so the expected list depends on whether it
  // exists here.
  const bool usr_local = fs::is_directory("/usr/local/bin");
  ScopedEnv env;
  env.set("HOME", tmp().string());
  std::vector<std::string> expected;
  if (usr_local) expected.push_back("/usr/local/bin");
  EXPECT_EQ(extra_path_dirs(), expected);

  fs::create_directories(tmp() / ".claude/local");
  fs::create_directories(tmp() / ".local/bin");
  // The home folders go in front: .local/bin, .claude/local, then /usr/local/bin if present.
  expected.insert(expected.begin(), {(tmp() / ".local/bin").string(), (tmp() / ".claude/local").string()});
  EXPECT_EQ(extra_path_dirs(), expected);

  // A file found here needs no execute bit, and the earlier folder wins.
  write_file(tmp() / ".claude/local/claude", "x", 0644);
  EXPECT_EQ(find_in_extra_dirs("claude"), (tmp() / ".claude/local/claude").string());
  write_file(tmp() / ".local/bin/claude", "x", 0644);
  EXPECT_EQ(find_in_extra_dirs("claude"), (tmp() / ".local/bin/claude").string());
  // A directory with the wanted name is no match.
  fs::create_directories(tmp() / ".local/bin/folder");
  EXPECT_EQ(find_in_extra_dirs("folder"), std::nullopt);
}

TEST_F(SetupHelpers, RunWithTimeoutGivesOutputOnlyForACleanExit) {
  write_script(tmp() / "ok", "printf 'out\\n'; echo noise >&2\n");
  // printf repeats its format for each argument, so "a b" and "" print as "a b||": spaces do not
  // split an argument and an empty one is kept.
  write_script(tmp() / "args", "printf '%s|' \"$@\"\n");
  write_script(tmp() / "fails", "echo partial; exit 3\n");
  write_script(tmp() / "killed", "echo partial; kill -9 $$\n");
  // Octal 377 is the byte 0xFF, which is never valid in UTF-8; the output is refused although the
  // script exits with 0.
  write_script(tmp() / "binary", "printf 'a\\377b'\n");
  write_script(tmp() / "pwd", "pwd\n");
  const auto limit = std::chrono::seconds(10);

  EXPECT_EQ(run_with_timeout(std::nullopt, (tmp() / "ok").string(), {}, limit), "out\n");
  EXPECT_EQ(run_with_timeout(std::nullopt, (tmp() / "args").string(), {"a b", ""}, limit), "a b||");
  EXPECT_EQ(run_with_timeout(std::nullopt, (tmp() / "fails").string(), {}, limit), std::nullopt);
  EXPECT_EQ(run_with_timeout(std::nullopt, (tmp() / "killed").string(), {}, limit), std::nullopt);
  EXPECT_EQ(run_with_timeout(std::nullopt, (tmp() / "binary").string(), {}, limit), std::nullopt);
  EXPECT_EQ(run_with_timeout(std::nullopt, (tmp() / "missing").string(), {}, limit), std::nullopt);
  fs::create_directories(tmp() / "here");
  // Made canonical so that a symlink in the temporary folder's own path cannot fail the
  // comparison.
  EXPECT_EQ(run_with_timeout(tmp() / "here", (tmp() / "pwd").string(), {}, limit),
            fs::canonical(tmp() / "here").string() + "\n");
}

TEST_F(SetupHelpers, RunWithTimeoutKillsTheWholeGroupAtTheLimit) {
  // The script leaves a child that would hold the output pipe open forever.
  write_script(tmp() / "hangs", "sleep 1000 &\necho $! > \"$1\"\nwait\n");
  const fs::path pid_file = tmp() / "grandchild.pid";
  auto out = run_with_timeout(std::nullopt, (tmp() / "hangs").string(), {pid_file.string()},
                              std::chrono::seconds(1));
  EXPECT_EQ(out, std::nullopt);
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  // Stops here if the script wrote no pid, as the wait below would then watch process 0.
  ASSERT_TRUE(in >> grandchild);
  EXPECT_TRUE(test::wait_for([&] { return test::process_gone(grandchild); }, std::chrono::seconds(10)))
      << "the program's own child outlived the limit";
}

TEST_F(SetupHelpers, RunFirstLineTrimsTheFirstLine) {
  struct Case {
    std::string printed;
    std::string line;
  };
  const Case cases[] = {
      {"Python 3.12.1\\r\\n\\n", "Python 3.12.1"},
      {"  v22.1.0  \\nsecond\\n", "v22.1.0"},
      {"no line end", "no line end"},
      {"", ""},
      {"\\nsecond", ""},
  };
  for (const auto& c : cases) {
    // The doubled backslashes reach the script as escapes for its printf. The text is also the
    // format inside single quotes, so a case must hold no percent sign or single quote.
    write_script(tmp() / "tool", "printf '" + c.printed + "'\n");
    EXPECT_EQ(run_first_line((tmp() / "tool").string(), "--version"), c.line) << c.printed;
  }
  write_script(tmp() / "tool", "echo fine; exit 1\n");
  // A failed exit discards even a good first line.
  EXPECT_EQ(run_first_line((tmp() / "tool").string(), "--version"), std::nullopt);
}

}  // namespace
}  // namespace vendrel::settings::setup
