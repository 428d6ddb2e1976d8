// AppView::run_ui_action: one named action, its arguments, one reply line.
//
// The reply is "ok", or "error " and a message. An id argument that is not a number is refused
// with "invalid id {}": acting on id 0 instead would report success for a command that did
// nothing. Where an optional id has a meaning of its own when it is not a number (new_task: the
// first project; open_shell: the selected session; open_profile: the header bot), that meaning
// holds. A name not handled below answers "unknown action {}" and changes nothing.
//
// Most actions answer before they return. Those whose outcome comes from work in the background
// (add_project, task_send, open_file, link_open, link_submit: git, file checks and the companion
// tool off the window's thread) answer when that work has ended, with its real result: a script
// never reads "ok" for something that then failed.
#include "vendrel/app/actions.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "vendrel/agents/approvals.hpp"
#include "vendrel/browser/browser.hpp"
#include "vendrel/agents/permission_mode.hpp"
#include "vendrel/settings/engines_page.hpp"
#include "vendrel/settings/mcp_page.hpp"
#include "vendrel/agents/engine_switch.hpp"
#include "vendrel/agents/agents.hpp"
#include "vendrel/app/control_socket.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/composer/slash.hpp"
#include "vendrel/app/store_problem.hpp"
#include "vendrel/terminal/terminal.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/composer/attachments.hpp"
#include "vendrel/composer/composer.hpp"
#include "vendrel/composer/composer_view.hpp"
#include "vendrel/code/diff_pane.hpp"
#include "vendrel/code/editor.hpp"
#include "vendrel/code/file_tree.hpp"
#include "vendrel/code/pull_request.hpp"
#include "vendrel/code/review.hpp"
#include "vendrel/code/scm.hpp"
#include "vendrel/sessions/task_dialog.hpp"
#include "vendrel/sessions/workspace.hpp"
#include "vendrel/agents/accounts.hpp"
#include "vendrel/settings/accounts_check.hpp"
#include "vendrel/settings/accounts_page.hpp"
#include "vendrel/settings/profile.hpp"
#include "vendrel/settings/scaffex_link_dialog.hpp"
#include "vendrel/settings/setup_page.hpp"
#include "vendrel/settings/sign_in.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/app.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/window.hpp"

