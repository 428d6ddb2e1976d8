// The add-server form: its presets, its fields, its drawing, and what adding a server does for
// this project (the keyring and the project's list) or for all projects (`claude mcp add-json`).
#include <fmt/format.h>

#include <algorithm>

#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/settings/mcp_page.hpp"
#include "vendrel/settings/mcp_servers.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::settings::mcp_page {

using namespace std::chrono_literals;
using vn_core::mcp_servers::McpAdd;
using vn_core::mcp_servers::McpServer;
using vn_ui::div;
using vn_ui::Element;
namespace color = view::color;

namespace {

// Ids for the form's secret fields, in the order of a preset's secret_fields. Their number is also
// the cap: ensure_mcp_form makes no more fields than there are ids here, so a preset with four
// secrets needs a fourth id first.
const char* const kSecretIds[] = {"mcp.secret0", "mcp.secret1", "mcp.secret2"};

// Decodes one character at a time instead of testing bytes, so white space beyond ASCII is found
// too. The loop ends because next_char moves pos forward. Empty text gives false, which is why
// read_add_server tests for an empty name separately.
bool has_white_space(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (vn::is_white_space(vn::next_char(text, pos))) return true;
  }
  return false;
}

// A field that was not created reads as empty text, so it meets the same checks as a field left
// blank.
std::string field_text(const std::shared_ptr<view::input::TextField>& field) {
  return field ? field->text : std::string();
}

// Carries no click handler of its own: the caller chains on_click, and may still change the
// layout, as the form does with flex_none.
Element add_button(std::string_view id, std::string_view text) {
  return div()
      .id(std::string(id))
      .px(14)
      .py(6)
      .rounded(8)
      .cursor_pointer()
      .whitespace_nowrap()
      .bg(color::kAccent)
      .text_color(color::kWindow)
      .font_medium()
      .child(std::string(text));
}

// The label column is fixed at 200 so that fields line up below each other; the scope row in
// render_add_server_form repeats that width. min_w(0) lets a field with long text shrink instead
// of pushing the row wider.
Element form_row(Element label, Element field) {
  return div()
      .flex_row()
      .items_center()
      .gap(12)
      .child(div().w(200).flex_shrink_0().child(std::move(label)))
      .child(div().flex_1().min_w(0).child(std::move(field)));
}

}  // namespace

// The order matters: a preset's position is what McpForm::preset holds and what the chips pass on,
// and the first entry is preset_index's fallback. A secret's key says where its value goes:
// "header:NAME", "env:NAME", or "env:*" when the user types the variable's name as well. Its
// prefix is put before the value, and the closing flag makes it required. The two flags that end a
// preset are is_http, then oauth.
const std::vector<McpPreset>& presets() {
  static const std::vector<McpPreset> table = {
      {"github",
       "GitHub",
       "github",
       "https://api.githubcopilot.com/mcp/",
       {{"GitHub token (ghp_… or github_pat_…)", "header:Authorization", "Bearer ", true}},
       "GitHub's hosted MCP server. A personal access token with the repo scopes you need.",
       true,
       false},
      {"sentry",
       "Sentry",
       "sentry",
       "https://mcp.sentry.dev/mcp",
       {},
       "Sentry's hosted MCP server. Add opens your browser to sign in; no token to paste.",
       true,
       true},
      {"linear",
       "Linear",
       "linear",
       "https://mcp.linear.app/mcp",
       {},
       "Linear's hosted MCP server. Add opens your browser to sign in; no token to paste.",
       true,
       true},
      {"notion",
       "Notion",
       "notion",
       "https://mcp.notion.com/mcp",
       {},
       "Notion's hosted MCP server. Add opens your browser to sign in; no token to paste.",
       true,
       true},
      {"gitlab",
       "GitLab",
       "gitlab",
       "npx -y @modelcontextprotocol/server-gitlab",
       {{"GitLab token (glpat-…)", "env:GITLAB_PERSONAL_ACCESS_TOKEN", "", true},
        {"GitLab API URL (https://gitlab.com/api/v4)", "env:GITLAB_API_URL", "", false}},
       "Runs the GitLab MCP server with npx. Leave the API URL empty for gitlab.com.",
       false,
       false},
      {"playwright",
       "Playwright",
       "playwright",
       "npx -y @playwright/mcp@latest",
       {},
       "Lets engines drive a browser (no token).",
       false,
       false},
      {"filesystem",
       "Filesystem",
       "filesystem",
       "npx -y @modelcontextprotocol/server-filesystem {worktree}",
       {},
       "Read and write files under the folder given at the end of the command.",
       false,
       false},
      {"custom-http",
       "Custom HTTP",
       "",
       "",
       {{"Authorization header value (optional, e.g. Bearer …)", "header:Authorization", "", false}},
       "Any MCP server reachable over HTTP. Without a header, Tarrowind signs in with OAuth when the server "
       "asks "
       "for it.",
       true,
       false},
      {"custom-command",
       "Custom command",
       "",
       "",
       {{"Env var (optional, KEY=value)", "env:*", "", false}},
       "Any MCP server started by a command (stdio).",
       false,
       false},
  };
  return table;
}

