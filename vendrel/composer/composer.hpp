// What the composer sends: the chat commands /login, /accounts and /mcp, answered with notes in the
// conversation, and every other text as the user's message (with the session's attachments and
// an optional memory) that starts the bot's turn, and the `claude mcp` runs of /mcp whose output
// becomes a note.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}

namespace vendrel::composer {

// Enter in the composer (or the `chat` action) with the text of the selected session. False when
// the text had nowhere to go: no session is selected and it is not "/login", the one command that
// needs none.
bool send_composer_message(view::AppView& view, std::string_view text, vn_ui::Context& cx);

// Marks the MCP servers dialog open for the session (with `adding`, on its add-server form) and
// redraws. The dialog itself belongs to the MCP page, which draws it.
void open_mcp_dialog(view::AppView& view, int64_t session, bool adding, vn_ui::Context& cx);

// A note of role "system", kind "mcp", body {"text"}; one the store refuses is kept and stored
// later, the session saying so (agents/unsaved.hpp).
void add_mcp_note(view::AppView& view, int64_t session, std::string_view text, vn_ui::Context& cx);

// Runs `claude` with the arguments in the session's worktree on the background pool (its own
// process group, stopped after `limit`), optionally feeding `input` on its standard input, and
// posts its output as a note headed by `label`.
void spawn_claude_mcp(view::AppView& view, int64_t session, std::vector<std::string> args, std::string label,
                      vn_ui::Context& cx, std::optional<std::string> input = std::nullopt);

// The note that shows a `claude mcp` run: "**{label}**\n```\n{stdout}{stderr}\n```".
std::string claude_output_note(std::string_view label, std::string_view out, std::string_view err);

// The text the bot gets for a message: the text, then the attachment block when there are
// attachments.
struct PromptAttachment {
  std::string path;
  std::optional<std::string> image;
};
std::string composer_prompt(std::string_view text, const std::vector<PromptAttachment>& attachments);

// The rest of "remember that ..." / "Remember that ...", when the text is such a request.
std::optional<std::string> memory_request(std::string_view text);

}  // namespace vendrel::composer
