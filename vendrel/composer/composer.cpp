/*
 * Takes the text entered in the composer and decides where it goes: to a chat command or to the
 * bot. send_composer_message tests the commands in a fixed order and hands the rest to
 * send_to_bot, which stores the message before it starts the turn. Commands that write to the
 * keyring or run `claude` do so on the background pool, and their notes are added on the main
 * thread through cx.on_main. Those callbacks carry the session id they started with, so a note
 * lands in that conversation even if another one is selected by then.
 */
#include "vendrel/composer/composer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/bot_turn.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/composer/attachments.hpp"
#include "vendrel/settings/mcp_page.hpp"
#include "vendrel/settings/mcp_servers.hpp"
#include "vendrel/agents/accounts.hpp"
#include "vendrel/settings/accounts_check.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::composer {

namespace fs = std::filesystem;
using vn_core::mcp_servers::McpAdd;
using vn_core::mcp_servers::McpServer;
using settings::mcp_servers::ClaudeAdd;
using settings::mcp_servers::claude_global_add;
using settings::mcp_servers::current_secrets;
using settings::mcp_servers::remove_project_server;
using settings::mcp_servers::save_project_server;
using settings::mcp_servers::store_server_secrets;

namespace {

using namespace std::chrono_literals;

// A `claude mcp` run that has not ended after this long is stopped with its group.
constexpr auto kClaudeMcpLimit = 120s;

// Stores a typed command as a user message, so the conversation shows it above the reply. The text
// is saved as given, so a caller with secrets must mask them first, as add_echo does.
void echo(view::AppView& view, int64_t session, std::string text, vn_ui::Context& cx) {
  agents::save_message(view, session, "user", "text", vn::Json{{"text", std::move(text)}}, cx);
}

std::vector<McpServer> read_servers(const view::AppView& view, int64_t project) {
  auto list = view.core.store.project_mcp(project);
  return list ? std::move(*list) : std::vector<McpServer>{};
}

std::optional<vn_core::store::Project> find_project(const view::AppView& view, int64_t id) {
  if (auto p = view.core.store.project(id)) return std::move(*p);
  return std::nullopt;
}

// ---- /login and /accounts ----

void login(view::AppView& view, vn_ui::Context& cx) {
  view.core.page = view::page::Settings{};
  // The id left by an earlier /login is cleared before the search, so that when no account needs a
  // login the settings page opens with no sign-in pending.
  view.notices.pending_sign_in.reset();
  for (const auto& a : agents::accounts::all_accounts(view.core.store)) {
    if (a.needs_login) {
      view.notices.pending_sign_in = a.id;
      break;
    }
  }
  cx.notify();
}

// Returns the text of the reply note. Adding is handed over through the pending fields in
// view.notices and a refresh is started by the caller, so for those two the reply announces work
// still to come.
std::string accounts_reply(view::AppView& view, std::string_view args) {
  const std::vector<std::string_view> words = vn::words(args);
  const std::string usage =
      "Usage: /accounts · /accounts add claude|codex <name> · /accounts refresh · /accounts remove <id>";
  if (words.empty()) return agents::accounts::accounts_summary(view.core.store);
  if (words.size() == 1 && words[0] == "refresh") {
    return "Checking every account (login and quota)…";
  }
  if (words[0] == "add" && words.size() >= 2 && (words[1] == "claude" || words[1] == "codex")) {
    view.notices.pending_add_account = std::string(words[1]);
    // The name is the rest, as typed: "/accounts add claude Work laptop" is "Work laptop".
    const size_t after_kind = static_cast<size_t>(words[1].data() + words[1].size() - args.data());
    // words[1] is a view into args, so the pointer difference above is the offset just past the
    // kind: in "add claude Work laptop" that is 10. With nothing after the kind the name is empty.
    view.notices.pending_add_account_name = std::string(vn::trim(args.substr(after_kind)));
    return fmt::format("Opening Settings → Accounts to connect a {} account.",
                       words[1] == "codex" ? "Codex" : "Claude Code");
  }
  if (words[0] == "remove" && words.size() == 2) {
    auto id = view::parse_id(words[1]);
    if (!id) return "Usage: /accounts remove <id>";
    if (*id == 1) return "The default login cannot be removed.";
    // The account is looked up before it is removed, since the reply names its folder and the
    // store no longer lists it afterwards.
    std::optional<vn_core::accounts::Account> found;
    for (auto& a : agents::accounts::all_accounts(view.core.store)) {
      if (a.id == *id) found = std::move(a);
    }
    if (!found) return fmt::format("There is no account {}.", *id);
    if (auto removed = view.core.store.remove_account(*id); !removed)
      return fmt::format("Could not remove account {}: {:#}", *id, removed.error());
    return fmt::format(
        "Removed account {}. Its login stays in {} until you delete that folder (or run the CLI's logout "
        "there).",
        *id, found->dir ? found->dir->string() : std::string());
  }
  return usage;
}

// ---- /mcp ----

std::string add_echo(const McpAdd& add) {
  // The command is rebuilt from its parsed form, because the result is stored in the conversation:
  // the names of secrets are kept and their values become dots. A server "fs" run by "npx -y srv"
  // with the secret TOKEN gives "/mcp add fs -- npx -y srv TOKEN=••••".
  const McpServer& s = add.server;
  std::string target = s.is_http() ? s.url : fmt::format("-- {} {}", s.command, fmt::join(s.args, " "));
  std::string secrets;
  for (const auto& [key, value] : add.secrets) secrets += fmt::format(" {}=••••", key);
  return fmt::format("/mcp add {} {}{}{}", s.name, target, secrets, add.global ? " --global" : "");
}

// Names the headers and environment variables that hold secrets, not their values. A header
// Authorization and a variable TOKEN end the server's line with "secrets in Keychain:
// Authorization header, $TOKEN".
std::string server_list_note(const std::string& project_name, const std::vector<McpServer>& servers) {
  std::string out = fmt::format("**This project ({})**\n", project_name);
  for (const auto& s : servers) {
    std::vector<std::string> kept;
    for (const auto& h : s.headers) kept.push_back(fmt::format("{} header", h));
    for (const auto& e : s.env) kept.push_back(fmt::format("${}", e));
    const std::string target =
        s.is_http() ? s.url : std::string(vn::trim(fmt::format("{} {}", s.command, fmt::join(s.args, " "))));
    out += fmt::format(
        "\n- `{}` · {} · {}{}\n", s.name, s.transport, target,
        kept.empty() ? std::string() : fmt::format(" · secrets in Keychain: {}", fmt::join(kept, ", ")));
  }
  if (servers.empty()) {
    out += "\n- none yet: `/mcp add <name> <url> --header \"Authorization: Bearer …\"`\n";
  }
  return out;
}

// Adds the server for the project: its secrets go into the keyring on the background pool (an
// unlock prompt may keep it waiting), and the project's list is written, and the note added, on
// the main thread once they are in.
void add_project_server(view::AppView& view, int64_t session, int64_t project, std::string project_name,
                        McpAdd add, vn_ui::Context& cx) {
  auto add_shared = std::make_shared<const McpAdd>(std::move(add));
  // The secrets object is captured by address, so it must live until the job has run.
  cx.spawn_background(
      [secrets = &current_secrets(), project, add_shared] {
        return store_server_secrets(project, *add_shared, *secrets);
      },
      cx.on_main(&view, [session, project, project_name = std::move(project_name), add_shared](
                            view::AppView& v, vn::Status stored, vn_ui::Context& mcx) {
        const McpAdd& add = *add_shared;
        // The list is not saved when the secrets could not be stored, so the project gets no entry
        // whose secrets are missing. A failure of either step ends up in `stored` and is reported
        // by the branch below.
        if (stored) stored = save_project_server(v, project, add, mcx);
        if (!stored) {
          add_mcp_note(v, session, stored.error().message(), mcx);
          mcx.notify();
          return;
        }
        agents::save_event(v, session, "tool",
                           fmt::format("MCP server {} added for project {}", add.server.name, project_name), mcx);
        const size_t n = add.secrets.size();
        add_mcp_note(
            v, session,
            fmt::format("Added MCP server **{}** for project **{}** only{}. Every session of this "
                        "project gets it from the next bot turn and engine run; other projects do not.",
                        add.server.name, project_name,
                        n ? fmt::format(" ({} secret(s) in the Keychain)", n) : std::string()),
            mcx);
        mcx.notify();
      }));
}

// Handles /mcp with words after it: "add docs x" splits into the action "add" and the argument
// "docs x". A first word that is neither add, remove nor rm shows the server lists.
void mcp_command(view::AppView& view, int64_t session, std::string_view args, vn_ui::Context& cx) {
  const size_t space = args.find(' ');
  const std::string_view sub = args.substr(0, space);
  const std::string_view arg =
      space == std::string_view::npos ? std::string_view() : vn::trim(args.substr(space));
  auto row = view.core.store.session(session);
  if (!row) return;
  const int64_t project = row->project_id;
  const auto project_row = find_project(view, project);
  const std::string project_name = project_row ? project_row->name : std::string();

  if (sub == "add") {
    auto parsed = vn_core::mcp_servers::parse_add(arg);
    if (!parsed) {
      // A command that does not parse is answered without an echo: the raw text may hold secret
      // values, and add_echo needs the parsed form to mask them.
      add_mcp_note(view, session, parsed.error().message(), cx);
    } else {
      echo(view, session, add_echo(*parsed), cx);
      if (parsed->global) {
        // With --global the server goes to Claude Code's user scope, so `claude` itself adds it
        // and the project's list stays as it is.
        ClaudeAdd run = claude_global_add(*parsed);
        spawn_claude_mcp(view, session, std::move(run.args),
                         fmt::format("claude mcp add -s user {} (all projects)", parsed->server.name), cx,
                         std::move(run.input));
      } else {
        add_project_server(view, session, project, project_name, std::move(*parsed), cx);
      }
    }
  } else if (sub == "remove" || sub == "rm") {
    const std::string name(arg);
    echo(view, session, fmt::format("/mcp remove {}", name), cx);
    // There are three outcomes: an error, the keyring keys to delete when the project had the
    // server, or an empty optional when it did not. In the last case the name may be one that
    // Claude Code keeps, so `claude mcp remove` is run for it.
    auto removed = remove_project_server(view, project, name);
    if (removed && *removed) {
      // The keyring may wait for its unlock prompt: the secrets go on the background pool.
      cx.app().spawn_background([secrets = &current_secrets(), keys = std::move(**removed)] {
        for (const auto& account : keys) secrets->remove(account);
      });
      add_mcp_note(
          view, session,
          fmt::format("Removed **{}** from project **{}** (and its Keychain secrets).", name, project_name), cx);
    } else if (!removed) {
      add_mcp_note(view, session, fmt::format("Could not remove **{}**: {:#}", name, removed.error()), cx);
    } else {
      spawn_claude_mcp(view, session, {"mcp", "remove", name}, fmt::format("claude mcp remove {}", name), cx);
    }
  } else {
    // The project's own servers are shown at once; Claude Code's list follows as a second note
    // when its process ends.
    echo(view, session, "/mcp", cx);
    add_mcp_note(view, session, server_list_note(project_name, read_servers(view, project)), cx);
    spawn_claude_mcp(view, session, {"mcp", "list"}, "Claude Code (all projects): claude mcp list", cx);
  }
  cx.notify();
}

// ---- a message to the bot ----

void send_to_bot(view::AppView& view, int64_t session, std::string_view text, vn_ui::Context& cx) {
  // Drafts are taken before the empty check because attachments alone make a message. With neither
  // text nor attachments nothing is stored and no turn starts.
  std::vector<composer::attachments::Attachment> list = composer::attachments::take_drafts(view, session);
  if (text.empty() && list.empty()) return;
  // A message the store refuses is kept and stored later, the session saying so (unsaved.hpp);
  // the bot is not asked about a message its conversation does not hold.
  if (!agents::save_message(view, session, "user", "text",
                            vn::Json{{"text", std::string(text)},
                                     {"attachments", composer::attachments::attachments_json(list)}},
                            cx)) {
    cx.notify();
    return;
  }
  // The memory belongs to the session's bot, not to the session. If it cannot be stored a note
  // says so and the turn still starts, as the message itself is already saved.
  if (auto rest = memory_request(text)) {
    auto row = view.core.store.session(session);
    auto added = row ? view.core.store.add_memory(row->bot_id, *rest) : std::unexpected(row.error());
    if (!added) add_mcp_note(view, session, fmt::format("Could not remember that: {:#}", added.error()), cx);
  }
  std::vector<PromptAttachment> described;
  // The turn's job reads the images: one may be large.
  std::vector<std::pair<std::string, std::string>> images;
  for (const auto& a : list) {
    described.push_back({a.path, a.image});
    if (a.image) images.emplace_back(*a.image, a.path);
  }
  agents::start_bot_turn(view, session, composer_prompt(text, described), std::move(images), false, cx);
  cx.notify();
}

}  // namespace

