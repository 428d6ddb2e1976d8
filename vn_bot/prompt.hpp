// What one bot turn is given besides its message: the system prompt with the engine list, the
// stream-JSON user message for turns with images, and the MCP configuration of the workbench's
// own endpoint.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vn_base/json.hpp"

namespace vn_bot {

// An image attached to a message: its media type ("image/png") and its raw bytes.
struct Image {
  std::string media_type;
  std::string bytes;
};

// One model of an engine: the value the bot passes as `model`, and a short description.
struct ModelEntry {
  std::string value;
  std::string description;
};

// One engine as the bot sees it.
struct EngineEntry {
  std::string name;
  std::vector<ModelEntry> models;
  // Why the engine cannot be used right now.
  std::optional<std::string> unavailable;
  // A short quota label shown after the name ("60% left").
  std::optional<std::string> quota;
  bool installed = true;
};

// What the system prompt is built from; the caller owns everything it points at.
struct PromptInput {
  std::string_view name;
  // Empty stands for "assistant".
  std::string_view role;
  std::string_view instructions;
  std::span<const std::string> memories;
  std::span<const EngineEntry> engines;
  // The bot may run shell commands itself.
  bool direct = false;
  // The agent browser is on.
  bool browser = false;
};

// The longest system prompt claude can be given: one argument of a command line on Linux.
inline constexpr size_t kMaxSystemPromptBytes = 128 * 1024 - 1;

// The text appended to claude's own system prompt: who the bot is, how it dispatches work, the
// engines it may use, the user's instructions and what it remembers. The memories (newest first)
// take the room left under kMaxSystemPromptBytes: the oldest that do not fit are left out, and a
// line says how many. Instructions that alone pass the limit are kept whole (claude then refuses
// the prompt with a message that says so).
std::string system_prompt(const PromptInput& input);

// The engine list of the system prompt; it starts with a line feed.
std::string engine_list(std::span<const EngineEntry> engines);

// The stream-JSON user message: one text block, then one base64 image block per image.
vn::Json user_message(std::string_view text, std::span<const Image> images);

// The MCP configuration, as compact JSON, that points claude at the workbench's endpoint under
// the server name "vn" with the bearer token.
std::string mcp_config(std::string_view url, std::string_view token);

// How claude names the endpoint's tools in its output: "mcp__vn__remember" for "remember".
inline constexpr std::string_view kToolNamePrefix = "mcp__vn__";

}  // namespace vn_bot
