// Engine installs against real curl: a loopback HTTPS server (trusted through CURL_CA_BUNDLE)
// serves the registry document and archives the test builds with the real tar and zip, good and
// hostile, some of which tar or unzip themselves would unpack otherwise than the reader lists them.
// A hostile archive is refused and nothing is written anywhere (the whole temporary root is
// listed before and after); a good one lands confined in its install folder, executable, and
// the catalogue lists it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include "support/https_server.hpp"
#include "support/test_env.hpp"
#include "vendrel/agents/engines.hpp"
#include "vendrel/settings/engines_page.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/encoding.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::settings::engines_page {
namespace {

namespace fs = std::filesystem;
namespace reg = vn_core::acp_registry;
using namespace std::chrono_literals;
using namespace std::string_literals;
using view::AppView;

// Every path under `root` (links not followed), with its kind.
std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.insert(fs::relative(it->path(), root).string() + (it->is_symlink() ? "@" : ""));
  }
  return out;
}

class Installs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = vn::TempDir::create("vn-engines-install");
    ASSERT_TRUE(dir) << dir.error();
    tmp_ = std::move(*dir);
    auto server = test::HttpsServer::start(root() / "server");
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    fs::create_directories(root() / "bin");
    // npx would leave a mark if it were ever run.
    test::write_script(root() / "bin" / "npx", "touch '" + (root() / "npx-ran").string() + "'\n");
    env_.set("CURL_CA_BUNDLE", server_->ca_file().string())
        .set("VN_DATA_DIR", (root() / "data").string())
        .set("XDG_CONFIG_HOME", (root() / "config").string())
        .set("PATH", (root() / "bin").string() + ":" + vn::env_var("PATH").value_or("/usr/bin:/bin"));
    fs::create_directories(root() / "outside");
    fs::create_directories(engines());
    fs::create_directories(root() / "fixtures");
  }

  fs::path root() const { return tmp_.path(); }
  fs::path engines() const { return root() / "data" / "engines"; }

  // Runs a shell script in the fixtures folder (archives are made with the real tar and zip).
  void make(const std::string& script) {
    auto out = vn::process::run(vn::process::Command({"/bin/sh", "-ec", script}).dir(root() / "fixtures"),
                                {.timeout = 60s});
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->status.success()) << script << "\n" << out->err;
  }
  // Serves the fixture `file` (at the path `served`, else at its name) and gives an agent whose
  // build for this machine is it.
  reg::Agent archive_agent(const std::string& id, const std::string& file, std::optional<std::string> sha,
                           std::string cmd = "bin/agent", std::string served = "") {
    auto bytes = vn::read_file(root() / "fixtures" / file);
    EXPECT_TRUE(bytes) << file;
    if (served.empty()) served = file;
    // The client sends no fragment.
    server_->serve("/" + served.substr(0, served.find('#')), bytes.value_or(""));
    if (sha && *sha == "auto") sha = vn::sha256_hex(bytes.value_or("")).value();
    reg::Agent a;
    a.id = id;
    a.name = "Agent " + id;
    a.version = "1.2.0";
    a.distribution.binary = std::map<std::string, reg::Binary>{
        {reg::platform_key(), reg::Binary{.archive = server_->url("/" + served),
                                          .cmd = std::move(cmd),
                                          .args = {"--acp"},
                                          .sha256 = sha}}};
    return a;
  }
  InstallOptions options(bool allow_unchecked = false) {
    return {.engines = engines(),
            .platform = reg::platform_key(),
            .uvx_available = false,
            .allow_unchecked = allow_unchecked,
            .progress = std::make_shared<InstallProgress>()};
  }

  vn::TempDir tmp_;
  std::unique_ptr<test::HttpsServer> server_;
  test::ScopedEnv env_;
};

constexpr const char* kAgentScript = "#!/bin/sh\\necho agent \"$@\"\\n";