namespace vendrel::app::actions {

Split split_action(std::string_view text) {
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return {text, {}};
  return {text.substr(0, space), vn::trim(text.substr(space + 1))};
}

FirstRest first_rest(std::string_view args) {
  size_t space = args.find(' ');
  if (space == std::string_view::npos) return {args, {}};
  return {args.substr(0, space), args.substr(space + 1)};
}


namespace {

using view::AppView;

std::string ok() {
  return "ok";
}
std::string error(std::string_view message) {
  return fmt::format("error {}", message);
}
std::string invalid_id(std::string_view text) {
  return error(fmt::format("invalid id {}", text));
}

// What the agent browser's actions need: VN_AGENT_BROWSER exactly "1".
bool agent_browser_enabled() {
  return vn::env_var("VN_AGENT_BROWSER", false) == std::optional<std::string>("1");
}

// An action that answers before it returns.
using Handler = std::function<std::string(AppView&, std::string_view args, vn_ui::Context&)>;
// An action that answers through `reply`, at once or later on the main thread.
using LaterHandler =
    std::function<void(AppView&, std::string_view args, vn_ui::Context&, const ActionReply&)>;

std::string set_setup(AppView& view, std::string_view args, vn_ui::Context&) {
  auto [first, rest] = first_rest(args);
  auto project = view::parse_id(first);
  if (!project) return invalid_id(first);
  if (auto st = view.core.store.set_project_setup(*project, rest); !st) {
    return error(st.error().full());
  }
  return ok();
}

void add_project(AppView& view, std::string_view args, vn_ui::Context& cx, const ActionReply& reply) {
  sessions::open_add_project_field(view, cx);
  // The failure's text is in the sidebar's error line too.
  sessions::add_project(view, args, cx, [reply](AppView&, const vn::Result<int64_t>& id, vn_ui::Context&) {
    if (id) return reply.ok();
    reply.error(fmt::format("{:#}", id.error()));
  });
}

std::string select_session(AppView& view, std::string_view args, vn_ui::Context& cx) {
  auto id = view::parse_id(args);
  if (!id) return invalid_id(args);
  // Only a session the store holds is selected: the window would show nothing for another id.
  if (auto session = view.core.store.session(*id); !session) {
    if (session.error().is_not_found()) return error(fmt::format("no session {}", *id));
    return error(fmt::format("{:#}", session.error()));
  }
  sessions::select_session(view, *id, cx);
  return ok();
}

std::string toggle_project(AppView& view, std::string_view args, vn_ui::Context& cx) {
  auto id = view::parse_id(args);
  if (!id) return invalid_id(args);
  sessions::toggle_project_expanded(view, *id, cx);
  return ok();
}

// The project's id; anything that is not a number (nothing included) means the first project of
// the store's list.
std::string new_task(AppView& view, std::string_view args, vn_ui::Context& cx) {
  std::optional<int64_t> project = view::parse_id(args);
  if (!project) {
    if (auto projects = sessions::all_projects(view); !projects.empty()) project = projects.front().id;
  }
  if (!project) return error("no project");
  sessions::open_task_dialog(view, *project, cx);
  if (!view.dialogs.task_dialog) return error("project not found");
  return ok();
}

void task_send(AppView& view, std::string_view, vn_ui::Context& cx, const ActionReply& reply) {
  auto started = sessions::submit_task_dialog(
      view, cx, [reply](AppView&, const vn::Result<int64_t>& session, vn_ui::Context&) {
        if (session) return reply.ok();
        reply.error(session.error().message());
      });
  if (!started) reply.error(started.error().message());
}

std::string task_close(AppView& view, std::string_view, vn_ui::Context& cx) {
  sessions::close_task_dialog(view, cx);
  return ok();
}

std::string task_worktree(AppView& view, std::string_view, vn_ui::Context& cx) {
  if (!view.dialogs.task_dialog) return error("no task dialog");
  view.dialogs.task_dialog->own_worktree = !view.dialogs.task_dialog->own_worktree;
  cx.notify();
  return ok();
}

std::string right_tab(AppView& view, std::string_view args, vn_ui::Context& cx) {
  view.switches.right_tab = args == "git"        ? view::RightTab::Git
                            : args == "activity" ? view::RightTab::Activity
                                                 : view::RightTab::Files;
  cx.notify();
  return ok();
}

std::string open_dir(AppView& view, std::string_view args, vn_ui::Context& cx) {
  if (view.core.selected) {
    if (auto session = view.core.store.session(*view.core.selected)) {
      view.panels.expanded_dirs.insert(code::files::dir_key(session->worktree / std::string(args)));
    }
  }
  view.switches.right_tab = view::RightTab::Files;
  cx.notify();
  return ok();
}

// Answers once the file has been checked off the main thread and the editor started, or with
// the refusal (not text, the editor not starting).
void open_file(AppView& view, std::string_view args, vn_ui::Context& cx, const ActionReply& reply) {
  auto session = sessions::current_session(view);
  if (!session) return reply.error("no session");
  code::editor::open_editor(
      view, session->id, session->worktree / std::string(args), cx,
      [reply](AppView&, const std::expected<void, std::string>& opened, vn_ui::Context&) {
        if (opened) return reply.ok();
        reply.error(opened.error());
      });
}

std::string file_diff(AppView& view, std::string_view args, vn_ui::Context& cx) {
  auto [source, path] = first_rest(args);
  if (!view.core.selected || args.find(' ') == std::string_view::npos) {
    return error("usage: file_diff work|staged|<sha> <path>");
  }
  code::editor::open_file_diff(view, *view.core.selected, std::string(path),
                               code::editor::parse_diff_source(source), cx);
  return ok();
}

std::string close_editor(AppView& view, std::string_view, vn_ui::Context& cx) {
  code::editor::close_editor(view, cx);
  return ok();
}

std::string view_term(AppView& view, std::string_view, vn_ui::Context& cx) {
  view.switches.show_browser = false;
  cx.notify();
  return ok();
}

std::string open_advisor(AppView& view, std::string_view, vn_ui::Context& cx) {
  view.dialogs.bot_draft.reset();
  view.core.page = view::page::SettingsAdvisor{};
  cx.notify();
  return ok();
}

std::string toggle_sidebar(AppView& view, std::string_view, vn_ui::Context& cx) {
  view.toggle_sidebar(cx);
  return ok();
}

std::string toggle_right(AppView& view, std::string_view, vn_ui::Context& cx) {
  view.toggle_right_panel(cx);
  return ok();
}

std::string open_inbox(AppView& view, std::string_view, vn_ui::Context& cx) {
  view.open_inbox(cx);
  return ok();
}

std::string open_setup(AppView& view, std::string_view, vn_ui::Context& cx) {
  view.open_setup(cx);
  return ok();
}

std::string setup_recheck(AppView& view, std::string_view, vn_ui::Context& cx) {
  settings::setup::start_setup_checks(view, cx);
  return ok();
}

std::string setup_install(AppView& view, std::string_view args, vn_ui::Context& cx) {
  if (auto failed = settings::setup::install_tool(view, vn::trim(args), cx)) return error(*failed);
  return ok();
}

std::string setup_close(AppView& view, std::string_view, vn_ui::Context& cx) {
  settings::setup::close_install_run(view, cx);
  return ok();
}

std::string mcp_dialog_add(AppView& view, std::string_view, vn_ui::Context& cx) {
  view.switches.mcp_adding = true;
  cx.notify();
  return ok();
}

std::string open_mcp(AppView& view, std::string_view, vn_ui::Context& cx) {
  settings::mcp_page::open_mcp_page(view, cx);
  return ok();
}

std::string mcp_dialog(AppView& view, std::string_view, vn_ui::Context& cx) {
  if (!view.core.selected) return error("no session");
  settings::mcp_page::open_mcp_dialog(view, *view.core.selected, cx);
  return ok();
}

std::string mcp_preset(AppView& view, std::string_view args, vn_ui::Context& cx) {
  settings::mcp_page::ensure_mcp_form(view, settings::mcp_page::preset_index(vn::trim(args)), cx);
  return ok();
}

std::string mcp_scope(AppView& view, std::string_view args, vn_ui::Context& cx) {
  settings::mcp_page::set_scope(view, vn::trim(args) == "global", cx);
  return ok();
}

std::string mcp_save(AppView& view, std::string_view, vn_ui::Context& cx) {
  settings::mcp_page::submit_add_server(view, cx);
  return ok();
}

std::string open_engines(AppView& view, std::string_view, vn_ui::Context& cx) {
  settings::engines_page::open_engines_page(view, cx);
  return ok();
}

std::string engines_refresh(AppView& view, std::string_view, vn_ui::Context& cx) {
  settings::engines_page::refresh_registry(view, cx);
  return ok();
}

std::string engines_install(AppView& view, std::string_view args, vn_ui::Context& cx) {
  if (auto refused = settings::engines_page::start_engine_install(view, vn::trim(args), cx))
    return error(*refused);
  return ok();
}

std::string engines_remove(AppView& view, std::string_view args, vn_ui::Context& cx) {
  if (auto refused = settings::engines_page::remove_engine(view, vn::trim(args), cx)) return error(*refused);
  return ok();
}

std::string no_field(std::string_view id) {
  return error(fmt::format("no field {}", id));
}

std::string focus(AppView& view, std::string_view args, vn_ui::Context& cx) {
  auto field = view::find_field(view, args);
  if (!field) return no_field(args);
  cx.focus(field->focus_handle);
  return ok();
}

std::string set_field(AppView& view, std::string_view args, vn_ui::Context& cx) {
  auto [id, text] = first_rest(args);
  auto field = view::find_field(view, id);
  if (!field) return no_field(id);
  field->set_text(std::string(text), cx);
  if (id == "chat.input") composer::keep_chat_draft(view, cx);
  // The engines page filters by this field as it changes.
  if (id == "engines.search") cx.notify();
  return ok();
}

std::string clear_field(AppView& view, std::string_view args, vn_ui::Context& cx) {
  auto field = view::find_field(view, args);
  if (!field) return no_field(args);
  field->clear(cx);
  if (args == "chat.input") composer::keep_chat_draft(view, cx);
  return ok();
}

// Without a selected session a message has no conversation to go to: that is said rather than
// answered "ok" for a message nobody received.
std::string chat(AppView& view, std::string_view args, vn_ui::Context& cx) {
  if (!composer::send_composer_message(view, args, cx)) return error("no session selected");
  return ok();
}

std::string attach(AppView& view, std::string_view args, vn_ui::Context& cx) {
  if (!view.core.selected) return error("no session selected");
  std::vector<std::filesystem::path> paths;
  for (auto word : vn::words(args)) paths.emplace_back(word);
  if (auto st = composer::attachments::add_file_attachment(view, *view.core.selected, paths, cx); !st) {
    return error(fmt::format("{:#}", st.error()));
  }
  return ok();
}

std::string paste_image(AppView& view, std::string_view args, vn_ui::Context& cx) {
  if (auto st = composer::attachments::attach_image_file(view, args, cx); !st) {
    return error(fmt::format("{:#}", st.error()));
  }
  return ok();
}

std::string slash_pick(AppView& view, std::string_view args, vn_ui::Context& cx) {
  composer::complete_slash_command(view, std::string(args), cx);
  return ok();
}

// The session's shell: the given session; anything that is not a number (nothing included) means
// the selected one, or session 0 when none is, which the pane refuses.
std::string open_shell(AppView& view, std::string_view args, vn_ui::Context& cx) {
  view::SessionId session = view::parse_id(args).value_or(view.core.selected.value_or(0));
  if (auto r = terminal::open_shell_pane(view, session, cx); !r) return error(r.error());
  return ok();
}

std::string shell_ask(AppView& view, std::string_view args, vn_ui::Context& cx) {
  auto [first, rest] = first_rest(args);
  auto session = view::parse_id(first);
  if (!session) return invalid_id(first);
  terminal::ask_from_shell(view, *session, rest, terminal::last_shell_block(view, *session), cx);
  return ok();
}

std::string open_link(AppView& view, std::string_view args, vn_ui::Context& cx) {
  auto [first, rest] = first_rest(args);
  auto session = view::parse_id(first);
  if (!session) return invalid_id(first);
  auto link = vn_term::links::classify(vn::trim(rest));
  if (!link) return error(fmt::format("not a link or file: {}", rest));
  view.open_link_or_path(*session, *link, std::nullopt, cx);
  return ok();
}

// The selected session's permission mode: the word's mode, or the next one of the cycle without
// a word. Bypass becomes the project's and the workbench's default only with the second word
// "default"; the other modes always do.
std::string mode(AppView& view, std::string_view args, vn_ui::Context& cx) {
  if (!view.core.selected) return error("no session selected");
  auto list = vn::words(args);
  agents::PermissionMode chosen = list.empty() ? agents::permission_mode_of(view, *view.core.selected).next()
                                               : agents::PermissionMode::parse(list[0]);
  auto scope = list.size() > 1 && list[1] == "default" ? agents::ModeScope::SessionAndDefaults
                                                       : agents::default_scope(chosen);
  agents::set_permission_mode(view, *view.core.selected, chosen, scope, cx);
  return ok();
}

std::string decide(AppView& view, std::string_view args, vn_ui::Context& cx) {
  auto [first, rest] = first_rest(args);
  auto id = view::parse_id(first);
  if (!id) return invalid_id(first);
  if (auto r = agents::answer_approval(view, *id, vn::trim(rest), cx); !r) return error(r.error());
  return ok();
}

std::string switch_engine(AppView& view, std::string_view args, vn_ui::Context& cx) {
  auto [first, rest] = first_rest(args);
  auto session = view::parse_id(first);
  if (!session) return invalid_id(first);
  if (auto r = agents::switch_session_engine(view, *session, vn::trim(rest), cx); !r) return error(r.error());
  return ok();
}

std::string review(AppView& view, std::string_view args, vn_ui::Context& cx) {
  auto [first, rest] = first_rest(args);
  auto session = view::parse_id(first);
  if (!session) return invalid_id(first);
  std::optional<std::string> path;
  if (!rest.empty()) path = std::string(rest);
  code::changes::open_review(view, *session, std::move(path), cx);
  return ok();
}

std::string scm_stage(AppView& view, std::string_view args, vn_ui::Context& cx) {
  if (!view.core.selected) return error("no session");
  code::scm::stage_file(view, *view.core.selected, std::string(args), cx);
  return ok();
}

std::string scm_commit(AppView& view, std::string_view, vn_ui::Context& cx) {
  if (!view.core.selected) return error("no session");
  code::scm::commit_message(view, *view.core.selected, cx);
  return ok();
}

std::string create_pr(AppView& view, std::string_view args, vn_ui::Context& cx) {
  auto session = view::parse_id(args);
  if (!session) return invalid_id(args);
  if (auto r = code::changes::request_pull_request(view, *session, cx); !r) return error(r.error());
  return ok();
}

std::string pr_decide(AppView& view, std::string_view args, vn_ui::Context& cx) {
  auto [first, rest] = first_rest(args);
  auto message = view::parse_id(first);
  if (!message) return invalid_id(first);
  if (auto r = code::changes::answer_pull_request(view, *message, vn::trim(rest) == "yes", cx); !r)
    return error(r.error());
  return ok();
}

// ---- accounts ----

// The reply of an add or a sign-in: its notice as the error, else "ok".
settings::NoticeDone reply_notice(const ActionReply& reply) {
  return [reply](AppView&, const settings::Notice& notice, vn_ui::Context&) {
    if (notice) return reply.error(*notice);
    reply.ok();
  };
}

void connect_account(AppView& view, std::string_view args, vn_ui::Context& cx, const ActionReply& reply) {
  settings::add_account(view, args == "codex" ? "codex" : "claude", cx, reply_notice(reply));
}

void account_login(AppView& view, std::string_view args, vn_ui::Context& cx, const ActionReply& reply) {
  auto id = view::parse_id(args);
  if (!id) return reply(invalid_id(args));
  settings::sign_in_account(view, *id, cx, reply_notice(reply));
}

std::string cancel_login(AppView& view, std::string_view, vn_ui::Context& cx) {
  settings::cancel_account_login(view, cx);
  return ok();
}

std::string remove_account(AppView& view, std::string_view args, vn_ui::Context& cx) {
  auto id = view::parse_id(args);
  if (!id) return invalid_id(args);
  settings::sign_out_account(view, *id, cx);
  return ok();
}

std::string refresh_accounts(AppView& view, std::string_view, vn_ui::Context& cx) {
  settings::accounts::refresh_accounts(view, false, 0, cx);
  cx.notify();
  return ok();
}

std::string open_settings(AppView& view, std::string_view, vn_ui::Context& cx) {
  settings::open_settings(view, cx);
  return ok();
}

// Cancels a pending sign-in, then leaves the settings (and a bot profile's draft) for the
// workspace.
std::string close_settings(AppView& view, std::string_view, vn_ui::Context& cx) {
  settings::cancel_account_login(view, cx);
  settings::profile::close_bot_profile(view, cx);
  return ok();
}

// ---- the bot profile ----

std::string outcome(const settings::profile::Outcome& result) {
  return result ? ok() : error(result.error());
}

// With a bot id, that bot's profile; with anything else, the header bot's.
std::string open_profile(AppView& view, std::string_view args, vn_ui::Context& cx) {
  std::optional<int64_t> bot = view::parse_id(args);
  if (!bot) {
    auto header = view.header_bot();
    if (!header) return error("no bot");
    bot = header->id;
  }
  settings::profile::open_bot_profile(view, *bot, cx);
  return ok();
}

std::string close_profile(AppView& view, std::string_view, vn_ui::Context& cx) {
  settings::profile::close_bot_profile(view, cx);
  return ok();
}

std::string profile_save(AppView& view, std::string_view, vn_ui::Context& cx) {
  return outcome(settings::profile::save_bot_profile(view, cx));
}

std::string profile_discard(AppView& view, std::string_view, vn_ui::Context& cx) {
  settings::profile::discard_bot_profile(view, cx);
  return ok();
}

std::string profile_model(AppView& view, std::string_view args, vn_ui::Context& cx) {
  return outcome(settings::profile::set_profile_model(view, args, cx));
}

std::string profile_engine(AppView& view, std::string_view args, vn_ui::Context& cx) {
  return outcome(settings::profile::toggle_profile_engine(view, args, cx));
}

std::string profile_ask(AppView& view, std::string_view args, vn_ui::Context& cx) {
  return outcome(settings::profile::toggle_profile_ask_before(view, args, cx));
}

std::string profile_direct(AppView& view, std::string_view, vn_ui::Context& cx) {
  return outcome(settings::profile::toggle_profile_direct(view, cx));
}

std::string login_demo(AppView& view, std::string_view, vn_ui::Context& cx) {
  if (auto opened = settings::open_login_demo(view, cx); !opened) return error(opened.error());
  return ok();
}

// ---- the companion tool's project link ----

// Answers once the dialog has opened (its proposal is read in the background).
void link_open(AppView& view, std::string_view args, vn_ui::Context& cx, const ActionReply& reply) {
  auto id = view::parse_id(args);
  if (!id) return reply(invalid_id(args));
  settings::scaffex_link::open_project_link(view, *id, cx, [reply](AppView&, bool opened, vn_ui::Context&) {
    if (opened) return reply.ok();
    reply.error("project not found");
  });
}

std::string link_skip(AppView& view, std::string_view, vn_ui::Context& cx) {
  settings::scaffex_link::close_project_link(view, true, cx);
  return ok();
}

// Answers with the registration's outcome, or at once with the dialog's refusal.
void link_submit(AppView& view, std::string_view, vn_ui::Context& cx, const ActionReply& reply) {
  auto started = settings::scaffex_link::register_project(
      view, cx, [reply](AppView&, const vn::Result<std::string>& result, vn_ui::Context&) {
        if (result) return reply.ok();
        reply.error(fmt::format("{:#}", result.error()));
      });
  if (!started) reply.error(started.error().full());
}

// The actions that answer through their reply.
const std::unordered_map<std::string_view, LaterHandler>& later_handlers() {
  static const std::unordered_map<std::string_view, LaterHandler> table = {
      {"add_project", add_project},
      {"task_send", task_send},
      {"open_file", open_file},
      {"connect_account", connect_account},
      {"account_login", account_login},
      {"link_open", link_open},
      {"link_submit", link_submit},
  };
  return table;
}

const std::unordered_map<std::string_view, Handler>& handlers() {
  static const std::unordered_map<std::string_view, Handler> table = {
      {"set_setup", set_setup},
      {"select_session", select_session},
      {"toggle_project", toggle_project},
      {"new_task", new_task},
      {"task_close", task_close},
      {"task_worktree", task_worktree},
      {"right_tab", right_tab},
      {"open_dir", open_dir},
      {"file_diff", file_diff},
      {"close_editor", close_editor},
      {"view_term", view_term},
      {"open_advisor", open_advisor},
      {"mcp_dialog_add", mcp_dialog_add},
      {"open_mcp", open_mcp},
      {"mcp_dialog", mcp_dialog},
      {"mcp_preset", mcp_preset},
      {"mcp_scope", mcp_scope},
      {"mcp_save", mcp_save},
      {"open_engines", open_engines},
      {"engines_refresh", engines_refresh},
      {"engines_install", engines_install},
      {"engines_remove", engines_remove},
      {"toggle_sidebar", toggle_sidebar},
      {"toggle_right", toggle_right},
      {"open_inbox", open_inbox},
      {"open_settings", open_settings},
      {"close_settings", close_settings},
      {"open_profile", open_profile},
      {"close_profile", close_profile},
      {"profile_save", profile_save},
      {"profile_discard", profile_discard},
      {"profile_model", profile_model},
      {"profile_engine", profile_engine},
      {"profile_ask", profile_ask},
      {"profile_direct", profile_direct},
      {"cancel_login", cancel_login},
      {"remove_account", remove_account},
      {"refresh_accounts", refresh_accounts},
      {"login_demo", login_demo},
      {"open_setup", open_setup},
      {"setup_recheck", setup_recheck},
      {"setup_install", setup_install},
      {"setup_close", setup_close},
      {"link_skip", link_skip},
      {"focus", focus},
      {"set_field", set_field},
      {"clear_field", clear_field},
      {"slash_pick", slash_pick},
      {"chat", chat},
      {"attach", attach},
      {"paste_image", paste_image},
      {"open_shell", open_shell},
      {"shell_ask", shell_ask},
      {"open_link", open_link},
      {"mode", mode},
      {"decide", decide},
      {"switch_engine", switch_engine},
      {"review", review},
      {"scm_stage", scm_stage},
      {"scm_commit", scm_commit},
      {"create_pr", create_pr},
      {"pr_decide", pr_decide},
  };
  return table;
}

}  // namespace

}  // namespace vendrel::app::actions

