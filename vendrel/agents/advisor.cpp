#include "vendrel/agents/advisor.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "vendrel/agents/engine_run.hpp"
#include "vendrel/agents/run_record.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/agents/accounts.hpp"
#include "vn_base/json.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"

namespace vendrel::agents {

namespace {

constexpr std::string_view kReadOnlyTools = "Read,Glob,Grep";

// The session of an "engine/<session>/<name>" or "bot/<session>" key: its second part.
std::optional<int64_t> scope_session(std::string_view scope) {
  size_t slash = scope.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view rest = scope.substr(slash + 1);
  return view::parse_id(rest.substr(0, rest.find('/')));
}

// The run that asks: the session's main run, else its parallel run with the newest message.
std::optional<int64_t> asking_run(const view::AppView& v, int64_t session) {
  if (auto it = v.runs.main_runs.find(session); it != v.runs.main_runs.end()) return it->second;
  std::optional<int64_t> newest;
  for (const auto& [message, run] : v.runs.parallel_runs) {
    (void)run;
    if (newest && message <= *newest) continue;
    // The run's message says which session it belongs to.
    if (auto m = v.core.store.message(message); m && m->session_id == session) newest = message;
  }
  return newest;
}

// Where the advisor reads: the parallel run's folder, else the session's worktree.
std::string run_folder(const view::AppView& v, int64_t session, int64_t message) {
  auto it = v.runs.parallel_runs.find(message);
  if (!v.runs.main_runs.contains(session) && it != v.runs.parallel_runs.end() && it->second) {
    return it->second->folder.string();
  }
  auto s = v.core.store.session(session);
  return s ? s->worktree.string() : std::string();
}

std::string run_task(const vn_core::store::Store& store, int64_t message) {
  auto m = store.message(message);
  if (!m) return {};
  auto prompt = vn::json_opt_string(m->body, "prompt");
  if (!prompt) return {};
  return std::string(vn::take_chars(*prompt, kAdvisorTaskChars));
}

}  // namespace

bool advisor_enabled(const vn_core::store::Store& store) {
  auto value = store.get_kv("advisor:on");
  return !(value && *value && **value == "0");
}

std::string advisor_model(const vn_core::store::Store& store) {
  auto value = store.get_kv("advisor:model");
  if (value && *value && !(*value)->empty()) return **value;
  return std::string(kDefaultAdvisorModel);
}

std::string advisor_prompt(std::string_view task, std::string_view question, std::string_view context) {
  return fmt::format(
      "A coding agent working on this repository asks for your advice before it decides.\n\nIts task:\n{}\n\n"
      "Its question:\n{}\n\nWhat it found so far:\n{}\n\nRead the code you need (read-only). Answer with: "
      "your "
      "recommendation, why, the risks, and what it should check. Be concrete and brief.",
      task, question, context.empty() ? std::string_view("(nothing given)") : context);
}

std::expected<std::string, std::string> advisor_result(std::string_view out, std::string_view err) {
  auto doc = vn::parse_json(out);
  if (doc && doc->is_object()) {
    if (auto is_error = vn::json_opt_bool(*doc, "is_error"); is_error && *is_error) {
      return std::unexpected(vn::json_opt_string(*doc, "result").value_or("error"));
    }
    if (auto result = vn::json_opt_string(*doc, "result")) return *result;
  }
  return std::unexpected(std::string(vn::trim(vn::lossy_utf8(err))));
}

void handle_ask_advisor(view::AppView& v, std::string_view scope, const vn::Json& arguments, ToolReply reply,
                        vn_ui::Context& cx) {
  auto& store = v.core.store;
  auto session = scope_session(scope);
  if (!session) {
    refuse(reply, fmt::format("unknown scope {}", scope));
    return;
  }
  if (!advisor_enabled(store)) {
    refuse(reply, std::string(kAdvisorOff));
    return;
  }
  AdvisorRequest request;
  request.question = text_arg(arguments, "question");
  request.context = text_arg(arguments, "context");
  if (request.question.empty()) {
    refuse(reply, "question is required");
    return;
  }
  auto message = asking_run(v, *session);
  if (!message) {
    refuse(reply, "no engine run in this session");
    return;
  }
  request.folder = run_folder(v, *session, *message);
  if (!std::filesystem::path(request.folder).is_absolute()) {
    refuse(reply, std::string(kAdvisorNoFolder));
    return;
  }
  request.task = run_task(store, *message);
  request.model = advisor_model(store);
  request.step = fmt::format("adv-{}", now_millis());
  request.message = *message;

  add_advisor_step(v, *message, request.step, request.question);
  save_event(v, *session, "tool", fmt::format("Engine asked the advisor ({})", request.model), cx);

  // Without a usable Claude account the advisor runs on the user's own login.
  auto pick = agents::accounts::pick_account(store, "claude");
  if (auto* account = std::get_if<vn_core::accounts::Account>(&pick)) {
    request.env = account->env();
    request.account = *account;
  }

  if (!v.core.agents_tx) return;  // the dropped reply ends the engine's call
  request.events = *v.core.agents_tx;
  request.reply = std::move(reply);
  std::thread(run_advisor, std::move(request)).detach();
}

void run_advisor(AdvisorRequest request) {
  // Read-only tools that read only inside its folder: no rule allows them anywhere, and in
  // "dontAsk" mode whatever would need a question is refused, so claude's own rule (reads inside
  // the working folder pass) is the only one that lets a read through. The user's own settings
  // only, and no MCP server: nothing the repository carries runs.
  vn::process::Command cmd({"claude", "-p", "--model", request.model, "--tools", std::string(kReadOnlyTools),
                            "--permission-mode", "dontAsk", "--setting-sources", "user",
                            "--strict-mcp-config", "--output-format", "json"});
  cmd.cwd = request.folder;
  for (auto& [name, value] : request.env) cmd.set_env(name, value);
  cmd.new_group = true;
  cmd.stop_if_orphaned = true;

  vn::process::RunOptions opts;
  // The prompt goes on standard input, never on the command line.
  opts.input = advisor_prompt(request.task, request.question, request.context);
  opts.timeout = request.limit;

  std::expected<std::string, std::string> result;
  if (!std::filesystem::path(request.folder).is_absolute()) {
    result = std::unexpected(std::string(kAdvisorNoFolder));
  } else if (auto refused = request.account ? agents::accounts::prepare_account(*request.account) : std::nullopt) {
    result = std::unexpected(std::move(*refused));
  } else if (auto ran = vn::process::run(std::move(cmd), opts); !ran) {
    result = std::unexpected(ran.error().message());
  } else if (ran->timed_out) {
    result = std::unexpected(fmt::format(
        "no answer within {} s", std::chrono::duration_cast<std::chrono::seconds>(request.limit).count()));
  } else {
    result = advisor_result(ran->out, ran->err);
  }
  if (!request.events) return;
  (void)request.events->send(event::AdvisorAnswered{std::move(result), std::move(request.step),
                                                    std::move(request.reply), request.message});
}

}  // namespace vendrel::agents
