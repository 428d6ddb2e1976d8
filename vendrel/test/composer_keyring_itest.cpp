// Project MCP servers of the composer against the real Secret Service: a private session bus
// with an unlocked gnome-keyring-daemon. Adding a server stores its secret there, replacing it
// leaves no secret of the old server behind, and removing it deletes the rest.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "vendrel/view/view.hpp"
#include "vendrel/composer/composer.hpp"
#include "vendrel/settings/mcp_servers.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_core/secrets.hpp"
#include "vn_core/test/support/private_bus.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::composer {
namespace {

namespace secrets = vn_core::secrets;

using vn_core::test::PrivateBus;


TEST(ComposerKeyring, AddReplaceAndRemoveKeepTheKeyringInStep) {
  auto bus = PrivateBus::start(true);
  ASSERT_TRUE(bus) << fmt::format("{:#}", bus.error());
  settings::mcp_servers::use_secret_store(nullptr);

  vn_ui::TestApp app;
  vn::TempDir tmp = *vn::TempDir::create();
  auto view =
      std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(), std::chrono::steady_clock::now());
  auto& store = view->core.store;
  const int64_t project = *store.add_project(tmp.path(), "shop", "main");
  const int64_t bot = *store.create_bot("Ada", "");
  view->core.selected = *store.create_session(project, bot, "s", "t", "", "main", tmp.path(), "");
  vn_ui::Context cx(app.app(), nullptr, view.get());
  auto account = [&](std::string_view key) {
    return vn_core::mcp_servers::secret_account(project, "gh", key);
  };

  composer::send_composer_message(*view,
                                  R"(/mcp add gh https://a.example --header "Authorization: Bearer one" )"
                                  R"(--header "X-Team: blue")",
                                  cx);
  // The keyring is written on the background pool.
  ASSERT_TRUE(app.run_until_idle(std::chrono::seconds(60)));
  EXPECT_EQ(secrets::get(account("header:Authorization")), std::optional<std::string>("Bearer one"));
  EXPECT_EQ(secrets::get(account("header:X-Team")), std::optional<std::string>("blue"));

  send_composer_message(*view, R"(/mcp add gh https://b.example --header "Authorization: Bearer two")", cx);
  ASSERT_TRUE(app.run_until_idle(std::chrono::seconds(60)));
  EXPECT_EQ(secrets::get(account("header:Authorization")), std::optional<std::string>("Bearer two"));
  EXPECT_EQ(secrets::get(account("header:X-Team")), std::nullopt) << "the replaced server's secret stayed";

  send_composer_message(*view, "/mcp remove gh", cx);
  ASSERT_TRUE(app.run_until_idle(std::chrono::seconds(60)));
  EXPECT_EQ(secrets::get(account("header:Authorization")), std::nullopt);
  EXPECT_TRUE(store.project_mcp(project)->empty());

  // No secret value reached the conversation or the store's own text.
  const auto messages = *store.messages(*view->core.selected);
  for (const auto& m : messages) {
    const std::string text = vn::dump_json(m.body);
    EXPECT_EQ(text.find("Bearer"), std::string::npos) << text;
    EXPECT_EQ(text.find("blue"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vendrel::composer