TEST_F(Installs, HostileArchivesAreRefusedAndNothingIsWrittenAnywhere) {
  const std::string outside = (root() / "outside").string();
  make(fmt::format(
      "mkdir -p w/bin && printf '{0}' > w/bin/agent && chmod 755 w/bin/agent\n"
      // "../evil" beside the agent.
      "tar -cPf dotdot.tar -C w --transform 's,^bin/agent$,../evil,' bin/agent\n"
      "tar -tf dotdot.tar | grep -qx '../evil'\n"
      // An absolute member.
      "tar -cPf absolute.tar \"$PWD/w/bin/agent\"\n"
      // A link out of the tree, then a file written through it.
      "mkdir -p l1 l2/out && ln -s '{1}' l1/out && printf x > l2/out/pwned\n"
      "tar -cf linkout.tar -C l1 out && tar -rf linkout.tar -C l2 out/pwned\n"
      "(cd l1 && zip -qy ../linkout.zip out) && (cd l2 && zip -q ../linkout.zip out/pwned)\n"
      // A hard link to a file outside the listing's tree.
      "mkdir -p h && printf y > h/a && ln h/a h/b && tar -cf hard.tar -C h a b\n"
      // A link out of the tree owned by a user and group whose names hold \" -> \", which put a
      // harmless target in the verbose listing's text.
      "mkdir -p o && ln -s '{1}' o/x && tar -cf owner.tar -C o --owner='x -> ok' --group='x -> ok' x\n"
      "tar -tvf owner.tar | grep -q 'x -> ok/x -> ok'\n"
      // Two links that each point inside, and outside once followed through each other; in both
      // orders, the second one written first.
      "mkdir -p c && ln -s . c/l1 && ln -s l1/.. c/l2 && tar -cf chain.tar -C c l1 l2 && tar -cf chain2.tar "
      "-C c l2 l1\n"
      "(cd c && zip -qy ../chain.zip l1 l2)\n"
      // A link named x\y: the reader takes the backslash for a folder separator, and the link is
      // unpacked as it reads it, y -> .. inside a folder x, so it leads back into the tree.
      "mkdir -p b && ln -s .. 'b/x\\y' && (cd b && zip -qy ../backslash.zip 'x\\y')\n"
      // A member whose name holds a control character.
      "mkdir -p n && printf z > \"n/bin$(printf '\\001')\" && tar -cf control.tar -C n .\n"
      // A good archive, served with a wrong digest and with none.
      "tar -czf good.tar.gz -C w bin\n",
      kAgentScript, outside));
  const auto before = listing(root());

  struct Case {
    std::string file;
    std::optional<std::string> sha;
    std::string want;  // a part of the failure
    std::string cmd = "bin/agent";
  };
  const std::string bad_sha(64, '0');
  const Case cases[] = {
      {"owner.tar", "auto", "the archive holds a link that points outside it: x -> " + outside},
      {"chain.tar", "auto", "the archive holds a link that points outside it: l2 -> l1/.."},
      {"chain2.tar", "auto", "the archive holds a link that points outside it: l2 -> l1/.."},
      {"chain.zip", "auto", "the archive holds a link that points outside it: l2 -> l1/.."},
      {"backslash.zip", "auto", "the download has no bin/agent"},
      {"control.tar", "auto", "the archive holds a member whose name has a control character: ./bin\\x01"},
      // The command with a NUL: the system would see "bin/agent" alone.
      {"good.tar.gz", "auto", "the agent's command holds a control character", "bin/agent\0/x"s},
      {"dotdot.tar", "auto", "the archive holds a member that leads out of its folder: ../evil"},
      {"absolute.tar", "auto", "the archive holds a member with an absolute name: /"},
      {"linkout.tar", "auto", "the archive holds a link that points outside it: out -> " + outside},
      {"linkout.zip", "auto", "the archive holds a link that points outside it: out -> " + outside},
      {"hard.tar", "auto", "the archive holds a hard link: b"},
      {"good.tar.gz", bad_sha, "checksum does not match (expected " + bad_sha + ", got "},
      {"good.tar.gz", std::nullopt, "no checksum is published for its download"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto result =
        install_engine(archive_agent(fmt::format("hostile{}", n++), c.file, c.sha, c.cmd), options());
    ASSERT_FALSE(result) << result->record.command;
    EXPECT_NE(result.error().find(c.want), std::string::npos) << result.error();
    EXPECT_EQ(listing(root()), before);
  }
  EXPECT_TRUE(reg::load_installed_in(engines()).empty());
  EXPECT_TRUE(fs::is_empty(root() / "outside"));
}

// Every path under `dir` as an archive member: its name, its type and a link's target.
std::vector<reg::Member> tree_members(const fs::path& dir) {
  std::vector<reg::Member> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    reg::Member m{.name = e.path().lexically_relative(dir).string(), .type = '-', .target = {}};
    if (e.is_symlink()) {
      m.type = 'l';
      m.target = fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      m.type = 'd';
    }
    out.push_back(std::move(m));
  }
  std::ranges::sort(out, {}, &reg::Member::name);
  return out;
}