// An unknown id gives 0, the same answer as for the first preset, so a caller cannot tell the two
// apart.
size_t preset_index(std::string_view id) {
  const auto& table = presets();
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].id == id) return i;
  }
  return 0;
}

// Builds a fresh form for the preset and swaps it in for the current one. Name and target go back
// to the preset's defaults and the secrets are emptied; just the scope and the sign-in cache are
// carried over. It is also the click handler of the preset chips, so a click on the chosen chip
// resets the fields.
void ensure_mcp_form(view::AppView& view, size_t index, vn_ui::Context& cx) {
  // The table is not empty, so size() - 1 cannot wrap around, and an index past the end picks the
  // last preset.
  index = std::min(index, presets().size() - 1);
  const McpPreset& preset = presets()[index];
  // Stays empty when no session is selected; "{worktree}" in a target is then replaced by nothing.
  std::string worktree;
  if (auto sp = session_project(view)) worktree = sp->worktree;
  auto form = std::make_shared<McpForm>();
  form->preset = index;
  form->global = view.dialogs.mcp_form ? view.dialogs.mcp_form->global : false;
  // The cache itself is shared, not copied: keyring reads that signed_in has under way hold a weak
  // pointer to it, and still find it after a change of preset.
  if (view.dialogs.mcp_form) form->signins = view.dialogs.mcp_form->signins;
  form->name_input = view::input::TextField::create(view, "mcp.name", "Name, e.g. github", false, cx);
  form->name_input->set_text(preset.default_name, cx);
  form->target_input = view::input::TextField::create(
      view, "mcp.target", preset.is_http ? "https://host/mcp" : "Command, e.g. npx -y some-mcp-server", false,
      cx);
  std::string target = preset.default_target;
  // 10 is the length of "{worktree}". With the worktree /w/a, the filesystem command ends in
  // "server-filesystem /w/a". The search goes on after the inserted path, so a path that itself
  // contains "{worktree}" cannot keep the loop running forever.
  for (size_t at = target.find("{worktree}"); at != std::string::npos; at = target.find("{worktree}", at)) {
    target.replace(at, 10, worktree);
    at += worktree.size();
  }
  form->target_input->set_text(std::move(target), cx);
  for (size_t i = 0; i < preset.secret_fields.size() && i < std::size(kSecretIds); ++i) {
    const auto& secret = preset.secret_fields[i];
    auto field = view::input::TextField::create(view, kSecretIds[i], secret.label, false, cx);
    // The "env:*" field is left readable because the user has to see the KEY= part while typing
    // it.
    field->secret = secret.key != "env:*";
    // Presets share these ids, so text typed for one preset's first secret must not turn up under
    // another preset's label.
    field->clear(cx);
    form->secret_inputs.push_back(std::move(field));
  }
  // Secret fields of a preset with more of them than this one would keep their text otherwise.
  std::erase_if(view.core.fields, [&](const view::FieldEntry& e) {
    // Starts at the number of fields just made. With GitHub's single field, the entries of
    // mcp.secret1 and mcp.secret2 are dropped and mcp.secret0 stays.
    for (size_t i = form->secret_inputs.size(); i < std::size(kSecretIds); ++i) {
      if (e.id == kSecretIds[i]) return true;
    }
    return false;
  });
  // Has to come after the scope and the cache were taken from the old form, since this assignment
  // lets go of it.
  view.dialogs.mcp_form = std::move(form);
  view.notices.mcp_notice.reset();
  cx.notify();
}

// Empties the secrets alone. Name, target, preset and scope stay, so the user can correct an
// attempt without typing it all again.
void clear_mcp_form(view::AppView& view, vn_ui::Context& cx) {
  if (!view.dialogs.mcp_form) return;
  for (auto& field : view.dialogs.mcp_form->secret_inputs) field->clear(cx);
  cx.notify();
}

// Changes the flag in place, without ensure_mcp_form, so what was typed is kept.
void set_scope(view::AppView& view, bool global, vn_ui::Context& cx) {
  if (view.dialogs.mcp_form) view.dialogs.mcp_form->global = global;
  cx.notify();
}

