/*
 * Checks how registry JSON becomes agents and how one agent becomes an install plan. The parsing
 * tests give text to `parse`, which yields either an error or a pair: the agents it could read, in
 * document order, and the number of entries it skipped. The planning test builds its `Agent`
 * values by hand, so it doesn't depend on parsing, and compares whole plans. The remaining tests
 * pin the rules for path segments, environment names and platform keys on their own, and some of
 * the same limits show up again in the planning cases.
 */
#include "vn_core/acp_registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vn_core::acp_registry {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `InstallPlan`; elsewhere a failed comparison would fall back to a raw dump. Only the size of the
// environment is printed, so two plans that differ just in a variable's value look the same in the
// output.
void PrintTo(const InstallPlan& p, std::ostream* os) {
  // Each accessor gives null when the plan holds the other kind, so the branches double as the
  // type check.
  if (const auto* r = p.run()) {
    *os << "Run{" << r->command << " [";
    // The quotes make spaces inside an argument visible, which matters for the case that expects '
    // @a/cli'.
    for (const auto& a : r->args) *os << "'" << a << "' ";
    *os << "] via " << r->via << " env " << r->env.size() << "}";
  } else if (const auto* d = p.download()) {
    *os << "Download{" << d->archive << " " << d->cmd << " sha " << d->sha256.value_or("(none)") << " env "
        << d->env.size() << "}";
  }
}
}  // namespace vn_core::acp_registry

namespace {

namespace reg = vn_core::acp_registry;
using reg::Agent;
using reg::InstallPlan;

// Kept in one place because the exact cases append to it and the others test it as a prefix; a
// change of wording in the parser needs one edit here.
const std::string kFailed = "the agent registry could not be read: ";

// A document fails as a whole when its text or outer shape is wrong, or when not one entry can be
// read. A good agent doesn't rescue it: the cases with trailing text and with "agents" given twice
// both hold a complete one.
TEST(AcpRegistry, DocumentErrors) {
  struct Case {
    std::string text;
    std::string exact;                  // the whole error, when fixed
    std::vector<std::string> contains;  // else fragments after the prefix
  };
  const std::vector<Case> cases = {
      {"{}", kFailed + "none of its 0 entries is readable", {}},
      {R"({"agents": []})", kFailed + "none of its 0 entries is readable", {}},
      {R"({"agents": [{"id": "a"}]})", kFailed + "none of its 1 entries is readable", {}},
      {R"({"agents": [1, "x", null]})", kFailed + "none of its 3 entries is readable", {}},
      {"registry", "", {"line 1, column"}},
      {"{\"agents\": [\n  {\"id\": \"a\", \"name\": \"A\"},\n  oops\n]}", "", {"line 3"}},
      {R"({"agents": [{"id": "a", "name": "A"}]} trailing)", "", {"line 1"}},
      {R"("just a string")", "", {"string"}},
      {R"({"agents": {"id": "a", "name": "A"}})", "", {"agents"}},
      {R"({"agents": [{"id": "a", "name": "A"}], "agents": [{"id": "b", "name": "B"}]})", "", {"agents"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = reg::parse(c.text);
    // Stops here on a success, since there would be no error to read below. It ends the whole
    // test, so later cases don't run.
    ASSERT_FALSE(got);
    if (!c.exact.empty()) {
      EXPECT_EQ(got.error().message(), c.exact);
    } else {
      EXPECT_TRUE(got.error().message().starts_with(kFailed)) << got.error().message();
      // The prefix alone would pass the check above; being longer proves that some reason follows
      // it.
      EXPECT_GT(got.error().message().size(), kFailed.size());
      // The search covers the prefix too, but "agents" can't match there by accident, because the
      // prefix says "agent registry".
      for (const auto& f : c.contains) EXPECT_NE(got.error().message().find(f), std::string::npos) << got.error().message();
    }
  }
}

// Only "id" and "name" are required. Null stands for absent in "website", "repository", "sha256"
// and the three distribution kinds, but not in "version", "authors" or "distribution" itself,
// where it makes the agent unreadable. Unknown keys are ignored whatever they hold.
TEST(AcpRegistry, UnreadableAgentsAreSkippedAndCounted) {
  struct Case {
    std::string agent;
    bool readable;
  };
  const std::vector<Case> cases = {
      {R"({"id": "a", "name": "A"})", true},
      {R"({"id": "a", "name": "A", "extra": {"deep": [1]}, "version": "1.0"})", true},
      {R"({"id": "a", "name": "A", "website": null, "repository": null})", true},
      {R"({"id": "a", "name": "A", "distribution": {"npx": null, "uvx": null, "binary": null}})", true},
      {R"({"id": "a", "name": "A", "distribution": {"binary": {"x": {"archive": "u", "cmd": "c", "sha256": null}}}})",
       true},
      {R"({"id": "a", "name": "A", "distribution": {}})", true},
      {R"([ "a", "A" ])", false},
      {R"({"name": "A"})", false},
      {R"({"id": "a"})", false},
      {R"({"id": 7, "name": "A"})", false},
      {R"({"id": "a", "name": "A", "version": null})", false},
      {R"({"id": "a", "name": "A", "version": 1})", false},
      {R"({"id": "a", "name": "A", "description": true})", false},
      {R"({"id": "a", "name": "A", "website": 3})", false},
      {R"({"id": "a", "name": "A", "authors": ["x", 1]})", false},
      {R"({"id": "a", "name": "A", "authors": null})", false},
      {R"({"id": "a", "name": "A", "distribution": null})", false},
      {R"({"id": "a", "name": "A", "distribution": {"npx": {"args": []}}})", false},
      {R"({"id": "a", "name": "A", "distribution": {"npx": {"package": "p", "args": "x"}}})", false},
      {R"({"id": "a", "name": "A", "distribution": {"npx": {"package": "p", "env": {"A": 1}}}})", false},
      {R"({"id": "a", "name": "A", "distribution": {"uvx": "p"}})", false},
      {R"({"id": "a", "name": "A", "distribution": {"binary": []}})", false},
      // One bad archive spoils the agent, even beside a good npx package.
      {R"({"id": "a", "name": "A", "distribution": {"npx": {"package": "p"},
           "binary": {"linux-x86_64": {"archive": "https://x/a.tgz"}}}})",
       false},
      {R"({"id": "a", "name": "A", "distribution": {"binary": {"x": {"archive": "u", "cmd": "c", "sha256": 5}}}})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    // The good agent placed after the tested one keeps the document readable, so a bad entry shows
    // up as a skip and not as the "none of its entries" error.
    auto got = reg::parse(R"({"agents": [)" + c.agent + R"(, {"id": "ok", "name": "OK"}]})");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->second, c.readable ? 0u : 1u);
    // A readable case gives 2 agents and 0 skipped, an unreadable one 1 agent and 1 skipped. It
    // must hold before `back()`, which needs a list that isn't empty.
    ASSERT_EQ(got->first.size(), c.readable ? 2u : 1u);
    EXPECT_EQ(got->first.back().id, "ok");
  }
}

