// The push check's reading of programs other than git: what they read, write and run, `gh`, the
// files and variables a text may change under a later push (git's configuration, hooks, archives
// unpacked), and the changes of folder, by cd or by a program that runs another.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>

#include "vendrel/agents/command_checks.hpp"
#include "vendrel/agents/command_checks_internal.hpp"

namespace vendrel::agents {

using namespace detail;

namespace detail {

bool reads_only_program(std::string_view p) {
  return one_of(p, {"grep", "egrep", "fgrep", "rg", "ls", "cat", "head", "tail", "less", "more", "wc", "stat",
                    "file", "tree", "du", "diff", "cmp"});
}

bool writes_files(std::string_view p) {
  return one_of(p, {"tee", "cp", "mv", "install", "ln", "dd", "sed", "perl", "truncate", "rsync", "touch", "curl",
                    "wget", "tar", "bsdtar", "unzip", "7z", "7za", "cpio", "scp"}) ||
         p.starts_with("python");
}

bool runs_none_of_its_words(std::string_view p) {
  return reads_only_program(p) ||
         one_of(p, {"echo", "printf",  "which",     "whereis", "type", "man",   "info",  "whatis", "apropos",
                    "apt",  "apt-get", "apt-cache", "dpkg",    "brew", "dnf",   "yum",   "pacman", "apk",
                    "cd",   "pushd",   "mkdir",     "rmdir",   "rm",   "touch", "chmod", "chown",  "cp",
                    "mv",   "ln",      "tee",       "test",    "[",    "curl",  "wget"});
}

// `gh` from its arguments at `from`: harmless for the groups of commands known here, except those
// that change a remote's branches: `repo sync` (destructive with --force), `repo delete`,
// `pr merge`, and `api` with any method but GET (fields make it POST). Another word may be an
// alias or an extension.
PushCheck check_gh(const Command& c, size_t from) {
  std::vector<const Token*> words;
  for (size_t k = from; k < c.size() && words.size() < 2; ++k) {
    if (c[k].uncertain) return PushCheck::Unsure;
    if (one_of(c[k].text, {"-R", "--repo"})) {
      ++k;  // its value
    } else if (!c[k].text.starts_with('-')) {
      words.push_back(&c[k]);
    }
  }
  if (words.empty()) return PushCheck::Harmless;
  const std::string& group = words[0]->text;
  const std::string_view action = words.size() > 1 ? std::string_view(words[1]->text) : std::string_view();
  if (!one_of(group, {"pr", "issue", "repo", "run", "workflow", "auth", "api", "search", "browse", "release",
                      "status", "label", "gist", "help", "version", "completion"})) {
    return PushCheck::Unsure;
  }
  if (group == "repo" && action == "sync") {
    const bool force = std::ranges::any_of(c.begin() + static_cast<std::ptrdiff_t>(from), c.end(),
                                           [](const Token& t) { return t.text == "--force"; });
    return force ? PushCheck::Destructive : PushCheck::Unsure;
  }
  if ((group == "repo" && action == "delete") || (group == "pr" && action == "merge"))
    return PushCheck::Unsure;
  // Closing a pull request can delete its branch, deleting a release its tag, and a repository
  // made public shows every branch.
  auto given = [&](std::string_view name, char letter) {
    return std::ranges::any_of(c.begin() + static_cast<std::ptrdiff_t>(from), c.end(), [&](const Token& t) {
      return t.text == name || t.text.starts_with(fmt::format("{}=", name)) ||
             (letter != 0 && short_option_with(t, letter));
    });
  };
  if ((group == "pr" && action == "close" && given("--delete-branch", 'd')) ||
      (group == "release" && action == "delete" && given("--cleanup-tag", 0)) ||
      (group == "repo" && action == "edit" && given("--visibility", 0))) {
    return PushCheck::Unsure;
  }
  if (group != "api") return PushCheck::Harmless;
  std::optional<std::string> method;
  bool fields = false;
  for (size_t k = from; k < c.size(); ++k) {
    const Token& t = c[k];
    if (t.uncertain && (t.splits || t.text.starts_with('-'))) return PushCheck::Unsure;
    const std::string& w = t.text;
    if ((w == "-X" || w == "--method") && k + 1 < c.size()) {
      if (c[k + 1].uncertain) return PushCheck::Unsure;
      method = lower_ascii(c[++k].text);
    } else if (w.starts_with("--method=")) {
      method = lower_ascii(std::string_view(w).substr(9));
    } else if (w.starts_with("-X")) {
      method = lower_ascii(std::string_view(w).substr(2));
    } else if (w.starts_with("--field") || w.starts_with("--raw-field") || w.starts_with("--input") ||
               ((w.starts_with("-f") || w.starts_with("-F")) && !w.starts_with("--"))) {
      fields = true;
    }
  }
  return method.value_or(fields ? "post" : "get") == "get" ? PushCheck::Harmless : PushCheck::Unsure;
}

}  // namespace detail

namespace {

// A word's text with letters lowered and its empty and "." path components left out, so that
// ".git//config" and ".git/./config" read as ".git/config".
std::string collapsed_path(std::string_view text) {
  std::string out;
  const bool absolute = text.starts_with('/');
  for (size_t start = 0;;) {
    size_t slash = text.find('/', start);
    std::string_view part = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!part.empty() && part != ".") {
      if (!out.empty() || absolute) out += '/';
      out += part;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return lower_ascii(out);
}

bool path_name_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' || ch == '.';
}

// Whether `needle` stands in `s` as whole path components: nothing of a name right before or
// after it.
bool has_component(std::string_view s, std::string_view needle) {
  for (size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + 1)) {
    const size_t end = at + needle.size();
    if ((at == 0 || !path_name_char(s[at - 1])) &&
        (end == s.size() || !path_name_char(s[end]))) {
      return true;
    }
  }
  return false;
}

// Whether a word names git's configuration files, a `.git` folder or anything in one (its
// configuration and hooks, or the `.git` file that says where a worktree's repository is).
bool names_git_settings(std::string_view text) {
  const std::string s = collapsed_path(text);
  return s.find("gitconfig") != std::string::npos || s.find("git/config") != std::string::npos ||
         s.find("config.worktree") != std::string::npos || has_component(s, ".git") ||
         has_component(s, ".config/git");
}

// Whether a word names a file called `config` (`config`, `x/config`, `of=config`).
bool names_config_file(std::string_view text) {
  const std::string s = collapsed_path(text);
  const size_t cut = s.find_last_of("/=");
  return std::string_view(s).substr(cut == std::string::npos ? 0 : cut + 1) == "config";
}

// Programs that only read the files their words name.
bool reads_only(const Command& c) {
  size_t first = program_index(c);
  auto p = first < c.size() ? program(c[first]) : std::nullopt;
  if (!p) return false;
  if (*p == "find") {
    return std::ranges::none_of(c, [](const Token& t) {
      return one_of(t.text, {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0", "-fprintf",
                             "-fls"});
    });
  }
  return reads_only_program(*p);
}


// Variables known to change nothing git reads or runs: the locale, the time zone, the terminal.
bool harmless_variable(std::string_view name) {
  return name.starts_with("LC_") || one_of(name, {"LANG", "LANGUAGE", "TZ", "TERM", "NO_COLOR", "COLUMNS", "LINES"});
}

// Whether the command sets a variable not known to be harmless, for the programs it runs or in
// the shell that runs the next ones: assignments before the command, after env, sudo and the
// declaring builtins, names given to export and the like, to read, printf -v and for, and
// assignments inside expansions (${NAME:=value}).
bool sets_variable(const Command& c) {
  auto named = [](std::string_view name) { return !harmless_variable(name); };
  // Keywords are told by their text alone here, so that quoting one changes nothing.
  size_t i = 0;
  for (; i < c.size(); ++i) {
    if (auto name = assigned_name(c[i].text)) {
      if (named(*name)) return true;
    } else if (!one_of(c[i].text, {"!", "{", "if", "then", "else", "elif", "do", "while", "until", "time"})) {
      break;
    }
  }
  for (const auto& t : c) {
    if (t.uncertain && t.text.find("${") != std::string::npos && t.text.find('=') != std::string::npos) return true;
  }
  for (size_t k = i; k < c.size(); ++k) {
    auto p = program(c[k]);
    if (!p) continue;
    const bool declares = one_of(*p, {"export", "declare", "typeset", "local", "readonly"});
    if (declares || one_of(*p, {"env", "sudo", "doas"})) {
      for (size_t j = k + 1; j < c.size(); ++j) {
        const std::string& w = c[j].text;
        if (auto name = assigned_name(w)) {
          if (named(*name)) return true;
        } else if (declares && is_variable_name(w)) {
          if (named(w)) return true;
        } else if (!w.starts_with('-')) {
          break;
        }
      }
    }
    if (one_of(*p, {"for", "select"}) && k + 1 < c.size() && named(c[k + 1].text)) return true;
    if (one_of(*p, {"read", "mapfile", "readarray"})) {
      for (size_t j = k + 1; j < c.size(); ++j) {
        if (is_variable_name(c[j].text) && named(c[j].text)) return true;
      }
    }
    if (*p == "printf" && k + 2 < c.size() && c[k + 1].text == "-v" && named(c[k + 2].text)) return true;
  }
  return false;
}

// Whether a word left unsettled by globs alone can neither reach git's files nor become an
// option: it holds no other expansion, begins with a name or a path (not with "-" or a glob),
// and no component with a glob in it begins with "." or "[", which could match a dot name such
// as ".git" (`src/*.ts`, but not `*.ts`, `.gi?` or `$(…)`).
bool harmless_glob(const Token& t) {
  const std::string_view w = t.text;
  if (w.empty() || w.find_first_of("$`{}~()") != std::string_view::npos ||
      std::string_view("*?[-").find(w[0]) != std::string_view::npos) {
    return false;
  }
  for (size_t start = 0; start <= w.size();) {
    size_t slash = std::min(w.find('/', start), w.size());
    std::string_view part = w.substr(start, slash - start);
    if (part.find_first_of("*?[") != std::string_view::npos &&
        (part.starts_with('.') || part.starts_with('['))) {
      return false;
    }
    start = slash + 1;
  }
  return true;
}

// Whether a command may run git: a word naming git or one of its dashed programs, or a command
// word whose value the text does not settle.
bool runs_git(const Command& c) {
  size_t first = program_index(c);
  if (first < c.size() && c[first].uncertain) return true;
  return std::ranges::any_of(c, [](const Token& t) {
    auto p = program(t);
    return p && (*p == "git" || p->starts_with("git-"));
  });
}

// Programs known to write no file and to change nothing, and the shell's own words that only set
// variables or steer the script; git, gh and the changes of folder, which are judged by their own
// rules.
bool judged_elsewhere(std::string_view p) {
  return reads_only_program(p) ||
         one_of(p, {"echo", "printf",  "which",   "whereis",  "type",     "test",  "[",     "[[",   "true",
                    "false", ":",      "basename", "dirname", "realpath", "readlink", "pwd",  "date",  "sleep",
                    "for",  "select",  "case",    "export",   "local",    "declare", "typeset", "readonly",
                    "unset", "shift",  "set",     "read",     "return",   "exit",  "wait",  "let",  "git",
                    "gh",   "cd",      "pushd",   "popd"});
}

// Whether a command unpacks an archive (`tar xf`, `tar -x`, `unzip`, `7z x`, `cpio -i`).
bool unpacks_archive(const Command& c, size_t first) {
  auto p = first < c.size() ? program(c[first]) : std::nullopt;
  if (!p) return false;
  auto args = std::span(c).subspan(first + 1);
  auto any = [&](auto pred) { return std::ranges::any_of(args, pred); };
  const std::string_view lead = args.empty() ? std::string_view() : std::string_view(args[0].text);
  if (one_of(*p, {"tar", "bsdtar", "gtar"})) {
    if (!lead.empty() && !lead.starts_with('-') && lead.find('x') != std::string_view::npos) return true;
    return any([](const Token& t) {
      std::string_view name = std::string_view(t.text).substr(0, t.text.find('='));
      return short_option_with(t, 'x') ||
             (name.size() >= 5 && (std::string_view("--extract").starts_with(name) ||
                                   std::string_view("--get").starts_with(name)));
    });
  }
  if (*p == "unzip") {
    // Listing, testing and printing write nothing.
    return !any([](const Token& t) {
      return std::ranges::any_of(std::string_view("ltvZpcz"), [&](char l) { return short_option_with(t, l); });
    });
  }
  if (one_of(*p, {"7z", "7za", "7zr", "unrar"})) return any([](const Token& t) { return one_of(t.text, {"x", "e"}); });
  if (one_of(*p, {"ar", "jar"})) return lead.find('x') != std::string_view::npos;
  if (*p == "cpio") return any([](const Token& t) { return short_option_with(t, 'i') || t.text == "--extract"; });
  return false;
}

}  // namespace