// The prefix is 14 characters long with its trailing space, and its first letter may be of either
// case. "remember that tabs are 4 wide" yields "tabs are 4 wide"; a bare "remember that" has 13
// and is no request.
std::optional<std::string> memory_request(std::string_view text) {
  if (text.size() < 14) return std::nullopt;
  if (!text.starts_with("remember that ") && !text.starts_with("Remember that ")) return std::nullopt;
  return std::string(text.substr(14));
}

std::string composer_prompt(std::string_view text, const std::vector<PromptAttachment>& attachments) {
  std::string out(text);
  if (attachments.empty()) return out;
  out += "\n\nAttached by the user (in this worktree; images are also attached to this message):";
  for (const auto& a : attachments) out += fmt::format("\n- {} ({})", a.path, a.image.value_or("file"));
  return out;
}

bool send_composer_message(view::AppView& view, std::string_view raw, vn_ui::Context& cx) {
  const std::string_view text = vn::trim(raw);
  if (text == "/login") {
    login(view, cx);
    return true;
  }
  if (!view.core.selected) return false;
  const int64_t session = *view.core.selected;
  if (text == "/accounts" || text.starts_with("/accounts ")) {
    // "/accounts" is 9 characters, so the bare command leaves args empty, and the trim around the
    // echo drops the space that the format then adds.
    const std::string_view args = vn::trim(text.substr(9));
    echo(view, session, std::string(vn::trim(fmt::format("/accounts {}", args))), cx);
    const auto words = vn::words(args);
    const bool refresh = words.size() == 1 && words[0] == "refresh";
    add_mcp_note(view, session, accounts_reply(view, args), cx);
    // Started after the reply is stored, so "Checking every account" stands in the conversation
    // ahead of anything the check adds.
    if (refresh) settings::accounts::refresh_accounts(view, true, session, cx);
    cx.notify();
    return true;
  }
  // These exact texts open the dialog and must be matched before the "/mcp " prefix below, which
  // would take "/mcp add" as a command with an empty argument.
  if (text == "/mcp" || text == "/mcp add") {
    open_mcp_dialog(view, session, text == "/mcp add", cx);
    return true;
  }
  if (text.starts_with("/mcp ")) {
    mcp_command(view, session, vn::trim(text.substr(5)), cx);
    return true;
  }
  // Empty text gets here too, since attachments can be sent alone. The true below means the text
  // was dealt with, not that a message was stored.
  send_to_bot(view, session, text, cx);
  return true;
}

