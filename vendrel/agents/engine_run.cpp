// Starting an engine run: the checks, the kind of run, the run message, the lane, the prompt's
// notes, the MCP servers, the account, the approver, the engine process and its two workers.
#include "vendrel/agents/engine_run.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "vendrel/agents/advisor.hpp"
#include "vendrel/agents/approver.hpp"
#include "vendrel/agents/autopilot.hpp"
#include "vendrel/agents/bot_turn.hpp"
#include "vendrel/agents/permission_mode.hpp"
#include "vendrel/agents/project_trust.hpp"
#include "vendrel/agents/run_record.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/view/watch.hpp"
#include "vendrel/agents/engines.hpp"
#include "vendrel/agents/accounts.hpp"
#include "vendrel/agents/scaffex_link.hpp"
#include "vn_base/encoding.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_base/visit.hpp"
#include "vn_engine/client.hpp"
#include "vn_git/git.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::agents {

namespace {

namespace fs = std::filesystem;
using vn_core::store::SessionStatus;

// Appended to an engine's prompt while the advisor is on; {} is the advisor's model.
constexpr std::string_view kAdvisorNote =
    "\n\n[vendrel] You have an advisor ({}) through the ask_advisor tool of the vendrel MCP server (use that one, "
    "not a built-in advisor tool: the user reads its questions and answers). When you have a real concern (unclear "
    "or conflicting requirements, a risky or hard-to-undo change, a choice between approaches, a fix or test that "
    "keeps failing, doubt about your result), call ask_advisor with your question and what you found before you "
    "decide. Do not decide those alone. Then follow the advice or say why not.";

constexpr std::string_view kSharedNote =
    "\n\n[vendrel] Other engines work in this same worktree right now on other parts. Touch only the files "
    "of your part. When you are done, commit only your files (git add <your files> && git commit -m \"<your "
    "part>\"); never stage or commit other files, never reset or stash.";
constexpr std::string_view kPlainFolderNote =
    "\n[vendrel] This project is a plain folder holding several repos: commit inside the repo you changed.";
constexpr std::string_view kNotRegistered = "Not an autopilot run: this repo is not registered in scaffex";
constexpr std::string_view kAnotherRun =
    "Not an autopilot run: another run already works in this plain folder";
constexpr std::string_view kContinueAutopilot =
    "Use the autopilot skill to finish scaffex autopilot run {}, which is already open in this worktree: do "
    "not run `scaffex autopilot start` again. Read `scaffex autopilot status` and `scaffex feature list`, "
    "finish the open slices, then end the run as the skill says.\n\n{}";
// An autopilot run counts from a little before its start, so that the record the tool writes as
// the engine begins is never older than the run.
constexpr double kAutopilotLead = 5.0;


std::optional<vn_core::store::Project> project_of(const vn_core::store::Store& store, int64_t id) {
  if (auto p = store.project(id)) return std::move(*p);
  return std::nullopt;
}

// The folder a session's runs work in: its worktree, or its project's folder when it has none.
fs::path session_folder(const vn_core::store::Store& store, const vn_core::store::Session& s) {
  if (!s.worktree.empty()) return s.worktree;
  if (auto p = project_of(store, s.project_id)) return p->path;
  return {};
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (a.empty() || b.empty()) return false;
  if (fs::equivalent(a, b, ec)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

// The image attachments, as (media type, path), of the user messages sent since the latest
// delegation (of all of them when there was none): attachments whose "image" names a media type
// and whose file is a regular file of at most the attachment limit. Only a stat here: the job
// reads and encodes them.
std::vector<std::pair<std::string, std::string>> images_since_delegation(const vn_core::store::Store& store,
                                                                         int64_t session) {
  std::vector<vn_core::store::Message> messages;
  if (auto list = store.messages(session)) messages = std::move(*list);
  size_t from = 0;
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].kind == "delegated") {
      from = i + 1;
      break;
    }
  }
  std::vector<std::pair<std::string, std::string>> images;
  for (size_t i = from; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.role != "user" || !m.body.is_object()) continue;
    auto items = m.body.find("attachments");
    if (items == m.body.end() || !items->is_array()) continue;
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      auto image = item.find("image");
      auto path = item.find("path");
      if (image == item.end() || !image->is_string() || path == item.end() || !path->is_string()) continue;
      std::error_code ec;
      const fs::path file = path->get<std::string>();
      if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > kMaxAttachmentBytes || ec) continue;
      images.emplace_back(image->get<std::string>(), file.string());
    }
  }
  return images;
}

