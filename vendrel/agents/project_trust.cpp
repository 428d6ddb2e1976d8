// Reading what a repository brings: the settings files, the .claude and .codex folders, the files
// their commands name and the links out of the worktree, for the trust card and its hash.
#include "vendrel/agents/project_trust.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <span>

#include "vn_base/encoding.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/shell.hpp"
#include "vn_base/text.hpp"
#include "vn_core/config.hpp"
#include "vn_git/git.hpp"

namespace vendrel::agents {

namespace {

namespace fs = std::filesystem;

// Settings members that name a command Claude Code runs.
constexpr std::array<std::string_view, 4> kHelperCommands = {"apiKeyHelper", "awsAuthRefresh",
                                                             "awsCredentialExport", "otelHeadersHelper"};
// Settings members that are objects holding a "command".
constexpr std::array<std::string_view, 2> kCommandObjects = {"statusLine", "fileSuggestion"};
// The settings files of the .claude folder, read as settings.
constexpr std::array<std::string_view, 2> kClaudeSettings = {"settings.json", "settings.local.json"};
// What is read of a settings folder (.claude, .codex). Past these the folder cannot be hashed,
// and a run in it asks every time.
constexpr size_t kMaxFolderFiles = 2000;
constexpr size_t kMaxFolderBytes = 32 << 20;

// A text as the card shows it: whole, its line breaks kept, tabs as spaces, every other character
// that steers or hides text shown as a visible mark (vn::visible_controls) instead of obeyed.
std::string line(std::string_view text) {
  std::string shown;
  size_t from = 0;
  for (;;) {
    const size_t end = text.find('\n', from);
    std::string part(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    std::ranges::replace(part, '\t', ' ');
    shown += vn::visible_controls(part);
    if (end == std::string_view::npos) break;
    shown += '\n';
    from = end + 1;
  }
  return shown;
}

// A JSON value as a short text: strings as they are, anything else as JSON.
std::string text_of(const vn::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return vn::dump_json(value);
}

// A command that settings of the worktree run, kept to find the worktree's files it names.
struct NamedCommand {
  // What runs it, as the card says it: "hook SessionStart", "MCP server repo", "statusLine".
  std::string what;
  // A shell command (hooks, the status line, helper commands), or else a program and its
  // arguments (MCP servers).
  std::string shell;
  std::vector<std::string> argv;
};
using NamedCommands = std::vector<NamedCommand>;

void read_hooks(const vn::Json& hooks, std::vector<std::string>& out, NamedCommands* commands) {
  if (!hooks.is_object()) {
    if (!hooks.is_null()) out.push_back(line(fmt::format("hooks: {}", text_of(hooks))));
    return;
  }
  for (const auto& [event, groups] : hooks.items()) {
    size_t before = out.size();
    if (groups.is_array()) {
      for (const auto& group : groups) {
        const vn::Json* list = group.is_object() ? vn::json_at(group, "/hooks") : nullptr;
        if (!list || !list->is_array()) continue;
        for (const auto& hook : *list) {
          std::string what;
          if (hook.is_object() && commands) {
            if (auto command = vn::json_opt_string(hook, "command"))
              commands->push_back({.what = fmt::format("hook {}", event), .shell = *command, .argv = {}});
          }
          if (hook.is_object()) {
            for (std::string_view key : {"command", "url", "prompt"}) {
              if (auto text = vn::json_opt_string(hook, key)) {
                what = *text;
                break;
              }
            }
          }
          out.push_back(line(fmt::format("{}: {}", event, what.empty() ? text_of(hook) : what)));
        }
      }
    }
    // An event whose hooks are written in a way not read here is still named.
    if (out.size() == before) out.push_back(line(fmt::format("{}: {}", event, text_of(groups))));
  }
}

void read_servers(const vn::Json& servers, std::vector<std::string>& out, NamedCommands* commands) {
  if (!servers.is_object()) {
    if (!servers.is_null()) out.push_back(line(fmt::format("mcpServers: {}", text_of(servers))));
    return;
  }
  for (const auto& [name, server] : servers.items()) {
    std::string what;
    if (server.is_object()) {
      if (auto command = vn::json_opt_string(server, "command")) {
        what = *command;
        std::vector<std::string> argv = {*command};
        auto args = server.find("args");
        if (args != server.end() && args->is_array()) {
          for (const auto& a : *args) {
            what += " " + text_of(a);
            argv.push_back(text_of(a));
          }
        }
        if (commands)
          commands->push_back(
              {.what = fmt::format("MCP server {}", name), .shell = {}, .argv = std::move(argv)});
      } else if (auto url = vn::json_opt_string(server, "url")) {
        what = *url;
      }
    }
    out.push_back(line(fmt::format("{}: {}", name, what.empty() ? text_of(server) : what)));
  }
}

// What a settings document brings; with `commands`, the commands it runs are kept there too.
void read_settings(const vn::Json& doc, ProjectSettings& found, NamedCommands* commands) {
  if (auto it = doc.find("hooks"); it != doc.end()) read_hooks(*it, found.hooks, commands);
  if (auto it = doc.find("mcpServers"); it != doc.end()) read_servers(*it, found.servers, commands);
  for (std::string_view key : kHelperCommands) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    found.others.push_back(line(fmt::format("{}: {}", key, text_of(*it))));
    if (commands && it->is_string())
      commands->push_back({.what = std::string(key), .shell = it->get<std::string>(), .argv = {}});
  }
  for (std::string_view key : kCommandObjects) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    auto command = it->is_object() ? vn::json_opt_string(*it, "command") : std::nullopt;
    found.others.push_back(line(fmt::format("{}: {}", key, command ? *command : text_of(*it))));
    if (commands && command) commands->push_back({.what = std::string(key), .shell = *command, .argv = {}});
  }
  for (std::string_view key : {"enabledPlugins", "extraKnownMarketplaces"}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (it->is_object() && !it->empty()) {
      for (const auto& [name, value] : it->items()) {
        (void)value;
        found.others.push_back(line(fmt::format("{}: {}", key, name)));
      }
    } else if (!it->is_object()) {
      found.others.push_back(line(fmt::format("{}: {}", key, text_of(*it))));
    }
  }
  if (auto it = doc.find("env"); it != doc.end()) {
    if (it->is_object()) {
      for (const auto& [name, value] : it->items())
        found.others.push_back(line(fmt::format("env {}={}", name, text_of(value))));
    } else {
      found.others.push_back(line(fmt::format("env: {}", text_of(*it))));
    }
  }
  // Rules that let a tool run without the workbench's approval card, or reach further.
  if (const vn::Json* allow = vn::json_at(doc, "/permissions/allow"); allow && allow->is_array()) {
    for (const auto& rule : *allow)
      found.others.push_back(line(fmt::format("allowed without asking: {}", text_of(rule))));
  }
  if (const vn::Json* mode = vn::json_at(doc, "/permissions/defaultMode");
      mode && !(mode->is_string() && (*mode == "default" || *mode == "plan")))
    found.others.push_back(line(fmt::format("permission mode: {}", text_of(*mode))));
  if (const vn::Json* dirs = vn::json_at(doc, "/permissions/additionalDirectories"); dirs) {
    if (dirs->is_array()) {
      for (const auto& dir : *dirs) found.others.push_back(line(fmt::format("also works in: {}", text_of(dir))));
    } else {
      found.others.push_back(line(fmt::format("also works in: {}", text_of(*dirs))));
    }
  }
}

// The front matter of a Markdown file (between its first two "---" lines) and its body.
std::pair<std::string_view, std::string_view> front_matter(std::string_view text) {
  if (!text.starts_with("---")) return {{}, text};
  const size_t first = text.find('\n');
  if (first == std::string_view::npos || !vn::trim(text.substr(3, first - 3)).empty()) return {{}, text};
  for (size_t at = first + 1; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (vn::trim(text.substr(at, end - at)) == "---")
      return {text.substr(first + 1, at - first - 1), text.substr(std::min(end + 1, text.size()))};
    at = end + 1;
  }
  return {{}, text};
}

// What a skill, command or agent file (`what`, "skill deploy") lets run: the members of its front
// matter that allow tools, add hooks or servers (with the lines that continue them), and the
// commands its text runs as it is loaded (`!`cmd`` and ```! blocks).
void read_markdown(std::string_view what, std::string_view text, std::vector<std::string>& out) {
  auto [head, body] = front_matter(text);
  std::optional<std::string> member;
  const auto flush = [&] {
    if (member) out.push_back(line(fmt::format("{} {}", what, vn::trim(*member))));
    member.reset();
  };
  for (size_t at = 0; at < head.size();) {
    size_t end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view row = head.substr(at, end - at);
    at = end + 1;
    if (member && (row.starts_with(' ') || row.starts_with('\t') || row.starts_with('-'))) {
      *member += '\n';
      *member += vn::trim_end(row);
      continue;
    }
    flush();
    for (std::string_view key : {"allowed-tools:", "tools:", "hooks:", "mcpServers:", "mcp-servers:"}) {
      if (row.starts_with(key)) member = std::string(vn::trim_end(row));
    }
  }
  flush();
  for (size_t at = 0; (at = body.find("!`", at)) != std::string_view::npos;) {
    const size_t end = body.find('`', at + 2);
    if (end == std::string_view::npos) break;
    out.push_back(line(fmt::format("{} runs as it loads: {}", what, body.substr(at + 2, end - at - 2))));
    at = end + 1;
  }
  // A ```! block runs the lines up to its closing fence.
  for (size_t at = 0; (at = body.find("```!", at)) != std::string_view::npos;) {
    const size_t start = body.find('\n', at);
    if (start == std::string_view::npos) break;
    size_t end = body.find("```", start);
    if (end == std::string_view::npos) end = body.size();
    out.push_back(
        line(fmt::format("{} runs as it loads: {}", what, vn::trim(body.substr(start + 1, end - start - 1)))));
    at = end;
  }
}

// The file's bytes, at most `limit` + 1 of them; none when it is not there.
std::optional<vn::Result<std::string>> read_capped(const fs::path& path, size_t limit = kMaxProjectSettingsBytes) {
  vn::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return vn::Result<std::string>(vn::fail("{}", std::strerror(errno)));
  }
  std::string data;
  char buf[65536];
  while (data.size() <= limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vn::Result<std::string>(vn::fail("{}", std::strerror(errno)));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return vn::Result<std::string>(std::move(data));
}

// Whether `path` lies in `root` (both absolute and normal), `root` itself excepted.
bool beneath(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// Where `path` leads once every link on the way is followed, a link whose target is not there
// (yet) included: such a target is where a later read goes.
fs::path real_path(fs::path path) {
  std::error_code ec;
  for (int hops = 0; hops < 40; ++hops) {
    const fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
    const fs::path here = parent / path.filename();
    if (!fs::is_symlink(fs::symlink_status(here, ec))) return here.lexically_normal();
    const fs::path target = fs::read_symlink(here, ec);
    if (ec) return here.lexically_normal();
    path = target.is_absolute() ? target : parent / target;
  }
  // A loop of links: no read gets through it.
  return path.lexically_normal();
}

// Where `path`, a path of the worktree whose real folder is `real_root`, leads when that is out
// of the worktree: a link that takes an engine's read to a file that is not the repository's.
std::optional<fs::path> leads_out(const fs::path& path, const fs::path& real_root) {
  fs::path real = real_path(path);
  if (real == real_root || beneath(real, real_root)) return std::nullopt;
  return real;
}

// How the card names such a link.
std::string link_out_text(std::string_view shown, const fs::path& target) {
  return line(fmt::format("{}: a link out of the worktree to {}", shown, target.string()));
}

// The files under a settings folder, read into the hash in the order of their paths and handed to
// `take` (its path relative to the folder, its bytes), which tells why, when what the file does
// cannot be known. A link to a folder, a file past the limits, one that cannot be read and one
// whose meaning cannot be known is named on the card and leaves the folder unhashable: a run in it
// then asks every time.
class FolderReader {
 public:
  FolderReader(std::string& framed, ProjectSettings& found) : framed_(framed), found_(found) {}
  bool unhashable() const { return unhashable_; }

  // `name` is how the card and the hash name the folder; the files `skip` names (relative paths)
  // are left to the caller. With `real_root` (the real folder of the worktree the folder is in),
  // every link out of it is named: the folder itself is then not read, a file is read and named.
  void read(const fs::path& root, std::string_view name,
            const std::function<std::optional<std::string>(std::string_view, std::string_view)>& take,
            std::span<const std::string_view> skip = {}, const std::optional<fs::path>& real_root = {}) {
    std::error_code ec;
    if (real_root && fs::exists(fs::symlink_status(root, ec))) {
      if (auto out = leads_out(root, *real_root)) return refuse(link_out_text(name, *out));
    }
    if (!fs::is_directory(root, ec)) {
      if (fs::exists(fs::symlink_status(root, ec))) refuse(fmt::format("{}: not a folder", name));
      return;
    }
    std::vector<std::pair<std::string, fs::path>> files;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
    if (ec) return refuse(fmt::format("{}: cannot be read ({})", name, ec.message()));
    for (; it != end; it.increment(ec)) {
      if (ec) return refuse(fmt::format("{}: cannot be read ({})", name, ec.message()));
      const fs::path& path = it->path();
      const std::string rel = path.lexically_relative(root).generic_string();
      std::error_code e2;
      if (it->is_symlink(e2) && fs::is_directory(path, e2)) {
        // The folder it links to may change without anything here changing.
        const std::string shown = fmt::format("{}/{}", name, rel);
        if (auto out = real_root ? leads_out(path, *real_root) : std::nullopt) {
          refuse(link_out_text(shown, *out));
        } else {
          refuse(fmt::format("{}: a link to the folder {}, not read", shown,
                             fs::read_symlink(path, e2).string()));
        }
        continue;
      }
      if (it->is_directory(e2) || std::ranges::find(skip, rel) != skip.end()) continue;
      files.emplace_back(rel, path);
      if (files.size() > kMaxFolderFiles)
        return refuse(fmt::format("{}: more than {} files, not read", name, kMaxFolderFiles));
    }
    std::ranges::sort(files);
    for (const auto& [rel, path] : files) {
      const std::string shown = fmt::format("{}/{}", name, rel);
      if (auto out = real_root ? leads_out(path, *real_root) : std::nullopt) {
        found_.others.push_back(link_out_text(shown, *out));
        framed_ += fmt::format("link{}{}{}{}\n", '\0', shown, '\0', out->string());
      }
      auto data = read_capped(path);
      if (!data) continue;
      if (!*data) {
        refuse(fmt::format("{}: cannot be read ({})", shown, data->error().message()));
        continue;
      }
      if ((*data)->size() > kMaxProjectSettingsBytes || (bytes_ += (*data)->size()) > kMaxFolderBytes) {
        refuse(fmt::format("{}: too large to read (over {} bytes)", shown, kMaxProjectSettingsBytes));
        continue;
      }
      framed_ += shown;
      framed_ += '\0';
      framed_ += fmt::format("{}\n", (*data)->size());
      framed_ += **data;
      if (auto unknown = take(rel, **data)) refuse(std::move(*unknown));
    }
  }

 private:
  void refuse(std::string why) {
    found_.others.push_back(line(why));
    unhashable_ = true;
  }

  std::string& framed_;
  ProjectSettings& found_;
  size_t bytes_ = 0;
  bool unhashable_ = false;
};

// What a file under the worktree's .claude folder brings (`rel` is its path in the folder).
// CLAUDE.md and the rules are instructions only.
std::optional<std::string> read_claude_file(std::string_view rel, std::string_view data, ProjectSettings& found) {
  if (rel == "CLAUDE.md" || rel.starts_with("rules/")) return std::nullopt;
  const std::string path = fmt::format(".claude/{}", rel);
  const auto named = [&](std::string_view prefix, std::string_view suffix) -> std::optional<std::string> {
    if (!rel.starts_with(prefix) || !rel.ends_with(suffix) || rel.size() <= prefix.size() + suffix.size())
      return std::nullopt;
    return std::string(rel.substr(prefix.size(), rel.size() - prefix.size() - suffix.size()));
  };
  std::string what;
  if (auto skill = named("skills/", "/SKILL.md"); skill && skill->find('/') == std::string::npos) {
    what = fmt::format("skill {}", *skill);
  } else if (auto command = named("commands/", ".md")) {
    what = fmt::format("command /{}", *command);
  } else if (auto agent = named("agents/", ".md")) {
    what = fmt::format("agent {}", *agent);
  } else if (auto style = named("output-styles/", ".md")) {
    found.others.push_back(line(fmt::format("output style {}: {}", *style, path)));
    return std::nullopt;
  } else {
    found.others.push_back(line(fmt::format("file: {}", path)));
    return std::nullopt;
  }
  found.others.push_back(line(fmt::format("{}: {}", what, path)));
  read_markdown(what, data, found.others);
  return std::nullopt;
}

// What a file under a .codex folder (`folder`, shown whole) brings: the commands and every other
// setting of its configuration, and every other file by its name. A configuration this reader
// cannot read (it reads TOML 1.1, as Codex does) may still be one Codex reads: what it runs is
// then not known, and the card says so.
std::optional<std::string> read_codex_file(const std::string& folder, std::string_view rel, std::string_view data,
                                           ProjectSettings& found) {
  const std::string path = fmt::format("{}/{}", folder, rel);
  if (rel != "config.toml") {
    found.others.push_back(line(fmt::format("Codex file: {}", path)));
    return std::nullopt;
  }
  auto config = vn_core::config::read_codex_config(data);
  if (!config) {
    return fmt::format("{}: cannot be read as TOML ({}); what it runs is not known", path, config.error());
  }
  if (config->commands.empty() && config->settings.empty())
    found.others.push_back(line(fmt::format("Codex settings: {}", path)));
  for (const auto& command : config->commands)
    found.others.push_back(line(fmt::format("{}: {}", path, command)));
  for (const auto& setting : config->settings)
    found.others.push_back(line(fmt::format("{}: {}", path, setting)));
  return std::nullopt;
}

// The word with the worktree put in for $CLAUDE_PROJECT_DIR and ${CLAUDE_PROJECT_DIR}; none when
// anything else in it is left to the shell (another variable, a substitution, a glob, a tilde).
std::optional<std::string> resolve_word(const vn::shell::Token& word, const std::string& root) {
  if (!word.uncertain) return word.text;
  constexpr std::string_view kBraced = "${CLAUDE_PROJECT_DIR}", kPlain = "$CLAUDE_PROJECT_DIR";
  std::string out;
  const std::string_view text = word.text;
  for (size_t at = 0; at < text.size();) {
    const std::string_view rest = text.substr(at);
    const auto ends_name = [&](size_t n) {
      return n == rest.size() || !(std::isalnum(static_cast<unsigned char>(rest[n])) || rest[n] == '_');
    };
    if (rest.starts_with(kBraced)) {
      out += root;
      at += kBraced.size();
    } else if (rest.starts_with(kPlain) && ends_name(kPlain.size())) {
      out += root;
      at += kPlain.size();
    } else {
      out += text[at++];
    }
  }
  if (out.find_first_of("$`*?[{") != std::string::npos || out.starts_with('~')) return std::nullopt;
  return out;
}

// The folders a word of a command may be taken from: the worktree, and each folder a literal `cd`
// before it leads to; none stands for a folder that cannot be told (`cd "$DIR"`, `cd -`, `cd`).
using Folders = std::vector<std::optional<fs::path>>;
// Past this many, a further `cd` adds only a folder that cannot be told.
constexpr size_t kMaxFolders = 16;

// A word of a command and the folders it may be read in.
struct PlacedWord {
  vn::shell::Token word;
  Folders folders;
};

// Adds the folders a `cd` to `target` (none when it has none, or names the previous folder) may
// lead to from each of `folders`. Which one the shell is in depends on what succeeded before and on
// subshells; every one counts.
void change_folder(const std::optional<vn::shell::Token>& target, const fs::path& root, Folders& folders) {
  const auto add = [&](std::optional<fs::path> folder) {
    if (std::ranges::find(folders, folder) != folders.end()) return;
    if (folders.size() >= kMaxFolders) folder.reset();
    if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(std::move(folder));
  };
  std::optional<std::string> to;
  if (target && target->text != "-") to = resolve_word(*target, root.string());
  if (!to || to->empty()) return add(std::nullopt);
  const fs::path path(*to);
  const Folders from = folders;
  for (const auto& folder : from) {
    if (path.is_absolute()) return add(path.lexically_normal());
    if (folder) add((*folder / path).lexically_normal());
  }
}

// The words of a shell command with the folders each may be read in, those of the commands nested
// in it (substitutions, and words holding blanks, such as the script of `bash -c '...'`) included.
// `folders` grows with each `cd` (and `pushd`) met, in the order the text holds them.
void shell_words(std::string_view text, const fs::path& root, std::vector<PlacedWord>& out, Folders& folders,
                 int depth = 0) {
  const vn::shell::Reading reading = vn::shell::read(text);
  // Where the current simple command stands: at its start (assignments may come first), after a
  // redirection operator (its target follows), inside a `cd` and its argument once found.
  bool at_start = true, redirect = false, in_cd = false, options_over = false;
  std::optional<vn::shell::Token> cd_target;
  const auto end_command = [&] {
    if (in_cd) change_folder(cd_target, root, folders);
    at_start = true;
    redirect = in_cd = options_over = false;
    cd_target.reset();
  };
  for (const auto& token : reading.tokens) {
    if (token.is_operator()) {
      if (vn::shell::is_control_operator(token.text)) {
        end_command();
      } else {
        redirect = true;
      }
      continue;
    }
    out.push_back({token, folders});
    if (depth < 4 && !token.uncertain && token.text.find_first_of(" \t\n;&|") != std::string::npos)
      shell_words(token.text, root, out, folders, depth + 1);
    if (redirect) {
      redirect = false;
      continue;
    }
    if (at_start) {
      if (vn::shell::is_assignment(token)) continue;
      at_start = false;
      in_cd = token.fully_plain() && (token.text == "cd" || token.text == "pushd");
      continue;
    }
    if (!in_cd || cd_target) continue;
    if (!options_over && token.fully_plain() && token.text == "--") {
      options_over = true;
    } else if (options_over || !token.text.starts_with('-') || token.text == "-") {
      cd_target = token;
    }
  }
  end_command();
  if (depth < 4) {
    for (const auto& nested : reading.nested) shell_words(nested, root, out, folders, depth + 1);
  }
}

// Whether a word read in a folder that cannot be told looks like a file's path: it has a slash,
// or an extension ("setup.sh").
bool looks_like_file(std::string_view word) {
  if (word.find('/') != std::string_view::npos) return true;
  const size_t dot = word.rfind('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < word.size() &&
         std::isalnum(static_cast<unsigned char>(word[dot + 1]));
}

// The files of the worktree `root` (`real_root` its real folder) that the commands name: each
// word that is a path in it, with the worktree put in for $CLAUDE_PROJECT_DIR and a relative path
// taken from the worktree, where the commands run, and from each folder a literal `cd` before it
// leads to. A path that is no file counts with the files beside it whose names continue it by an
// extension (`node scripts/setup` runs scripts/setup.js). Each such file counts in the hash (a
// path that is not there yet as absent) and is named on the card, with where it leads when it is
// a link out of the worktree; a word whose file cannot be told is named too. False when a file
// cannot be read whole: the answer then cannot be kept.
bool read_named_files(const NamedCommands& commands, const fs::path& root, const fs::path& real_root,
                      std::string& framed, ProjectSettings& found) {
  bool whole = true;
  std::set<std::string> hashed, named;
  const auto name = [&](std::string text) {
    if (named.insert(text).second) found.others.push_back(std::move(text));
  };
  // The names in each folder listed so far, in order.
  std::map<fs::path, std::vector<std::string>> listings;
  // Counts the worktree's file `path` (absolute and normal) that `what` names; with `extensions`,
  // the files beside it whose names continue it by an extension too, when it is none.
  const std::function<void(const std::string&, const fs::path&, bool)> count = [&](const std::string& what,
                                                                                   const fs::path& path,
                                                                                   bool extensions) {
    if (!beneath(path, root)) return;
    std::error_code ec;
    const std::string rel = path.lexically_relative(root).generic_string();
    if (!hashed.insert(rel).second) {
      if (fs::is_regular_file(path, ec)) name(line(fmt::format("{} names the file {}", what, rel)));
      return;
    }
    framed += fmt::format("named{}{}{}", '\0', rel, '\0');
    if (auto out = leads_out(path, real_root)) {
      name(link_out_text(rel, *out));
      framed += fmt::format("link {}\n", out->string());
    }
    if (!fs::is_regular_file(path, ec)) {
      const bool there = fs::exists(path, ec);
      framed += there ? "not a file\n" : "absent\n";
      if (there || !extensions || path.filename().empty()) return;
      const std::string stem = path.filename().string() + ".";
      auto listed = listings.find(path.parent_path());
      if (listed == listings.end()) {
        std::vector<std::string> names;
        for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec))
          names.push_back(it->path().filename().string());
        std::ranges::sort(names);
        listed = listings.emplace(path.parent_path(), std::move(names)).first;
      }
      std::vector<fs::path> beside;
      for (auto name = std::ranges::lower_bound(listed->second, stem);
           name != listed->second.end() && name->starts_with(stem); ++name)
        beside.push_back(path.parent_path() / *name);
      framed += fmt::format("beside {}\n", beside.size());
      for (const auto& file : beside) count(what, file, false);
      return;
    }
    name(line(fmt::format("{} names the file {}", what, rel)));
    // A script or a program may be large: it counts by its own hash.
    auto data = read_capped(path, kMaxFolderBytes);
    if (!data || !*data) {
      whole = false;
      name(line(fmt::format("{}: cannot be read ({})", rel, data ? data->error().message() : "gone")));
    } else if ((*data)->size() > kMaxFolderBytes) {
      whole = false;
      name(line(fmt::format("{}: too large to read (over {} bytes)", rel, kMaxFolderBytes)));
    } else if (auto digest = vn::sha256_hex(**data)) {
      framed += fmt::format("{} {}\n", (*data)->size(), *digest);
    } else {
      whole = false;
    }
  };
  for (const auto& command : commands) {
    std::vector<PlacedWord> words;
    if (command.argv.empty()) {
      Folders folders = {root};
      shell_words(command.shell, root, words, folders);
    } else {
      // Claude Code puts variables in an MCP server's command and arguments: ${NAME}.
      for (const auto& arg : command.argv)
        words.push_back({{.kind = vn::shell::Token::Kind::Word,
                          .text = arg,
                          .plain = arg.size(),
                          .uncertain = arg.find('$') != std::string::npos,
                          .splits = false},
                         {root}});
    }
    for (const auto& [word, folders] : words) {
      auto text = resolve_word(word, root.string());
      if (!text) {
        name(line(fmt::format("{}: cannot tell which file {} is", command.what, word.text)));
        continue;
      }
      if (text->empty()) continue;
      const fs::path path(*text);
      if (path.is_absolute()) {
        count(command.what, path.lexically_normal(), true);
        continue;
      }
      for (const auto& folder : folders) {
        if (!folder) {
          if (looks_like_file(*text))
            name(line(fmt::format("{}: cannot tell which file {} is", command.what, word.text)));
          continue;
        }
        std::error_code ec;
        // A bare name counts when the folder holds it; anything with a slash counts as a path.
        if (text->find('/') == std::string::npos && !fs::exists(fs::symlink_status(*folder / path, ec)))
          continue;
        count(command.what, (*folder / path).lexically_normal(), text->find('/') != std::string::npos);
      }
    }
  }
  return whole;
}

// The worktree's paths (relative, as git writes them) that may take an engine's read out of it:
// every file named as an instruction file (kInstructionFiles) and every link, in any folder. Git
// lists them from its index and the untracked files it sees (ignored ones left out), which stays
// quick in a large tree; a folder git cannot list (no repository) is walked, up to
// kMaxWalkEntries entries. An error when neither can tell.
constexpr size_t kMaxWalkEntries = 200000;
constexpr std::chrono::seconds kListTimeout{60};

std::expected<std::set<std::string>, std::string> links_and_instructions(const fs::path& root) {
  const auto instruction = [](std::string_view rel) {
    const size_t slash = rel.rfind('/');
    return std::ranges::find(kInstructionFiles, rel.substr(slash == std::string_view::npos ? 0 : slash + 1)) !=
           kInstructionFiles.end();
  };
  std::set<std::string> out;
  // The entries of git's output, each ended by a NUL.
  const auto entries = [](std::string_view text) {
    std::vector<std::string_view> list;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = std::min(text.find('\0', at), text.size());
      if (end > at) list.push_back(text.substr(at, end - at));
    }
    return list;
  };
  auto tracked = vn_git::git_bytes(root, {"ls-files", "-z", "--stage"}, kListTimeout);
  auto untracked = tracked ? vn_git::git_bytes(root, {"ls-files", "-z", "--others", "--exclude-standard"},
                                               kListTimeout)
                           : tracked;
  if (tracked && untracked) {
    // "<mode> <object> <stage>\t<path>"; mode 120000 is a link.
    for (std::string_view entry : entries(*tracked)) {
      const size_t tab = entry.find('\t');
      if (tab == std::string_view::npos) continue;
      const std::string_view rel = entry.substr(tab + 1);
      if (entry.starts_with("120000 ") || instruction(rel)) out.emplace(rel);
    }
    std::error_code ec;
    for (std::string_view rel : entries(*untracked)) {
      if (instruction(rel) || fs::is_symlink(fs::symlink_status(root / rel, ec))) out.emplace(rel);
    }
    return out;
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return std::unexpected(fmt::format("cannot be read ({})", ec.message()));
  for (size_t seen = 0; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("cannot be read ({})", ec.message()));
    if (++seen > kMaxWalkEntries) return std::unexpected(fmt::format("more than {} files", kMaxWalkEntries));
    const fs::path& path = it->path();
    if (path.filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = path.lexically_relative(root).generic_string();
    std::error_code e2;
    if (it->is_symlink(e2) || instruction(rel)) out.insert(rel);
  }
  return out;
}

// The instruction files in the worktree's folders that lead out of it (each named with where it
// leads and counted by that in the hash), those the top and the .claude and .codex folders hold
// excepted (they are read with those). A link to a folder out of the worktree counts by the
// instruction files that folder holds. False when the worktree's files could not be listed: the
// card says so and the answer cannot be kept.
bool read_instruction_links(const fs::path& root, const fs::path& real_root, std::string& framed,
                            ProjectSettings& found) {
  auto paths = links_and_instructions(root);
  if (!paths) {
    found.others.push_back(
        line(fmt::format("the worktree's files {}: which of its CLAUDE.md and AGENTS.md files lead out of it "
                         "is not known",
                         paths.error())));
    return false;
  }
  const auto note = [&](const std::string& shown, const fs::path& target) {
    found.others.push_back(link_out_text(shown, target));
    framed += fmt::format("link{}{}{}{}\n", '\0', shown, '\0', target.string());
  };
  for (const std::string& rel : *paths) {
    const size_t slash = rel.find('/');
    const std::string_view top = std::string_view(rel).substr(0, slash);
    if (top == ".claude" || top == ".codex") continue;
    const fs::path path = root / rel;
    std::error_code ec;
    const std::string_view file = std::string_view(rel).substr(rel.rfind('/') + 1);
    if (std::ranges::find(kInstructionFiles, file) != kInstructionFiles.end()) {
      if (slash == std::string::npos) continue;
      if (auto out = leads_out(path, real_root)) note(rel, *out);
      continue;
    }
    if (!fs::is_directory(path, ec) || !leads_out(path, real_root)) continue;
    for (std::string_view name : kInstructionFiles) {
      const fs::path inside = path / name;
      if (!fs::exists(fs::symlink_status(inside, ec))) continue;
      if (auto out = leads_out(inside, real_root)) note(fmt::format("{}/{}", rel, name), *out);
    }
  }
  return true;
}

}  // namespace