namespace vendrel::app::actions {
namespace {

// Whether the workbench was started with VN_TEST_HOOKS=1: the end-to-end tests do, nothing else.
bool test_hooks_enabled() {
  static const bool enabled = vn::env_var("VN_TEST_HOOKS").value_or("") == "1";
  return enabled;
}

// The test hook "test_mcp_token KEY": a token of the MCP endpoint that opens KEY alone, for tests
// that play a bot or an engine without running one. The same key gets the same token; these
// tokens live as long as the workbench. The reply is "ok " and the token.
std::string test_mcp_token(AppView& view, std::string_view key) {
  if (key.empty()) return error("a caller key is required");
  if (!view.core.mcp_server || !view.core.mcp_server->tokens) return error("MCP server unavailable");
  auto& known = view.core.mcp_server->test_tokens;
  auto it = known.find(std::string(key));
  if (it == known.end()) {
    auto token = view.core.mcp_server->tokens->issue(std::string(key));
    if (!token) return error(fmt::format("{:#}", token.error()));
    it = known.emplace(std::string(key), std::move(*token)).first;
  }
  return fmt::format("ok {}", it->second);
}

// The test hook "test_point ID": the centre of the visible part of the element ID in the window's
// last frame, as "ok X Y" in window coordinates, for tests that click it with a real pointer.
std::string test_point(AppView& view, std::string_view id, vn_ui::Context& cx) {
  vn_ui::Window* window = cx.app().window_for(&view);
  if (!window) return error("no window");
  auto found = window->find(id);
  if (!found || !found->visible || found->visible_bounds.empty())
    return error(fmt::format("no element {}", id));
  const auto centre = found->visible_bounds.center();
  return fmt::format("ok {} {}", static_cast<int>(centre.x), static_cast<int>(centre.y));
}

// The test hook "test_bounds ID": the box of the element ID in the window's last frame, as
// "ok LEFT TOP RIGHT BOTTOM" in window coordinates, followed by " clipped" when part of it is
// clipped away; for tests that check what the real window shows.
std::string test_bounds(AppView& view, std::string_view id, vn_ui::Context& cx) {
  vn_ui::Window* window = cx.app().window_for(&view);
  if (!window) return error("no window");
  auto found = window->find(id);
  if (!found || !found->visible) return error(fmt::format("no element {}", id));
  const auto& b = found->bounds;
  const auto& v = found->visible_bounds;
  const bool clipped = v.left() > b.left() + 0.5f || v.top() > b.top() + 0.5f ||
                       v.right() < b.right() - 0.5f || v.bottom() < b.bottom() - 0.5f;
  return fmt::format("ok {} {} {} {}{}", b.left(), b.top(), b.right(), b.bottom(), clipped ? " clipped" : "");
}

// The test hook "test_window_size": the size the window's content was last laid out at, as
// "ok WIDTH HEIGHT", for tests that resize the real window.
std::string test_window_size(AppView& view, vn_ui::Context& cx) {
  vn_ui::Window* window = cx.app().window_for(&view);
  if (!window) return error("no window");
  const auto size = window->viewport_size();
  return fmt::format("ok {} {}", static_cast<int>(size.width), static_cast<int>(size.height));
}

}  // namespace
}  // namespace vendrel::app::actions

