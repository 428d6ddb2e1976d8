// The companion tool's registration of a folder: the `scaffex where` output, and the cached lookup
// with a stand-in `scaffex` first on PATH that answers by folder name, fails or hangs.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "support/test_env.hpp"
#include "vendrel/settings/scaffex_link.hpp"
#include "vn_base/text.hpp"

namespace vendrel::scaffex_link {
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
constexpr const char* kFakeScaffex = R"sh(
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
    test::write_script(root_ / "bin" / "scaffex", kFakeScaffex);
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

TEST_F(ScaffexRegistration, EachFolderIsAskedOnceWhateverTheAnswer) {
  struct Case {
    const char* folder;
    std::optional<std::string> want;
  };
  const Case cases[] = {{"shop", "acme/shop"}, {"plain", std::nullopt}, {"broken", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(project_registration(root_ / c.folder), c.want) << c.folder;
    EXPECT_EQ(project_registration(root_ / c.folder), c.want) << c.folder;
    EXPECT_EQ(runs_in(c.folder), 1) << c.folder;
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
  // The missing answer is cached like any other.
  EXPECT_EQ(project_registration(root_ / "slow"), std::nullopt);
  EXPECT_EQ(runs_in("slow"), 1);
}

TEST_F(ScaffexRegistration, WithoutTheToolOnPathNothingIsRegistered) {
  env_.set("PATH", "/nonexistent:relative/bin");
  EXPECT_EQ(project_registration(root_ / "elsewhere"), std::nullopt);
  EXPECT_EQ(runs_in("elsewhere"), 0);
}

}  // namespace
}  // namespace vendrel::scaffex_link