ProjectSettings read_project_settings(const fs::path& folder, std::vector<fs::path> own_homes) {
  ProjectSettings found;
  // The hash covers each file's name, whether it is there, and its bytes.
  std::string framed;
  // Where the commands of the file being read are kept, while they are.
  NamedCommands* commands = nullptr;
  // Reads one file into `found`; false when it is not there.
  const auto take = [&](std::string_view name, const fs::path& path) {
    auto read = read_capped(path);
    if (!read) return false;
    framed += name;
    framed += '\0';
    if (!*read) {
      framed += "unreadable\n";
      found.others.push_back(line(fmt::format("{}: cannot be read ({})", name, read->error().message())));
      return true;
    }
    const std::string& data = **read;
    framed += fmt::format("{}\n", data.size());
    framed += data;
    if (data.size() > kMaxProjectSettingsBytes) {
      found.others.push_back(
          fmt::format("{}: too large to read (over {} bytes)", name, kMaxProjectSettingsBytes));
      return true;
    }
    auto doc = vn::parse_json(data);
    if (!doc || !doc->is_object()) {
      found.others.push_back(line(fmt::format("{}: not a JSON object", name)));
      return true;
    }
    read_settings(*doc, found, commands);
    return true;
  };
  fs::path start = fs::absolute(folder).lexically_normal();
  if (!start.has_filename()) start = start.parent_path();
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(start, ec).lexically_normal();
  // A file an engine reads that is a link out of the worktree is named with where it leads.
  const auto note_link = [&](std::string_view name) {
    if (!fs::is_symlink(fs::symlink_status(start / name, ec))) return;
    if (auto out = leads_out(start / name, real_root)) {
      found.others.push_back(link_out_text(name, *out));
      framed += fmt::format("link{}{}{}{}\n", '\0', name, '\0', out->string());
    }
  };
  // The commands of the worktree's own settings, whose files count too.
  NamedCommands worktree_commands;
  commands = &worktree_commands;
  for (std::string_view name : kProjectSettingsFiles) {
    note_link(name);
    if (!take(name, folder / name)) {
      framed += name;
      framed += "\0absent\n";
    }
  }
  commands = nullptr;
  // Claude Code's instructions are no settings, yet a link out of the worktree takes another
  // file to the model.
  for (std::string_view name : kInstructionFiles) note_link(name);
  // So does one in any folder of the worktree: Claude Code reads it with a file of that folder.
  const bool listed = read_instruction_links(start, real_root, framed, found);
  // Claude Code also takes the servers of an .mcp.json in any folder above: they are named with
  // the file they come from.
  for (fs::path above = start.parent_path(); !above.empty(); above = above.parent_path()) {
    const fs::path file = above / ".mcp.json";
    const size_t before = found.servers.size();
    take(file.string(), file);
    for (size_t i = before; i < found.servers.size(); ++i)
      found.servers[i] += fmt::format(" ({})", file.string());
    if (above == above.parent_path()) break;
  }
  FolderReader reader(framed, found);
  // The rest of the worktree's .claude folder: skills, commands, agents, output styles and the
  // files its hooks run.
  reader.read(
      start / ".claude", ".claude",
      [&](std::string_view rel, std::string_view data) { return read_claude_file(rel, data, found); },
      kClaudeSettings, real_root);
  // Codex takes a .codex folder of the worktree or of a folder above it; the user's own Codex
  // home is no repository's.
  std::vector<fs::path> homes = std::move(own_homes);
  if (auto codex_home = vn::env_var("CODEX_HOME")) homes.emplace_back(*codex_home);
  homes.push_back(vn::home_dir() / ".codex");
  for (auto& home : homes) home = fs::weakly_canonical(fs::absolute(home), ec).lexically_normal();
  for (fs::path above = start; !above.empty(); above = above.parent_path()) {
    const fs::path codex = above / ".codex";
    const fs::path real = fs::weakly_canonical(codex, ec).lexically_normal();
    if (std::ranges::find(homes, real) == homes.end()) {
      // The worktree's own .codex is the repository's; one above it is out of the worktree anyway.
      const auto own = above == start ? std::optional<fs::path>(real_root) : std::nullopt;
      reader.read(
          codex, codex.string(),
          [&](std::string_view rel, std::string_view data) {
            return read_codex_file(codex.string(), rel, data, found);
          },
          {}, own);
    }
    if (above == above.parent_path()) break;
  }
  const bool named_whole = read_named_files(worktree_commands, start, real_root, framed, found);
  if (!reader.unhashable() && named_whole && listed) found.hash = vn::sha256_hex(framed).value_or(std::string());
  return found;
}

}  // namespace vendrel::agents
