// Slash completion in the composer: the user's slash commands while the composer's text starts
// with "/", filtered by what follows the slash, and completion to a chosen command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vendrel/view/view.hpp"
#include "vn_core/skills.hpp"

namespace vn_ui {
class Context;
}

namespace vendrel::composer {

// The text of the composer ("chat.input"), empty when there is no composer; it stays valid until
// the field changes.
std::string_view chat_input_text(const std::vector<view::FieldEntry>& fields);

// The composer's suggestions: none unless its text starts with "/" and what follows has no
// space; otherwise the cached commands filtered by what follows the slash.
std::vector<vn_core::skills::SlashCommand> slash_suggestions(const view::AppView& view);

// Sets the composer to "/NAME " (dropping any composition); without a name, to the first
// suggestion, and without suggestions it is left alone. Redraws in every case.
void complete_slash_command(view::AppView& view, const std::optional<std::string>& name, vn_ui::Context& cx);

// After a change of the composer: while its text starts with "/" the command list is loaded
// once (on the background pool; the home folder's tree may be large), otherwise it is emptied.
void refresh_slash_commands(view::AppView& view, vn_ui::Context& cx);

}  // namespace vendrel::composer
