// UI actions and control commands run in tests as the control loop runs them: the reply line is
// waited for (the test loop runs meanwhile), since an action whose outcome comes from work in the
// background answers only when that work has ended.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vendrel/app/actions.hpp"
#include "vendrel/app/main.hpp"
#include "vendrel/view/view.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::test {

// What a reply that never came reads as in a test's expectations.
inline constexpr std::string_view kNoReply = "(no reply)";
// What a reply given up unanswered reads as.
inline constexpr std::string_view kUnanswered = "(given up unanswered)";

// A reply whose line lands in `line`.
inline app::actions::ActionReply reply_into(const std::shared_ptr<std::optional<std::string>>& line) {
  return app::actions::ActionReply([line](std::string text) { *line = std::move(text); },
                                   std::string(kUnanswered));
}

// Waits (running the test loop, at most `limit`) for the line to be given.
inline std::string await_reply(vn_ui::TestApp& app, const std::shared_ptr<std::optional<std::string>>& line,
                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  if (!*line) app.run_until([&] { return line->has_value(); }, limit);
  return line->value_or(std::string(kNoReply));
}

// Runs the action and gives its reply line once it has come.
inline std::string run_action(vn_ui::TestApp& app, view::AppView& view, std::string_view text,
                              vn_ui::Context& cx,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto line = std::make_shared<std::optional<std::string>>();
  app::actions::run_ui_action(view, text, cx, reply_into(line));
  return await_reply(app, line, limit);
}

// Runs the control command and gives its reply line once it has come.
inline std::string dispatch(vn_ui::TestApp& app, const vn_core::control::ControlCommand& command,
                            const std::weak_ptr<view::AppView>& view) {
  auto line = std::make_shared<std::optional<std::string>>();
  app::dispatch_control_command(command, view, app.app(), reply_into(line));
  return await_reply(app, line);
}

}  // namespace vendrel::test