namespace detail {

// What the text may change of the configuration a push follows, apart from what git's own
// commands set: unsure when it names git's configuration, writes a file named `config`, writes
// after moving to a folder it does not settle, or sets variables where it runs git.
PushCheck check_settings(const ShellCommands& commands) {
  bool moved = false, writes = false;
  for (const auto& r : commands.redirections) {
    if (names_git_settings(r.target.text)) return PushCheck::Unsure;
    const bool write = r.op.find('>') != std::string::npos;
    if (write && !r.op.ends_with(">&")) writes = true;
    if (write && names_config_file(r.target.text)) return PushCheck::Unsure;
    // A computed target ("$(git rev-parse --git-path config)", ".gi?", ~/.gi?config) may be any
    // of git's files; after ">&" one that is no descriptor number names a file too.
    if (write && r.target.uncertain && !harmless_glob(r.target)) return PushCheck::Unsure;
    // In a script run by xargs or find the target may be what they read or find.
    if (write && r.fed && !r.op.ends_with(">&") && r.target.text != "/dev/null") return PushCheck::Unsure;
  }
  bool git = false, variables = false;
  for (size_t index = 0; index < commands.commands.size(); ++index) {
    const Command& c = commands.commands[index];
    const bool exempt = reads_only(c);
    for (const auto& t : c) {
      const bool blank = t.text.find_first_of(" \t\n") != std::string::npos;
      if ((!exempt || t.uncertain || blank) && names_git_settings(t.text)) return PushCheck::Unsure;
    }
    size_t first = program_index(c);
    auto p = first < c.size() ? program(c[first]) : std::nullopt;
    if (p && writes_files(*p)) {
      writes = true;
      for (size_t k = first + 1; k < c.size(); ++k) {
        // A computed word may be the file written, an option naming it, or what a link leads to.
        if (names_config_file(c[k].text)) return PushCheck::Unsure;
        if (c[k].uncertain && (*p == "ln" || !harmless_glob(c[k]))) return PushCheck::Unsure;
        // A link to a repository or to its hooks gives a second way into them.
        const std::string target = collapsed_path(c[k].text);
        if (*p == "ln" && (target.ends_with(".git") || has_component(target, "hooks")))
          return PushCheck::Unsure;
      }
    }
    if (p && !judged_elsewhere(*p)) {
      // A program not known to write nothing may write where a computed word points
      // (`curl -o "$(git rev-parse --git-path config)"`, `tar -C "$D"`), or anywhere in a script
      // run by xargs or find; an archive unpacked may hold a `.git` of its own.
      if (commands.fed[index] || unpacks_archive(c, first)) return PushCheck::Unsure;
      for (size_t k = first + 1; k < c.size(); ++k) {
        if (c[k].uncertain && !harmless_glob(c[k])) return PushCheck::Unsure;
      }
    }
    // Files written by a program whose words come from the input or from what find finds.
    bool fed = false;
    for (const auto& t : c) {
      auto q = program(t);
      if (q && fed && writes_files(*q)) return PushCheck::Unsure;
      fed = fed || (q && one_of(*q, {"xargs", "parallel", "find"}));
    }
    if (p && one_of(*p, {"cd", "pushd", "popd"})) {
      moved = moved || *p == "popd" || std::ranges::any_of(c.begin() + first + 1, c.end(), [](const Token& t) {
        return t.uncertain || t.text == "-";
      });
    }
    git = git || runs_git(c);
    variables = variables || sets_variable(c);
  }
  if ((moved && writes) || (git && variables)) return PushCheck::Unsure;
  return PushCheck::Harmless;
}

}  // namespace detail