// What the first part of the start decided, carried to the second (after a lane is made).
struct Prepared {
  int64_t session = 0;
  int64_t message = 0;
  vn_core::store::Session s;
  vn_core::store::Bot bot;
  KnownEngine engine;
  std::string model;
  std::string prompt;
  bool parallel = false;
  bool own = false;
  bool plain = false;
  bool autopilot = false;
  bool another_in_folder = false;
  std::optional<std::pair<std::string, double>> continuation;
  std::vector<std::pair<std::string, std::string>> env;
  // The account whose folder is still to be prepared (off the window's thread) before the engine
  // starts on it.
  std::optional<vn_core::accounts::Account> to_prepare;
  std::vector<std::pair<std::string, std::string>> images;
  SessionStatus previous_status;
  AgentSender agents_tx;
  // The lane (own runs): the project folder, the branch and the folder.
  fs::path repo;
  std::string lane_branch;
  fs::path lane_folder;
  bool lane_made = false;
  // Whether the engine may load the repository's own settings (project_trust.hpp).
  bool project_settings = true;
};

// Undoes what a start that failed after writing its run message left: the message is failed,
// the session's status is what it was, a lane made for it is removed, its account forgotten.
std::string abandon(view::AppView& v, const Prepared& p, std::string error, vn_ui::Context& cx) {
  update_run_record(v, p.message, [&](vn::Json& body) { return end_unfinished_run(body, error, step_end::kFailed); });
  save_status(v, p.session, p.previous_status, cx);
  v.runs.run_accounts.erase(p.message);
  v.runs.parallel_runs.erase(p.message);
  release_run_record(v, p.message);
  // Removing a lane runs git; it goes to the background like making it.
  if (p.lane_made) {
    cx.app().spawn_background([repo = p.repo, folder = p.lane_folder, branch = p.lane_branch] {
      (void)vn_git::remove_worktree(repo, folder, branch);
    });
  }
  return error;
}

