// The root view: the one owner of the workbench's state, read and written on the main thread.
//
// AppView is state. The operations on it are free functions of their modules, taking
// (AppView&, ..., vn_ui::Context&); only what belongs to the view itself is a member here. The
// fields are grouped the way they belong together: the core, bot turns, engine runs, session
// views and panels, dialogs, notices and switches. Records owned by modules of their own are
// forward-declared here and held by pointer, so this header includes no module header.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "vendrel/view/notice.hpp"
#include "vn_base/channel.hpp"
#include "vn_core/skills.hpp"
#include "vn_core/store.hpp"
#include "vn_git/changes.hpp"
#include "vn_term/links.hpp"
#include "vn_ui/handles.hpp"
#include "vn_ui/view.hpp"

namespace vn_engine {
class AcpClient;
}
namespace vn_core::mcp {
class Tokens;
}
namespace vn_core::mcp_servers {
struct SecretBackend;
}

namespace vendrel::view::input {
class TextField;
}
namespace vendrel::agents {
struct AgentEvent;
struct BotTurnRecord;
struct ParallelRun;
struct RunActivity;
struct RunRecordCache;
class RunRecordWriter;
class KeptWrites;
struct RunSession;
struct PendingApproval;
struct TrustWait;
class ModeLane;
}  // namespace vendrel::agents
namespace vendrel::agents {
struct KnownEngine;
}
namespace vendrel::terminal {
struct ShellPane;
}
namespace vendrel::browser {
struct SessionBrowser;
}
namespace vendrel::composer::attachments {
struct Attachment;
}
namespace vendrel::view::markdown {
class LiveBlocks;
}
namespace vendrel::code::gitpanel {
struct BranchSummary;
struct ScmRows;
struct RepoCache;
struct GitPanelState;
}  // namespace vendrel::code::gitpanel
namespace vendrel::code::files {
struct DirListing;
}
namespace vendrel::settings::profile {
struct BotDraft;
}
namespace vendrel::settings {
struct LoginTerminal;
}
namespace vendrel::settings::setup {
struct InstallRun;
struct InstallError;
struct SetupItem;
}  // namespace vendrel::settings::setup
namespace vendrel::settings::mcp_page {
struct McpForm;
}
namespace vendrel::settings::engines_page {
struct EnginesPageState;
}
namespace vendrel::settings::scaffex_link {
struct ProjectLinkDialog;
}
namespace vendrel::code::editor {
struct OpenDiff;
struct EditorPane;
}  // namespace vendrel::code::editor
namespace vendrel::sessions {
struct TaskDialog;
struct SidebarCache;
}  // namespace vendrel::sessions
namespace vendrel::sessions::inbox {
struct InboxCache;
struct InboxEntry;
struct InboxState;
}  // namespace vendrel::sessions::inbox
namespace vendrel::conversation {
struct ConversationState;
}