void open_mcp_dialog(view::AppView& view, int64_t session, bool adding, vn_ui::Context& cx) {
  settings::mcp_page::open_mcp_dialog(view, session, cx);
  if (adding) view.switches.mcp_adding = true;
  cx.notify();
}

void add_mcp_note(view::AppView& view, int64_t session, std::string_view text, vn_ui::Context& cx) {
  agents::save_message(view, session, "system", "mcp", vn::Json{{"text", std::string(text)}}, cx);
}

// The output of a process may not be valid UTF-8, so it is converted before it goes into a JSON
// note. The trim keeps the closing fence right below the last line.
std::string claude_output_note(std::string_view label, std::string_view out, std::string_view err) {
  return fmt::format("**{}**\n```\n{}{}\n```", label, vn::trim_end(vn::lossy_utf8(out)),
                     vn::trim_end(vn::lossy_utf8(err)));
}

void spawn_claude_mcp(view::AppView& view, int64_t session, std::vector<std::string> args, std::string label,
                      vn_ui::Context& cx, std::optional<std::string> input) {
  // A session that cannot be read leaves cwd empty, and the command then runs without a directory
  // set instead of failing.
  fs::path cwd;
  if (auto row = view.core.store.session(session)) cwd = row->worktree;
  std::vector<std::string> argv{"claude"};
  for (auto& a : args) argv.push_back(std::move(a));
  cx.spawn_background(
      [argv = std::move(argv), cwd = std::move(cwd),
       input = std::move(input)]() -> vn::Result<vn::process::Output> {
        vn::process::Command cmd(argv);
        if (!cwd.empty()) cmd.dir(cwd);
        cmd.new_group = true;
        cmd.stop_if_orphaned = true;
        vn::process::RunOptions options;
        options.input = input;
        options.timeout = kClaudeMcpLimit;
        return vn::process::run(std::move(cmd), options);
      },
      cx.on_main(&view, [session, label = std::move(label)](
                            view::AppView& v, vn::Result<vn::process::Output> out, vn_ui::Context& mcx) {
        // An error leaves no output to show. A timeout still has an Output, so what was printed
        // before the stop goes into its note.
        if (!out) {
          add_mcp_note(v, session, fmt::format("`claude` could not run: {}", out.error().full()), mcx);
        } else if (out->timed_out) {
          add_mcp_note(v, session,
                       fmt::format("`claude` did not finish within {} seconds and was stopped.\n\n{}",
                                   kClaudeMcpLimit.count(), claude_output_note(label, out->out, out->err)),
                       mcx);
        } else {
          add_mcp_note(v, session, claude_output_note(label, out->out, out->err), mcx);
        }
        mcx.notify();
      }));
}

}  // namespace vendrel::composer