// Steps from the MCP servers on: the approver, the engine process and the run's tracking and
// workers. `autopilot_run` is the decision made before.
StartResult launch_engine(view::AppView& v, Prepared p, const fs::path& workspace, bool autopilot_run,
                          vn_ui::Context& cx) {
  auto& store = v.core.store;
  std::vector<vn::Json> servers;
  std::vector<std::string> bot_server_names;
  for (const auto& server : p.bot.mcp_servers) {
    servers.push_back(server);
    if (server.is_object() && server.contains("name") && server["name"].is_string())
      bot_server_names.push_back(server["name"].get<std::string>());
  }
  if (!p.bot.mcp_servers.empty()) {
    save_event(v, p.session, "tool",
               fmt::format("Tools / Apps for {}: {}", p.engine.spec.name, fmt::join(bot_server_names, ", ")), cx);
  }
  const bool advisor = advisor_enabled(store);
  // The run's own token opens its own caller key only, and is revoked when the run ends.
  vn_core::mcp::Grant grant;
  if (v.core.mcp_server && v.core.mcp_server->tokens && (agent_browser_enabled() || advisor)) {
    auto issued =
        vn_core::mcp::Grant::issue(v.core.mcp_server->tokens, engine_mcp_key(p.session, p.engine.spec.name));
    if (!issued) return std::unexpected(abandon(v, p, fmt::format("{:#}", issued.error()), cx));
    grant = std::move(*issued);
    servers.push_back(
        app_mcp_server_entry(v.core.mcp_server->port, grant.token(), p.session, p.engine.spec.name));
  }
  // The project's servers are added by the job, once their secrets are read from the keyring.
  std::vector<vn_core::mcp_servers::McpServer> project_servers;
  if (auto list = store.project_mcp(p.s.project_id)) project_servers = std::move(*list);

  if (advisor) p.prompt += fmt::format(kAdvisorNote, advisor_model(store));

  std::string mode = autopilot_run ? std::string(PermissionMode(PermissionMode::Bypass).acp_id())
                                   : std::string(permission_mode_of(v, p.session).acp_id());
  auto approver = std::make_shared<RunApprover>(p.agents_tx, p.session, autopilot_run, p.message);

  vn_engine::EngineSpec spec = p.engine.spec;
  // Without the repository's settings, Codex takes the worktree, the folders above it and the
  // project's own folder for untrusted projects: it loads none of their .codex settings.
  if (!p.project_settings && is_codex_engine(spec)) {
    std::vector<fs::path> folders;
    std::error_code ec;
    const auto add = [&](const fs::path& folder) {
      for (fs::path f : {fs::absolute(folder).lexically_normal(), fs::weakly_canonical(folder, ec)}) {
        if (!f.has_filename()) f = f.parent_path();
        for (; !f.empty(); f = f.parent_path()) {
          folders.push_back(f);
          if (f == f.parent_path()) break;
        }
      }
    };
    add(workspace);
    if (auto project = store.project(p.s.project_id)) add(project->path);
    std::ranges::move(codex_without_project_args(folders), std::back_inserter(spec.args));
  }
  auto [events_tx, events_rx] = vn::channel<vn_engine::AcpEvent>();
  auto activity = RunActivity::make();
  RunActivity::count_sends(events_rx, activity);
  if (!autopilot_run) activity->follow_mode(mode);
  auto client = vn_engine::AcpClient::spawn(spec, workspace, p.env, std::move(events_tx), approver);
  if (!client) return std::unexpected(abandon(v, p, fmt::format("{:#}", client.error()), cx));

  if (p.parallel) {
    v.runs.parallel_runs[p.message] = std::make_shared<ParallelRun>(ParallelRun{
        .repo = p.own ? p.repo : fs::path(),
        .folder = workspace,
        .branch = p.own ? p.lane_branch : p.s.branch,
        .session = p.session,
        .own = p.own,
        .client = *client,
    });
    set_run_lane(v, p.message, p.own, p.lane_branch);
  } else {
    v.runs.engine_clients[p.session] = *client;
    v.runs.main_runs[p.session] = p.message;
    // The changed files are refreshed while the run lasts.
    view::watch_session_changes(v, p.session, cx);
  }
  v.runs.run_activity[p.message] = activity;
  if (autopilot_run) agents::autopilot::watch_autopilot_run(v, p.message, workspace, cx);

  std::thread(forward_engine_events, std::move(events_rx), activity, p.agents_tx, p.session, p.message)
      .detach();
  EngineRunJob job{
      .workspace = workspace,
      .servers = std::move(servers),
      .project = p.s.project_id,
      .project_servers = std::move(project_servers),
      .secrets = secret_backend(v),
      .engine = p.engine.spec.name,
      .model = p.model,
      .prompt = std::move(p.prompt),
      .images = std::move(p.images),
      .client = std::move(*client),
      .activity = std::move(activity),
      .session = p.session,
      .message = p.message,
      .mode = std::move(mode),
      .grant = std::move(grant),
      .project_settings = p.project_settings,
  };
  cx.app().spawn_background(
      [job = std::move(job), tx = p.agents_tx]() mutable { engine_run_job(std::move(job), tx); });
  return p.message;
}

// The error of a run stopped while it waited for the answer of a trust card.
constexpr std::string_view kStoppedBeforeStart = "Stopped before the engine started";

