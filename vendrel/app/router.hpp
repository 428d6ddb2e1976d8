// The centre of the window: one page at a time, chosen by AppView::core.page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vendrel::app {

// An on/off setting: on unless its stored value is exactly "0".
bool setting_on(const std::optional<std::string>& stored);

}  // namespace vendrel::app