namespace {

// Options by which a program that runs another command first moves to the folder given.
struct FolderOption {
  std::string_view program;
  OptionSpelling spelling;
};
// clang-format off
constexpr FolderOption kFolderOptions[]{
    {"env", {.letter = 'C', .name = "--chdir"}},
    {"sudo", {.letter = 'D', .name = "--chdir"}},
    {"nsenter", {.letter = 'w', .name = "--wd"}},
    {"unshare", {.name = "--wd"}},
    {"systemd-run", {.name = "--working-directory"}},
    {"parallel", {.name = "--workdir"}},
    {"parallel", {.name = "--wd"}},
};
// clang-format on

// Where the options of a runner at word `i` end: at the first word that is neither an option nor
// an option's value, the command it runs.
size_t runner_options_end(const Command& c, size_t i, std::string_view p) {
  std::string_view valued_letters;
  if (p == "env") valued_letters = "uCSa";
  if (p == "sudo") valued_letters = "ugpCDhrtTUR";
  if (one_of(p, {"su", "runuser"})) valued_letters = "cCgGsw";
  size_t k = i + 1;
  for (; k < c.size(); ++k) {
    const std::string& w = c[k].text;
    if (w == "-") continue;  // su's login
    if (w == "--" || !w.starts_with('-')) break;
    if (w.starts_with("--")) {
      if (w.find('=') == std::string::npos &&
          one_of(w, {"--user", "--group", "--chdir", "--prompt", "--close-from", "--host", "--role", "--type",
                     "--command-timeout", "--other-user", "--unset", "--split-string", "--argv0", "--command",
                     "--session-command", "--shell", "--supp-group", "--whitelist-environment", "--wd",
                     "--working-directory", "--workdir"})) {
        ++k;
      }
      continue;
    }
    const size_t letter = w.find_first_of(valued_letters, 1);
    if (letter != std::string::npos && letter + 1 == w.size()) ++k;
  }
  return std::min(k, c.size());
}

// Whether a program in the command runs the next one in another folder, as a cd would: `env -C`,
// `sudo -D`, a login (`sudo -i`, `su -`, `su -l`), which moves to a home folder, `chroot`, and
// `find -execdir`, which runs in the folder of each file found. A runner's options stand before
// the git it runs.
bool runner_changes_folder(const Command& c) {
  for (size_t i = 0; i < c.size(); ++i) {
    auto p = program(c[i]);
    if (!p) continue;
    if (*p == "find" && std::ranges::any_of(c, [](const Token& t) { return one_of(t.text, {"-execdir", "-okdir"}); }))
      return true;
    if (*p == "chroot") return true;
    const Command options(c.begin() + static_cast<std::ptrdiff_t>(i),
                          c.begin() + static_cast<std::ptrdiff_t>(runner_options_end(c, i, *p)));
    for (const auto& f : kFolderOptions) {
      if (f.program != *p) continue;
      for (const auto& folder : option_values(options, 1, f.spelling)) {
        if (!one_of(folder, {".", "./"})) return true;
      }
    }
    const bool login =
        (*p == "sudo" && std::ranges::any_of(options, [](const Token& t) {
           return t.text == "--login" || short_option_with(t, 'i');
         })) ||
        (one_of(*p, {"su", "runuser"}) && std::ranges::any_of(options, [](const Token& t) {
           return t.text == "-" || t.text == "--login" || short_option_with(t, 'l');
         }));
    if (login) return true;
  }
  return false;
}

}  // namespace

namespace detail {

// Whether the text runs commands in another folder: a cd, pushd or popd anywhere (a loop may run
// one before a git that stands earlier in the text), other than into the same folder, or a
// runner's change of folder.
bool changes_folder(const ShellCommands& commands) {
  return std::ranges::any_of(commands.commands, [](const Command& c) {
    if (runner_changes_folder(c)) return true;
    size_t first = program_index(c);
    auto p = first < c.size() ? program(c[first]) : std::nullopt;
    if (!p || !one_of(*p, {"cd", "pushd", "popd"})) return false;
    for (size_t k = first + 1; k < c.size(); ++k) {
      const Token& t = c[k];
      if (!t.uncertain && t.text.size() > 1 && t.text.starts_with('-')) continue;  // -P, -L, --
      return t.uncertain || !one_of(t.text, {".", "./"});
    }
    return true;  // cd alone goes home, popd back
  });
}

}  // namespace detail

}  // namespace vendrel::agents
