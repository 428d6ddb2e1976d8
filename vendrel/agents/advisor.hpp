// The advisor: an engine that is unsure asks a stronger model, run as a one-shot `claude` in print
// mode with read-only tools in the run's folder. The call is checked and recorded on the main
// thread; `claude` runs on a thread of its own, in its own process group, and its answer comes
// back as AdvisorAnswered.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vendrel/agents/agents.hpp"
#include "vn_core/accounts.hpp"
#include "vn_core/store.hpp"

namespace vendrel::agents {

inline constexpr std::string_view kAdvisorOff =
    "The advisor is off (Settings → Advisor): decide yourself and say so.";
// The run has no folder to read in: the advisor would otherwise read wherever the workbench runs.
inline constexpr std::string_view kAdvisorNoFolder =
    "This run has no worktree on record, and the advisor reads only inside one: decide yourself and say so.";
inline constexpr std::string_view kDefaultAdvisorModel = "fable";
// The run's task is cut to this many characters in the advisor's prompt.
inline constexpr size_t kAdvisorTaskChars = 3000;

// "advisor:on": off only when it is exactly "0".
bool advisor_enabled(const vn_core::store::Store& store);
// "advisor:model": the model for `claude --model`; "fable" when missing or empty.
std::string advisor_model(const vn_core::store::Store& store);

// What one advisor thread owns.
struct AdvisorRequest {
  std::string context;
  std::string task;
  std::string question;
  std::string model;
  std::vector<std::pair<std::string, std::string>> env;
  // The account it runs on, whose folder is prepared on the advisor's thread before claude starts.
  std::optional<vn_core::accounts::Account> account;
  // The folder it reads in (absolute): without one, claude is not started.
  std::string folder;
  std::string step;
  std::optional<AgentSender> events;
  ToolReply reply;
  int64_t message = 0;
  // The engine stops waiting for the answer after this long; `claude` and everything it started
  // are killed then.
  std::chrono::milliseconds limit = ToolWaits{}.advisor;
};

// The advisor's prompt; an empty context reads "(nothing given)".
std::string advisor_prompt(std::string_view task, std::string_view question, std::string_view context);

// The answer in `claude`'s JSON output: its text "result", or the error: the "result" of an
// output with "is_error" true ("error" when that is not a text), else standard error read as
// UTF-8 with invalid bytes replaced, trimmed.
std::expected<std::string, std::string> advisor_result(std::string_view out, std::string_view err);

// An ask_advisor call on the main thread. Refusals are replied at once; otherwise the step is
// recorded and `run_advisor` starts on its own thread, whose AdvisorAnswered answers the engine.
void handle_ask_advisor(view::AppView& view, std::string_view scope, const vn::Json& arguments,
                        ToolReply reply, vn_ui::Context& cx);

// The body of an advisor thread: runs `claude -p` with the prompt on standard input and sends
// AdvisorAnswered {result, step, reply, message}.
void run_advisor(AdvisorRequest request);

}  // namespace vendrel::agents
