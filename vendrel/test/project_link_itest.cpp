// Linking projects to the companion tool, with a stand-in `scaffex` first on PATH (reached
// through a link, its layers folder beside its real location) that records its arguments and
// keeps its registrations in a file, and real git repositories with and without an origin: the
// proposal of the dialog, the registration's command lines and texts, the dialog driven by its UI
// actions, and the offer made when a project is added.
#include <gtest/gtest.h>

#include <sstream>

#include "support/action_reply.hpp"
#include "support/git_repo.hpp"
#include "support/test_env.hpp"
#include "vendrel/agents/scaffex_link.hpp"
#include "vendrel/settings/scaffex_link_dialog.hpp"
#include "vendrel/settings/setup.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::settings::scaffex_link {

using agents::scaffex_link::layer_dirs;
using agents::scaffex_link::layers_folder;
using agents::scaffex_link::detect_kinds;
using agents::scaffex_link::propose_link;
using agents::scaffex_link::register_job;
using agents::scaffex_link::WhereAnswer;
using agents::scaffex_link::where_job;
using agents::scaffex_link::project_registration;
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every run is logged as "folder|arguments" in $FAKE_DIR/runs. `where` answers from
// $FAKE_DIR/links ("folder|key" lines, written by `link`); `new-project` remembers its keys in
// $FAKE_DIR/projects and refuses a key it knows. FAKE_NEW=fail or hang and FAKE_LINK=fail make
// those steps fail; while $FAKE_DIR/gate exists, `new-project` waits (at most 30 s).
constexpr const char* kFakeScaffex = R"sh(
echo "$PWD|$*" >> "$FAKE_DIR/runs"
case "$1" in
  where)
    key=$(awk -F'|' -v d="$PWD" '$1 == d { k = $2 } END { print k }' "$FAKE_DIR/links" 2>/dev/null)
    if [ -n "$key" ]; then echo "$key"; else echo "not registered"; fi ;;
  new-project)
    n=0; while [ -e "$FAKE_DIR/gate" ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n + 1)); done
    case "$FAKE_NEW" in
      fail) echo "cannot write clients/$2" >&2; exit 2 ;;
      hang) sleep 300 & echo $! > "$FAKE_DIR/pid"; wait ;;
    esac
    if grep -qx "$2" "$FAKE_DIR/projects" 2>/dev/null; then echo "error: project $2 already exists" >&2; exit 1; fi
    echo "$2" >> "$FAKE_DIR/projects"; echo "created $2" ;;
  link)
    if [ "$FAKE_LINK" = fail ]; then echo "progress..."; echo "no project $2" >&2; exit 4; fi
    echo "$PWD|$2" >> "$FAKE_DIR/links"; echo "  linked $PWD to $2  " ;;
  *) exit 9 ;;
esac
)sh";

class ProjectLink : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path());
    test::write_script(root_ / "tool" / "scaffex", kFakeScaffex);
    fs::create_directories(root_ / "bin");
    fs::create_symlink(root_ / "tool" / "scaffex", root_ / "bin" / "scaffex");
    test::write_file(root_ / "tool" / "layers" / "react" / "layer.toml", "");
    test::write_file(root_ / "tool" / "layers" / "nextjs" / "layer.toml", "");
    fs::create_directories(root_ / "tool" / "layers" / "postgres" / "layer.toml");  // a folder counts too
    fs::create_directories(root_ / "tool" / "layers" / "drafts");                   // no layer.toml
    env_.set("PATH", (root_ / "bin").string() + ":/usr/bin:/bin")
        .set("FAKE_DIR", root_.string())
        .set("FAKE_NEW", std::nullopt)
        .set("FAKE_LINK", std::nullopt)
        .set("HOME", (root_ / "home").string())
        .set("VN_DATA_DIR", (root_ / "data").string());
  }

  // A repository with one commit; `origin` set as its remote when given.
  fs::path repo(const std::string& name, const std::optional<std::string>& origin = std::nullopt) {
    const fs::path dir = root_ / "work" / name;
    test::init_repo(dir);
    if (origin) test::git_in(dir, {"remote", "add", "origin", *origin});
    return dir;
  }
  // The arguments of every run in `folder`, in order.
  std::vector<std::string> runs_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::istringstream lines(vn::read_file(root_ / "runs").value_or(""));
    const std::string prefix = folder.string() + "|";
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }

  vn::TempDir tmp_ = *vn::TempDir::create("vn-link-itest");
  fs::path root_;
  test::ScopedEnv env_;
};

