/*
 * Prepares a session's bot turn in the caller and runs claude for it on a background job.
 * start_bot_turn queues or refuses the text, or builds prompt, token and settings into a
 * BotTurnJob, which bot_turn_job then owns. The job writes the MCP file, lets a second thread
 * forward claude's events, and reports TurnEnded after the last of them. The two sides meet in the
 * store's per-session keys and in v.bots, where the thinking set keeps a session to one turn at a
 * time.
 */
#include "vendrel/agents/bot_turn.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "vendrel/agents/context.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/agents/engines.hpp"
#include "vendrel/agents/accounts.hpp"
#include "vendrel/view/widgets.hpp"
#include "vn_base/channel.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_core/paths.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::agents {

// turn_prompt puts the user's text directly behind this, so the closing blank line is what
// separates the two. The \x escapes are UTF-8 bytes. A hex escape swallows every hex digit after
// it, so a letter a to f right behind one needs the literal split there.
const std::string_view kBotGuidance =
    "Choosing: size the task (S one file or a few lines; M a few files plus tests; L many files, design, "
    "unclear "
    "cause or risky areas). Model by size: S fastest cheapest, M mid, L most capable. Never pick an engine "
    "marked "
    "not installed or unavailable; prefer the one with more quota left; one under 20% left takes only S "
    "tasks "
    "unless it is the only one. Name the size and the quota in the delegation reason. Independent parts "
    "(different files) go to separate delegate_to_engine calls in the same turn: they run in parallel, By "
    "default each further one gets its own worktree; pass worktree \"shared\" to run in the session worktree "
    "with one commit per part (only when parts touch different files), or \"own\" to isolate a part. You "
    "only "
    "dispatch: answer in one short turn (at most a few quick reads). Anything that needs more reading, "
    "investigating, running a skill (a message starting with /name), tests or code goes to "
    "delegate_to_engine; "
    "pass a skill command to the engine as the prompt, unchanged. Every change to files, even one line, runs "
    "as "
    "a scaffex autopilot run (autopilot true: spec, slices, checks, review, commit, in the background); "
    "autopilot false only when nothing is changed (a look, a question about the code). Write nothing before "
    "calling delegate_to_engine; after it, tell the user in one or two sentences what you handed over. "
    "Reports "
    "to the user: start with at most three short lines, one sentence each, labelled in the user's language "
    "(\"**Done:**\", \"**Left:**\", \"**Needs you:**\", or \"**Xong:**\", \"**C\xC3\xB2n "
    "l\xE1\xBA\xA1i:**\", "
    "\"**C\xE1\xBA\xA7n b\xE1\xBA\xA1n:**\"; leave out an empty one), then details only if they matter. No "
    "long "
    "nested lists: the user skims.\n\n";

