// The OAuth sign-in of a project's MCP server: the browser exchange on the background pool, then
// the state stored in the keyring and the server marked, only while the project still lists it.
#include <fmt/format.h>

#include <algorithm>

#include "vendrel/view/view.hpp"
#include "vendrel/settings/mcp_page.hpp"
#include "vendrel/settings/mcp_servers.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::settings::mcp_page {

using vn_core::mcp_servers::McpServer;

namespace {

// Whether the project lists the server; none when its list cannot be read.
std::optional<bool> listed(const view::AppView& view, int64_t project, const std::string& name) {
  auto list = view.core.store.project_mcp(project);
  if (!list) return std::nullopt;
  return std::ranges::any_of(*list, [&](const McpServer& s) { return s.name == name; });
}

std::string gone_notice(const std::string& name) {
  return fmt::format("Signed in to {}, but it is no longer in the project's list: nothing was stored.", name);
}

// After the token's write (`stored`, the keyring's answer): the server is marked as one that signs
// in with OAuth, also when the keyring refused the token (its row then offers "Sign in" again).
void mark_signed_in(view::AppView& view, int64_t project, const std::string& name, const vn::Status& stored,
                    vn_ui::Context& cx) {
  const std::string refused =
      stored ? std::string()
             : fmt::format("Signed in, but the Keychain refused the token: {}", stored.error().full());
  auto list = view.core.store.project_mcp(project);
  if (!list) {
    // Unknown is not gone: a token that was stored stays, and the notice says what is missing.
    view.notices.mcp_notice =
        stored
            ? fmt::format("Signed in to {}, but the project's server list could not be read to mark it: {}",
                          name, list.error().full())
            : refused;
    cx.notify();
    return;
  }
  auto it = std::ranges::find_if(*list, [&](const McpServer& s) { return s.name == name; });
  if (it == list->end()) {
    // Removed while the token was written: what was written goes too.
    if (stored) {
      cx.app().spawn_background([secrets = &settings::mcp_servers::current_secrets(),
                                 account = vn_core::mcp_servers::secret_account(project, name, "oauth")] {
        secrets->remove(account);
      });
    }
    view.notices.mcp_notice = gone_notice(name);
    cx.notify();
    return;
  }
  it->oauth = true;
  if (std::ranges::find(it->headers, "Authorization") == it->headers.end())
    it->headers.push_back("Authorization");
  auto marked = view.core.store.set_project_mcp(project, *list);
  if (auto* cache = signins(view)) {
    cache->known[{project, name}] = stored.has_value();
    cache->reading.erase({project, name});
  }
  if (!stored) {
    view.notices.mcp_notice = refused;
  } else if (!marked) {
    view.notices.mcp_notice =
        fmt::format("Signed in to {}, but the project's server list could not be updated: {}", name,
                    marked.error().full());
  } else {
    view.notices.mcp_notice =
        fmt::format("Signed in to {}. Its sessions use it from the next bot turn and engine run.", name);
  }
  cx.notify();
}

}  // namespace

vn::Result<vn_core::oauth::OAuthState> mcp_sign_in_job(const std::string& url) {
  return vn_core::oauth::sign_in(url, kSignInLimit);
}

void start_mcp_sign_in(view::AppView& view, int64_t project, std::string name, std::string url,
                       vn_ui::Context& cx) {
  view.notices.mcp_notice =
      fmt::format("Opening your browser to sign in to {}… approve there, then come back.", name);
  view.notices.mcp_signing_in = name;
  cx.spawn_background(
      [url = std::move(url)] { return mcp_sign_in_job(url); },
      cx.on_main(&view, [project, name](view::AppView& v, vn::Result<vn_core::oauth::OAuthState> result,
                                        vn_ui::Context& mcx) {
        apply_mcp_sign_in(v, project, name, std::move(result), mcx);
      }));
  cx.notify();
}

void apply_mcp_sign_in(view::AppView& view, int64_t project, const std::string& name,
                       vn::Result<vn_core::oauth::OAuthState> result, vn_ui::Context& cx) {
  view.notices.mcp_signing_in.reset();
  if (!result) {
    const std::string message = result.error().message();
    view.notices.mcp_notice = message.find("does not ask for a sign-in") != std::string::npos
                                  ? fmt::format("Added {} (it needs no sign-in).", name)
                                  : fmt::format("Sign-in to {} did not complete: {}", name, message);
    cx.notify();
    return;
  }
  if (listed(view, project, name) == std::optional<bool>(false)) {
    view.notices.mcp_notice = gone_notice(name);
    cx.notify();
    return;
  }
  // The keyring may wait for its unlock prompt: the state is written on the background pool.
  cx.spawn_background(
      [secrets = &settings::mcp_servers::current_secrets(),
       account = vn_core::mcp_servers::secret_account(project, name, "oauth"),
       text = result->to_json_text()] { return secrets->set(account, text); },
      cx.on_main(&view, [project, name](view::AppView& v, vn::Status stored, vn_ui::Context& mcx) {
        mark_signed_in(v, project, name, stored, mcx);
      }));
  cx.notify();
}

}  // namespace vendrel::settings::mcp_page
