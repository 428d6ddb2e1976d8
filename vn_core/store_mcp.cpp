// The MCP server list of each project, kept as JSON in the last column of its row.
#include "vn_core/store.hpp"

namespace vn_core::store {

vn::Result<std::vector<mcp_servers::McpServer>> Store::project_mcp(int64_t project_id) const {
  auto text = VN_TRY(db_.query_row(
      "SELECT mcp_servers FROM projects WHERE id = ?1", [](const sqlite::Row& r) { return r.text(0); },
      project_id));
  return mcp_servers::list_from_json(text).value_or(std::vector<mcp_servers::McpServer>{});
}

vn::Status Store::set_project_mcp(int64_t project_id,
                                  const std::vector<mcp_servers::McpServer>& servers) {
  ++listing_revision_;
  // The list reads as empty when its stored text cannot be read; keep that text before the
  // update replaces it.
  auto stored = VN_TRY(db_.query_opt(
      "SELECT mcp_servers FROM projects WHERE id = ?1", [](const sqlite::Row& r) { return r.text(0); },
      project_id));
  if (stored && !mcp_servers::list_from_json(*stored)) {
    VN_TRY(keep_unreadable(fmt::format("project:{}:mcp_servers", project_id), *stored));
  }
  VN_TRY(db_.execute("UPDATE projects SET mcp_servers = ?2 WHERE id = ?1", project_id,
                     mcp_servers::list_to_json(servers)));
  return {};
}

}  // namespace vn_core::store
