// The catalogue of tools the bot is offered on the workbench's MCP endpoint.
#pragma once

#include <vector>

#include "vn_base/json.hpp"

namespace vn_bot {

// The bot's tools as a JSON array of {"name", "description", "inputSchema"} objects:
// delegate_to_engine, get_session, remember and ask_user always; run_command when the bot may
// act directly; the eight browser tools when the agent browser is on.
vn::Json tools(bool browser, bool direct);

// The eight browser tools, in catalogue order.
std::vector<vn::Json> browser_tools();

// {"type": "object", "properties": properties, "required": required}.
vn::Json object_schema(vn::Json properties, vn::Json required);

}  // namespace vn_bot