// Uses every agent field at once, next to an entry that can't be read and a repeated id. Repeated
// ids aren't merged: both "min" agents stay, each in its place.
TEST(AcpRegistry, AgentsReadInFull) {
  auto got = reg::parse(R"({
    "version": "1",
    "agents": [
      1,
      {"id": "min", "name": "Minimal"},
      {
        "id": "full", "name": "Full", "version": "2.1.0", "description": "does all",
        "website": "https://w", "repository": null, "authors": ["Ann", "Bo"],
        "distribution": {
          "npx": {"package": "@x/full", "args": ["--acp"], "env": {"b": "2", "B": "1", "a": "0"}},
          "uvx": {"package": "full-py"},
          "binary": {
            "linux-x86_64": {"archive": "https://d/x.tgz", "cmd": "./full", "args": ["acp"], "sha256": "AB",
                             "env": {"K": "v"}},
            "darwin-aarch64": {"archive": "https://d/m.tgz", "cmd": "full"}
          }
        }
      },
      {"id": "min", "name": "Again"}
    ]
  }  )");
  ASSERT_TRUE(got) << got.error().message();
  // Of the four entries only the bare number 1 is skipped, which leaves three agents.
  EXPECT_EQ(got->second, 1u);
  ASSERT_EQ(got->first.size(), 3u);
  // Fields not named here keep their defaults, so the comparison also proves that absent keys
  // leave them untouched.
  EXPECT_EQ(got->first[0], (Agent{.id = "min", .name = "Minimal"}));
  EXPECT_EQ(got->first[2], (Agent{.id = "min", .name = "Again"}));
  Agent full{.id = "full",
             .name = "Full",
             .version = "2.1.0",
             .description = "does all",
             .website = "https://w",
             .repository = std::nullopt,
             .authors = {"Ann", "Bo"}};
  // "b" and "B" are different names and both survive; reading doesn't fold case, and it doesn't
  // filter names either.
  full.distribution.npx = reg::Package{"@x/full", {"--acp"}, {{"B", "1"}, {"a", "0"}, {"b", "2"}}};
  full.distribution.uvx = reg::Package{"full-py", {}, {}};
  // The checksum stays "AB" as written, with no change of case at this stage, and an archive
  // without one has no value rather than an empty string.
  full.distribution.binary = std::map<std::string, reg::Binary>{
      {"darwin-aarch64", {"https://d/m.tgz", "full", {}, std::nullopt, {}}},
      {"linux-x86_64", {"https://d/x.tgz", "./full", {"acp"}, "AB", {{"K", "v"}}}},
  };
  EXPECT_EQ(got->first[1], full);
}

