// What the trust card reads of a worktree beyond its settings files: the files the commands of
// those settings name, read as the shell would find them, where links lead, and the instruction
// files of every folder.
#include "vendrel/agents/project_trust_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <set>

#include "vn_base/encoding.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/shell.hpp"
#include "vn_base/text.hpp"
#include "vn_git/git.hpp"

namespace vendrel::agents::trust_files {

namespace fs = std::filesystem;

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

std::optional<vn::Result<std::string>> read_capped(const fs::path& path, size_t limit) {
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

bool beneath(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

namespace {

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

}  // namespace

std::optional<fs::path> leads_out(const fs::path& path, const fs::path& real_root) {
  fs::path real = real_path(path);
  if (real == real_root || beneath(real, real_root)) return std::nullopt;
  return real;
}

std::string link_out_text(std::string_view shown, const fs::path& target) {
  return line(fmt::format("{}: a link out of the worktree to {}", shown, target.string()));
}

namespace {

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

}  // namespace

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
  const std::function<void(const std::string&, const fs::path&, bool)> count =
      [&](const std::string& what, const fs::path& path, bool extensions) {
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

namespace {

// The worktree's paths (relative, as git writes them) that may take an engine's read out of it:
// every file named as an instruction file (kInstructionFiles) and every link, in any folder. Git
// lists them from its index and the untracked files it sees (ignored ones left out), which stays
// quick in a large tree; a folder git cannot list (no repository) is walked, up to
// kMaxWalkEntries entries. An error when neither can tell.
constexpr size_t kMaxWalkEntries = 200000;
constexpr std::chrono::seconds kListTimeout{60};

// Whether the worktree's path `rel` names an instruction file, in whichever folder.
bool instruction(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return std::ranges::find(kInstructionFiles, rel.substr(slash == std::string_view::npos ? 0 : slash + 1)) !=
         kInstructionFiles.end();
}

std::expected<std::set<std::string>, std::string> links_and_instructions(const fs::path& root) {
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
  auto untracked =
      tracked ? vn_git::git_bytes(root, {"ls-files", "-z", "--others", "--exclude-standard"}, kListTimeout)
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

}  // namespace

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
    if (instruction(rel)) {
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

}  // namespace vendrel::agents::trust_files
