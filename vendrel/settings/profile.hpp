// The bot profile page: the user edits a copy of a stored bot (the draft) and saves it as a
// whole. Name, role and instructions are typed into text fields and copied into the draft by
// Save; the model, engines, ask-before list, direct switch and MCP servers change the draft
// directly. Memories are the exception: one typed here is stored at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/json.hpp"
#include "vn_core/store.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/element.hpp"

namespace vendrel::view {
class AppView;
}
namespace vendrel::view::input {
class TextField;
}

namespace vendrel::settings::profile {

// The open profile: the edited copy of the bot, the outcome line of the page's header and the
// page's five text fields ("profile.name", "profile.role", "profile.instructions",
// "profile.memory", "profile.mcp"), which are also in the root view's field list.
struct BotDraft {
  vn_core::store::Bot bot;
  std::optional<std::string> notice;
  std::shared_ptr<view::input::TextField> name_field;
  std::shared_ptr<view::input::TextField> role_field;
  std::shared_ptr<view::input::TextField> instructions_field;
  std::shared_ptr<view::input::TextField> memory_field;
  std::shared_ptr<view::input::TextField> mcp_field;
};

// What an operation on the draft gives: nothing, or the text the user (or the control socket)
// is told.
using Outcome = std::expected<void, std::string>;

inline constexpr std::string_view kNotOpen = "bot profile is not open";
inline constexpr std::string_view kMcpHint = "Write a name, then a URL or a command.";

// The models the page offers for the bot itself, and the actions it can be told to ask about.
inline constexpr std::string_view kBotModels[] = {"sonnet", "opus", "haiku"};
inline constexpr std::string_view kAskBefore[] = {"git push", "deploy", "sending messages", "deleting files"};

// Opens the profile of bot `bot`: rebuilds the engine catalogue (on the background pool; the
// list is replaced when it is read), loads the bot, makes the five fields afresh with the bot's
// name, role and instructions, replaces any open draft, cancels a pending account sign-in and
// shows the page. A bot the store does not give leaves everything as it was and sets the
// window's error line to "bot {} not found".
void open_bot_profile(view::AppView& v, int64_t bot, vn_ui::Context& cx);

// Copies the trimmed name and role and the instructions as typed into the draft and stores the
// whole bot. The notice becomes "Saved", or "Not saved: {}" with the reason, which is also the
// error; the draft is kept either way, so nothing typed is lost.
Outcome save_bot_profile(view::AppView& v, vn_ui::Context& cx);

// Drops the draft and the "profile." fields and shows the workspace.
void close_bot_profile(view::AppView& v, vn_ui::Context& cx);

// Opens the draft's bot again from the store, with the notice "Changes discarded". Nothing
// without a draft.
void discard_bot_profile(view::AppView& v, vn_ui::Context& cx);

// The draft's setters; each clears the notice. Without a draft they fail with kNotOpen.
Outcome set_profile_model(view::AppView& v, std::string_view model, vn_ui::Context& cx);
Outcome toggle_profile_engine(view::AppView& v, std::string_view engine, vn_ui::Context& cx);
Outcome toggle_profile_direct(view::AppView& v, vn_ui::Context& cx);
Outcome toggle_profile_ask_before(view::AppView& v, std::string_view phrase, vn_ui::Context& cx);

// Enter in "profile.memory": stores the text as a memory of the draft's bot. A refusal (a blank
// text) goes to the window's error line. Nothing without a draft.
void add_profile_memory(view::AppView& v, std::string_view text, vn_ui::Context& cx);

// Enter in "profile.mcp": adds the server the text describes to the draft, in place of any of
// the same name; fewer than two words set the notice kMcpHint. Nothing without a draft.
void add_profile_mcp(view::AppView& v, std::string_view text, vn_ui::Context& cx);

// The server entry "name target [args…]" describes: a URL server when the target begins with
// "http://" or "https://" (further words ignored), else a command server with the further words
// as its arguments. Nullopt with fewer than two words.
std::optional<vn::Json> parse_mcp_entry(std::string_view text);

// Removes the first entry equal to `text` (byte for byte) when there is one, else appends it.
void toggle_entry(std::vector<std::string>& list, std::string_view text);

// A memory's age as the page shows it: "just now", "{} min ago", "{} h ago", "{} d ago".
std::string memory_age(int64_t created, int64_t now);

// Drops every text field whose id begins with "profile.".
void remove_profile_fields(view::AppView& v);

// The page of the open draft; an empty element without one.
vn_ui::Element render_profile_page(view::AppView& v, vn_ui::Context& cx);

// A labelled row of the page: the label above its content.
vn_ui::Element render_profile_row(std::string_view label, vn_ui::Element content);

}  // namespace vendrel::settings::profile
