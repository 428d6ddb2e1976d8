// The session brief and the context-size readers.
#include "vendrel/agents/context.hpp"

#include <fmt/format.h>

#include <charconv>

#include "vn_base/text.hpp"

namespace vendrel::agents::context {

namespace {

// Yields an empty string for a non-object body, a missing key or a non-string value, so the run
// line is still built with that slot blank.
std::string body_text(const vn::Json& body, std::string_view key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string session_brief(const vn_core::store::Store& store, int64_t session,
                          const std::vector<vn_core::store::Message>& messages) {
  std::vector<std::string> lines{"Session brief:"};
  // If the session cannot be read, the heading and any engine run line still go out.
  if (auto s = store.session(session)) {
    std::string_view task = s->task;
    // Without a newline, find returns npos and substr keeps the whole task.
    task = task.substr(0, task.find('\n'));
    if (task.ends_with('\r')) task.remove_suffix(1);
    lines.push_back(fmt::format("- Task: {}", vn::trim(task)));
    if (!s->base.empty()) {
      lines.push_back(fmt::format("\n- Branch: {} (base {})", s->branch, s->base));
    } else {
      lines.push_back("- Folder: a plain folder, no git branch");
    }
  }
  // The Done / Left / Needs you lines of the bot's latest report need the conversation's report
  // reader, which comes with the conversation page.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // Messages are taken as oldest first, so walking backwards meets the latest run first and the
    // break leaves out earlier ones.
    if (it->kind != "delegated") continue;
    // The autopilot part of the line comes with autopilot runs.
    lines.push_back(fmt::format("- Latest engine run: {} · {} ({})", body_text(it->body, "engine"),
                                body_text(it->body, "model"), body_text(it->body, "status")));
    break;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::optional<uint64_t> kv_u64(const vn_core::store::Store& store, std::string_view key) {
  auto value = store.get_kv(key);
  if (!value || !*value) return std::nullopt;
  std::string_view text = **value;
  // std::from_chars does not accept a leading plus. Only one is dropped, so "++5" fails the digit
  // check below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check rejects trailing text such as "12k"; ec reports values beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<uint64_t> context_tokens(const vn_core::store::Store& store, int64_t session) {
  // An unknown size stays nullopt, distinct from a stored 0.
  return kv_u64(store, fmt::format("ctx:{}", session));
}

std::string token_label(uint64_t tokens) {
  if (tokens < 1000) return fmt::format("{}", tokens);
  // Integer division after adding 500: 12499 gives 12999 / 1000, "12k", and 12500 gives "13k".
  // There is no larger unit, so a million reads "1000k".
  return fmt::format("{}k", (tokens + 500) / 1000);
}

}  // namespace vendrel::agents::context