// ---- the proposal ----

TEST_F(ProjectLink, TheLayersAreThoseBesideTheToolsRealLocationElseInTheDataFolder) {
  EXPECT_EQ(layers_folder(), root_ / "tool" / "layers");
  auto names = layer_dirs(root_ / "tool" / "layers");
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"nextjs", "postgres", "react"}));

  // Without the tool's own folder, the kit copied into the data folder.
  fs::remove_all(root_ / "tool" / "layers");
  EXPECT_EQ(layers_folder(), std::nullopt);
  EXPECT_EQ(propose_link(repo("plain")).available_layers, std::vector<std::string>{});
  test::write_file(root_ / "data" / "scaffex" / "layers" / "k8s" / "layer.toml", "");
  EXPECT_EQ(layers_folder(), root_ / "data" / "scaffex" / "layers");
  EXPECT_EQ(layer_dirs(root_ / "nowhere"), std::vector<std::string>{});
}

TEST_F(ProjectLink, TheKindsOfCodeAreReadFromTheTopOfTheFolder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // "" content: a folder
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {{{"package.json", R"({"dependencies":{"next":"14","react":"18","pg":"8"}})"},
        {"SHOP.SLN", "x"},
        {"k8s", "x"}},
       {"nextjs", "dotnet", "postgres"}},
      {{{"package.json", R"({"dependencies":{"@nestjs/core":"10","typeorm":"1"}})"},
        {"build.gradle.kts", "id(\"org.springframework.boot\")"},
        {"helm", ""}},
       {"nestjs", "kotlin-spring", "postgres", "k8s"}},
      {{{"package.json", R"({"react":"18"})"},
        {"prisma/schema.prisma", "provider = \"postgresql\""},
        {"api.csproj", "x"},
        {"charts", ""}},
       {"react", "dotnet", "postgres", "k8s"}},
      {{{"build.gradle", "springframework"}, {"package.json", "react without quotes"}}, {"kotlin-spring"}},
      {{}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = root_ / "kinds" / std::to_string(n++);
    fs::create_directories(dir);
    for (const auto& [name, text] : c.files) {
      if (text.empty()) {
        fs::create_directories(dir / name);
      } else {
        test::write_file(dir / name, text);
      }
    }
    EXPECT_EQ(detect_kinds(dir), c.kinds) << dir;
  }
}

TEST_F(ProjectLink, AProposalTakesTheClientFromOriginAndOffersOnlyAvailableLayers) {
  const fs::path shop = repo("Web Shop", "git@github.com:acme/shop-api.git");
  test::write_file(shop / "package.json", R"({"next":"14","react":"18","pg":"8"})");
  test::write_file(shop / "SHOP.SLN", "x");  // dotnet is detected but not offered
  auto proposal = propose_link(shop);
  EXPECT_EQ(proposal.key, "acme/web-shop");
  EXPECT_EQ(proposal.layers, "nextjs,postgres");
  EXPECT_EQ(proposal.available_layers, (std::vector<std::string>{"nextjs", "postgres", "react"}));

  EXPECT_EQ(propose_link(repo("notes")).key, "local/notes");
  EXPECT_EQ(propose_link(repo("api", "https://example.com/Big Corp/api.git")).key, "big-corp/api");
}

// ---- the registration ----