// Collects header names without their values: the key "header:Authorization" gives
// "Authorization", 7 being the length of "header:". The values stay in McpAdd::secrets, apart from
// the server's description.
std::vector<std::string> header_lines(const std::vector<std::pair<std::string, std::string>>& secrets) {
  std::vector<std::string> out;
  for (const auto& [key, value] : secrets) {
    if (key.starts_with("header:")) out.push_back(key.substr(7));
  }
  return out;
}

// Turns the raw texts into an McpAdd without touching the view, and returns the message of the
// first check that fails. secret_texts must be in the order of preset.secret_fields, because they
// are paired by position. In the result, values are found in secrets, while the server entry lists
// just the names of its headers and variables.
vn::Result<McpAdd> read_add_server(const McpPreset& preset, std::string_view raw_name,
                                   std::string_view raw_target, const std::vector<std::string>& secret_texts,
                                   bool global) {
  // Trimmed before the check, so a stray space around a pasted name is accepted and white space
  // inside it is refused.
  const std::string name(vn::trim(raw_name));
  const std::string target(vn::trim(raw_target));
  if (name.empty() || has_white_space(name)) return vn::fail("Give the server a name without spaces.");
  const std::string no_target =
      preset.is_http ? "Give the server's URL." : "Give the command that starts the server.";
  if (target.empty()) return vn::fail("{}", no_target);
  if (preset.is_http && !target.starts_with("http://") && !target.starts_with("https://"))
    return vn::fail("The URL must start with http:// or https://.");
  McpAdd add;
  add.global = global;
  for (size_t i = 0; i < preset.secret_fields.size() && i < secret_texts.size(); ++i) {
    const McpSecretField& field = preset.secret_fields[i];
    const std::string value(vn::trim(secret_texts[i]));
    if (value.empty()) {
      if (field.required) return vn::fail("Fill in: {}.", field.label);
      // A blank optional field leaves no entry at all. For the custom HTTP preset this means an
      // empty header list, which add_for_project takes as the cue to sign in.
      continue;
    }
    if (field.key == "env:*") {
      // Splits at the first '=', so the value may contain more of them: "A=b=c" is stored under
      // "env:A" with the value "b=c".
      const size_t eq = value.find('=');
      if (eq == std::string::npos) return vn::fail("Env var must be KEY=value.");
      add.secrets.emplace_back("env:" + std::string(vn::trim(std::string_view(value).substr(0, eq))),
                               value.substr(eq + 1));
    } else if (!field.prefix.empty() && !value.starts_with(field.prefix)) {
      // With the prefix "Bearer ", a bare "ghp_x" becomes "Bearer ghp_x". A value pasted with the
      // prefix already on it takes the next branch and is not given a second one.
      add.secrets.emplace_back(field.key, field.prefix + value);
    } else {
      add.secrets.emplace_back(field.key, value);
    }
  }
  McpServer& s = add.server;
  s.name = name;
  if (preset.is_http) {
    s.transport = "http";
    s.url = target;
    // An OAuth preset has no secret field to derive a header from, so Authorization is named here
    // although no value exists yet.
    s.headers = preset.oauth ? std::vector<std::string>{"Authorization"} : header_lines(add.secrets);
    s.oauth = preset.oauth;
  } else {
    auto words = vn_core::mcp_servers::split_args(target);
    // A target that is not empty may still split into no words, and words[0] below needs one.
    if (words.empty()) return vn::fail("{}", no_target);
    s.transport = "stdio";
    // "npx -y @playwright/mcp@latest" gives the command "npx" and the two arguments "-y" and
    // "@playwright/mcp@latest".
    s.command = words[0];
    s.args.assign(words.begin() + 1, words.end());
    for (const auto& [key, value] : add.secrets) {
      if (key.starts_with("env:")) s.env.push_back(key.substr(4));
    }
  }
  return add;
}

// Waits for the process to end, so submit_add_server runs it on the background pool. args comes
// without the program name, which is put in front here; input, when given, is what the process
// reads on its standard input.
vn::Result<vn::process::Output> claude_mcp_add_job(std::vector<std::string> args,
                                                   std::optional<std::string> input) {
  args.insert(args.begin(), "claude");
  vn::process::Command cmd(args);
  cmd.new_group = true;
  cmd.stop_if_orphaned = true;
  vn::process::RunOptions options;
  options.input = std::move(input);
  options.timeout = kClaudeLimit;
  return vn::process::run(std::move(cmd), options);
}

