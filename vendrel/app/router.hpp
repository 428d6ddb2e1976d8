// The centre of the window: one page at a time, chosen by AppView::core.page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vendrel::view {

// The key of a review diff in Panels::diff_cache.
std::string diff_key(int64_t session, std::string_view path);

// The colour of a changed file's status code: "?" and "A" green, "D" red, anything else amber.
uint32_t status_code_color(std::string_view code);

// An on/off setting: on unless its stored value is exactly "0".
bool setting_on(const std::optional<std::string>& stored);

}  // namespace vendrel::view