TEST_F(ProjectLink, RegisteringCreatesTheProjectThenLinksTheFolder) {
  const fs::path shop = repo("shop");
  auto done = register_job(shop, "acme/shop", "react,postgres");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, fmt::format("linked {} to acme/shop", shop.string()));
  EXPECT_EQ(runs_in(shop),
            (std::vector<std::string>{"new-project acme/shop --layers react,postgres", "link acme/shop"}));

  // The same key again: the project exists, the folder is linked into it, and its layers kept.
  const fs::path web = repo("web");
  auto again = register_job(web, "acme/shop", " ");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again,
            fmt::format("acme/shop already existed: linked this repo into it (its layers kept). linked {} "
                        "to acme/shop",
                        web.string()));
  EXPECT_EQ(runs_in(web), (std::vector<std::string>{"new-project acme/shop", "link acme/shop"}));
  EXPECT_EQ(where_job(web), (WhereAnswer{WhereAnswer::Kind::Registered, "acme/shop"}));
}

TEST_F(ProjectLink, AFailedStepGivesItsOwnOutputAndStopsThere) {
  const fs::path shop = repo("shop");
  env_.set("FAKE_NEW", "fail");
  auto failed = register_job(shop, "acme/shop", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "cannot write clients/acme/shop");
  EXPECT_EQ(runs_in(shop), std::vector<std::string>{"new-project acme/shop"});

  env_.set("FAKE_NEW", std::nullopt).set("FAKE_LINK", "fail");
  auto unlinked = register_job(shop, "acme/shop", "");
  ASSERT_FALSE(unlinked);
  // Standard output, then standard error, trimmed.
  EXPECT_EQ(unlinked.error().full(), "progress...\nno project acme/shop");

  env_.set("PATH", "/usr/bin:/bin");
  auto missing = register_job(shop, "acme/shop", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "scaffex is not installed");
  EXPECT_EQ(where_job(shop), WhereAnswer{});
}

TEST_F(ProjectLink, AHungRegistrationIsStoppedWithItsGroupAtItsLimit) {
  const fs::path shop = repo("shop");
  env_.set("FAKE_NEW", "hang");
  auto hung = register_job(shop, "acme/shop", "", 1s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().full(), "scaffex new-project did not finish within 1 s");
  EXPECT_EQ(runs_in(shop), std::vector<std::string>{"new-project acme/shop"}) << "nothing is linked";
  auto pid = vn::read_file(root_ / "pid");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(test::wait_for([&] { return test::process_gone(std::stoi(std::string(vn::trim(*pid)))); }, 10s))
      << "the tool's child outlived the limit";
}

// ---- the dialog and the offer, on a root view ----

class LinkDialog : public ProjectLink {
 protected:
  void SetUp() override {
    ProjectLink::SetUp();
    view_ = std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(),
                                            std::chrono::steady_clock::now());
    win_ = std::make_unique<vn_ui::TestWindow>(app_, view_);
    win_->draw();
    shop_ = repo("Web Shop", "git@github.com:acme/shop-api.git");
    test::write_file(shop_ / "package.json", R"({"react":"18"})");
    shop_id_ = *store().add_project(shop_, "Web Shop", "main");
  }
  void TearDown() override {
    // The setup checks a registration starts are left to end before the view goes.
    app_.run_until([&] { return !view_->switches.setup_checking; }, 30s);
  }
  vn_core::store::Store& store() { return view_->core.store; }
  vn_ui::Context cx() { return vn_ui::Context(app_.app(), &win_->window(), view_.get()); }
  std::string act(std::string_view line) {
    auto c = cx();
    return test::run_action(app_, *view_, line, c);
  }
  std::string field(std::string_view id) {
    auto f = view::find_field(*view_, id);
    return f ? f->text : "(no field)";
  }
  bool has_link_fields() {
    return std::ranges::any_of(view_->core.fields, [](const auto& f) { return f.id.starts_with("link."); });
  }

  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  std::unique_ptr<vn_ui::TestWindow> win_;
  fs::path shop_;
  int64_t shop_id_ = 0;
};