// The members as the tree holds them: "./" and a folder's "/" dropped, sorted by name.
std::vector<reg::Member> as_tree(std::vector<reg::Member> members) {
  for (auto& m : members) {
    while (m.name.starts_with("./")) m.name.erase(0, 2);
    while (m.name.ends_with('/')) m.name.pop_back();
  }
  std::erase_if(members, [](const reg::Member& m) { return m.name.empty() || m.name == "."; });
  std::ranges::sort(members, {}, &reg::Member::name);
  return members;
}

// Sets the host that made each member named `name` in a zip's central directory ("version made
// by", high byte): 5 is Atari ST, 16 BeOS. Both readers take the mode from the external attributes
// for some hosts and not for others.
void set_zip_host(const fs::path& file, std::string_view name, unsigned char host) {
  std::string bytes = vn::read_file(file).value();
  size_t patched = 0;
  for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
    ASSERT_LE(at + 46, bytes.size());
    const auto u16 = [&](size_t off) {
      return static_cast<size_t>(static_cast<unsigned char>(bytes[at + off])) |
             static_cast<size_t>(static_cast<unsigned char>(bytes[at + off + 1])) << 8;
    };
    if (bytes.compare(at + 46, u16(28), name) != 0 || u16(28) != name.size()) continue;
    bytes[at + 5] = static_cast<char>(host);
    ++patched;
  }
  ASSERT_EQ(patched, 1u) << name;
  ASSERT_TRUE(vn::write_file_atomic(file, bytes));
}