// launch_engine once the workspace's project settings are known to run nothing, or the user has
// answered for these very files. Otherwise the trust card asks first: the run counts as started
// for `done`, and its engine starts with the answer (or the run fails when it is stopped first).
// The files are read in the background; the rest goes on on the main thread.
StartOutcome launch_checked(view::AppView& v, Prepared p, const fs::path& workspace, bool autopilot_run,
                            vn_ui::Context& cx, const StartDone& done) {
  auto checked = cx.on_main(&v, [p, workspace, autopilot_run, done](
                                    view::AppView& view, ProjectSettings found, vn_ui::Context& c) mutable {
    std::optional<bool> kept;
    if (found.any()) kept = kept_trust(view.core.store, p.s.project_id, found.hash);
    if (!found.any() || kept) {
      p.project_settings = kept.value_or(true);
      done(view, launch_engine(view, std::move(p), workspace, autopilot_run, c), c);
      return;
    }
    const int64_t session = p.session;
    const int64_t message = p.message;
    const bool main_run = !p.parallel;
    auto held = std::make_shared<Prepared>(std::move(p));
    TrustWait wait{.session = session,
                   .message = message,
                   .main_run = main_run,
                   .resume = [held, workspace, autopilot_run](view::AppView& v2, std::optional<bool> trusted,
                                                              vn_ui::Context& c2) {
                     if (!trusted) {
                       (void)abandon(v2, *held, std::string(kStoppedBeforeStart), c2);
                       return;
                     }
                     held->project_settings = *trusted;
                     // A start that fails now has marked its run failed: that is where it shows.
                     (void)launch_engine(v2, std::move(*held), workspace, autopilot_run, c2);
                   }};
    auto card = ask_project_trust(view, session, held->s.project_id, found, std::move(wait), c);
    if (!card) {
      done(view, std::unexpected(abandon(view, *held, std::move(card.error()), c)), c);
      return;
    }
    done(view, message, c);
  });
  // A Codex account's own home is the user's, not the repository's.
  std::vector<fs::path> own_homes;
  for (const auto& [name, value] : p.env) {
    if (name == "CODEX_HOME") own_homes.emplace_back(value);
  }
  cx.spawn_background(
      [workspace, own_homes = std::move(own_homes)] { return read_project_settings(workspace, own_homes); },
      [checked = std::move(checked)](ProjectSettings found) mutable { checked(std::move(found)); });
  return start::InBackground{};
}

// Makes the run an autopilot run under `registration`: the record and the prompt.
void make_autopilot(view::AppView& v, Prepared& p, const std::string& registration) {
  if (p.continuation) {
    set_run_autopilot(v, p.message, registration, p.continuation->second);
    p.prompt = fmt::format(kContinueAutopilot, p.continuation->first, p.prompt);
    return;
  }
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  set_run_autopilot(v, p.message, registration, now - kAutopilotLead);
  if (!vn::trim_start(p.prompt).starts_with('/')) p.prompt = fmt::format("/autopilot {}", p.prompt);
}

// Calls `done` with an outcome that is final; a start that goes on in the background calls it
// from there.
void report(view::AppView& v, StartOutcome outcome, vn_ui::Context& cx, const StartDone& done) {
  std::visit(vn::overloaded{
                 [&](start::Started& started) { done(v, started.message, cx); },
                 [&](start::Refused& refused) { done(v, std::unexpected(std::move(refused.why)), cx); },
                 [](start::InBackground&) {},
             },
             outcome);
}

