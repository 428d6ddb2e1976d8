/*
 * Builds the JSON descriptions of the tools the bot can call; nothing here runs a tool. Small
 * builders nest: argument schemas go into an object schema, which is wrapped with a name and a
 * description into one entry. Two flags decide which optional entries join the fixed ones. No
 * state is kept, so each call builds the whole catalogue afresh. The description strings are
 * instructions to the model, so rewording one can change how the bot behaves.
 */
#include "vn_bot/tools.hpp"

#include <string_view>

namespace vn_bot {

namespace {

vn::Json tool(std::string_view name, std::string_view description, vn::Json schema) {
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// Without a description the key is left out rather than set to an empty string, so string_arg()
// yields just {"type": "string"}.
vn::Json string_arg(std::string_view description = {}) {
  vn::Json arg = {{"type", "string"}};
  if (!description.empty()) arg["description"] = description;
  return arg;
}

vn::Json delegate_to_engine() {
  // The last two arguments are written out by hand because string_arg covers neither a boolean nor
  // an enum.
  vn::Json properties = {
      {"engine", string_arg("Engine name from your list, e.g. \"Claude Code\" or \"Codex\"")},
      {"model", string_arg("Model value from that engine's list")},
      {"prompt", string_arg("Self-contained instructions for the engine")},
      {"reason", string_arg("One line: why this engine and model")},
      {"autopilot",
       {{"type", "boolean"},
        {"description",
         "Run it as a scaffex autopilot run (/autopilot: spec, slices, checks, review, commit) in the "
         "background. True for every change to files, however small; false only when nothing is changed."}}},
      {"worktree",
       {{"type", "string"},
        {"enum", {"auto", "shared", "own"}},
        {"description",
         "Where it runs when other engines work at the same time. shared: the session worktree, each engine "
         "commits only its own files (parts touching different files that should land as separate commits). "
         "own: a worktree of its own, its changes applied to the session when done (parts that may touch "
         "shared files or need isolation). auto (default): the session worktree if nothing else runs, else "
         "its "
         "own."}}},
  };
  // autopilot and worktree are not in the required list, so a call may arrive without them. The
  // schema has no "default" member: that auto is the default for worktree is said only in its
  // description.
  return tool("delegate_to_engine",
              "Hand a coding task to an engine running in this session's worktree (or its folder). Returns "
              "immediately; you get the engine's report later.",
              object_schema(std::move(properties), {"engine", "model", "prompt", "reason"}));
}

}  // namespace

// Nothing checks that the names in required are keys of properties, so change both together.
vn::Json object_schema(vn::Json properties, vn::Json required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

std::vector<vn::Json> browser_tools() {
  // The empty object and array are spelled out because bare braces would not say which of the two
  // is meant.
  auto none = [] { return object_schema(vn::Json::object(), vn::Json::array()); };
  // Double braces make an object and single ones an array: browser_click gets properties
  // {"target": {"type": "string"}} and required ["target"]. The text of browser_type names
  // browser_request_human, so a rename must change both.
  return {
      tool("browser_navigate",
           "Open a URL in this session's browser (starts it headless on first use). Local URLs (localhost) "
           "open "
           "directly; others need the user's approval.",
           object_schema({{"url", string_arg()}}, {"url"})),
      tool("browser_click", "Click an element by CSS selector or by its visible text.",
           object_schema({{"target", string_arg()}}, {"target"})),
      tool("browser_type",
           "Type text into a field (CSS selector, label, placeholder or name). Password, one-time-code and "
           "payment fields are refused: use browser_request_human.",
           object_schema({{"field", string_arg()}, {"text", string_arg()}}, {"field", "text"})),
      tool("browser_read_page", "The page's URL and visible text.", none()),
      tool("browser_check",
           "Network requests (method, path, status, ms) and console warnings/errors seen so far.", none()),
      tool("browser_request_human",
           "Ask the user to act in a live view of the browser (one-time code, password, CAPTCHA, a judgement "
           "call). End your turn after calling it; you get a message when the user is done.",
           object_schema({{"reason", string_arg()}}, {"reason"})),
      tool("browser_report_issue",
           "Show the user a problem you found in the browser with its evidence, offering to send it to an "
           "engine "
           "to fix.",
           object_schema({{"summary", string_arg()}, {"evidence", string_arg()}}, {"summary", "evidence"})),
      tool("browser_stop", "Stop this session's browser when the browser work is done.", none()),
  };
}

// With both flags off the array has 4 entries; direct adds 1 and browser 8, so both give 13, with
// run_command ahead of the browser tools.
vn::Json tools(bool browser, bool direct) {
  vn::Json out = vn::Json::array();
  out.push_back(delegate_to_engine());
  // Built without object_schema, so this schema has no "required" member, unlike the browser tools
  // without arguments, which carry an empty array.
  out.push_back(tool("get_session", "This session's state: status, engine, files changed, recent events.",
                     {{"type", "object"}, {"properties", vn::Json::object()}}));
  out.push_back(tool("remember", "Store a fact or preference in your memory (kept across sessions).",
                     object_schema({{"text", string_arg()}}, {"text"})));
  out.push_back(
      tool("ask_user",
           "Show the user a question in the conversation when you cannot continue without their answer.",
           object_schema({{"question", string_arg()}}, {"question"})));
  if (direct) {
    out.push_back(
        tool("run_command",
             "Run one shell command yourself in this session's worktree (the user approves each one). "
             "For quick checks (tests, git status, a script) that need no engine. Returns exit code and "
             "output.",
             object_schema({{"command", string_arg()}, {"reason", string_arg("One line: why")}},
                           {"command", "reason"})));
  }
  if (browser) {
    // The loop keeps the returned vector alive until it ends, so its entries can be moved out
    // instead of copied.
    for (auto& t : browser_tools()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace vn_bot
