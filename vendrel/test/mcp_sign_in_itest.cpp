// A project server added through the form signs in against a loopback OAuth server (401 with
// its challenge, both metadata documents, registration, the browser's redirect to the loopback
// callback, the token): the state lands in a real keyring on a private bus, the server is marked,
// and the dialog shows it signed in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/composer/composer.hpp"
#include "vendrel/settings/mcp_page.hpp"
#include "vendrel/settings/mcp_servers.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_core/secrets.hpp"
#include "vn_core/test/support/private_bus.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::settings::mcp_page {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path fixtures() {
  return fs::path(vn::env_var("VN_SOURCE_DIR").value_or(".")) / "vn_core/test/fixtures";
}

TEST(McpSignIn, TheFormsHttpServerSignsInAndItsTokenIsInTheKeyring) {
  vn::ignore_sigpipe();
  auto bus = vn_core::test::PrivateBus::start(true);
  ASSERT_TRUE(bus) << fmt::format("{:#}", bus.error());
  settings::mcp_servers::use_secret_store(nullptr);
  // The desktop's opener is a script that fetches the address and follows its redirect.
  const std::string path = fixtures().string() + ":" + vn::env_var("PATH").value_or("/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("VN_FAKE_BROWSER", "follow", 1);

  vn::process::Command server_cmd({"node", (fixtures() / "oauth_server.mjs").string()});
  server_cmd.in = vn::process::Stdio::Pipe;
  server_cmd.err = vn::process::Stdio::Inherit;
  auto server = vn::process::Child::spawn(server_cmd);
  ASSERT_TRUE(server) << fmt::format("{:#}", server.error());
  vn::Fd server_in = server->take_stdin();
  vn::Fd server_out = server->take_stdout();
  vn::LineReader lines(server_out.get());
  auto first = lines.next();
  ASSERT_TRUE(first && *first && (*first)->starts_with("PORT ")) << "the OAuth server did not start";
  const std::string base = fmt::format("http://127.0.0.1:{}", (*first)->substr(5));

  vn_ui::TestApp app;
  vn::TempDir tmp = *vn::TempDir::create();
  auto view =
      std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(), std::chrono::steady_clock::now());
  auto& store = view->core.store;
  const int64_t project = *store.add_project(tmp.path(), "shop", "main");
  const int64_t bot = *store.create_bot("Ada", "");
  const int64_t session = *store.create_session(project, bot, "s", "t", "", "main", tmp.path(), "");
  view->core.selected = session;
  vn_ui::TestWindow win(app, view);
  vn_ui::Context cx(app.app(), &win.window(), view.get());

  ensure_mcp_form(*view, preset_index("custom-http"), cx);
  view->dialogs.mcp_form->name_input->set_text("remote", cx);
  view->dialogs.mcp_form->target_input->set_text(base + "/mcp", cx);
  submit_add_server(*view, cx);
  const std::string want = "Signed in to remote. Its sessions use it from the next bot turn and engine run.";
  ASSERT_TRUE(app.run_until([&] { return view->notices.mcp_notice == want; }, 90s))
      << view->notices.mcp_notice.value_or("no notice");
  EXPECT_FALSE(view->notices.mcp_signing_in);

  auto stored = vn_core::secrets::get(vn_core::mcp_servers::secret_account(project, "remote", "oauth"));
  ASSERT_TRUE(stored);
  auto state = vn_core::oauth::OAuthState::from_json(*stored);
  ASSERT_TRUE(state) << *stored;
  EXPECT_EQ(state->token_endpoint, base + "/token");
  EXPECT_EQ(state->resource, base + "/mcp");
  EXPECT_FALSE(state->access_token.empty());
  EXPECT_EQ(*stored, state->to_json_text()) << "kept as compact JSON with its keys in order";
  auto list = *store.project_mcp(project);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].oauth);
  EXPECT_EQ(list[0].headers, std::vector<std::string>{"Authorization"});

  // The dialog reads the keyring once, off the window's thread, and shows the row signed in.
  open_mcp_dialog(*view, session, cx);
  ASSERT_TRUE(app.run_until(
      [&] {
        win.window().refresh();
        auto rows = dialog_rows(*view, cx);
        return !rows.empty() && rows[0].state == "signed";
      },
      60s));
  win.window().refresh();
  EXPECT_NE(win.text("mcp-row-0").find("✓ signed in"), std::string::npos) << win.text("mcp-row-0");

  // Removing it deletes the stored state.
  remove_server(*view, project, "remote", cx);
  ASSERT_TRUE(app.run_until(
      [&] {
        return !vn_core::secrets::get(vn_core::mcp_servers::secret_account(project, "remote", "oauth"));
      },
      30s));
  EXPECT_EQ(view->notices.mcp_notice, std::optional<std::string>("Removed remote and its secrets."));
  server_in = vn::Fd();
  server->kill();
  (void)server->wait();
}

}  // namespace
}  // namespace vendrel::settings::mcp_page
