// Reading what a repository brings: the settings files, the .claude and .codex folders, the files
// their commands name and the links out of the worktree, for the trust card and its hash.
#include "vendrel/agents/project_trust.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <span>

#include "vn_base/encoding.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vendrel/agents/project_trust_files.hpp"
#include "vn_core/config.hpp"

namespace vendrel::agents {

namespace {

namespace fs = std::filesystem;
using trust_files::beneath;
using trust_files::kMaxFolderBytes;
using trust_files::leads_out;
using trust_files::line;
using trust_files::link_out_text;
using trust_files::NamedCommand;
using trust_files::NamedCommands;
using trust_files::read_capped;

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

// A JSON value as a short text: strings as they are, anything else as JSON.
std::string text_of(const vn::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return vn::dump_json(value);
}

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
  const bool listed = trust_files::read_instruction_links(start, real_root, framed, found);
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
  const bool named_whole = trust_files::read_named_files(worktree_commands, start, real_root, framed, found);
  if (!reader.unhashable() && named_whole && listed) found.hash = vn::sha256_hex(framed).value_or(std::string());
  return found;
}

}  // namespace vendrel::agents