// Steps from the workspace on: the notes and the autopilot decision, then launch_engine. The
// registration lookup of an autopilot run can block for seconds: it runs in the background and
// the start goes on on the main thread, calling `done` there.
StartOutcome launch(view::AppView& v, Prepared p, vn_ui::Context& cx, const StartDone& done) {
  if (p.to_prepare) {
    // The account's folder is prepared in the background; the start goes on here once it is.
    auto account = std::move(*p.to_prepare);
    p.to_prepare.reset();
    auto prepared = cx.on_main(
        &v, [p, done](view::AppView& view, std::optional<std::string> refused, vn_ui::Context& c) mutable {
          if (refused) return done(view, std::unexpected(abandon(view, p, std::move(*refused), c)), c);
          report(view, launch(view, std::move(p), c, done), c, done);
        });
    cx.spawn_background([account = std::move(account)] { return agents::accounts::prepare_account(account); },
                        [prepared = std::move(prepared)](std::optional<std::string> refused) mutable {
                          prepared(std::move(refused));
                        });
    return start::InBackground{};
  }
  auto& store = v.core.store;
  fs::path workspace;
  if (p.own) {
    save_event(v, p.session, "delegated", fmt::format("Parallel run in its own worktree: {}", p.lane_branch), cx);
    workspace = p.lane_folder;
  } else if (p.parallel) {
    p.prompt += kSharedNote;
    if (p.plain) p.prompt += kPlainFolderNote;
    save_event(v, p.session, "delegated", "Parallel run in the shared session worktree", cx);
    workspace = session_folder(store, p.s);
  } else {
    workspace = session_folder(store, p.s);
  }

  if (!p.autopilot) return launch_checked(v, std::move(p), workspace, false, cx, done);
  const bool hooks = std::ranges::any_of(
      p.engine.spec.args, [](const auto& a) { return a.find("claude-agent-acp") != std::string::npos; });
  if (!hooks) {
    save_event(v, p.session, "delegated",
               fmt::format("Not an autopilot run: {} does not run the scaffex hooks", p.engine.spec.name), cx);
    if (p.another_in_folder) save_event(v, p.session, "delegated", kAnotherRun, cx);
    return launch_checked(v, std::move(p), workspace, false, cx, done);
  }
  if (p.another_in_folder) {
    save_event(v, p.session, "delegated", kAnotherRun, cx);
    return launch_checked(v, std::move(p), workspace, false, cx, done);
  }
  auto decided = cx.on_main(&v, [p, workspace, done](view::AppView& view, std::optional<std::string> key,
                                                     vn_ui::Context& c) mutable {
    if (key) {
      make_autopilot(view, p, *key);
    } else {
      save_event(view, p.session, "delegated", kNotRegistered, c);
    }
    report(view, launch_checked(view, std::move(p), workspace, key.has_value(), c, done), c, done);
  });
  cx.spawn_background(
      [workspace] { return agents::scaffex_link::project_registration(workspace); },
      [decided = std::move(decided)](std::optional<std::string> key) mutable { decided(std::move(key)); });
  return start::InBackground{};
}

}  // namespace

std::string engine_mcp_key(int64_t session, std::string_view engine) {
  std::string name;
  for (char c : engine) name += c == ' ' ? std::string("%20") : std::string(1, c);
  return fmt::format("engine/{}/{}", session, name);
}

vn::Json app_mcp_server_entry(uint16_t port, std::string_view token, int64_t session,
                              std::string_view engine) {
  vn::Json entry = vn::Json::object();
  entry["type"] = "http";
  entry["name"] = "vendrel";
  entry["url"] = fmt::format("http://127.0.0.1:{}/mcp/{}", port, engine_mcp_key(session, engine));
  entry["headers"] =
      vn::Json::array({vn::Json{{"name", "Authorization"}, {"value", fmt::format("Bearer {}", token)}}});
  return entry;
}

void stop_engine_runs(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  std::vector<std::shared_ptr<vn_engine::AcpClient>> clients;
  if (auto it = v.runs.engine_clients.find(session); it != v.runs.engine_clients.end() && it->second)
    clients.push_back(it->second);
  for (const auto& [message, run] : v.runs.parallel_runs) {
    if (run && run->session == session && run->client) clients.push_back(run->client);
  }
  for (auto& client : clients) {
    cx.app().spawn_background([client = std::move(client)] { client->kill(); });
  }
  stop_trust_waits(v, session, cx);
}

std::pair<std::string, fs::path> lane_of(const fs::path& project, std::string_view branch, size_t n,
                                         int64_t stamp) {
  std::string lane = fmt::format("{}-p{}-{}", branch, n, stamp);
  std::string folder = lane;
  std::ranges::replace(folder, '/', '-');
  return {lane, project / ".worktrees" / folder};
}

std::string parallel_cap_text(size_t running, bool has_main_run) {
  if (has_main_run) {
    return fmt::format("{} engines already run in parallel in this session; wait for one to finish.",
                       running + 1);
  }
  return fmt::format("{} parallel engines already run in this session; wait for one to finish.", running);
}