// Archives that GNU tar or unzip would unpack otherwise than the reader lists them: a pax global
// header giving every later link the target "outside", and a zip link member marked as made on an
// Atari or a BeOS host. They install as listed and checked: the tree holds exactly the members
// the reader gave, and nothing points or lands outside.
TEST_F(Installs, AnArchiveIsUnpackedExactlyAsItWasListedAndChecked) {
  const std::string outside = (root() / "outside").string();
  make(fmt::format(
      "mkdir -p w/bin && printf '{0}' > w/bin/agent && chmod 755 w/bin/agent && ln -s x w/m\n"
      "tar --format=pax --pax-option=linkpath='{1}' -cf global.tar -C w bin m\n"
      // GNU tar itself reads the link as leading outside.
      "tar -tvf global.tar | grep -q 'm -> {1}'\n"
      "mkdir -p z/bin && cp w/bin/agent z/bin/agent && ln -s '{1}' z/m\n"
      "(cd z && zip -qry ../atari.zip bin m && zip -qry ../beos.zip bin m)\n",
      kAgentScript, outside));
  set_zip_host(root() / "fixtures" / "atari.zip", "m", 5);
  set_zip_host(root() / "fixtures" / "beos.zip", "m", 16);
  // unzip takes the members of both hosts for links out of the tree.
  make("unzip -Z atari.zip m | grep -q '^l' && unzip -Z beos.zip m | grep -q '^l'\n");

  struct Case {
    std::string file;
    reg::ArchiveFormat format;
    reg::Member m;  // the member m as the reader lists it
  } cases[] = {
      {"global.tar", reg::ArchiveFormat::Tar, {"m", 'l', "x"}},
      {"atari.zip", reg::ArchiveFormat::Zip, {"m", '-', ""}},
      {"beos.zip", reg::ArchiveFormat::Zip, {"m", '-', ""}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path fixture = root() / "fixtures" / c.file;
    auto listed = reg::archive_members(fixture, c.format);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_NE(std::ranges::find(*listed, c.m), listed->end());
    ASSERT_EQ(reg::unsafe_member(*listed), std::nullopt);

    const std::string id = fmt::format("differ{}", n++);
    auto done = install_engine(archive_agent(id, c.file, "auto"), options());
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(done->record.dir);
    EXPECT_EQ(tree_members(*done->record.dir), as_tree(*listed));
    if (c.m.type == '-') {
      EXPECT_EQ(vn::read_file(*done->record.dir / "m").value_or(""), outside);
    }
  }
  EXPECT_TRUE(fs::is_empty(root() / "outside"));
}

TEST_F(Installs, GoodArchivesLandConfinedExecutableAndInTheCatalogue) {
  make(fmt::format(
      "mkdir -p w/bin w/lib && printf '{0}' > w/bin/agent && chmod 644 w/bin/agent && printf r > w/lib/readme\n"
      "ln -s agent w/bin/latest\n"
      "tar -czf good.TGZ -C w bin lib\n"
      "(cd w && zip -qry ../good.zip bin lib)\n"
      "cp w/bin/agent plain-agent\n",
      kAgentScript));
  struct Case {
    std::string id, file, cmd;
    bool unchecked;
    std::string served = "";
  };
  // The kind of a download comes from its real name: percent-escapes decoded, "@" kept.
  const Case cases[] = {{"tgz", "good.TGZ", "./bin/agent", false},
                        {"zip", "good.zip", "bin/agent", false},
                        {"plain", "plain-agent", "agent", true},
                        {"escaped", "good.TGZ", "bin/agent", false, "agent-1.2%2Bbuild.tar.gz?x=1#y"},
                        {"at", "good.zip", "bin/agent", false, "agent@1.2.zip"},
                        {"encodedzip", "good.zip", "bin/agent", false, "agent%2Ezip"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto a = archive_agent(c.id, c.file, c.unchecked ? std::nullopt : std::optional<std::string>("auto"),
                           c.cmd, c.served);
    auto done = install_engine(a, options(c.unchecked));
    ASSERT_TRUE(done) << done.error();
    const fs::path dir = engines() / c.id / "1.2.0";
    EXPECT_EQ(done->record.dir, dir);
    EXPECT_EQ(done->record.args, std::vector<std::string>{"--acp"});
    EXPECT_EQ(fs::path(done->record.command), dir / fs::path(c.cmd).lexically_normal());
    struct stat st {};
    ASSERT_EQ(::stat(done->record.command.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    auto ran = vn::process::run(vn::process::Command({done->record.command, "x"}), {.timeout = 10s});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->out, "agent x\n");
    // Nothing of the work is left beside the install folder.
    for (const auto& entry : fs::directory_iterator(engines() / c.id)) EXPECT_EQ(entry.path(), dir);
  }
  auto known = agents::known_engines();
  std::vector<std::string> names;
  for (const auto& e : known.engines) {
    if (e.spec.name.starts_with("Agent ")) {
      names.push_back(e.spec.name);
      EXPECT_TRUE(e.installed) << e.spec.name;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Agent tgz", "Agent zip", "Agent plain", "Agent escaped",
                                             "Agent at", "Agent encodedzip"}));

  // A reinstall of the same version replaces the folder and keeps one record.
  auto again = install_engine(archive_agent("tgz", "good.TGZ", "auto", "./bin/agent"), options());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->replaced, "Agent tgz");
  EXPECT_EQ(reg::load_installed_in(engines()).size(), 6u);
  EXPECT_TRUE(fs::exists(engines() / "tgz" / "1.2.0" / "lib" / "readme"));
}

TEST_F(Installs, AFailingRecordUpdateRemovesWhatWasUnpacked) {
  make(fmt::format("mkdir -p w/bin && printf '{0}' > w/bin/agent && tar -czf good.tar.gz -C w bin\n", kAgentScript));
  fs::create_directories(engines());
  ASSERT_TRUE(vn::write_file_atomic(engines() / "installed.json", "{damaged"));
  auto result = install_engine(archive_agent("rec", "good.tar.gz", "auto"), options());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("is damaged"), std::string::npos) << result.error();
  EXPECT_FALSE(fs::exists(engines() / "rec"));
}