namespace {

// Serves both as the cap for large windows and as the limit when the window is unknown or stored
// as 0.
constexpr uint64_t kMaxContext = 200000;
constexpr size_t kRecentMessages = 20;
constexpr size_t kRecentChars = 600;

// Empty for a body that is no object or whose "text" is missing or no string, so a malformed
// message cannot throw here.
std::string body_text(const vn::Json& body) {
  if (body.is_object()) {
    auto it = body.find("text");
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

}  // namespace

// A window of 200000 gives 120000. One of 1000000 would give 600000 and is capped at 200000; the
// cap takes over from about 333334 on.
uint64_t context_limit(std::optional<uint64_t> window) {
  if (!window || *window == 0) return kMaxContext;
  return std::min(*window * 6 / 10, kMaxContext);
}

// The second condition keeps a conversation that is already large after a restart from restarting
// again on the next turn. With limit 120000 and base 100000 the restart waits for 130000; with
// base 30000 the growth mark is 60000 and the limit itself decides. An unknown size never
// restarts.
bool needs_restart(std::optional<uint64_t> ctx, uint64_t base, uint64_t limit) {
  return ctx && *ctx >= limit && *ctx >= base + limit / 4;
}

std::string recent_messages(const std::vector<vn_core::store::Message>& messages) {
  // Pointers into `messages`, collected newest first, so no body is copied for messages that are
  // passed over.
  std::vector<const vn_core::store::Message*> picked;
  // The count is of messages kept, not looked at: system notes and other kinds do not use up the
  // 20 places.
  for (auto it = messages.rbegin(); it != messages.rend() && picked.size() < kRecentMessages; ++it) {
    if (it->kind == "text" && it->role != "system") picked.push_back(&*it);
  }
  std::string out;
  // Walking the picks backwards restores the order of the conversation. A message without readable
  // text still gets its "role: " line.
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    if (!out.empty()) out += '\n';
    std::string text = body_text((*it)->body);
    out += fmt::format("{}: {}", (*it)->role, vn::take_chars(text, kRecentChars));
  }
  return out;
}

std::string brief_prompt(std::string_view note, std::string_view brief, std::string_view recent,
                         std::string_view prompt) {
  return fmt::format("[Tarrowind] {}\n\n{}\n\nThe last messages:\n{}\n\nNow:\n{}", note, brief, recent,
                     prompt);
}

// The workbench's entry is taken from vn_bot::mcp_config, so its format is defined in one place.
// If that text does not parse, the exception is swallowed and the file holds the project's servers
// alone.
std::string mcp_config_text(std::string_view url, std::string_view token, int64_t project,
                            const std::vector<vn_core::mcp_servers::McpServer>& servers,
                            const vn_core::mcp_servers::SecretBackend& secrets) {
  vn::Json entries = vn::Json::object();
  try {
    auto own = vn::Json::parse(vn_bot::mcp_config(url, token));
    auto it = own.find("mcpServers");
    if (it != own.end() && it->is_object()) entries = *it;
  } catch (const vn::Json::exception&) {
  }
  for (const auto& server : servers) {
    // Holds `server` and `secrets` by reference, so the resolver must not be kept beyond this pass
    // of the loop.
    vn_core::mcp_servers::Resolver resolve = [project, &server, &secrets](std::string_view key) {
      return vn_core::mcp_servers::resolve_secret(project, server, key, secrets);
    };
    // ordered_json keeps an existing key's place when it is assigned again.
    entries[server.name] = vn_core::mcp_servers::to_claude_config(server, resolve);
  }
  vn::Json doc = vn::Json::object();
  doc["mcpServers"] = std::move(entries);
  return vn::dump_json(doc);
}

// The result is never null. The fallback uses the aliasing constructor with an empty owner: a
// shared_ptr that points at the default backend but counts and deletes nothing.
std::shared_ptr<const vn_core::mcp_servers::SecretBackend> secret_backend(const view::AppView& view) {
  if (view.core.secrets) return view.core.secrets;
  // The default backend lives as long as the process.
  return {std::shared_ptr<void>(), &vn_core::mcp_servers::default_backend()};
}

std::string too_large_text(std::string_view what) {
  return fmt::format("{}: larger than {} MiB, the most an attachment may have", what,
                     kMaxAttachmentBytes / (1024 * 1024));
}

// One nullopt stands for every failure: missing, not a regular file, too large or unreadable.
std::optional<std::string> read_attached_image(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Checked before opening, since reading a pipe or a device could block or never end. status()
  // follows symbolic links, so a link to a regular file passes.
  if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxAttachmentBytes) return std::nullopt;
  auto bytes = vn::read_file(path);
  // The size is checked again on the bytes read, because the file may have grown since file_size.
  // The first check keeps a huge file out of memory.
  if (!bytes || bytes->size() > kMaxAttachmentBytes) return std::nullopt;
  return std::move(*bytes);
}