namespace vendrel::view {

// Which page fills the centre of the window.
namespace page {
struct Workspace {
  bool operator==(const Workspace&) const = default;
};
struct BotProfile {
  int64_t bot = 0;
  bool operator==(const BotProfile&) const = default;
};
struct Review {
  int64_t session = 0;
  std::string path;
  bool operator==(const Review&) const = default;
};
struct Shell {
  int64_t session = 0;
  bool operator==(const Shell&) const = default;
};
struct Settings {
  bool operator==(const Settings&) const = default;
};
struct SettingsAdvisor {
  bool operator==(const SettingsAdvisor&) const = default;
};
struct SettingsMcp {
  bool operator==(const SettingsMcp&) const = default;
};
struct SettingsSetup {
  bool operator==(const SettingsSetup&) const = default;
};
struct SettingsEngines {
  bool operator==(const SettingsEngines&) const = default;
};
struct Inbox {
  bool operator==(const Inbox&) const = default;
};
}  // namespace page

using Page = std::variant<page::Workspace, page::BotProfile, page::Review, page::Shell, page::Settings,
                          page::SettingsAdvisor, page::SettingsMcp, page::SettingsSetup,
                          page::SettingsEngines, page::Inbox>;

// The page's name in the state document: "workspace", "bot_profile:3", "review:2:src/a.rs",
// "shell:2", "settings", "settings_advisor", "settings_mcp", "settings_setup",
// "settings_engines" or "inbox".
std::string page_name(const Page& page);

// A signed 64-bit decimal number with an optional "+" or "-" sign and nothing else; nullopt for
// empty text, other characters or overflow.
std::optional<int64_t> parse_id(std::string_view text);

// What the state document shows of a text field's text: the text itself, or for a secret field
// one bullet per character.
std::string field_state_text(std::string_view text, bool secret);

using SessionId = int64_t;
using MessageId = int64_t;

// One live text field under its fixed dotted id ("chat.input", "mcp.secret0").
struct FieldEntry {
  std::string id;
  std::shared_ptr<view::input::TextField> field;
};

// Where the bot and the engines reach the workbench's own tools. Each bot turn and engine run is
// issued a token of its own from `tokens`, for its own caller key, revoked when it ends.
struct McpEndpoint {
  uint16_t port = 0;
  std::shared_ptr<vn_core::mcp::Tokens> tokens;
  // Tokens handed out by the test hook (the control action "test_mcp_token"), by caller key; they
  // live as long as the workbench.
  std::unordered_map<std::string, std::string> test_tokens;
};

// A user message sent while the session's bot was thinking; images as (media type, path of the
// stored copy), read when the turn runs.
struct QueuedMessage {
  std::string text;
  std::vector<std::pair<std::string, std::string>> images;
};

// Why the workbench has no store: the database file it tried and the error chain.
struct StoreProblem {
  std::filesystem::path path;
  std::string reason;
};

struct Core {
  explicit Core(vn_core::store::Store s);
  ~Core();

