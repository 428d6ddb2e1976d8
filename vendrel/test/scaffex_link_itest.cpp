// The companion tool's registration of a folder: the `scaffex where` output, and the cached lookup
// with a stand-in `scaffex` first on PATH that answers by folder name, fails or hangs.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "support/test_env.hpp"
#include "vendrel/agents/scaffex_link.hpp"
#include "vn_base/text.hpp"

namespace vendrel::agents::scaffex_link {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ScaffexWhere, TheKeyIsTheFirstWordWhenItHoldsASlash) {
  struct Case {
    const char* output;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"acme/shop\n", "acme/shop"},
      {"  acme/shop  (layers: react)\n", "acme/shop"},
      {"\n\tacme/shop-api", "acme/shop-api"},
      {"not registered\n", std::nullopt},
      {"not registered: run scaffex new-project a/b", std::nullopt},
      {"not registeredacme/shop", std::nullopt},
      {" not registered", std::nullopt},  // only the very start counts: the first word is "not"
      {"acme\n", std::nullopt},
      {"", std::nullopt},
      {" \n ", std::nullopt},
      {"a/b/c d", "a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_where(c.output), c.want) << '"' << c.output << '"';
}

// Answers `where` by the name of the folder it runs in: "shop" is registered, "plain" is not,
// "broken" prints a key and fails, "slow" hangs with a child (its pid in $FAKE_DIR/pid). Each run
// is counted in $FAKE_DIR/runs.
constexpr const char* kLinkScaffex = R"sh(
echo "$(basename "$PWD")" >> "$FAKE_DIR/runs"
[ "$1" = "where" ] || exit 9
case "$(basename "$PWD")" in
  shop) echo "acme/shop" ;;
  plain) echo "not registered" ;;
  broken) echo "acme/broken"; exit 3 ;;
  slow) sleep 300 & echo $! > "$FAKE_DIR/pid"; wait ;;
esac
)sh";

class ScaffexRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path());
    for (const char* name : {"shop", "plain", "broken", "slow", "elsewhere"})
      fs::create_directories(root_ / name);
    test::write_script(root_ / "bin" / "scaffex", kLinkScaffex);
    env_.set("PATH", (root_ / "bin").string() + ":/usr/bin:/bin").set("FAKE_DIR", root_.string());
  }
  int runs_in(std::string_view folder) {
    auto text = vn::read_file(root_ / "runs");
    if (!text) return 0;
    std::istringstream lines(*text);
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line == folder;
    return n;
  }

  vn::TempDir tmp_ = *vn::TempDir::create();
  fs::path root_;
  test::ScopedEnv env_;
};

TEST_F(ScaffexRegistration, EachFolderIsAskedOnceForAnAnswerAndAgainAfterAFailure) {
  struct Case {
    const char* folder;
    std::optional<std::string> want;
    int runs;  // after two lookups
  };
  // A failed run is no answer: it is not kept, so the next lookup asks again.
  const Case cases[] = {{"shop", "acme/shop", 1}, {"plain", std::nullopt, 1}, {"broken", std::nullopt, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(project_registration(root_ / c.folder), c.want) << c.folder;
    EXPECT_EQ(project_registration(root_ / c.folder), c.want) << c.folder;
    EXPECT_EQ(runs_in(c.folder), c.runs) << c.folder;
  }
  // The same folder spelled with a trailing "." component is another path: asked again.
  EXPECT_EQ(project_registration(root_ / "shop" / "."), "acme/shop");
  EXPECT_EQ(runs_in("shop"), 2);
}

TEST_F(ScaffexRegistration, AHungToolIsKilledWithItsGroupAtFiveSecondsAndBlocksNoOtherLookup) {
  std::optional<std::string> slow_answer = "unset";
  std::chrono::steady_clock::duration took{};
  std::thread slow([&] {
    const auto start = std::chrono::steady_clock::now();
    slow_answer = project_registration(root_ / "slow");
    took = std::chrono::steady_clock::now() - start;
  });
  // While the hung tool runs, another folder is looked up at once.
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(root_ / "pid"); }, 10s));
  const auto other_start = std::chrono::steady_clock::now();
  EXPECT_EQ(project_registration(root_ / "shop"), "acme/shop");
  EXPECT_LT(std::chrono::steady_clock::now() - other_start, 3s);
  slow.join();
  EXPECT_EQ(slow_answer, std::nullopt);
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 15s);
  auto pid = vn::read_file(root_ / "pid");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(test::wait_for([&] { return test::process_gone(std::stoi(std::string(vn::trim(*pid)))); }, 10s))
      << "the hung tool's child outlived its limit";
  // A tool that hung gave no answer: the next lookup asks again.
  fs::remove(root_ / "pid");
  std::thread again([&] { slow_answer = project_registration(root_ / "slow"); });
  EXPECT_TRUE(test::wait_for([&] { return fs::exists(root_ / "pid"); }, 10s)) << "not asked again";
  again.join();
  EXPECT_EQ(slow_answer, std::nullopt);
  EXPECT_EQ(runs_in("slow"), 2);
}

TEST_F(ScaffexRegistration, ALookupBeforeTheToolIsInstalledIsNotKept) {
  env_.set("PATH", "/nonexistent:relative/bin:" + root_.string());  // relative entries never count
  EXPECT_EQ(project_registration(root_ / "shop"), std::nullopt);
  EXPECT_EQ(runs_in("shop"), 0);
  // The tool is installed: the same folder is asked now, and then answered from the cache.
  env_.set("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(project_registration(root_ / "shop"), "acme/shop");
  EXPECT_EQ(project_registration(root_ / "shop"), "acme/shop");
  EXPECT_EQ(runs_in("shop"), 1);
}

TEST_F(ScaffexRegistration, ARegistrationForgetsTheFolderAndTheFoldersInsideIt) {
  fs::create_directories(root_ / "shop" / "wt");
  fs::create_directories(root_ / "shop-api");
  for (const char* folder : {"shop", "shop/wt", "shop-api"}) (void)project_registration(root_ / folder);
  forget_registrations(root_ / "shop");
  for (const char* folder : {"shop", "shop/wt", "shop-api"}) (void)project_registration(root_ / folder);
  EXPECT_EQ(runs_in("shop"), 2);
  EXPECT_EQ(runs_in("wt"), 2);
  // A sibling whose name merely begins the same way keeps its answer.
  EXPECT_EQ(runs_in("shop-api"), 1);
}

}  // namespace
}  // namespace vendrel::agents::scaffex_link