// An unsafe id or version refuses the agent before any package is considered. After that a usable
// npx package wins over an archive or uvx, and an unusable choice falls through to another one
// instead of ending the search.
TEST(AcpRegistry, InstallPlans) {
  const std::string here = "linux-x86_64";
  // The name is the same throughout, because no expected plan depends on it.
  auto agent = [](std::string id, std::string version, reg::Distribution d) {
    return Agent{
        .id = std::move(id), .name = "N", .version = std::move(version), .distribution = std::move(d)};
  };
  auto pkg = [](std::string name, std::vector<std::string> args = {}, reg::EnvMap env = {}) {
    return reg::Package{std::move(name), std::move(args), std::move(env)};
  };
  auto bins = [](std::map<std::string, reg::Binary> m) { return std::optional(std::move(m)); };
  // PATH is here to be dropped: the expected download keeps only MODE, so the environment filter
  // must apply to archives as well as to packages.
  const reg::Binary good{"https://dl/a.tgz", "bin/a", {"--acp"}, "abc", {{"PATH", "/evil"}, {"MODE", "acp"}}};
  // The arguments are "-y", then the package, then the package's own arguments. "-y" keeps npx
  // from stopping to ask before it installs. NODE_OPTIONS from the distribution below is missing
  // here because the filter removes it.
  const InstallPlan npx_plan{InstallPlan::Run{"npx", {"-y", "@a/cli", "--acp"}, "npx", {{"DEBUG", "1"}}}};
  const InstallPlan download_plan{
      InstallPlan::Download{"https://dl/a.tgz", "bin/a", {"--acp"}, "abc", {{"MODE", "acp"}}}};
  const InstallPlan uvx_plan{InstallPlan::Run{"uvx", {"a-py", "serve"}, "uvx", {}}};

  struct Case {
    std::string label;
    Agent agent;
    // Whether uvx can be used on this machine, passed as the last argument of `plan`.
    bool uvx;
    std::optional<InstallPlan> expected;
  };
  const reg::Distribution npx_only{.npx =
                                       pkg("@a/cli", {"--acp"}, {{"DEBUG", "1"}, {"NODE_OPTIONS", "--x"}})};
  const std::vector<Case> cases = {
      {"npx", agent("a", "1.0", npx_only), false, npx_plan},
      {"empty version passes", agent("a", "", npx_only), false, npx_plan},
      {"id with a slash", agent("../x", "1.0", npx_only), true, std::nullopt},
      {"id too long", agent(std::string(129, 'a'), "1.0", npx_only), true, std::nullopt},
      {"version with a space", agent("a", "1.0 beta", npx_only), true, std::nullopt},
      {"npx before uvx, uvx missing", agent("a", "1", {.npx = npx_only.npx, .uvx = pkg("a-py")}), false,
       npx_plan},
      {"npx before an archive", agent("a", "1", {.npx = npx_only.npx, .binary = bins({{here, good}})}), true,
       npx_plan},
      {"blank npx falls to the archive", agent("a", "1", {.npx = pkg("  "), .binary = bins({{here, good}})}),
       false, download_plan},
      {"dash npx falls to uvx", agent("a", "1", {.npx = pkg("-e"), .uvx = pkg("a-py", {"serve"})}), true,
       uvx_plan},
      {"npx with a leading space is kept as written", agent("a", "1", {.npx = pkg(" @a/cli")}), false,
       InstallPlan{InstallPlan::Run{"npx", {"-y", " @a/cli"}, "npx", {}}}},
      {"archive for this platform", agent("a", "1", {.binary = bins({{here, good}})}), false, download_plan},
      {"archive of exactly https://",
       agent("a", "1", {.binary = bins({{here, {"https://", "c", {}, std::nullopt, {}}}})}), false,
       InstallPlan{InstallPlan::Download{"https://", "c", {}, std::nullopt, {}}}},
      {"archive only for other platforms",
       agent("a", "1", {.uvx = pkg("a-py", {"serve"}), .binary = bins({{"darwin-aarch64", good}})}), true,
       uvx_plan},
      {"plain http archive",
       agent("a", "1", {.binary = bins({{here, {"http://dl/a.tgz", "c", {}, {}, {}}}})}), false,
       std::nullopt},
      {"upper-case scheme falls to uvx",
       agent("a", "1",
             {.uvx = pkg("a-py", {"serve"}), .binary = bins({{here, {"HTTPS://dl/a", "c", {}, {}, {}}}})}),
       true, uvx_plan},
      {"uvx only, not available", agent("a", "1", {.uvx = pkg("a-py")}), false, std::nullopt},
      {"uvx only, available", agent("a", "1", {.uvx = pkg("a-py", {"serve"})}), true, uvx_plan},
      {"blank uvx", agent("a", "1", {.uvx = pkg("\t")}), true, std::nullopt},
      {"nothing to install", agent("a", "1", {}), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both sides are optional, so a plan where none is expected fails just as a missing plan does.
    EXPECT_EQ(reg::plan(c.agent, here, c.uvx), c.expected);
  }
}

// Only "." and ".." are refused as whole names, since they mean folders; "..." is an ordinary
// name. The longest accepted segment has 128 characters.
TEST(AcpRegistry, SafeSegments) {
  // The last entry gives its length, 3, explicitly. Without it the string would end at the NUL and
  // become "a", which is allowed.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {"a/b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"tab\t", false},
      {"1.2.3+build_4-rc", true},
      {"Agent-X", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [s, ok] : cases) EXPECT_EQ(reg::safe_segment(s), ok) << "'" << s << "'";
}

TEST(AcpRegistry, EnvironmentFilter) {
  // Path, node_env and my_ca_file go although they aren't in capitals, so matching ignores case.
  // CA_CERT stays because "CA_" at the start isn't the refused "_CA_" inside a name. Kept names
  // retain their spelling, as Foo does.
  const reg::EnvMap given = {{"Path", "/x"},    {"node_env", "dev"}, {"my_ca_file", "/c"},
                             {"CA_CERT", "/c"}, {"DEBUG", "1"},      {"Foo", "bar"}};
  EXPECT_EQ(reg::safe_env(given), (reg::EnvMap{{"CA_CERT", "/c"}, {"DEBUG", "1"}, {"Foo", "bar"}}));

  const std::vector<std::string> refused = {"ENV",
                                            "path",
                                            "Home",
                                            "USER",
                                            "SHELL",
                                            "TMPDIR",
                                            "ZDOTDIR",
                                            "BASH_ENV",
                                            "NODE_PATH",
                                            "node_options",
                                            "DYLD_INSERT_LIBRARIES",
                                            "LD_PRELOAD",
                                            "PYTHONPATH",
                                            "PERL5LIB",
                                            "RUBYOPT",
                                            "npm_config_registry",
                                            "GIT_DIR",
                                            "UV_INDEX_URL",
                                            "PIP_INDEX_URL",
                                            "SSL_CERT_FILE",
                                            "NODE_EXTRA_CA_CERTS",
                                            "https_proxy",
                                            "JAVA_OPTIONS",
                                            "ANTHROPIC_BASE_URL",
                                            "OPENAI_API_KEY",
                                            "GH_TOKEN",
                                            "REQUESTS_CA_BUNDLE_X",
                                            "X_CA_Y"};
  for (const auto& name : refused) EXPECT_FALSE(reg::env_allowed(name)) << name;
  // Near misses of the refused names, which guard against matching too widely: HOMER beside HOME,
  // USERNAME beside USER, NODE and NODEJS beside NODE_PATH, TOKEN and MY_TOKENS beside GH_TOKEN,
  // CA_X and X_CA beside X_CA_Y.
  const std::vector<std::string> allowed = {"",         "GIT",       "NODE",  "NODEJS", "LD",         "PATHS",
                                            "HOMER",    "MY_TOKENS", "TOKEN", "CA_X",   "X_CA",       "DEBUG",
                                            "USERNAME", "PROXY",     "LANG",  "Foo",    "caf\xc3\xa9"};
  for (const auto& name : allowed) EXPECT_TRUE(reg::env_allowed(name)) << name;
}

// Two spellings of one architecture share a key, amd64 with x86_64 and arm64 with aarch64; a name
// without such an alias, like riscv64, goes into the key unchanged.
TEST(AcpRegistry, PlatformKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x86_64", "linux-x86_64"}, {"amd64", "linux-x86_64"},    {"aarch64", "linux-aarch64"},
      {"arm64", "linux-aarch64"}, {"riscv64", "linux-riscv64"},
  };
  for (const auto& [machine, key] : cases) EXPECT_EQ(reg::platform_key(machine), key);
  // Without an argument the answer isn't fixed by the test, so either of the two keys is accepted.
  EXPECT_THAT(reg::platform_key(), testing::AnyOf("linux-x86_64", "linux-aarch64"));
}

}  // namespace