namespace {

// The engine asked for, when the bot may use it and it is installed here; else why not.
std::expected<KnownEngine, std::string> usable_engine(const view::AppView& v, const vn_core::store::Bot& bot,
                                                      std::string_view engine) {
  if (std::ranges::find(bot.engines, engine) == bot.engines.end()) {
    return std::unexpected(
        fmt::format("{} is not one of this bot's engines: {}", engine, fmt::join(bot.engines, ", ")));
  }
  auto known =
      std::ranges::find_if(v.core.known_engines, [&](const auto& k) { return k.spec.name == engine; });
  if (known == v.core.known_engines.end()) return std::unexpected(fmt::format("unknown engine {}", engine));
  if (!known->installed) return std::unexpected(fmt::format("{} is not installed on this machine", engine));
  return *known;
}

size_t parallel_runs_of(const view::AppView& v, int64_t session) {
  return static_cast<size_t>(std::ranges::count_if(
      v.runs.parallel_runs, [&](const auto& entry) { return entry.second && entry.second->session == session; }));
}

// Where the run goes: the session's main run, or a parallel run in the shared worktree or in a
// lane of its own; and for an autopilot run in a plain folder, whether another run works there.
void place_run(const view::AppView& v, Prepared& p, std::string_view worktree, bool main_active) {
  auto& store = v.core.store;
  p.plain = p.s.base.empty();
  if (!main_active) {
    p.parallel = !p.plain && worktree == "own";
    p.own = p.parallel;
  } else {
    p.parallel = true;
    p.own = !p.plain && (worktree != "shared" || p.autopilot);
  }
  if (p.plain && p.autopilot) {
    p.another_in_folder = main_active;
    const fs::path mine = session_folder(store, p.s);
    for (const auto& [other, message] : v.runs.main_runs) {
      if (other == p.session || p.another_in_folder) continue;
      if (auto os = store.session(other); os && same_folder(session_folder(store, *os), mine))
        p.another_in_folder = true;
    }
  }
}

// The user's engine switch for the session, if any: a delegation to another engine is refused;
// one to the engine switched to takes the switch and notes the handoff.
std::optional<std::string> take_engine_switch(view::AppView& v, int64_t session, std::string_view engine,
                                              std::string_view prompt, vn_ui::Context& cx) {
  auto sw = v.runs.engine_switches.find(session);
  if (sw == v.runs.engine_switches.end()) return std::nullopt;
  if (sw->second != engine)
    return fmt::format("The user switched this session to {}: delegate to {}.", sw->second, sw->second);
  v.runs.engine_switches.erase(sw);
  save_event(v, session, "handoff", fmt::format("Handoff note: {}", vn::take_chars(prompt, 400)), cx);
  return std::nullopt;
}

// Writes the run message, the session's engine and status and the "Delegated to" event, and ties
// the run to its account. A failure after the message was written is abandoned (abandon()).
std::optional<std::string> record_start(view::AppView& v, Prepared& p, std::string_view engine,
                                        std::string_view model, std::string_view reason,
                                        const std::optional<vn_core::accounts::Account>& account,
                                        vn_ui::Context& cx) {
  auto& store = v.core.store;
  const int64_t session = p.session;
  auto message =
      store.add_message(session, "bot", "delegated", EngineRunRecord::start(engine, model, reason, p.prompt));
  if (!message) return message.error().message();
  p.message = *message;
  p.previous_status = p.s.status;
  const std::string engine_text = view::engine_label(engine, model);
  // A session whose engine and status cannot be stored does not run one: it would show neither.
  if (auto st = store.set_session_engine(session, engine_text); !st)
    return abandon(v, p, fmt::format("{:#}", st.error()), cx);
  if (auto st = store.set_session_status(session, SessionStatus::Running); !st)
    return abandon(v, p, fmt::format("{:#}", st.error()), cx);
  std::string on_account;
  if (account) {
    if (auto line = agents::accounts::account_line(store, *account))
      on_account = fmt::format(" (on {})", *line);
  }
  save_event(v, session, "delegated", fmt::format("Delegated to {}{}: {}", engine_text, on_account, reason), cx);
  if (account) {
    v.runs.run_accounts[p.message] = account->id;
    set_run_account(v, p.message, account->label);
    p.env = account->env();
  }
  return std::nullopt;
}

// The run's lane, made in the background; until then its entry holds its place among the
// session's parallel runs. The launch follows on the main thread, which calls `done`.
StartOutcome make_lane(view::AppView& v, Prepared p, vn_ui::Context& cx, const StartDone& done) {
  auto project = project_of(v.core.store, p.s.project_id);
  if (!project) return start::Refused{abandon(v, p, "project not found", cx)};
  const size_t running = parallel_runs_of(v, p.session);
  p.repo = project->path;
  std::tie(p.lane_branch, p.lane_folder) = lane_of(project->path, p.s.branch, running + 1, now_secs() % 100000);
  v.runs.parallel_runs[p.message] = std::make_shared<ParallelRun>(ParallelRun{
      .repo = p.repo, .folder = p.lane_folder, .branch = p.lane_branch, .session = p.session, .own = true});
  auto made = cx.on_main(&v, [p, done](view::AppView& view, vn::Status made, vn_ui::Context& c) mutable {
    if (!made) {
      done(view,
           std::unexpected(
               abandon(view, p, fmt::format("Could not make a parallel worktree: {}", made.error().message()), c)),
           c);
      return;
    }
    p.lane_made = true;
    report(view, launch(view, std::move(p), c, done), c, done);
  });
  cx.spawn_background([repo = p.repo, folder = p.lane_folder, branch = p.lane_branch,
                       base = p.s.branch] { return vn_git::add_worktree(repo, folder, branch, base); },
                      [made = std::move(made)](vn::Status status) mutable { made(std::move(status)); });
  return start::InBackground{};
}

// The start up to the lane: the checks, the run message and the account, then the lane or the
// launch.
StartOutcome begin_run(view::AppView& v, int64_t session, std::string_view engine, std::string_view model,
                       std::string_view prompt, std::string_view reason, RunOptions options, vn_ui::Context& cx,
                       const StartDone& done) {
  auto& store = v.core.store;
  Prepared p;
  p.session = session;
  p.model = std::string(model);
  p.prompt = std::string(prompt);
  p.autopilot = options.autopilot;
  p.continuation = std::move(options.continuation);
  auto s = store.session(session);
  if (!s) return start::Refused{s.error().message()};
  auto bot = store.bot(s->bot_id);
  if (!bot) return start::Refused{bot.error().message()};
  p.s = *s;
  p.bot = *bot;
  auto known = usable_engine(v, *bot, engine);
  if (!known) return start::Refused{std::move(known.error())};
  p.engine = std::move(*known);
  // A main run waiting for a trust card holds its place: a second run goes beside it.
  const bool main_active = v.runs.engine_clients.contains(session) || main_run_waits_for_trust(v, session);
  place_run(v, p, options.worktree, main_active);
  if (p.parallel) {
    const size_t running = parallel_runs_of(v, session);
    if (running >= kMaxParallelRuns) return start::Refused{parallel_cap_text(running, main_active)};
  }
  std::optional<vn_core::accounts::Account> account;
  auto pick = agents::accounts::pick_account(store, account_kind_of(p.engine.spec));
  if (const auto* refusal = std::get_if<agents::accounts::Refusal>(&pick))
    return start::Refused{refusal->text};
  if (auto* a = std::get_if<vn_core::accounts::Account>(&pick)) account = std::move(*a);
  if (auto refused = take_engine_switch(v, session, engine, prompt, cx)) return start::Refused{std::move(*refused)};
  p.images = images_since_delegation(store, session);
  if (!p.images.empty()) {
    save_event(v, session, "tool", fmt::format("{} image(s) attached for {}", p.images.size(), engine), cx);
  }
  if (auto refused = record_start(v, p, engine, model, reason, account, cx)) return start::Refused{std::move(*refused)};
  if (account) p.to_prepare = std::move(account);
  if (!v.core.agents_tx) return start::Refused{abandon(v, p, "background loop not running", cx)};
  p.agents_tx = *v.core.agents_tx;
  if (p.own) return make_lane(v, std::move(p), cx, done);
  return launch(v, std::move(p), cx, done);
}

}  // namespace

void start_engine_run(view::AppView& v, int64_t session, std::string_view engine, std::string_view model,
                      std::string_view prompt, std::string_view reason, RunOptions options, vn_ui::Context& cx,
                      StartDone done) {
  report(v, begin_run(v, session, engine, model, prompt, reason, std::move(options), cx, done), cx, done);
}

}  // namespace vendrel::agents