TEST_F(LinkDialog, OpensWithTheProposalAndRefusesABadKeyOrLayer) {
  EXPECT_EQ(act("link_open 999"), "error project not found");
  EXPECT_EQ(act("link_open shop"), "error invalid id shop");
  EXPECT_FALSE(link_dialog(*view_));

  ASSERT_EQ(act(fmt::format("link_open {}", shop_id_)), "ok");
  ASSERT_TRUE(link_dialog(*view_));
  EXPECT_EQ(field("link.key"), "acme/web-shop");
  EXPECT_EQ(field("link.layers"), "react");
  const auto texts = win_->texts("link-dialog");
  const std::vector<std::string> wanted = {
      "Register this project with scaffex",
      shop_.string() +
          ": engines then get its context, checks and rules, and code changes run as autopilot runs.",
      "Project (client/name)",
      "acme/web-shop▏",  // the key's field has the keyboard as the dialog opens
      "Layers",
      "react",
      "Available: nextjs, postgres, react",
      "Not now",
      "Register"};
  std::vector<size_t> at;
  for (const auto& w : wanted) {
    auto it = std::ranges::find(texts, w);
    ASSERT_NE(it, texts.end()) << w << " not among: " << fmt::format("{}", fmt::join(texts, " | "));
    at.push_back(static_cast<size_t>(it - texts.begin()));
  }
  EXPECT_TRUE(std::ranges::is_sorted(at));

  struct Case {
    std::string key, layers, reply;
  };
  const Case refused[] = {
      {"Acme/shop", "react", "Use client/name in lowercase-kebab-case, e.g. acme/shop."},
      {"acme/shop/web", "", "Use client/name in lowercase-kebab-case, e.g. acme/shop."},
      {"acme/shop", "react, vue", "Unknown layer vue. Available: nextjs, postgres, react"},
  };
  for (const auto& c : refused) {
    ASSERT_EQ(act("set_field link.key " + c.key), "ok");
    ASSERT_EQ(act("set_field link.layers " + c.layers), "ok");
    EXPECT_EQ(act("link_submit"), "error " + c.reply) << c.key;
    EXPECT_EQ(win_->text("link-notice"), c.reply);
    EXPECT_FALSE(link_dialog(*view_)->registering);
  }
  EXPECT_TRUE(runs_in(shop_).empty()) << "nothing runs for a refused dialog";
}

