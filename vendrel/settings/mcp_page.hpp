// The MCP servers views: the reading of Claude Code's own servers (`claude mcp list`), the dialog
// over the window for one session, the settings page, the add-server form with its presets, and
// the OAuth sign-in of a project server. A project's own servers live in the store with their
// secrets in the keyring; servers for all projects are handed to Claude Code.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_base/process.hpp"
#include "vn_core/mcp_servers.hpp"
#include "vn_core/oauth.hpp"
#include "vn_ui/element.hpp"

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}
namespace vendrel::view::input {
class TextField;
}

namespace vendrel::settings::mcp_page {

// ---- Claude Code's servers ----

// The selected session's project and the session's own worktree.
struct SessionProject {
  std::string name;
  int64_t id = 0;
  std::string worktree;
};
std::optional<SessionProject> session_project(const view::AppView& view);

// One server line of a `claude mcp list` reading.
struct ListedLine {
  std::string line;      // the whole line
  std::string raw_name;  // before the first ": "
  std::string target;    // up to the last " - " of the rest
  std::string status;    // after that " - ", trimmed; empty when there is none
};
// The server lines of a reading: lines holding ": " that do not begin with "Checking".
std::vector<ListedLine> listed_lines(std::string_view reading);

// The domain of Claude's web application, as the name prefix of its connectors.
inline constexpr std::string_view kWebAppDomain = "claude.ai";

// One row of the dialog's table.
struct McpRow {
  std::string name;
  std::string detail;
  std::string kind;   // "Web" or "Command"
  std::string scope;  // "Project", "User", "Plugin" or the web application's domain
  std::string state;  // "ok", "auth", "fail", "set", "signin", "signed", "signing", "reading"
  bool own = false;
  bool operator==(const McpRow&) const = default;
};
// A listed line as a Claude Code row of the dialog.
McpRow classify_line(const ListedLine& line);

// Starts a reading of Claude Code's servers on the background pool.
void check_mcp_servers(view::AppView& view, vn_ui::Context& cx);
// Runs `claude mcp list` (stopped after kClaudeLimit): `program` is the `claude` to run.
vn::Result<vn::process::Output> claude_mcp_list_job();
vn::Result<vn::process::Output> claude_mcp_list_job(const std::string& program,
                                                    std::chrono::milliseconds limit);
// The end of a reading, on the main thread: its standard output is the reading; a program that
// could not run or that failed gives an error line, and a reading cut at its time limit is
// marked incomplete.
void apply_mcp_list(view::AppView& view, const vn::Result<vn::process::Output>& result, vn_ui::Context& cx);
// The lines drawn under Claude Code's servers: the error of the last reading (id `error_id`, in
// the error colour) and, for a reading cut at its time limit, that it is incomplete (`cut_id`).
std::vector<vn_ui::Element> mcp_list_notes(const view::AppView& view, std::string_view error_id,
                                           std::string_view cut_id);

// ---- sign-in states, read from the keyring off the window's thread ----

// Whether each OAuth server (project id, name) holds a stored sign-in, as last read; the page
// draws from here and never asks the keyring while drawing.
struct McpSignins {
  std::map<std::pair<int64_t, std::string>, bool> known;
  std::set<std::pair<int64_t, std::string>> reading;
};
// The stored state of (project, name): true or false once read, nothing while it is read (a
// read is started on the first miss) or while there is no form to keep it.
std::optional<bool> signed_in(view::AppView& view, int64_t project, const std::string& name,
                              vn_ui::Context& cx);
// Forgets what was read, so the next drawing reads again.
void forget_signins(view::AppView& view);
// What was read, kept with the form; nothing without a form.
McpSignins* signins(view::AppView& view);

// ---- the dialog ----

void open_mcp_dialog(view::AppView& view, int64_t session, vn_ui::Context& cx);
// The rows of the dialog: the project's own servers, then Claude Code's.
std::vector<McpRow> dialog_rows(view::AppView& view, vn_ui::Context& cx);
std::optional<vn_ui::Element> render_mcp_dialog(view::AppView& view, vn_ui::Context& cx);
// Runs `claude /mcp` in the editor pane's terminal, for the session's worktree.
void connect_in_terminal(view::AppView& view, int64_t session, vn_ui::Context& cx);
// Removes every server of that name from the project, with the secrets of each; the notice says
// what came of it.
void remove_server(view::AppView& view, int64_t project, std::string name, vn_ui::Context& cx);
vn_ui::Element scope_chip(view::AppView& view, std::string_view id, std::string label, bool selected,
                          uint8_t value, vn_ui::Context& cx);
vn_ui::Element form_label(std::string_view text);

// ---- the page ----

void open_mcp_page(view::AppView& view, vn_ui::Context& cx);
vn_ui::Element render_mcp_page(view::AppView& view, vn_ui::Context& cx);

// ---- the add-server form ----

struct McpSecretField {
  std::string label;
  std::string key;     // "header:NAME", "env:NAME" or "env:*"
  std::string prefix;  // put in front of a value that does not start with it
  bool required = false;
};

struct McpPreset {
  std::string id;
  std::string label;
  std::string default_name;
  std::string default_target;
  std::vector<McpSecretField> secret_fields;
  std::string description;
  bool is_http = false;
  bool oauth = false;
};
// The nine presets, in order.
const std::vector<McpPreset>& presets();
// The index of a preset id; 0 for any other word.
size_t preset_index(std::string_view id);

struct McpForm {
  std::vector<std::shared_ptr<view::input::TextField>> secret_inputs;
  std::shared_ptr<view::input::TextField> name_input;
  std::shared_ptr<view::input::TextField> target_input;
  size_t preset = 0;
  bool global = false;
  // Kept across rebuilds of the form: what was read of the sign-ins.
  std::shared_ptr<McpSignins> signins = std::make_shared<McpSignins>();
};

void ensure_mcp_form(view::AppView& view, size_t preset, vn_ui::Context& cx);
void clear_mcp_form(view::AppView& view, vn_ui::Context& cx);
std::optional<vn_ui::Element> render_add_server_form(view::AppView& view, vn_ui::Context& cx);
void set_scope(view::AppView& view, bool global, vn_ui::Context& cx);

// What the form asks for, checked; the error is the notice.
vn::Result<vn_core::mcp_servers::McpAdd> read_add_server(const McpPreset& preset, std::string_view name,
                                                         std::string_view target,
                                                         const std::vector<std::string>& secret_texts,
                                                         bool global);
void submit_add_server(view::AppView& view, vn_ui::Context& cx);
std::vector<std::string> header_lines(const std::vector<std::pair<std::string, std::string>>& secrets);
// A `claude mcp` reading or add that has not ended after this long is stopped with its group.
inline constexpr std::chrono::seconds kClaudeLimit{120};
// Runs `claude` with the arguments (and the input on its standard input), stopped after two
// minutes.
vn::Result<vn::process::Output> claude_mcp_add_job(std::vector<std::string> args,
                                                   std::optional<std::string> input);
void apply_mcp_add(view::AppView& view, const std::string& name,
                   const vn::Result<vn::process::Output>& result, vn_ui::Context& cx);

// ---- sign-in ----

inline constexpr std::chrono::seconds kSignInLimit{300};

void start_mcp_sign_in(view::AppView& view, int64_t project, std::string name, std::string url,
                       vn_ui::Context& cx);
vn::Result<vn_core::oauth::OAuthState> mcp_sign_in_job(const std::string& url);
// The end of a sign-in on the main thread: the token is stored (off the window's thread) and the
// server marked only while the project still lists it.
void apply_mcp_sign_in(view::AppView& view, int64_t project, const std::string& name,
                       vn::Result<vn_core::oauth::OAuthState> result, vn_ui::Context& cx);

}  // namespace vendrel::settings::mcp_page
