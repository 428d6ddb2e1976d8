// The tools served over the workbench's MCP endpoint: which tools each caller sees, and every
// call carried to the main thread and waited for on the connection's own thread.
#include "vn_bot/tools.hpp"

#include <cstdlib>

#include "vendrel/agents/agents.hpp"
#include "vn_base/text.hpp"

namespace vendrel::agents {

// A missing key, a value that is not a string and arguments that are not an object all read as
// empty, and so does blank text once trimmed. Callers therefore need one test: delegate_to_engine
// refuses an empty prompt whatever the cause.
std::string text_arg(const vn::Json& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return std::string(vn::trim(it->get_ref<const std::string&>()));
}

// Fills the error side of the ToolResult, which AppToolHandler::call turns into a failed result
// carrying this text.
void refuse(ToolReply& reply, std::string text) {
  reply.send(std::unexpected(std::move(text)));
}

// Only the exact value "1" turns the browser on; unset, "0" or "true" leave it off. It is checked
// both when tools are listed and when a call is answered.
bool agent_browser_enabled() {
  const char* value = std::getenv("VN_AGENT_BROWSER");
  return value && std::string_view(value) == "1";
}

namespace {
// Built on first use, so it is ready whichever of the setter and the getter runs first. Until
// hooks are set, answer_tool_call finds no tool_call and refuses browser calls.
BrowserHooks& hooks_slot() {
  static BrowserHooks hooks;
  return hooks;
}
}  // namespace

// Set once at start-up, before any agent event is applied; read on the window's thread.
void set_browser_hooks(BrowserHooks hooks) {
  hooks_slot() = std::move(hooks);
}

const BrowserHooks& browser_hooks() {
  return hooks_slot();
}

vn::Json ask_advisor_tool() {
  vn::Json question = vn::Json::object();
  question["type"] = "string";
  question["description"] = "What you need decided, in one or two sentences";
  vn::Json context = vn::Json::object();
  context["type"] = "string";
  context["description"] = "What you found so far: files, errors, options you see, what you tried";
  vn::Json properties = vn::Json::object();
  properties["question"] = std::move(question);
  properties["context"] = std::move(context);
  vn::Json schema = vn::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // The context stays optional: a call with the question alone fits the schema.
  schema["required"] = vn::Json::array({"question"});

  vn::Json tool = vn::Json::object();
  tool["name"] = "ask_advisor";
  tool["description"] =
      "Ask Tarrowind's advisor (a stronger model that can read this repository) before you decide, whenever "
      "you have a real concern: unclear or conflicting requirements, a risky or hard-to-undo change, a "
      "choice "
      "between approaches, a fix or test that keeps failing, or doubt that your result is right. Do not "
      "guess "
      "in those cases: ask. Returns the advisor's recommendation.";
  tool["inputSchema"] = std::move(schema);
  return tool;
}

AppToolHandler::AppToolHandler(AgentSender agents_tx, ToolWaits waits)
    : agents_tx_(std::move(agents_tx)), waits_(waits) {}

vn::Json AppToolHandler::tools(std::string_view scope) {
  if (scope.size() < 4) return vn::Json::array();
  if (scope.starts_with("bot/")) {
    bool direct = false;
    // The main thread holds what decides this flag, so it is asked and waited for. When the send
    // fails or the wait runs out, direct stays false and the bot still gets a list.
    auto [reply, answer] = vn::reply_channel<bool>();
    if (agents_tx_.send(event::ToolList{std::string(scope), std::move(reply)})) {
      if (auto got = answer.recv_timeout(waits_.list)) direct = *got;
    }
    return vn_bot::tools(agent_browser_enabled(), direct);
  }
  if (scope.size() >= 7 && scope.starts_with("engine/")) {
    vn::Json list = vn::Json::array();
    list.push_back(ask_advisor_tool());
    if (agent_browser_enabled()) {
      for (auto& t : vn_bot::browser_tools()) list.push_back(std::move(t));
    }
    return list;
  }
  return vn::Json::array();
}

// Blocks the calling thread until the main thread replies or the wait for this tool ends.
vn::Result<vn::Json> AppToolHandler::call(std::string_view scope, std::string_view name, vn::Json arguments) {
  auto wait = name == "ask_advisor" ? waits_.advisor : waits_.call;
  auto [reply, answer] = vn::reply_channel<ToolResult>();
  // The scope and name are copied because the event is handled on another thread, apart from the
  // caller's views.
  if (!agents_tx_.send(
          event::ToolCall{std::string(scope), std::string(name), std::move(arguments), std::move(reply)})) {
    return vn::fail("{}", vn::kChannelSendClosed);
  }
  auto got = answer.recv_timeout(wait);
  // Two failures are told apart: no answer arrived at all, or one arrived and it is a refusal.
  if (!got) return vn::fail("{}", got.error().message());
  if (!*got) return vn::fail("{}", got->error());
  return std::move(**got);
}

// Splits a scope into its id and a display name: "engine/12/Fix%20login" gives 12 and "Fix login",
// "engine/12" gives 12 and "engine". A bot's session must be in the store; an engine's id is only
// parsed.
std::optional<std::pair<int64_t, std::string>> parse_tool_scope(const view::AppView& v,
                                                                std::string_view scope) {
  auto slash = scope.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view kind = scope.substr(0, slash);
  std::string_view rest = scope.substr(slash + 1);
  auto next = rest.find('/');
  std::string_view id_text = rest.substr(0, next);
  auto id = view::parse_id(id_text);
  if (!id) return std::nullopt;
  if (kind == "bot") {
    auto session = v.core.store.session(*id);
    if (!session) return std::nullopt;
    auto bot = v.core.store.bot(session->bot_id);
    return std::pair{*id, bot ? bot->name : std::string("bot")};
  }
  if (kind == "engine") {
    if (next == std::string_view::npos) return std::pair{*id, std::string("engine")};
    std::string_view raw = rest.substr(next + 1);
    // Anything after a further slash is dropped from the name.
    raw = raw.substr(0, raw.find('/'));
    std::string name;
    for (size_t i = 0; i < raw.size();) {
      // Only "%20" is decoded; other escapes stay in the name as written.
      if (raw.substr(i).starts_with("%20")) {
        name.push_back(' ');
        i += 3;
      } else {
        name.push_back(raw[i++]);
      }
    }
    return std::pair{*id, std::move(name)};
  }
  return std::nullopt;
}

}  // namespace vendrel::agents