  vn_core::store::Store store;
  // Set when the store could not be opened: `store` is then closed, the window shows only why
  // (store_problem.hpp) and every action is refused.
  std::optional<StoreProblem> store_problem;
  Page page = page::Workspace{};
  std::optional<SessionId> selected;
  // At most one entry per id, in the order the fields were made.
  std::vector<FieldEntry> fields;
  std::chrono::steady_clock::time_point launched{};
  // From `launched` to the moment the first frame holding the window's content was on screen.
  std::optional<uint64_t> first_frame_ms;
  bool first_frame_awaited = false;  // the window reports when that frame is on screen
  // The sending side of the agents channel, cloned for every job that reports to the main thread.
  std::shared_ptr<vn::Sender<agents::AgentEvent>> agents_tx;
  std::optional<McpEndpoint> mcp_server;
  // Where the secrets of a project's MCP servers are read (on the background pool, by the bot
  // turn's and the engine run's jobs); none: the desktop's Secret Service.
  std::shared_ptr<const vn_core::mcp_servers::SecretBackend> secrets;
  std::vector<agents::KnownEngine> known_engines;
  std::optional<std::string> config_problem;
  std::vector<vn_core::skills::SlashCommand> slash_commands;
  // The slash commands are being read on the background pool.
  bool slash_loading = false;
};

// Bot turns, by session.
struct BotTurns {
  std::unordered_set<SessionId> thinking;
  std::unordered_map<SessionId, std::shared_ptr<agents::BotTurnRecord>> bot_turns;
  std::unordered_map<SessionId, std::string> bot_prompts;
  std::unordered_map<SessionId, std::string> streaming_text;
  // The Markdown of each streamed text with its cursor, parsed as the text arrives.
  std::unordered_map<SessionId, std::shared_ptr<view::markdown::LiveBlocks>> streaming_blocks;
  std::unordered_map<SessionId, std::deque<QueuedMessage>> queued_messages;
  // Sessions made failed by their bot's last turn (not by a run).
  std::unordered_set<SessionId> failed_turns;
};

struct EngineRuns {
  std::unordered_map<SessionId, MessageId> main_runs;
  std::unordered_map<SessionId, std::shared_ptr<vn_engine::AcpClient>> engine_clients;
  std::unordered_map<MessageId, std::shared_ptr<agents::ParallelRun>> parallel_runs;
  std::unordered_map<MessageId, std::shared_ptr<agents::RunActivity>> run_activity;
  std::unordered_map<MessageId, int64_t> run_accounts;
  std::unordered_map<SessionId, std::shared_ptr<agents::RunSession>> run_sessions;
  std::unordered_map<SessionId, std::string> engine_switches;
  // By approval id; dropping an entry drops its reply sender, which rejects the request.
  std::unordered_map<int64_t, std::shared_ptr<agents::PendingApproval>> pending_approvals;
  // Approvals that expired while this workbench ran: a late answer is told so.
  std::unordered_set<int64_t> expired_approvals;
  // Engine runs waiting for the answer of a trust card (project_trust.hpp), by the card's message.
  std::unordered_map<MessageId, std::vector<std::shared_ptr<agents::TrustWait>>> trust_waits;
  // The lane that tells a session's engine client its permission mode, and the client it is for.
  std::unordered_map<SessionId,
                     std::pair<std::weak_ptr<vn_engine::AcpClient>, std::shared_ptr<agents::ModeLane>>>
      mode_lanes;
  // The live bodies of running runs' messages (run_record.hpp).
  std::unordered_map<MessageId, std::shared_ptr<agents::RunRecordCache>> run_records;
  // Stores those bodies off the main thread (run_writer.hpp); made with the first timed store.
  std::shared_ptr<agents::RunRecordWriter> record_writer;
};

// A session's work status as last read. The Git tab sorts and groups it into rows once (on the
// background pool when it reads the status itself) and then keeps only the rows.
struct WorkStatus {
  WorkStatus() = default;
  WorkStatus(std::vector<vn_git::WorkFile> read) : files(std::move(read)) {}  // NOLINT: a status as read
  // As read; emptied once sorted into `rows`.
  std::vector<vn_git::WorkFile> files;
  std::shared_ptr<const code::gitpanel::ScmRows> rows;
  // Why git could not read it; then there are no files or rows.
  std::optional<vn::Error> error;
};

// Session views and panels, and the caches the panels draw from. The caches are filled while
// the view draws (drawing sees the view as const), one user at a time, main thread only.
struct Panels {
  std::unordered_map<SessionId, std::shared_ptr<terminal::ShellPane>> shells;
  // Why the session's shell could not start, or that it ended at once, the last time it was opened:
  // shown in the pane's place.
  std::unordered_map<SessionId, std::string> shell_errors;
  std::unordered_map<SessionId, std::shared_ptr<browser::SessionBrowser>> browsers;
  std::unordered_map<SessionId, std::vector<std::shared_ptr<composer::attachments::Attachment>>>
      attachment_drafts;
  std::unordered_map<SessionId, std::vector<vn_git::Change>> session_changes;
  std::unordered_set<std::string> expanded;
  std::unordered_set<std::string> expanded_dirs;
  // The session whose unsent text the composer's one field holds, and whether a store write of
  // that text is waiting (composer_view.hpp keeps each session's draft in the store).
  std::optional<SessionId> chat_session;
  bool chat_draft_pending = false;
  // Worktrees being made again from their session's branch: no text while git runs, else why it
  // failed (workspace.hpp, a worktree removed behind the workbench's back).
  std::unordered_map<SessionId, std::optional<std::string>> worktree_repairs;