// Runs on the main thread once the job is over. A result without a value means that claude did not
// run at all; a timeout is tested before the exit status so that it gets its own message.
void apply_mcp_add(view::AppView& view, const std::string& name,
                   const vn::Result<vn::process::Output>& result, vn_ui::Context& cx) {
  if (!result) {
    view.notices.mcp_notice = fmt::format("claude could not run: {}", result.error().full());
  } else if (result->timed_out) {
    view.notices.mcp_notice =
        fmt::format("claude mcp add failed: it did not finish within {} seconds", kClaudeLimit.count());
  } else if (result->status.success()) {
    view.notices.mcp_notice = fmt::format("Added {} for all projects.", name);
  } else {
    view.notices.mcp_notice = fmt::format("claude mcp add failed: {}", vn::trim(vn::lossy_utf8(result->err)));
  }
  // Done after a failure as well, so a second attempt needs the secrets typed again.
  clear_mcp_form(view, cx);
  // Reads Claude Code's list anew, so that the rows reflect what the command really did.
  check_mcp_servers(view, cx);
  cx.notify();
}

namespace {

void notify_with(view::AppView& view, std::string notice, vn_ui::Context& cx) {
  view.notices.mcp_notice = std::move(notice);
  cx.notify();
}

// This project: the secrets into the keyring on the background pool (an unlock prompt may keep
// it waiting), then the project's list on the main thread, then a sign-in or the notice.
void add_for_project(view::AppView& view, SessionProject project, McpAdd add, vn_ui::Context& cx) {
  // The background job and the main-thread callback both read the same McpAdd. Sharing one
  // constant object spares a second copy of the secrets.
  auto shared = std::make_shared<const McpAdd>(std::move(add));
  cx.spawn_background(
      [secrets = &settings::mcp_servers::current_secrets(), id = project.id, shared] {
        return settings::mcp_servers::store_server_secrets(id, *shared, *secrets);
      },
      cx.on_main(&view, [project = std::move(project), shared](view::AppView& v, vn::Status stored,
                                                               vn_ui::Context& mcx) {
        const McpAdd& add = *shared;
        // The list is written only after the secrets were stored, so a refused keyring does not
        // leave a project server without its token. Both steps report through the same status, and
        // on failure the typed fields are kept.
        if (stored) stored = settings::mcp_servers::save_project_server(v, project.id, add, mcx);
        if (!stored) {
          notify_with(v, stored.error().message(), mcx);
          return;
        }
        // What was read of the server's sign-in may no longer hold.
        if (auto* cache = signins(v)) cache->known.erase({project.id, add.server.name});
        const McpServer& s = add.server;
        // Sentry signs in because of its oauth flag, and a custom HTTP server because no header
        // was given. GitHub with its token, or a server started by a command, goes on to the
        // notice. No secrets need clearing on the sign-in path, since none were typed.
        if (s.oauth || (s.is_http() && s.headers.empty())) {
          start_mcp_sign_in(v, project.id, s.name, s.url, mcx);
          return;
        }
        const size_t n = add.secrets.size();
        v.notices.mcp_notice = fmt::format(
            "Added {} for project {}{}. Its sessions get it from the next bot turn and engine run.", s.name,
            project.name, n ? fmt::format(" ({} secret(s) in the Keychain)", n) : std::string());
        clear_mcp_form(v, mcx);
        mcx.notify();
      }));
}

}  // namespace

// Checks the form first, then splits by scope: all projects goes through the claude command, this
// project through the keyring and the project's list. Both finish in a later callback, so the
// outcome appears as a notice and not as a return value.
void submit_add_server(view::AppView& view, vn_ui::Context& cx) {
  if (!view.dialogs.mcp_form) return notify_with(view, "no form", cx);
  const McpForm& form = *view.dialogs.mcp_form;
  const McpPreset& preset = presets()[std::min(form.preset, presets().size() - 1)];
  std::vector<std::string> secret_texts;
  for (const auto& field : form.secret_inputs) secret_texts.push_back(field_text(field));
  auto add = read_add_server(preset, field_text(form.name_input), field_text(form.target_input), secret_texts,
                             form.global);
  if (!add) return notify_with(view, add.error().message(), cx);
  if (add->global) {
    // Secret values never go on the command line: a server with secrets goes over standard
    // input as JSON.
    settings::mcp_servers::ClaudeAdd run = settings::mcp_servers::claude_global_add(*add);
    // Copied out because the callback runs after add is gone.
    const std::string name = add->server.name;
    // Shown at once, as the command may take up to its time limit; apply_mcp_add replaces it with
    // the outcome.
    notify_with(view, fmt::format("Adding {} to Claude Code (all projects)…", name), cx);
    cx.spawn_background(
        [args = std::move(run.args), input = std::move(run.input)]() mutable {
          return claude_mcp_add_job(std::move(args), std::move(input));
        },
        cx.on_main(&view, [name](view::AppView& v, vn::Result<vn::process::Output> result,
                                 vn_ui::Context& mcx) { apply_mcp_add(v, name, result, mcx); }));
    return;
  }
  // Asked for only in this scope: a server for all projects can be added with no session open.
  auto project = session_project(view);
  if (!project) return notify_with(view, "Open a session first: servers are added to its project.", cx);
  add_for_project(view, std::move(*project), std::move(*add), cx);
  cx.notify();
}