// Without the tool the dialog says so as it opens, and what the user can do about it: Setup is
// named only where this install carries the kit it installs from. An empty layer list is not
// shown as an empty "Available:".
TEST_F(LinkDialog, WithoutTheToolTheDialogSaysSoBeforeRegister) {
  struct Case {
    bool kit;
    const char* says;
  };
  const Case cases[] = {
      {false,
       "scaffex is not installed, so this project cannot be registered yet. Setup cannot install it here: "
       "put scaffex on the PATH, then register."},
      {true,
       "scaffex is not installed, so this project cannot be registered yet: install it from Settings "
       "\u2192 Setup, then register."},
  };
  env_.set("PATH", "/usr/bin:/bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kit ? "with the kit" : "without the kit");
    const fs::path resources = root_ / (c.kit ? "res-kit" : "res-none");
    fs::create_directories(resources);
    if (c.kit) fs::create_directories(resources / "scaffex-kit");
    env_.set("VN_RESOURCES", resources.string());
    ASSERT_EQ(act(fmt::format("link_open {}", shop_id_)), "ok");
    ASSERT_TRUE(link_dialog(*view_));
    EXPECT_EQ(win_->text("link-available"), "No layers are available: leave Layers empty.");
    EXPECT_EQ(win_->text("link-missing"), c.says);
    // The missing line stands above the buttons, inside the card.
    EXPECT_LT(win_->bounds("link-missing").bottom(), win_->bounds("link-register").top());
    EXPECT_LE(win_->bounds("link-missing").right(), win_->bounds("link-dialog").right());
    ASSERT_EQ(act("link_skip"), "ok");
  }
  env_.set("VN_RESOURCES", std::nullopt);

  // With the tool, neither line.
  env_.set("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
  ASSERT_EQ(act(fmt::format("link_open {}", shop_id_)), "ok");
  EXPECT_FALSE(win_->exists("link-missing"));
  EXPECT_EQ(win_->text("link-available"), "Available: nextjs, postgres, react");
}

TEST_F(LinkDialog, ARegistrationClosesTheDialogReportsOnTheSetupPageAndIsSeenAnew) {
  // Asked before: the folder is cached as not registered.
  EXPECT_EQ(project_registration(shop_), std::nullopt);
  ASSERT_EQ(act(fmt::format("link_open {}", shop_id_)), "ok");
  ASSERT_EQ(act("set_field link.key  acme/web-shop "), "ok");
  ASSERT_EQ(act("set_field link.layers  react , postgres ,"), "ok");
  EXPECT_EQ(act("link_submit"), "ok");
  EXPECT_FALSE(link_dialog(*view_));
  EXPECT_FALSE(has_link_fields());
  EXPECT_EQ(view_->notices.setup_notice, fmt::format("linked {} to acme/web-shop", shop_.string()));
  EXPECT_EQ(store().get_kv(fmt::format("scaffex:skip:{}", shop_id_)).value_or("?"), std::nullopt);
  // The setup checks run again and find the registration: the old answer was dropped, and the
  // tool asked anew.
  ASSERT_TRUE(app_.run_until([&] { return !view_->switches.setup_checking; }, 30s));
  ASSERT_EQ(view_->dialogs.setup_extra.size(), 1u);
  EXPECT_EQ(view_->dialogs.setup_extra[0].detail, "acme/web-shop");
  EXPECT_EQ(runs_in(shop_),
            (std::vector<std::string>{"where", "new-project acme/web-shop --layers react,postgres,",
                                      "link acme/web-shop", "where"}));
}

TEST_F(LinkDialog, AFailureReachesTheDialogAndEnterTriesAgain) {
  env_.set("FAKE_LINK", "fail");
  ASSERT_EQ(act(fmt::format("link_open {}", shop_id_)), "ok");
  EXPECT_EQ(act("link_submit"), "error progress...\nno project acme/web-shop");
  ASSERT_TRUE(link_dialog(*view_));
  EXPECT_FALSE(link_dialog(*view_)->registering);
  EXPECT_EQ(win_->text("link-notice"), "progress...\nno project acme/web-shop");

  // Enter in the key field submits the dialog; the field keeps its text. The tool waits at its
  // gate meanwhile.
  env_.set("FAKE_LINK", std::nullopt);
  test::write_file(root_ / "gate", "");
  {
    auto key = view::find_field(*view_, "link.key");
    vn_ui::Context c(app_.app(), &win_->window(), key.get());  // the field emits its own events
    key->type_text("\n", c);
  }
  app_.app().flush_effects();
  EXPECT_EQ(field("link.key"), "acme/web-shop");
  ASSERT_TRUE(link_dialog(*view_)->registering);
  // Drawn without waiting for the pool (the harness's reads wait for the registration to end).
  win_->window().refresh();
  win_->window().draw();
  auto button = win_->window().find("link-register");
  ASSERT_TRUE(button);
  EXPECT_EQ(button->text, "Registering\u2026");
  EXPECT_EQ(act("link_submit"), "error a registration is under way");
  fs::remove(root_ / "gate");
  ASSERT_TRUE(app_.run_until([&] { return !link_dialog(*view_); }));
  EXPECT_EQ(
      view_->notices.setup_notice,
      fmt::format("acme/web-shop already existed: linked this repo into it (its layers kept). linked {} to "
                  "acme/web-shop",
                  shop_.string()));
}

TEST_F(LinkDialog, AnEndingRegistrationLeavesAnotherProjectsDialogAlone) {
  const fs::path api = repo("api");
  const int64_t api_id = *store().add_project(api, "api", "main");
  ASSERT_EQ(act(fmt::format("link_open {}", shop_id_)), "ok");
  test::write_file(root_ / "gate", "");
  auto line = std::make_shared<std::optional<std::string>>();
  auto c = cx();
  app::actions::run_ui_action(*view_, "link_submit", c, test::reply_into(line));
  ASSERT_TRUE(test::wait_for([&] { return !runs_in(shop_).empty(); }, 10s));
  // Another project's dialog replaces the one whose registration runs.
  ASSERT_EQ(act(fmt::format("link_open {}", api_id)), "ok");
  fs::remove(root_ / "gate");
  EXPECT_EQ(test::await_reply(app_, line), "ok");
  ASSERT_TRUE(link_dialog(*view_));
  EXPECT_EQ(link_dialog(*view_)->project_id, api_id);
  EXPECT_EQ(link_dialog(*view_)->notice, std::nullopt);
  EXPECT_EQ(field("link.key"), "local/api");
  EXPECT_EQ(view_->notices.setup_notice, fmt::format("linked {} to acme/web-shop", shop_.string()));
}

TEST_F(LinkDialog, NotNowIsRememberedAndAnAddedProjectIsOfferedOnlyWhenUnregistered) {
  auto added = [&](const fs::path& folder) {
    EXPECT_EQ(act("add_project " + folder.string()), "ok");
    // The offer's lookup and the dialog's proposal run in the background.
    app_.run_until_idle(20s);
    auto projects = *store().projects();
    auto it = std::ranges::find_if(projects, [&](const auto& p) { return p.path == folder; });
    return it == projects.end() ? int64_t{0} : it->id;
  };
  // An unregistered repository is offered at once.
  EXPECT_EQ(added(shop_), shop_id_);
  ASSERT_TRUE(link_dialog(*view_));
  EXPECT_EQ(link_dialog(*view_)->project_id, shop_id_);
  EXPECT_EQ(runs_in(shop_), std::vector<std::string>{"where"});

  EXPECT_EQ(act("link_skip"), "ok");
  EXPECT_FALSE(link_dialog(*view_));
  EXPECT_FALSE(has_link_fields());
  EXPECT_EQ(store().get_kv(fmt::format("scaffex:skip:{}", shop_id_)).value_or("?"), "1");
  // Declined: added again, it is not even asked about.
  added(shop_);
  EXPECT_FALSE(link_dialog(*view_));
  EXPECT_EQ(runs_in(shop_), std::vector<std::string>{"where"});

  // A registered folder, and a tool that gives no answer, open nothing.
  const fs::path linked = repo("linked");
  test::write_file(root_ / "links", linked.string() + "|acme/linked\n");
  added(linked);
  EXPECT_EQ(runs_in(linked), std::vector<std::string>{"where"});
  EXPECT_FALSE(link_dialog(*view_));
  const fs::path silent = repo("silent");
  test::write_script(root_ / "tool" / "scaffex", "echo \"$PWD|$*\" >> \"$FAKE_DIR/runs\"; exit 1\n");
  added(silent);
  EXPECT_EQ(runs_in(silent), std::vector<std::string>{"where"});
  EXPECT_FALSE(link_dialog(*view_));
}

TEST_F(LinkDialog, TheSetupPageOffersRegisterForAnUnregisteredProjectWhileTheToolIsOnPath) {
  const fs::path api = repo("api");
  const int64_t api_id = *store().add_project(api, "api", "main");
  view_->dialogs.setup_extra = {{"Web Shop", shop_id_, std::nullopt}, {"api", api_id, "acme/api"}};
  view_->core.page = view::page::SettingsSetup{};
  auto checked = [&](bool found, bool off_path) {
    settings::setup::SetupItem item{.id = "scaffex", .title = "scaffex", .why = "", .required = true};
    if (found) item.detail = (root_ / "bin" / "scaffex").string();
    item.off_path = off_path;
    view_->dialogs.setup_items = std::make_shared<const std::vector<settings::setup::SetupItem>>(1, item);
    win_->window().refresh();
  };
  const std::string shop_button = fmt::format("setup-link-{}", shop_id_);
  checked(false, false);
  EXPECT_FALSE(win_->exists(shop_button)) << "no tool, nothing to register with";
  checked(true, true);
  EXPECT_FALSE(win_->exists(shop_button)) << "this workbench cannot run a tool found off its PATH";
  checked(true, false);
  EXPECT_FALSE(win_->exists(fmt::format("setup-link-{}", api_id))) << "already registered";
  EXPECT_EQ(win_->text(shop_button), "Register\u2026");
  win_->click(shop_button);
  ASSERT_TRUE(app_.run_until([&] { return link_dialog(*view_) != nullptr; }));
  EXPECT_EQ(link_dialog(*view_)->project_id, shop_id_);
  EXPECT_TRUE(win_->exists("link-dialog"));
}

}  // namespace
}  // namespace vendrel::settings::scaffex_link