vn::Status write_private_file(const std::filesystem::path& path, std::string_view text) {
  const auto dir = path.parent_path();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return vn::fail("{}", ec.message());
    // create_directories makes the folder with a mode that depends on the umask, so the mode is
    // set explicitly.
    if (::chmod(dir.c_str(), 0700) != 0) return vn::fail("{}", vn::errno_text(errno));
  }
  // The temp file lies in the target's own folder, because rename replaces a file atomically only
  // within one filesystem. A reader of `path` sees the old file or the complete new one.
  std::string temp = (dir / (path.filename().string() + ".XXXXXX")).string();
  // mkostemp writes the chosen name over the X's, hence the mutable data(); `temp` names the real
  // file from here on.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return vn::fail("{}", vn::errno_text(errno));
  size_t done = 0;
  // write may take fewer bytes than offered, so `done` advances by what was taken. An interrupted
  // call is repeated and does not count as a failure.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close and unlink, which may overwrite it. A return of 0 sets no
      // errno, so it gets its own text.
      int err = n < 0 ? errno : 0;
      ::close(fd);
      ::unlink(temp.c_str());
      return vn::fail("{}", err ? vn::errno_text(err) : std::string("failed to write whole buffer"));
    }
    done += static_cast<size_t>(n);
  }
  // close can report a delayed write error; the rename is then not tried and the file at `path`
  // stays as it was.
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return vn::fail("{}", vn::errno_text(err));
  }
  return {};
}

std::filesystem::path bot_mcp_path(const std::filesystem::path& data_dir, int64_t session) {
  return data_dir / "run" / fmt::format("bot-mcp-{}.json", session);
}