  // Each session's work status as last read, or why it could not be read (shown in its place).
  mutable std::unordered_map<SessionId, WorkStatus> git_status;
  mutable std::unordered_map<std::string, std::string> diff_cache;
  mutable std::unordered_map<SessionId, std::shared_ptr<code::gitpanel::BranchSummary>> git_summary;
  mutable std::shared_ptr<code::gitpanel::RepoCache> repo_cache;
  // The selected session's conversation: its messages as last read, their parsed texts and
  // cards, the list's scroll state and the auto-scroll record.
  std::shared_ptr<conversation::ConversationState> conversation;
  mutable std::unordered_map<std::string, std::shared_ptr<code::files::DirListing>> dir_listings;
  // Review diffs being read in the background, and the last one that failed (key, error text):
  // a failure is shown, never cached as if it were the diff.
  mutable std::unordered_set<std::string> diff_loading;
  mutable std::optional<std::pair<std::string, std::string>> diff_error;
  // The sidebar's projects and sessions as last read, and its rows.
  std::shared_ptr<sessions::SidebarCache> sidebar;
  // What the inbox read of sessions and their newest bot messages, and its page's rows.
  std::shared_ptr<sessions::inbox::InboxState> inbox;
  // The Git tab's reads in flight, commit file lists, unfolded commits, the git writes queued
  // per session and the split diffs of the review page (code::gitpanel::GitPanelState).
  mutable std::shared_ptr<code::gitpanel::GitPanelState> git_panel;
};

// Open dialogs, drafts and page states; empty means closed.
struct Dialogs {
  std::shared_ptr<settings::profile::BotDraft> bot_draft;
  std::shared_ptr<settings::setup::InstallRun> install_run;
  // Why the last install did not run (its shell could not start, or ended before the command),
  // shown beside the button of the item it was for.
  std::shared_ptr<const settings::setup::InstallError> install_error;
  std::shared_ptr<settings::LoginTerminal> login;
  // The items of the newest setup report; none before the first report of the process.
  std::shared_ptr<const std::vector<settings::setup::SetupItem>> setup_items;
  // The projects of the newest full setup report: name, id and registration key.
  struct SetupExtra {
    std::string text;
    int64_t number = 0;
    std::optional<std::string> detail;
  };
  std::vector<SetupExtra> setup_extra;
  std::shared_ptr<settings::mcp_page::McpForm> mcp_form;
  // The Engines page's state, made when the page is first opened, kept for the window's life.
  std::shared_ptr<settings::engines_page::EnginesPageState> engines_page;
  std::optional<SessionId> mcp_dialog;
  std::shared_ptr<code::editor::OpenDiff> open_diff;
  std::shared_ptr<code::editor::EditorPane> editor;
  // The image the editor pane shows: its session and its path.
  std::optional<std::pair<SessionId, std::string>> editor_image;
  std::shared_ptr<sessions::TaskDialog> task_dialog;
  // The dialog that registers a project with the companion tool.
  std::shared_ptr<settings::scaffex_link::ProjectLinkDialog> project_link;
  std::shared_ptr<sessions::inbox::InboxCache> inbox;
};

struct Notices {
  std::optional<Notice> settings_notice;
  std::optional<std::string> add_project_error;
  std::optional<Notice> setup_notice;
  std::optional<std::string> mcp_notice;
  std::optional<std::string> mcp_list;
  // What went wrong with the last reading (`claude` could not run, or ended in a failure), shown
  // as a line of its own, never as a server; and whether the reading was cut at its time limit.
  std::optional<std::string> mcp_list_error;
  bool mcp_list_incomplete = false;
  std::optional<std::string> mcp_signing_in;
  // The discard button clicked once and waiting for the second click: (session, path).
  std::optional<std::pair<SessionId, std::string>> pending_discard;
  std::optional<Notice> git_notice;
  std::optional<std::string> pending_add_account;
  // The name the user gave the account asked for above ("/accounts add claude NAME"); empty for none.
  std::string pending_add_account_name;
  std::optional<int64_t> pending_sign_in;
  // Why this workbench has no control socket (shown in the status bar): without it no second start
  // can bring this window forward, and neither scripts nor notification clicks reach it.
  std::optional<std::string> control_problem;
  // Set as the window closes while writes wait (a full disk): how much, and where it is kept.
  std::optional<std::string> quit_notice;
  // About the file that keeps what the store refuses: kept where a logout empties it, or an
  // earlier run's found gone at the start.
  std::optional<std::string> kept_notice;
};

// The right panel's tabs.
enum class RightTab : uint8_t { Files = 0, Git = 1, Activity = 2 };

struct Switches {
  bool sidebar = true;
  bool right_panel = true;
  RightTab right_tab = RightTab::Files;
  bool show_browser = false;
  bool adding_project = false;
  bool mcp_adding = false;
  bool setup_checking = false;
  // Asked for while a check ran (an install ended, a project was registered): one more runs once
  // that check has answered, which may have looked before the change.
  bool setup_check_again = false;
  // The first start's check found a required tool missing: the header offers the setup page
  // until it is opened.
  bool setup_offer = false;
  bool accounts_checking = false;
  // The accounts whose login a check has asked about since the workbench started; until then the
  // accounts page says so instead of calling them connected.
  std::unordered_set<int64_t> accounts_checked;
  bool mcp_checking = false;
  bool ticker_running = false;
  bool shortcuts_bound = false;
};

// A write the store refused (a full disk), kept to be made again: a message of the session's
// conversation, an activity event when `event` is set, a new body of a stored message when
// `update` is set, the session's status when `status` is set, or a setting of the session when
// `key` is set (its value in `text`). A message with `clears` set empties that setting in the same
// commit (a bot's answer and the copy kept of it while it streamed).
struct UnsavedWrite {
  SessionId session = 0;
  bool event = false;
  std::string role;  // a message's role
  std::string kind;  // the message's or the event's kind
  vn::Json body;     // a message's body
  std::string text;  // an event's text
  std::optional<MessageId> update;
  std::optional<vn_core::store::SessionStatus> status;
  std::optional<std::string> key;
  std::optional<std::string> clears;
  // Once kept in a kept file: the run that kept it first and its number there (none: 0), so that
  // it is stored once however often it is found again (agents/kept_writes.hpp).
  std::string kept_origin;
  uint64_t kept_number = 0;
  // The kept copy this write settles (a streaming answer's, by its key; none: 0): noted stored in
  // the same commit, so that no start stores that copy as well.
  std::string settles_origin;
  uint64_t settles_number = 0;
};

// What the store refused and the window says about it (agents/unsaved.hpp).
struct Unsaved {
  // Made again in this order once the store takes writes.
  std::deque<UnsavedWrite> writes;
  // Run messages whose latest body the record writer holds for its retry, and their sessions.
  std::unordered_map<MessageId, SessionId> records;
  // Sessions whose streaming answer, as shown, waits in the kept file: the store refused it.
  std::unordered_set<SessionId> answers;
  // Per session: the banner over its conversation, while something of it is not stored, and the
  // store's error it names (the banner says whether the kept file holds what waits).
  std::unordered_map<SessionId, std::string> banners;
  std::unordered_map<SessionId, std::string> causes;
  bool retry_scheduled = false;
  // The file that keeps what waits beyond the process's end (agents/kept_writes.hpp); none
  // without a data folder.
  std::shared_ptr<agents::KeptWrites> kept;
};

class AppView : public vn_ui::View {
 public:
  // A view over `store`; `launched` is when the UI application started. Nothing else is read or
  // started here: the start-up (vendrel::app) restores and repairs what it needs.
  AppView(vn_core::store::Store store, std::chrono::steady_clock::time_point launched);
  ~AppView() override;

