// run_setup_checks: the nine tools the workbench needs, probed one after another, and what the
// setup page offers for each one that is missing.
#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "vendrel/settings/accounts_check.hpp"
#include "vendrel/settings/setup.hpp"
#include "vn_base/process.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/json.hpp"
#include "vn_base/process_path.hpp"
#include "vn_base/text.hpp"
#include "vn_core/paths.hpp"

namespace vendrel::settings::setup {
namespace {

namespace fs = std::filesystem;

// PATH's absolute entries, in order.
std::vector<std::string> path_entries() {
  // Empty and relative entries are skipped, so "/usr/bin::tools:/bin" gives "/usr/bin" and "/bin".
  // A PATH that is not valid UTF-8 gives no entries at all, since the results are used as text.
  std::vector<std::string> out;
  const std::string path = vn::process::search_path();
  if (!vn::is_valid_utf8(path)) return out;
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') out.emplace_back(entry);
    // The last entry has no colon after it: substr has already taken the whole rest, so the loop
    // ends only after that entry was added.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// A decimal unsigned 32-bit number with at most one leading "+".
std::optional<uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text left over after the digits is refused, as is a number too large for 32 bits: "12" passes,
  // "12rc1" and "4294967296" do not.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether a probe's failure says more than "not there" or "said no": it hung, could not start,
// was killed by a signal or printed what is not text.
bool unusual(const vn::Error& error) {
  // Depends on the wording of the process library's error for a plain non-zero exit. If that
  // prefix changes, ordinary refusals, such as a signed-out account, would start to appear as
  // problems on the setup page.
  return !error.message().starts_with("exit status: ");
}

std::string probe_problem(std::string_view what, const vn::Error& error) {
  return fmt::format("{}: {}", what, error.message());
}

// The adapter's version in npx's cache under HOME: the first cache entry, in the order the
// folder lists them, that holds its package.json with a "version" text.
std::optional<std::string> cached_adapter_version() {
  auto home = vn::env_var("HOME", false);
  if (!home) return std::nullopt;
  std::error_code ec;
  // With the error code a missing cache folder is an ordinary "no version" rather than an
  // exception; the same holds for the increment in the loop.
  fs::directory_iterator it(fs::path(*home) / ".npm" / "_npx", ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto text = vn::read_file(it->path() / "node_modules" / "@agentclientprotocol" / "claude-agent-acp" /
                              "package.json");
    // A cache entry may belong to another package or be incomplete, so an unreadable or malformed
    // package.json moves on to the next entry instead of ending the search.
    if (!text) continue;
    auto doc = vn::parse_json(*text);
    if (!doc || !doc->is_object()) continue;
    auto version = doc->find("version");
    if (version != doc->end() && version->is_string()) return version->get<std::string>();
  }
  return std::nullopt;
}

// Why the Docker engine does not answer (docker's own last line of complaint, else how the probe
// failed); none when it answers. A docker program alone is no engine: the daemon may be stopped,
// or this user may not reach its socket. `docker version` with the server's version asks the
// engine as `docker info` does, and says why it could not in one line on every client version
// (`docker info` prints its complaint on standard output on some, on standard error on others).
std::optional<std::string> docker_engine_problem(const std::string& docker, std::chrono::milliseconds limit) {
  // The arguments go to the program as a list, so the braces of the template need no shell
  // quoting.
  vn::process::Command cmd({docker, "version", "--format", "{{.Server.Version}}"});
  cmd.new_group = true;
  cmd.stop_if_orphaned = true;
  // Uses run rather than probe because the steps below need the standard error and the exit status
  // of a failed call, not just its output.
  auto out = vn::process::run(std::move(cmd), {.timeout = limit});
  if (!out) return fmt::format("docker version: cannot start: {}", out.error().message());
  if (out->timed_out) return fmt::format("docker version: no answer within {} ms", limit.count());
  if (out->status.success()) return std::nullopt;
  // Trimmed before the last line is sought; otherwise a closing line break would make that line
  // empty. "warning\ncannot connect\n" gives "cannot connect".
  const std::string_view err = vn::trim(out->err);
  const size_t last = err.find_last_of('\n');
  std::string said(vn::trim(last == std::string_view::npos ? err : err.substr(last + 1)));
  // Fallbacks in order: the last line of standard error, the first line of standard output, then
  // the exit status. Text that is not valid UTF-8 also ends at the status, because the message is
  // shown on the page.
  if (said.empty()) said = first_line(out->out);
  if (said.empty() || !vn::is_valid_utf8(said)) said = out->status.describe();
  return fmt::format("docker version: {}", said);
}

std::string off_path_text(std::string_view found) {
  return fmt::format("{} \u00b7 restart Tarrowind to use it", found);
}

// The packages are put into the command unquoted, so one text can name several: "nodejs npm" gives
// "sudo apt-get install -y nodejs npm". Pass fixed package names only, not text from outside.
ItemAction apt_or_open(bool apt, std::string_view packages, std::string_view install_label,
                       std::string_view address, std::string_view download_label) {
  if (apt)
    return {std::string(install_label), action::Run{fmt::format("sudo apt-get install -y {}", packages)}};
  return {std::string(download_label), action::Open{std::string(address)}};
}

}  // namespace

// Major and minor are compared as numbers, so "Python 3.9.2" is refused (9 is below 11) although
// "9" sorts after "11" as text. "Python 4.0" is refused too, as the major must be exactly 3, and
// so is "Python 3", which has no dot.
std::optional<std::string> python_version(std::string_view line) {
  if (!line.starts_with("Python ")) return std::nullopt;
  std::string_view version = line.substr(7);
  size_t dot = version.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view major = version.substr(0, dot);
  std::string_view minor = version.substr(dot + 1);
  // Drops the patch part: "12.1" becomes "12", and a minor without a second dot stays whole. The
  // returned text still carries the full version.
  minor = minor.substr(0, minor.find('.'));
  auto ma = parse_u32(major);
  auto mi = parse_u32(minor);
  if (!ma || !mi || *ma != 3 || *mi < 11) return std::nullopt;
  return std::string(version);
}

// Tries each name in all folders before the next older name. Plain "python3" comes last, as its
// version is unknown until it is asked. A file that fails to answer or is too old does not end the
// search.
std::optional<std::pair<std::string, std::string>> find_python(const std::vector<std::string>& folders,
                                                               std::chrono::milliseconds limit,
                                                               std::optional<std::string>* problem) {
  std::vector<std::string> names;
  for (int minor = 20; minor >= 11; --minor) names.push_back(fmt::format("python3.{}", minor));
  names.emplace_back("python3");
  for (const auto& name : names) {
    for (const auto& folder : folders) {
      std::string candidate = folder + "/" + name;
      if (!vn::is_file(candidate)) continue;
      auto out = vn::process::probe(std::nullopt, candidate, {"--version"}, limit);
      if (!out) {
        // A later unusual failure replaces an earlier one, while a plain non-zero exit leaves the
        // text as it was. It is not cleared when a later candidate succeeds, so a caller should
        // read it only when no Python was found.
        if (problem && unusual(out.error())) *problem = probe_problem(candidate + " --version", out.error());
        continue;
      }
      if (auto version = python_version(first_line(*out))) return std::pair(candidate, std::move(*version));
    }
  }
  return std::nullopt;
}

// Single quotes switch off all shell expansion, so only the single quote itself needs care: it
// closes the quoting, adds an escaped quote and opens it again. "it's" becomes 'it'\''s', and an
// empty text becomes '', which is still one argument.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Builds one shell line whose steps are joined by &&, so a failed copy or install leaves the old
// launcher in place. The three paths are quoted once here and must be passed in unquoted.
std::string scaffex_install_command(std::string_view dest, std::string_view kit, std::string_view python) {
  const std::string d = shell_quote(dest);
  const std::string k = shell_quote(kit);
  const std::string p = shell_quote(python);
  // Quoted a second time: the paths inside are already quoted for the launcher script, and this
  // outer layer carries the whole line through the installing shell. That way "$@" reaches the
  // file as written and is expanded only when the launcher runs.
  const std::string launcher = shell_quote(fmt::format("exec {} {}/scaffex.py \"$@\"", p, d));
  // rsync refreshes the kit's files but leaves out /clients/ and improve.md; cp -n then adds only
  // what is absent, so these arrive at a first install and existing copies survive a later one.
  // "|| true" is there because some versions of cp report skipped files as a failure. The old
  // launcher is removed before writing, since redirecting onto a symbolic link would overwrite its
  // target.
  return fmt::format(
      "mkdir -p {d} && rsync -a --exclude /clients/ --exclude improve.md {k}/ {d}/ && (cp -Rn {k}/. {d}/ || "
      "true) && {p} {d}/scaffex.py install && mkdir -p \"$HOME/.local/bin\" && rm -f "
      "\"$HOME/.local/bin/scaffex\" "
      "&& printf '%s\\n' '#!/bin/sh' {l} > \"$HOME/.local/bin/scaffex\" && chmod +x "
      "\"$HOME/.local/bin/scaffex\"",
      fmt::arg("d", d), fmt::arg("k", k), fmt::arg("p", p), fmt::arg("l", launcher));
}

// Works in two phases: first every tool is looked up or probed into local values, then the nine
// items are built from them in page order. The phases are kept apart because items depend on each
// other's findings: the sign-in on claude, the adapter on npx, scaffex on python and the kit. An
// absent detail is what marks an item as missing; a problem only explains a failed probe.
std::vector<SetupItem> run_setup_checks(std::chrono::milliseconds limit) {
  // Debian's package tool chooses between installing here and opening a download page.
  const bool apt = vn::process::which("apt-get").has_value();
  const auto git = vn::process::which("git");

  // claude: on PATH, else in an extra folder (installed since this workbench started).
  auto claude = vn::process::which("claude");
  bool claude_off_path = false;
  if (!claude) {
    claude = find_in_extra_dirs("claude");
    claude_off_path = claude.has_value();
  }
  bool signed_in = false;
  std::optional<std::string> login_problem;
  if (claude) {
    // Asked through the path found, so a claude outside PATH can answer too. A plain non-zero exit
    // is taken as "not signed in" and gives no problem text.
    auto status = vn::process::probe(std::nullopt, *claude, {"auth", "status"}, limit);
    if (status) {
      signed_in = accounts::read_auth_status(*status).logged_in;
    } else if (unusual(status.error())) {
      login_problem = probe_problem("claude auth status", status.error());
    }
  }

  // PATH's folders come first, so for the same name a Python there is preferred to one in the
  // extra folders.
  std::vector<std::string> python_folders = path_entries();
  for (auto& dir : extra_path_dirs()) python_folders.push_back(std::move(dir));
  std::optional<std::string> python_problem;
  const auto python = find_python(python_folders, limit, &python_problem);

  // scaffex is only located, not run; its path serves as the detail.
  auto scaffex = vn::process::which("scaffex");
  bool scaffex_off_path = false;
  if (!scaffex) {
    scaffex = find_in_extra_dirs("scaffex");
    scaffex_off_path = scaffex.has_value();
  }

  const auto npx = vn::process::which("npx");
  const auto node = vn::process::which("node");
  std::optional<std::string> node_version;
  std::optional<std::string> node_problem;
  if (node) {
    if (auto out = vn::process::probe(std::nullopt, *node, {"--version"}, limit)) {
      node_version = first_line(*out);
    } else {
      // Any failure is recorded here, a non-zero exit too, unlike for the sign-in: a node that is
      // present is expected to answer this question.
      node_problem = probe_problem("node --version", out.error());
    }
  }
  const bool node_bundled = vn_core::paths::resource_path("node/bin/node").has_value();

  std::optional<std::string> claude_version;
  std::optional<std::string> claude_problem;
  if (claude) {
    if (auto out = vn::process::probe(std::nullopt, *claude, {"--version"}, limit)) {
      claude_version = first_line(*out);
    } else {
      claude_problem = probe_problem("claude --version", out.error());
    }
  }

  const auto adapter = cached_adapter_version();
  const auto gh = vn::process::which("gh");
  const auto docker = vn::process::which("docker");
  const auto docker_problem = docker ? docker_engine_problem(*docker, limit) : std::nullopt;
  const auto kit = vn_core::paths::resource_path("scaffex-kit");
  const bool rsync = vn::process::which("rsync").has_value();

  std::vector<SetupItem> items;
  items.reserve(9);

  // The action is filled in even when git was found. The designated fields here and below must
  // follow the order in which SetupItem declares them, or the code does not compile.
  items.push_back(
      {.id = "git",
       .title = "git",
       .why = "Worktrees, changes, commits",
       .required = true,
       .detail = git,
       .action = apt_or_open(apt, "git", "Install git", "https://git-scm.com/downloads", "Download git")});

  std::optional<std::string> claude_detail;
  if (claude) {
    // A claude that was found but gave no version shows its path instead, so it still counts as
    // installed while the problem text says what went wrong.
    claude_detail = claude_version ? *claude_version : *claude;
    if (claude_off_path) claude_detail = off_path_text(*claude_detail);
  }
  items.push_back({.id = "claude",
                   .title = "Claude Code CLI",
                   .why = "The bot and the Claude Code engine",
                   .required = true,
                   .detail = std::move(claude_detail),
                   .off_path = claude_off_path,
                   .action = ItemAction{"Install Claude Code", action::Run{std::string(kClaudeInstall)}},
                   .problem = std::move(claude_problem)});

  // Without claude there is nothing to sign in with, so the item carries a hint in place of the
  // button; the two exclude each other.
  items.push_back({.id = "claude-login",
                   .title = "Claude sign-in",
                   .why = "An account for the bot and engines",
                   .required = true,
                   .detail = signed_in ? std::optional<std::string>("signed in") : std::nullopt,
                   .action = claude ? std::optional<ItemAction>(ItemAction{"Sign in\u2026", action::SignIn{}})
                                    : std::nullopt,
                   .hint = claude
                               ? std::nullopt
                               : std::optional<std::string>("install Claude Code first, then sign in here"),
                   .problem = std::move(login_problem)});

  std::optional<std::string> node_detail;
  // npx decides, not node: the adapters are started through it, so a node without npx leaves this
  // item missing. A node that gave no version is shown as "node ?".
  if (npx) {
    node_detail = fmt::format("node {} \u00b7 {}{}", node_version.value_or("?"), *npx,
                              node_bundled ? " (bundled)" : "");
  }
  items.push_back(
      {.id = "node",
       .title = "Node.js / npx",
       .why = "Runs the ACP engine adapters",
       .required = true,
       .detail = std::move(node_detail),
       .action = apt_or_open(apt, "nodejs npm", "Install Node.js", "https://nodejs.org/", "Download Node.js"),
       .problem = std::move(node_problem)});

  items.push_back(
      {.id = "adapter",
       .title = "Claude ACP adapter",
       .why = "Lets engines run Claude Code (fetched by npx)",
       .required = false,
       .detail =
           adapter ? std::optional<std::string>(fmt::format("v{} (npx cache)", *adapter)) : std::nullopt,
       .action = npx ? std::optional<ItemAction>(
                           ItemAction{"Prepare engine", action::Run{std::string(kAdapterPrepare)}})
                     : std::nullopt,
       .hint = npx ? std::nullopt
                   : std::optional<std::string>("install Node.js first (it brings npx), then prepare it "
                                                "here")});

  items.push_back({.id = "gh",
                   .title = "GitHub CLI (gh)",
                   .why = "Create pull requests",
                   .required = false,
                   .detail = gh,
                   .action = apt_or_open(apt, "gh", "Install gh", "https://cli.github.com/", "Download gh")});

  // Ready only when its engine answers; installing the program again would not start the engine.
  items.push_back(
      {.id = "docker",
       .title = "Docker",
       .why = "The agent browser sandbox",
       .required = false,
       .detail = docker && !docker_problem ? docker : std::nullopt,
       .action = docker ? std::nullopt
                        : std::optional<ItemAction>(apt_or_open(apt, "docker.io", "Install Docker",
                                                                "https://www.docker.com/products/docker-desktop/",
                                                                "Download Docker")),
       .hint = docker && docker_problem ? std::optional<std::string>(
                            "docker is installed but its engine does not answer: start it (sudo systemctl "
                            "start docker) and let your user reach it (the docker group), then press Re-check")
                      : std::nullopt,
       .problem = docker_problem});

  // The problem is passed on only when no Python was found; a broken candidate does not matter
  // once another one has answered.
  items.push_back({.id = "python",
                   .title = "Python 3.11+",
                   .why = "Runs scaffex",
                   // Only scaffex runs on it, and scaffex itself is optional.
                   .required = false,
                   .detail = python ? std::optional<std::string>(
                                          fmt::format("{} \u00b7 {}", python->second, python->first))
                                    : std::nullopt,
                   .action = apt_or_open(apt, "python3", "Install Python",
                                         "https://www.python.org/downloads/", "Download Python"),
                   .problem = python ? std::nullopt : std::move(python_problem)});

  std::optional<ItemAction> scaffex_action;
  std::optional<std::string> scaffex_hint;
  // A missing kit is reported before a missing Python, because installing Python would not help
  // without a kit. With both present there is no hint and the button is offered instead.
  if (!kit) {
    scaffex_hint =
        "required for autopilot runs (spec, checks, review); everything else works without it. This install "
        "has no scaffex kit to install it from: install scaffex yourself so that it is on PATH or in "
        "~/.local/bin, then press Re-check";
  } else if (!python) {
    scaffex_hint = "install Python 3.11 or newer first, then install scaffex here";
  }
  if (kit && python) {
    // The kit is copied into the data folder and installed from there, and the launcher is tied to
    // the interpreter find_python chose.
    std::string command =
        scaffex_install_command(vn::lossy_utf8((vn_core::paths::data_dir() / "scaffex").native()),
                                vn::lossy_utf8(kit->native()), python->first);
    // The copy needs rsync, which a minimal system may lack.
    if (!rsync && apt) command = "sudo apt-get install -y rsync && " + command;
    scaffex_action = ItemAction{"Install scaffex", action::Run{std::move(command)}};
  }
  // An item found in an extra folder shows its path with the restart note and sets off_path, as
  // claude does above.
  items.push_back(
      {.id = "scaffex",
       .title = "scaffex",
       .why = "Specs, checks, reviewers and autopilot runs for engines (installing adds its skills, "
              "agents and hooks to ~/.claude)",
       // Autopilot runs need it; everything else works without it: its absence is no missing tool.
       .required = false,
       .detail = scaffex ? std::optional<std::string>(scaffex_off_path ? off_path_text(*scaffex) : *scaffex)
                         : std::nullopt,
       .off_path = scaffex_off_path,
       .action = std::move(scaffex_action),
       .hint = std::move(scaffex_hint)});
  return items;
}

}  // namespace vendrel::settings::setup