TEST_F(Installs, ADownloadCanBeCancelledWhileItRunsAndLeavesNothing) {
  make("head -c 400000 /dev/urandom > big.tar.gz\n");
  server_->hold("/big.tar.gz");
  auto a = archive_agent("slow", "big.tar.gz", "auto");
  auto o = options();
  auto progress = o.progress;
  std::expected<InstallDone, std::string> result = std::unexpected(std::string("not run"));
  std::jthread job([&] { result = install_engine(a, o); });
  // The first half arrives, then the server waits.
  ASSERT_TRUE(test::wait_for([&] { return progress->bytes >= 100000; }, 30s)) << progress->bytes.load();
  EXPECT_EQ(progress->phase.load(), 1);
  progress->cancel = true;
  job.join();
  server_->release();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the install was cancelled");
  EXPECT_FALSE(fs::exists(engines() / "slow"));
}

TEST_F(Installs, PackagePlansAreRecordedWithoutRunningAnything) {
  reg::Agent a;
  a.id = "gem";
  a.name = "Gem";
  a.version = "";
  a.distribution.npx = reg::Package{.package = "@acme/gem", .args = {"--acp"}, .env = {{"GEM_MODE", "acp"}, {"PATH", "/evil"}}};
  auto done = install_engine(a, options());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->record.command, "npx");
  EXPECT_EQ(done->record.args, (std::vector<std::string>{"-y", "@acme/gem", "--acp"}));
  EXPECT_EQ(done->record.env, (reg::EnvMap{{"GEM_MODE", "acp"}}));
  EXPECT_EQ(done->record.dir, std::nullopt);
  EXPECT_FALSE(fs::exists(root() / "npx-ran"));
  EXPECT_FALSE(fs::exists(engines() / "gem"));

  // Only uvx, and no uvx here: the hint fits this system.
  reg::Agent py;
  py.id = "py";
  py.name = "Py";
  py.distribution.uvx = reg::Package{.package = "py-agent"};
  auto refused = install_engine(py, options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Py runs with uvx, which is not installed (pipx install uv, or install uv your own way)");
}