  vn_ui::Element render(vn_ui::Context& cx) override;

  // The state document: one line of compact JSON describing what the window shows.
  std::string state_json() const;
  // Runs one UI action ("name arguments") and answers "ok" or "error {message}".
  std::string run_ui_action(std::string_view text, vn_ui::Context& cx);
  // The bot of the header: the selected session's bot, else the first bot of the store.
  std::optional<vn_core::store::Bot> header_bot() const;

  // The header bar across the top of the window.
  vn_ui::Element render_header(vn_ui::Context& cx);
  // The page between the sidebar and the right panel.
  vn_ui::Element render_center_page(vn_ui::Context& cx);
  // The panel switches: flip, remember under ui:sidebar / ui:right, redraw.
  void toggle_sidebar(vn_ui::Context& cx);
  void toggle_right_panel(vn_ui::Context& cx);
  // The inbox entries (inbox.hpp), served from a cache for three seconds.
  std::vector<sessions::inbox::InboxEntry> build_inbox();
  void open_inbox(vn_ui::Context& cx);
  void open_setup(vn_ui::Context& cx);
  // A link clicked in a session's shell (or given as text): a web address opens in the browser, a
  // folder in the Files tab; relative paths resolve against `cwd`, else the session's worktree.
  void open_link_or_path(int64_t session, const vn_term::links::Link& link,
                         const std::optional<std::string>& cwd, vn_ui::Context& cx);

  Core core;
  BotTurns bots;
  EngineRuns runs;
  Panels panels;
  Dialogs dialogs;
  Notices notices;
  Switches switches;
  Unsaved unsaved;

  // Called once, after the first frame is on screen (the start-up hangs the changed-files
  // refresh here).
  std::function<void(AppView&, vn_ui::Context&)> on_first_frame;
};

}  // namespace vendrel::view
