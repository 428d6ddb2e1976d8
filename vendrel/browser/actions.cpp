// The browser's actions of the control socket. A missing or unreadable id is 0.
#include <fmt/format.h>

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

int64_t id_or_zero(std::string_view text) {
  return view::parse_id(text).value_or(0);
}

std::string answer(const std::optional<std::string>& failure) {
  return failure ? fmt::format("error {}", *failure) : std::string("ok");
}

}  // namespace

std::optional<std::string> run_browser_action(view::AppView& v, std::string_view name, std::string_view args,
                                              vn_ui::Context& cx) {
  if (name == "browser_start") {
    start_browser(v, id_or_zero(vn::trim(args)), cx);
    return "ok";
  }
  if (name == "browser_stop") {
    stop_browser(v, id_or_zero(vn::trim(args)), "stopped by you", cx);
    return "ok";
  }
  if (name == "browser_live") return answer(open_live_view(v, id_or_zero(vn::trim(args)), cx));
  if (name == "browser_done") {
    close_live_view(v, id_or_zero(vn::trim(args)), true, cx);
    return "ok";
  }
  if (name == "browser_mobile") {
    auto [session, word] = first_rest(args);
    set_browser_mobile(v, id_or_zero(session), word != "off", cx);
    return "ok";
  }
  if (name == "browser_tool") {
    auto [session, rest] = first_rest(args);
    auto [tool, json] = first_rest(rest);
    vn::Json arguments = vn::Json::object();
    if (!json.empty()) {
      arguments = vn::Json::parse(json, nullptr, false);
      if (arguments.is_discarded()) arguments = nullptr;
    }
    // The action does not wait for the tool: its reply has nobody to receive it.
    auto [reply, dropped] = vn::reply_channel<agents::ToolResult>();
    handle_browser_tool(v, id_or_zero(session), "you", std::string(tool), std::move(arguments), std::move(reply), cx);
    cx.notify();
    return "ok";
  }
  if (name == "issue_fix") {
    auto [session, message] = first_rest(args);
    return answer(send_issue_to_engine(v, id_or_zero(session), id_or_zero(message.empty() ? "0" : message), cx));
  }
  return std::nullopt;
}

}  // namespace vendrel::browser
