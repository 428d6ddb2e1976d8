#include "vendrel/composer/slash.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

#include "vendrel/view/input.hpp"
#include "vn_base/fs.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::composer {

namespace {

bool starts_with_slash(std::string_view text) {
  return !text.empty() && text.front() == '/';
}

}  // namespace

std::string_view chat_input_text(const std::vector<view::FieldEntry>& fields) {
  for (const auto& entry : fields) {
    if (entry.id == "chat.input") return entry.field->text;
  }
  return {};
}

std::vector<vn_core::skills::SlashCommand> slash_suggestions(const view::AppView& view) {
  const std::string_view text = chat_input_text(view.core.fields);
  if (!starts_with_slash(text)) return {};
  const std::string_view query = text.substr(1);
  // A space means the user has moved on to the command's arguments.
  if (query.find(' ') != std::string_view::npos) return {};
  std::vector<vn_core::skills::SlashCommand> out;
  for (const auto* command : vn_core::skills::filter(view.core.slash_commands, query))
    out.push_back(*command);
  return out;
}

void complete_slash_command(view::AppView& view, const std::optional<std::string>& name, vn_ui::Context& cx) {
  std::optional<std::string> chosen = name;
  if (!chosen) {
    auto suggestions = slash_suggestions(view);
    if (!suggestions.empty()) chosen = std::move(suggestions.front().name);
  }
  if (chosen) {
    if (auto field = find_field(view, "chat.input")) {
      field->set_text(fmt::format("/{} ", *chosen), cx);
    }
  }
  cx.notify();
}

void refresh_slash_commands(view::AppView& view, vn_ui::Context& cx) {
  if (!starts_with_slash(chat_input_text(view.core.fields))) {
    // Plain typing redraws the composer alone; the window redraws only when suggestions go.
    if (!view.core.slash_commands.empty()) {
      view.core.slash_commands.clear();
      cx.notify();
    }
    return;
  }
  if (view.core.slash_commands.empty() && !view.core.slash_loading) {
    // Without a home folder, one that does not exist adds nothing (a relative one would read
    // whatever folder the workbench runs in).
    std::filesystem::path home = vn::env_var("HOME").value_or("/nonexistent");
    if (!home.is_absolute()) home = "/nonexistent";
    std::optional<std::filesystem::path> worktree;
    if (view.core.selected) {
      if (auto session = view.core.store.session(*view.core.selected)) worktree = session->worktree;
    }
    view.core.slash_loading = true;
    cx.spawn_background(
        [home = std::move(home), worktree = std::move(worktree)] {
          return vn_core::skills::list(home, worktree);
        },
        cx.on_main(&view, [](view::AppView& v, std::vector<vn_core::skills::SlashCommand> commands,
                             vn_ui::Context& mcx) {
          v.core.slash_loading = false;
          // The composer may have left the slash state while the folders were read.
          if (starts_with_slash(chat_input_text(v.core.fields)) && v.core.slash_commands.empty()) {
            v.core.slash_commands = std::move(commands);
          }
          mcx.notify();
        }));
  }
  // The suggestions follow the text.
  cx.notify();
}

}  // namespace vendrel::composer