namespace vendrel::app::actions {

void run_ui_action(AppView& view, std::string_view text, vn_ui::Context& cx, ActionReply reply) {
  // Nothing done without the store could be kept: no action may answer "ok".
  if (view.core.store_problem) {
    return reply(fmt::format("error {}", app::store_problem::problem_text(*view.core.store_problem)));
  }
  auto [name, args] = split_action(text);
  if (name == "test_mcp_token" && test_hooks_enabled()) return reply(test_mcp_token(view, args));
  if (name == "test_point" && test_hooks_enabled()) return reply(test_point(view, args, cx));
  if (name == "test_window_size" && test_hooks_enabled()) return reply(test_window_size(view, cx));
  if (name == "test_bounds" && test_hooks_enabled()) return reply(test_bounds(view, args, cx));
  // Without the agent browser switched on, the action that shows it does not exist.
  if (name == "view_browser" && agent_browser_enabled()) {
    view.switches.show_browser = true;
    cx.notify();
    return reply.ok();
  }
  if (auto later = later_handlers().find(name); later != later_handlers().end()) {
    return later->second(view, args, cx, reply);
  }
  if (browser::run_browser_action(view, name, args, cx,
                                  [reply](std::string line) { reply(std::move(line)); }))
    return;
  const auto& table = handlers();
  auto it = table.find(name);
  if (it == table.end()) return reply(fmt::format("error unknown action {}", name));
  reply(it->second(view, args, cx));
}

}  // namespace vendrel::app::actions

namespace vendrel::view {

// For a caller that cannot wait (a notification's click): an action whose outcome comes from
// work in the background answers what the control socket answers when its deadline comes first.
std::string AppView::run_ui_action(std::string_view text, vn_ui::Context& cx) {
  auto line = std::make_shared<std::optional<std::string>>();
  app::actions::run_ui_action(
      *this, text, cx,
      app::actions::ActionReply([line](std::string given) { *line = std::move(given); },
                                std::string(app::kGivenUpReply)));
  return line->value_or(std::string(app::kStillRunningReply));
}

}  // namespace vendrel::view