// Gives nothing while there is no form; ensure_mcp_form has to run first. Drawing changes no
// state, and clicks go to ensure_mcp_form, the scope chips and submit_add_server.
std::optional<Element> render_add_server_form(view::AppView& view, vn_ui::Context& cx) {
  if (!view.dialogs.mcp_form) return std::nullopt;
  const McpForm& form = *view.dialogs.mcp_form;
  const McpPreset& preset = presets()[std::min(form.preset, presets().size() - 1)];
  auto column =
      div().id("mcp-form").flex_col().flex_shrink_0().gap(10).child(view::section_label("Add a server"));

  auto chips = div().id("mcp-presets").flex_row().flex_wrap().gap(6);
  for (size_t i = 0; i < presets().size(); ++i) {
    const auto& p = presets()[i];
    // The chip binds its position in the table, which is the index ensure_mcp_form expects.
    chips.child(view::chip(fmt::format("mcp-preset-{}", p.id), p.label,
                           i == form.preset ? view::ChipState::Chosen : view::ChipState::Available)
                    .on_click(cx.handler(&view, &ensure_mcp_form, i)));
  }
  column.child(std::move(chips));
  column.child(div().id("mcp-preset-desc").text_color(color::kDim).child(preset.description));

  auto field_el = [&](const std::shared_ptr<view::input::TextField>& f) -> Element {
    // An empty element keeps the row and its label in place when a field is absent.
    if (!f) return div();
    return div().child(f);
  };
  column.child(form_row(form_label("Name"), field_el(form.name_input)));
  column.child(form_row(form_label(preset.is_http ? "URL" : "Command"), field_el(form.target_input)));
  // Bounded by both lists, because ensure_mcp_form may have made fewer fields than the preset
  // names.
  for (size_t i = 0; i < preset.secret_fields.size() && i < form.secret_inputs.size(); ++i) {
    const auto& secret = preset.secret_fields[i];
    column.child(form_row(form_label(secret.required ? secret.label + " *" : secret.label),
                          field_el(form.secret_inputs[i])));
  }

  std::string project_label = "This project";
  if (auto sp = session_project(view)) project_label += fmt::format(" ({})", sp->name);
  // The chips and the button wrap onto a second line when the page is narrow, and a long project
  // name is cut: "Add server" stays whole and on screen.
  column.child(div()
                   .flex_row()
                   .items_center()
                   .gap(8)
                   .child(div().w(200).flex_shrink_0().child(form_label("Scope")))
                   .child(div()
                              .id("mcp-scope-row")
                              .flex_row()
                              .flex_wrap()
                              .items_center()
                              .gap(8)
                              .flex_1()
                              .min_w(0)
                              .child(scope_chip(view, "mcp-scope-project", std::move(project_label),
                                                !form.global, 0, cx))
                              .child(scope_chip(view, "mcp-scope-global", "All projects", form.global, 1, cx))
                              // At the right end of its line, whichever line that is.
                              .child(div().flex_grow().flex_row().justify_end().child(
                                  add_button("mcp-add", "Add server")
                                      .flex_none()
                                      .on_click(cx.handler(&view, &submit_add_server))))));
  column.child(
      div()
          .id("mcp-scope-hint")
          .text_xs()
          .text_color(color::kDim)
          .child(form.global ? "All projects: added to Claude Code (claude mcp add -s user); secrets live in "
                               "Claude Code's config."
                             : "This project: only its sessions get it; tokens are stored in the system "
                               "keyring."));
  // The same slot carries validation errors, progress and outcomes, so a newer message replaces
  // the older one.
  if (view.notices.mcp_notice) {
    column.child(div().id("mcp-notice").text_color(color::kAmber).child(*view.notices.mcp_notice));
  }
  return column;
}

}  // namespace vendrel::settings::mcp_page
