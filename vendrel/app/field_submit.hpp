// What the events of the window's text fields mean: one handler for every field, which decides
// by the event and the field's dotted id.
#pragma once

#include <memory>
#include <string_view>

#include "vendrel/view/input.hpp"

namespace vn_ui {
class Context;
}

namespace vendrel::view {

class AppView;

// The field under `id` in the root view's field list, if there is one.
std::shared_ptr<input::TextField> find_field(const AppView& view, std::string_view id);

// Handles one event of the field `id`. A submitted text that no operation takes goes back into
// its field, so Enter in a plain form field changes nothing.
void on_field_submit(AppView& view, std::string_view id, const input::TextFieldEvent& event,
                     vn_ui::Context& cx);

}  // namespace vendrel::view
