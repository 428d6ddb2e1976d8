// on_field_submit: what Enter, a change, a pasted image and Tab mean in each field.
//
// The operations some fields hand their text to (the git panel's commit,
// the project-link dialog, the bot profile, the sidebar's add-project) come with their pages;
// until a field's operation exists, its submitted text goes back into the field like that of
// any plain form field, so nothing typed is lost.
#include "vendrel/app/field_submit.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/permission_mode.hpp"
#include "vendrel/app/slash.hpp"
#include "vendrel/app/view.hpp"
#include "vendrel/composer/attachments.hpp"
#include "vendrel/composer/composer.hpp"
#include "vendrel/composer/composer_view.hpp"
#include "vendrel/code/scm.hpp"
#include "vendrel/sessions/workspace.hpp"
#include "vendrel/settings/profile.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::view {

std::shared_ptr<input::TextField> find_field(const AppView& view, std::string_view id) {
  for (const auto& entry : view.core.fields) {
    if (entry.id == id) return entry.field;
  }
  return nullptr;
}

namespace {

void put_back(AppView& view, std::string_view id, std::string text, vn_ui::Context& cx) {
  if (auto field = find_field(view, id)) field->set_text(std::move(text), cx);
}

}  // namespace

void on_field_submit(AppView& view, std::string_view id, const input::TextFieldEvent& event,
                     vn_ui::Context& cx) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, input::event::Submit>) {
          if (id == "sidebar.project") {
            // A path that could not be added is given back to the field to be corrected.
            workspace::add_project(
                view, e.text, cx,
                [text = e.text](AppView& v, const vn::Result<int64_t>& added, vn_ui::Context& mcx) {
                  if (!added) put_back(v, "sidebar.project", text, mcx);
                });
          } else if (id == "chat.input") {
            workspace::send_composer_message(view, e.text, cx);
            conversation::keep_chat_draft(view, cx);
          } else if (id == "scm.message") {
            // The commit reads its message from the field, which keeps it until the commit succeeds.
            put_back(view, id, e.text, cx);
            if (view.core.selected) scm::commit_message(view, *view.core.selected, cx);
          } else if (id == "profile.mcp") {
            profile::add_profile_mcp(view, e.text, cx);
          } else if (id == "profile.memory") {
            profile::add_profile_memory(view, e.text, cx);
          } else {
            put_back(view, id, e.text, cx);
          }
        } else if constexpr (std::is_same_v<E, input::event::Changed>) {
          if (id == "chat.input") {
            conversation::keep_chat_draft(view, cx);
            refresh_slash_commands(view, cx);
          } else if (id == "engines.search") {
            cx.notify();
          }
        } else if constexpr (std::is_same_v<E, input::event::Tab>) {
          if (id == "chat.input") complete_slash_command(view, std::nullopt, cx);
        } else if constexpr (std::is_same_v<E, input::event::ShiftTab>) {
          if (id == "chat.input" && view.core.selected) {
            auto session = *view.core.selected;
            agents::set_permission_mode(view, session, agents::permission_mode_of(view, session).next(), cx);
          }
        } else if constexpr (std::is_same_v<E, input::event::PastedImage>) {
          if (id == "chat.input" && view.core.selected) {
            const int64_t session = *view.core.selected;
            if (auto saved = attachments::save_pasted_image(view, session, e.bytes, e.mime, cx); !saved) {
              agents::add_system_message(view, session, fmt::format("Could not attach the image: {:#}", saved.error()),
                                         cx);
              cx.notify();
            }
          }
        }
      },
      event);
}

}  // namespace vendrel::view
