// The browser's actions of the control socket. A session id (and issue_fix's message id) that is
// not a number is refused with "invalid id {}", as the other actions refuse one: acting on
// session 0 instead would start a container for no session. A number that names no session is
// refused with "no session {}".
#include <fmt/format.h>

#include <algorithm>

#include "vendrel/browser/browser.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::browser {

namespace {

std::pair<std::string_view, std::string_view> first_rest(std::string_view args) {
  args = vn::trim(args);
  auto space = args.find(' ');
  if (space == std::string_view::npos) return {args, {}};
  return {args.substr(0, space), vn::trim(args.substr(space + 1))};
}

std::string answer(const std::optional<std::string>& failure) {
  return failure ? fmt::format("error {}", *failure) : std::string("ok");
}

std::string invalid_id(std::string_view text) {
  return fmt::format("error invalid id {}", text);
}

}  // namespace

bool run_browser_action(view::AppView& v, std::string_view name, std::string_view args, vn_ui::Context& cx,
                        std::function<void(std::string)> reply) {
  static constexpr std::string_view kNames[] = {"browser_start", "browser_stop",   "browser_live",
                                                "browser_done",  "browser_mobile", "browser_tool",
                                                "issue_fix"};
  if (std::ranges::find(kNames, name) == std::end(kNames)) return false;
  auto [first, rest] = first_rest(args);
  auto session = view::parse_id(first);
  if (!session) {
    reply(invalid_id(first));
    return true;
  }
  // A number that names no session is refused as well: nothing is started or recorded for it.
  if (auto refused = no_such_session(v, *session)) {
    reply(fmt::format("error {}", *refused));
    return true;
  }
  if (name == "browser_start") {
    start_browser(v, *session, cx);
    reply("ok");
  } else if (name == "browser_stop") {
    stop_browser(v, *session, "stopped by you", cx);
    reply("ok");
  } else if (name == "browser_live") {
    // Answered once the live view has started in the container, or with why it did not.
    open_live_view(v, *session, cx, [reply](std::optional<std::string> failure) { reply(answer(failure)); });
  } else if (name == "browser_done") {
    close_live_view(v, *session, true, cx);
    reply("ok");
  } else if (name == "browser_mobile") {
    set_browser_mobile(v, *session, rest != "off", cx);
    reply("ok");
  } else if (name == "browser_tool") {
    auto [tool, json] = first_rest(rest);
    vn::Json arguments = vn::Json::object();
    if (!json.empty()) {
      arguments = vn::Json::parse(json, nullptr, false);
      if (arguments.is_discarded()) arguments = nullptr;
    }
    // The action does not wait for the tool: its reply has nobody to receive it.
    auto [tool_reply, dropped] = vn::reply_channel<agents::ToolResult>();
    handle_browser_tool(v, *session, "you", std::string(tool), std::move(arguments), std::move(tool_reply),
                        cx);
    cx.notify();
    reply("ok");
  } else {
    auto message = view::parse_id(rest);
    if (!message) {
      reply(invalid_id(rest));
      return true;
    }
    reply(answer(send_issue_to_engine(v, *session, *message, cx)));
  }
  return true;
}

}  // namespace vendrel::browser