// Must run before any turn starts, as it would also take the file of a running one. A missing
// "run" folder leaves an empty iteration.
void remove_stale_bot_configs(const std::filesystem::path& data_dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir / "run", ec)) {
    const std::string name = entry.path().filename().string();
    // ".json" is searched anywhere in the name, not just at its end, so that temp files of
    // write_private_file go too, such as "bot-mcp-7.json.a1B2c3".
    if (name.starts_with("bot-mcp-") && name.find(".json") != std::string::npos) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

void forward_bot_events(vn::Receiver<vn_bot::BotEvent> events, AgentSender agents_tx, int64_t session) {
  while (auto e = events.recv()) (void)agents_tx.send(event::Bot{session, std::move(*e)});
}

// Each way out revokes the token and sends one TurnEnded. The early ones pass the reason along and
// happen before the forwarding thread exists.
void bot_turn_job(BotTurnJob job, AgentSender agents_tx) {
  if (job.account) {
    if (auto refused = agents::accounts::prepare_account(*job.account)) {
      job.grant.revoke();
      (void)agents_tx.send(event::TurnEnded{job.session, std::move(*refused)});
      return;
    }
  }
  const auto& secrets = job.secrets ? *job.secrets : vn_core::mcp_servers::default_backend();
  if (auto written = write_private_file(
          job.mcp_config, mcp_config_text(job.mcp_url, job.grant.token(), job.project, job.servers, secrets));
      !written) {
    job.grant.revoke();
    (void)agents_tx.send(event::TurnEnded{job.session, fmt::format("{:#}", written.error())});
    return;
  }
  std::vector<vn_bot::Image> images;
  for (auto& [type, path] : job.images) {
    // An image that cannot be read is left out and the turn goes on without it.
    if (auto bytes = read_attached_image(path))
      images.push_back(vn_bot::Image{std::move(type), std::move(*bytes)});
  }
  job.images.clear();
  auto [tx, rx] = vn::channel<vn_bot::BotEvent>();
  // Events are passed on from a second thread because run_turn holds this one until claude is
  // done.
  std::jthread forward(forward_bot_events, std::move(rx), agents_tx, job.session);
  const std::string config = job.mcp_config.string();
  // The request borrows: `resume` is a view into job.resume, so `job` must stay unmoved until
  // run_turn returns.
  vn_bot::TurnRequest request{
      .cwd = job.cwd,
      .model = job.model,
      .append_system_prompt = job.system_prompt,
      .mcp_config = config,
      .prompt = job.prompt,
      .images = images,
      .claude = job.claude,
      .env = job.env,
      .resume = job.resume ? std::optional<std::string_view>(*job.resume) : std::nullopt,
  };
  auto ran = vn_bot::run_turn(request, tx);
  // The failure goes through the turn's own channel, so it arrives behind the events already sent
  // and before TurnEnded.
  if (!ran) (void)tx.send(vn_bot::BotEvent::Error{fmt::format("{:#}", ran.error())});
  // The token dies with the turn, before anyone hears that the turn is over.
  job.grant.revoke();
  std::error_code ec;
  std::filesystem::remove(job.mcp_config, ec);
  { auto drop = std::move(tx); }
  // Waits until the channel is drained, so no Bot event can follow TurnEnded. It returns only
  // because the last sender was dropped above; with `tx` still open, recv would wait forever.
  forward.join();
  (void)agents_tx.send(event::TurnEnded{job.session});
}

namespace {

// A turn that cannot start: the reason in the conversation, and the session settles as failed.
void refuse_turn(view::AppView& v, int64_t session, std::string text, vn_ui::Context& cx) {
  add_system_message(v, session, std::move(text), cx);
  settle_after_turn(v, session, true, cx);
}

// The bot's system prompt: its settings, memories and the engines it may delegate to (`engines`,
// filled here).
std::string bot_system_prompt(const view::AppView& v, const vn_core::store::Bot& bot,
                              std::vector<vn_bot::EngineEntry>& engines) {
  // Memories that cannot be read leave the list empty rather than stop the turn.
  std::vector<std::string> memories;
  if (auto list = v.core.store.memory(bot.id)) {
    for (auto& m : *list) memories.push_back(std::move(m.text));
  }
  // The order is that of known_engines, not of the bot's own list, and a name the workbench does
  // not know drops out.
  for (const auto& known : v.core.known_engines) {
    if (std::ranges::find(bot.engines, known.spec.name) != bot.engines.end()) {
      engines.push_back(engine_catalogue(v, known));
    }
  }
  const vn_bot::PromptInput input{
      .name = bot.name,
      .role = bot.role,
      .instructions = bot.instructions,
      .memories = memories,
      .engines = engines,
      .direct = bot.direct,
      .browser = agent_browser_enabled(),
  };
  return vn_bot::system_prompt(input);
}

// The user's text with the engine note before it, and for a plain folder the plain-folder note.
std::string turn_prompt(const vn_core::store::Store& store, int64_t session,
                        const std::vector<vn_bot::EngineEntry>& engines, std::string_view text) {
  std::string prompt =
      fmt::format("[vendrel] Engines and quota right now (use this, not what you saw earlier):{}{}{}",
                  vn_bot::engine_list(engines), kBotGuidance, text);
  // Naming the repositories inside a plain folder waits for the git panel's repository search;
  // until then the note goes without that sentence.
  auto again = store.session(session);
  // An empty base marks the plain folder. Its note is put in front, so the order is folder note,
  // engines, guidance, user's text.
  if (again && again->base.empty()) {
    prompt = fmt::format(
        "[vendrel] This project is a plain folder, not a git repo. There are no worktrees here: every engine "
        "run, "
        "parallel ones too, works in this folder at the same time, so give parallel parts different repos or "
        "files, and have each engine commit inside the repo it changed. Only one autopilot run can be open "
        "in the "
        "folder; a further run while one works runs without autopilot.\n\n{}",
        prompt);
  }
  return prompt;
}

// The context limit and the restart rule: a conversation past its limit starts over from a
// brief. True when it does.
bool restart_if_long(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  auto& store = v.core.store;
  // Without a stored window context_limit falls back to its cap, and without a stored base the
  // growth mark is a quarter of the limit.
  const uint64_t limit = context_limit(agents::context::kv_u64(store, fmt::format("ctxwin:{}", session)));
  const uint64_t base = agents::context::kv_u64(store, fmt::format("ctxbase:{}", session)).value_or(0);
  const auto ctx = agents::context::context_tokens(store, session);
  if (!needs_restart(ctx, base, limit)) return false;
  // The three settings belong together: no conversation to resume, no size carried over from the
  // old one, and a mark that the new base is still to be measured.
  save_setting(v, session, fmt::format("bot_session:{}", session), "", cx);
  save_setting(v, session, fmt::format("ctx:{}", session), "0", cx);
  save_setting(v, session, fmt::format("ctxbase:pending:{}", session), "1", cx);
  // `*ctx` is sound here because needs_restart is false for an unknown size.
  save_event(
      v, session, "bot",
      fmt::format("Bot context at {}: new conversation from a brief", agents::context::token_label(*ctx)),
      cx);
  return true;
}

// The bot conversation to resume, or none; without one, a brief goes before `prompt` when there
// was an earlier conversation (a restart never resumes, also while its cleared id waits to be
// stored).
std::optional<std::string> resume_or_brief(const vn_core::store::Store& store, int64_t session, bool restarted,
                                           std::string& prompt) {
  // Three cases count as no id: the read failed, the key is absent, or a restart left it empty.
  if (auto id = store.get_kv(fmt::format("bot_session:{}", session)); !restarted && id && *id && !(*id)->empty())
    return **id;
  std::vector<vn_core::store::Message> messages;
  if (auto list = store.messages(session)) messages = std::move(*list);
  std::string_view note;
  if (restarted) {
    note = "This conversation was getting long, so it starts over from this brief.";
  } else if (std::ranges::any_of(messages, [](const auto& m) { return m.role == "bot" && m.kind == "text"; })) {
    note = "Your earlier context could not be loaded.";
  }
  // A session without an earlier bot answer has no note, and its prompt stays as it is. Otherwise
  // the whole prompt, engine note included, moves under "Now:" behind the brief.
  if (!note.empty()) {
    prompt = brief_prompt(note, agents::context::session_brief(store, session, messages),
                          recent_messages(messages), prompt);
  }
  return std::nullopt;
}

}  // namespace

// Everything that can refuse the turn comes before the restart check, so a refused turn does not
// cost the bot its conversation. The session is marked as thinking only once the turn is certain
// to be handed to the job.
void start_bot_turn(view::AppView& v, int64_t session, std::string text,
                    std::vector<std::pair<std::string, std::string>> images, bool failover,
                    vn_ui::Context& cx) {
  auto& store = v.core.store;
  // A thinking bot only queues.
  std::string original = text;
  if (v.bots.thinking.contains(session)) {
    // Text and images are queued together and nothing else is touched; the running turn keeps its
    // record.
    v.bots.queued_messages[session].push_back(view::QueuedMessage{std::move(text), std::move(images)});
    return;
  }

  auto s = store.session(session);
  if (!s) return refuse_turn(v, session, fmt::format("The bot could not start: {:#}", s.error()), cx);
  // The bot runs in the session's folder, which went with the project's: the advice is the
  // banner's. A project added at the new place is another project, whose sessions are its own.
  if (view::worktree_missing(*s)) {
    if (auto project = store.project(s->project_id); project && view::folder_missing(project->path))
      return refuse_turn(v, session, view::session_project_gone(project->name, project->path), cx);
  }
  if (!v.core.agents_tx || !v.core.mcp_server || !v.core.mcp_server->tokens)
    return refuse_turn(v, session, "The bot could not start: MCP server unavailable.", cx);
  AgentSender agents_tx = *v.core.agents_tx;
  const view::McpEndpoint endpoint = *v.core.mcp_server;
  auto bot = store.bot(s->bot_id);
  if (!bot) return refuse_turn(v, session, fmt::format("The bot could not start: {:#}", bot.error()), cx);

  // A turn is tried even when every account is marked out of quota; only the fail-over turn,
  // which follows a failure of that kind, takes the mark as it stands.
  auto pick = agents::accounts::pick_account(store, "claude", !failover);
  if (const auto* refusal = std::get_if<agents::accounts::Refusal>(&pick)) {
    // A sign-in mark says nothing when there is no claude to sign in with: that comes first.
    if (refusal->signed_out && !command_available(kClaudeProgram)) {
      add_system_message(v, session, fmt::format("Bot error: {}", vn_bot::claude_not_found_text(kClaudeProgram)), cx);
      save_event(v, session, "error", "Bot could not run", cx);
    } else {
      add_system_message(v, session, refusal->text, cx);
      save_event(v, session, "error", refusal->cause, cx);
    }
    settle_after_turn(v, session, true, cx);
    return;
  }
  // Stays empty when the pick is neither refusal nor account. The turn then runs with no extra
  // environment, and the job skips prepare_account.
  std::optional<vn_core::accounts::Account> account;
  if (auto* a = std::get_if<vn_core::accounts::Account>(&pick)) account = std::move(*a);

  std::vector<vn_bot::EnvPair> env;
  if (account) env = account->env();
  std::vector<vn_bot::EngineEntry> engines;
  std::string system_prompt = bot_system_prompt(v, *bot, engines);
  // Needs `engines` as filled by bot_system_prompt just before, so the two calls cannot be
  // swapped.
  std::string prompt = turn_prompt(store, session, engines, text);
  // Kept before resume_or_brief may wrap it, so the stored prompt never contains the brief.
  v.bots.bot_prompts[session] = prompt;

  // The per-turn MCP configuration. The job writes it: the secrets of the project's servers
  // come from the keyring, which may wait for the user to unlock it.
  std::vector<vn_core::mcp_servers::McpServer> servers;
  // If the project's servers cannot be read, the turn runs with the workbench's own entry alone.
  if (auto list = store.project_mcp(s->project_id)) servers = std::move(*list);
  // The turn's own token opens its own caller key only, and is revoked when the turn ends.
  const std::string key = fmt::format("bot/{}", session);
  // The same key goes into the grant and the URL, for session 7 "bot/7" and the path "/mcp/bot/7".
  // They must stay equal, as the token opens no other key.
  auto grant = vn_core::mcp::Grant::issue(endpoint.tokens, key);
  if (!grant) return refuse_turn(v, session, fmt::format("The bot could not start: {:#}", grant.error()), cx);
  const std::string url = fmt::format("http://127.0.0.1:{}/mcp/{}", endpoint.port, key);
  const auto config_path = bot_mcp_path(vn_core::paths::data_dir(), session);

  const bool restarted = restart_if_long(v, session, cx);
  // Takes `restarted` from the line above instead of trusting the store, and may rewrite `prompt`,
  // so it has to run before the prompt moves into the job.
  std::optional<std::string> resume = resume_or_brief(store, session, restarted, prompt);

  if (account) {
    if (auto line = agents::accounts::account_line(store, *account)) {
      save_event(v, session, "bot", fmt::format("Bot runs on {}", *line), cx);
    }
  }

  auto record = std::make_shared<BotTurnRecord>();
  // The record keeps the user's own words, not the prompt built around them. The images are copied
  // here because the job takes the originals further down.
  record->text = std::move(original);
  record->images = images;
  record->started = now_secs();
  if (account) record->account = account->id;
  record->failover = failover;
  v.bots.bot_turns[session] = std::move(record);
  // Set before the job is spawned, so a message arriving from now on is queued instead of starting
  // a second turn.
  v.bots.thinking.insert(session);
  save_event(v, session, "bot", fmt::format("{} is thinking", bot->name), cx);

  BotTurnJob job;
  job.session = session;
  job.cwd = s->worktree.string();
  // A session without a worktree of its own runs in the project's folder.
  if (job.cwd.empty()) {
    if (auto p = store.project(s->project_id)) job.cwd = p->path.string();
  }
  job.model = bot->model;
  job.system_prompt = std::move(system_prompt);
  job.mcp_config = config_path;
  job.grant = std::move(*grant);
  job.mcp_url = url;
  job.project = s->project_id;
  job.servers = std::move(servers);
  job.secrets = secret_backend(v);
  job.prompt = std::move(prompt);
  job.images = std::move(images);
  job.env = std::move(env);
  job.account = std::move(account);
  job.resume = std::move(resume);
  // The lambda is mutable so that the job, with its grant, can be moved out when it runs. From
  // here on bot_turn_job is responsible for revoking the token and removing the file.
  cx.app().spawn_background([job = std::move(job), agents_tx = std::move(agents_tx)]() mutable {
    bot_turn_job(std::move(job), agents_tx);
  });
}

}  // namespace vendrel::agents
