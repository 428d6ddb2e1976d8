/*
 * Gives pages and text fields their form in the state document, reads ids from text and finds the
 * header's bot. page_name picks the name by the type held in the Page variant, while parse_id and
 * field_state_text work on their arguments alone. header_bot keeps no copy: it asks the store on
 * each call.
 */
#include "vendrel/view/view.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "vn_base/text.hpp"

namespace vendrel::view {

namespace {

// There is no catch-all overload, so a page type added to the variant does not compile until it is
// named here.
struct PageNamer {
  std::string operator()(const page::Workspace&) const { return "workspace"; }
  std::string operator()(const page::BotProfile& p) const { return fmt::format("bot_profile:{}", p.bot); }
  std::string operator()(const page::Review& p) const {
    // The path comes last because it may hold colons itself.
    return fmt::format("review:{}:{}", p.session, p.path);
  }
  std::string operator()(const page::Shell& p) const { return fmt::format("shell:{}", p.session); }
  std::string operator()(const page::Settings&) const { return "settings"; }
  std::string operator()(const page::SettingsAdvisor&) const { return "settings_advisor"; }
  std::string operator()(const page::SettingsMcp&) const { return "settings_mcp"; }
  std::string operator()(const page::SettingsSetup&) const { return "settings_setup"; }
  std::string operator()(const page::SettingsEngines&) const { return "settings_engines"; }
  std::string operator()(const page::Inbox&) const { return "inbox"; }
};

}  // namespace

std::string page_name(const Page& page) {
  return std::visit(PageNamer{}, page);
}

std::optional<int64_t> parse_id(std::string_view text) {
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no "+", and no "-" for an unsigned
  // number. A second sign, as in "+-5", therefore fails below.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Read the magnitude unsigned so that the most negative number parses too.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The end check refuses trailing characters, as in "12a"; ec covers missing digits and overflow
  // of 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The magnitude 9223372036854775808 does not fit int64_t, so the minimum is returned directly
    // instead of by negation.
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::string field_state_text(std::string_view text, bool secret) {
  if (!secret) return std::string(text);
  std::string out;
  std::string valid = vn::lossy_utf8(text);
  for (size_t pos = 0; pos < valid.size();) {
    // Called only to move pos on by one character: "né" is three bytes but gives two bullets.
    vn::next_char(valid, pos);
    out += "\u2022";
  }
  return out;
}

AppView::AppView(vn_core::store::Store store, std::chrono::steady_clock::time_point launched)
    : core(std::move(store)) {
  core.launched = launched;
}

AppView::~AppView() = default;

std::optional<vn_core::store::Bot> AppView::header_bot() const {
  if (core.selected) {
    if (auto session = core.store.session(*core.selected)) {
      // If the session or its bot cannot be read, control falls through to the first bot of the
      // store.
      if (auto bot = core.store.bot(session->bot_id)) return std::move(*bot);
    }
  }
  auto bots = core.store.bots();
  if (!bots || bots->empty()) return std::nullopt;
  return std::move(bots->front());
}

}  // namespace vendrel::view
