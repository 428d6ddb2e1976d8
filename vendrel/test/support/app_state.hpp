// Readers of the running workbench's state document, for end-to-end tests: its events, the
// selected session's messages, the setup page's items and the accounts. Each gives false, null or
// nullptr where the document has no such part.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "vn_base/json.hpp"

namespace vendrel::test {

// Whether an event reads `text` exactly.
inline bool has_event(const vn::Json& s, std::string_view text) {
  return s["events"].is_array() && std::ranges::any_of(s["events"], [&](const vn::Json& e) {
           return e.is_string() && e.get<std::string>() == text;
         });
}

// Whether an event holds `part`.
inline bool has_event_with(const vn::Json& s, std::string_view part) {
  return s["events"].is_array() && std::ranges::any_of(s["events"], [&](const vn::Json& e) {
           return e.is_string() && e.get<std::string>().find(part) != std::string::npos;
         });
}

// The last message of the selected session with this kind, or null.
inline vn::Json last_of_kind(const vn::Json& s, std::string_view kind) {
  if (!s["messages"].is_array()) return {};
  for (auto it = s["messages"].rbegin(); it != s["messages"].rend(); ++it) {
    if ((*it)["kind"] == kind) return *it;
  }
  return {};
}

// The last message of the selected session with this role and kind, or null.
inline vn::Json last_message(const vn::Json& s, std::string_view role, std::string_view kind) {
  if (!s["messages"].is_array()) return {};
  for (auto it = s["messages"].rbegin(); it != s["messages"].rend(); ++it) {
    if ((*it)["role"] == role && (*it)["kind"] == kind) return *it;
  }
  return {};
}

// The run message of the selected session's latest run, or null.
inline vn::Json latest_run(const vn::Json& s) {
  return last_of_kind(s, "delegated");
}

// Whether the bot is done: no bot thinks and the last message is the bot's text `text`.
inline bool bot_answered(const vn::Json& s, std::string_view text) {
  if (!s["bots_thinking"].is_array() || !s["bots_thinking"].empty()) return false;
  if (!s["messages"].is_array() || s["messages"].empty()) return false;
  const vn::Json& last = s["messages"].back();
  return last["role"] == "bot" && last["body"].value("text", "") == text;
}

// The setup page's item `id`, or nullptr.
inline const vn::Json* setup_item(const vn::Json& s, std::string_view id) {
  const auto& items = s["setup"]["items"];
  if (!items.is_array()) return nullptr;
  for (const auto& item : items) {
    if (item["id"] == id) return &item;
  }
  return nullptr;
}

// The account `id` of the accounts page, or nullptr.
inline const vn::Json* account(const vn::Json& s, int64_t id) {
  if (!s["accounts"].is_array()) return nullptr;
  for (const auto& a : s["accounts"]) {
    if (a["id"] == id) return &a;
  }
  return nullptr;
}

}  // namespace vendrel::test