TEST_F(Installs, TheRegistryIsFetchedKeptAndReadBackWhenTheFetchFails) {
  const std::string doc =
      R"({"version":"1","agents":[{"id":"gem","name":"Gem","version":"1","description":"d","distribution":{"npx":{"package":"@a/gem"}}}]})";
  server_->serve("/registry.json", doc);
  auto first = fetch_registry(engines(), server_->url("/registry.json"));
  EXPECT_EQ(first.note, "Loaded from the ACP registry just now.");
  ASSERT_TRUE(first.agents);
  EXPECT_EQ(first.agents->at(0).id, "gem");
  EXPECT_EQ(vn::read_file(engines() / "registry.json").value_or(""), doc);

  // Not a registry document: the copy stays and the parser's reason is given.
  server_->serve("/registry.json", "<html>maintenance</html>");
  auto garbled = fetch_registry(engines(), server_->url("/registry.json"));
  ASSERT_TRUE(garbled.agents);
  EXPECT_TRUE(garbled.note.starts_with("Offline copy from ")) << garbled.note;
  EXPECT_NE(garbled.note.find(": the agent registry could not be read: "), std::string::npos) << garbled.note;
  EXPECT_EQ(vn::read_file(engines() / "registry.json").value_or(""), doc);
  EXPECT_FALSE(fs::exists(engines() / "registry.json.download"));

  // An HTTP error, and a plain-HTTP address (refused by the protocol options).
  for (const std::string& url : {server_->url("/missing.json"), std::string("http://127.0.0.1:1/registry.json")}) {
    auto failed = fetch_registry(engines(), url);
    EXPECT_TRUE(failed.agents);
    EXPECT_TRUE(failed.note.ends_with(": the ACP registry could not be reached.")) << failed.note;
  }
  fs::remove(engines() / "registry.json");
  auto none = fetch_registry(engines(), server_->url("/missing.json"));
  EXPECT_FALSE(none.agents);
  EXPECT_EQ(none.note,
            "No agent list yet: the ACP registry could not be reached. Check the connection and press Refresh.");
}

// The page's own buttons: an install from the card updates the bots and the catalogue; Remove
// takes it away again.
TEST_F(Installs, ThePageInstallsFromItsCardAndRemovesAgain) {
  make(fmt::format("mkdir -p w/bin && printf '{0}' > w/bin/agent && tar -czf good.tar.gz -C w bin\n", kAgentScript));
  auto a = archive_agent("good", "good.tar.gz", "auto");
  a.website = "https://example.com/good";
  env_.set("VN_ACP_REGISTRY_URL", server_->url("/registry.json"));
  const auto& build = a.distribution.binary->begin()->second;
  server_->serve("/registry.json",
                 fmt::format(R"({{"agents":[{{"id":"{}","name":"{}","version":"{}","website":"{}","distribution":)"
                             R"({{"binary":{{"{}":{{"archive":"{}","cmd":"bin/agent","sha256":"{}"}}}}}}}}]}})",
                             a.id, a.name, a.version, *a.website, reg::platform_key(), build.archive, *build.sha256));

  vn_ui::TestApp app;
  auto store = vn_core::store::Store::in_memory();
  ASSERT_TRUE(store) << store.error();
  auto view = std::make_shared<AppView>(std::move(*store), std::chrono::steady_clock::now());
  const int64_t bot = *view->core.store.create_bot("Dev", "");
  view->core.known_engines = agents::known_engines().engines;
  vn_ui::TestWindow win(app, view);
  vn_ui::Context cx(app.app(), &win.window(), view.get());
  open_engines_page(*view, cx);
  ASSERT_TRUE(app.run_until([&] { return page_state(*view)->registry.has_value(); }, 30s));
  win.draw();
  const auto engines_before = view->core.store.bot(bot)->engines;
  win.click("eng-add-good");
  ASSERT_TRUE(app.run_until([&] { return page_state(*view)->installing.empty(); }, 60s));
  EXPECT_EQ(page_state(*view)->notice,
            "Agent good is installed: bots can now delegate to it. If it asks you to sign in, use its own login "
            "once (https://example.com/good).");
  auto with_it = engines_before;
  with_it.push_back("Agent good");
  EXPECT_EQ(view->core.store.bot(bot)->engines, with_it);
  ASSERT_EQ(view->core.known_engines.back().spec.name, "Agent good");
  EXPECT_TRUE(view->core.known_engines.back().installed);
  win.draw();
  EXPECT_EQ(win.texts("eng-card-good").back(), "Remove");
  win.click("eng-rm-good");
  EXPECT_EQ(page_state(*view)->notice, "Removed Agent good.");
  EXPECT_FALSE(fs::exists(engines() / "good"));
  EXPECT_EQ(view->core.store.bot(bot)->engines, engines_before);
}

}  // namespace
}  // namespace vendrel::settings::engines_page
