// fuzz-libs: vn_core
// Texts of the stored JSON readers (accounts, MCP servers, OAuth state, the agent registry) and
// rate-limit readings of accounts: reading never crashes, and what reads back writes and reads
// again unchanged (equal to what was read first).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vn_core/accounts.hpp"
#include "vn_core/acp_registry.hpp"
#include "vn_core/mcp_servers.hpp"
#include "vn_core/oauth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto accounts = vn_core::accounts::decode_accounts(text)) {
    auto encoded = vn_core::accounts::encode_accounts(*accounts);
    if (encoded && vn_core::accounts::decode_accounts(*encoded) != accounts) __builtin_trap();
  }
  if (auto reading = vn::parse_json(text)) {
    vn_core::accounts::Account account{.id = 2, .label = "fuzz", .kind = "claude"};
    account.apply_rate_limit(*reading, 1700000000);
    (void)account.headroom(1700000000);
  }
  (void)vn_core::accounts::is_limit_error(text);
  (void)vn_core::accounts::is_login_error(text);

  if (auto servers = vn_core::mcp_servers::list_from_json(text)) {
    const auto again = vn_core::mcp_servers::list_from_json(vn_core::mcp_servers::list_to_json(*servers));
    if (!again || *again != *servers) __builtin_trap();
  }
  if (auto state = vn_core::oauth::OAuthState::from_json(text)) {
    const auto again = vn_core::oauth::OAuthState::from_json(state->to_json_text());
    if (!again || *again != *state) __builtin_trap();
  }
  (void)vn_core::acp_registry::parse(text);
  return 0;
}
