// The push check's reading of git itself: its own options and configuration, the subcommands that
// write configuration for later pushes (config, remote, clone, init), the commands git runs from
// its subcommands' options, and the options and refspecs of `git push`.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>

#include "vendrel/agents/command_checks.hpp"
#include "vendrel/agents/command_checks_internal.hpp"

namespace vendrel::agents {

using namespace detail;

namespace {

// Git's own options before its subcommand: those that take the next word, and flags.
bool git_option_takes_word(std::string_view w) {
  return one_of(w, {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix",
                    "--attr-source"});
}

// Configuration keys known to change neither what a push sends nor what runs around it.
bool harmless_key(std::string_view key) {
  const std::string k = lower_ascii(key);
  return k.starts_with("color.") || k.starts_with("advice.") ||
         one_of(k, {"user.name", "user.email", "init.defaultbranch", "core.autocrlf", "core.quotepath",
                    "core.filemode", "pull.rebase", "pull.ff", "merge.conflictstyle"});
}

// Git's own options known to leave its configuration, its repository and the programs it runs as
// they are: flags, and those taking a value (the value after "=" or as the next word).
bool harmless_git_option(std::string_view name, bool with_value) {
  if (with_value) return one_of(name, {"-C", "--work-tree", "--namespace"});
  return one_of(name, {"--no-pager", "-p", "--paginate", "-P", "--no-replace-objects", "--literal-pathspecs",
                       "--glob-pathspecs", "--noglob-pathspecs", "--icase-pathspecs", "--no-optional-locks",
                       "--no-advice", "--version", "--help", "-h"});
}

bool config_false(std::string_view v) {
  return one_of(lower_ascii(v), {"false", "no", "off", "0", ""});
}

void read_git_config(std::string_view setting, GitStart& g) {
  size_t eq = setting.find('=');
  std::string key = lower_ascii(setting.substr(0, eq));
  std::optional<std::string_view> value;
  if (eq != std::string_view::npos) value = setting.substr(eq + 1);
  const bool mirror = key.starts_with("remote.") && key.ends_with(".mirror");
  if (mirror && (!value || !config_false(*value))) {
    g.forcing_config = true;
  } else if (key.starts_with("remote.") && key.ends_with(".push") && value &&
             (value->find('+') != std::string_view::npos || value->starts_with(':'))) {
    g.forcing_config = true;
  } else if (!harmless_key(key) && !(mirror && value && config_false(*value))) {
    // Mirroring turned off for one run only takes away.
    g.unknown_config = true;
  }
}

}  // namespace

namespace detail {

std::string lower_ascii(std::string_view text) {
  std::string out;
  for (char ch : text) out += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  return out;
}

GitStart read_git_start(const Command& c, size_t git) {
  GitStart g;
  size_t k = git + 1;
  while (k < c.size()) {
    const Token& t = c[k];
    if (t.uncertain) {
      g.unknown_config = true;
      break;
    }
    const std::string& w = t.text;
    if (!w.starts_with('-')) break;
    if (git_option_takes_word(w)) {
      if (k + 1 < c.size()) {
        if (c[k + 1].uncertain) g.unknown_config = true;
        if (w == "-c") {
          read_git_config(c[k + 1].text, g);
        } else if (w == "-C") {
          g.other_folder = g.other_folder || !one_of(c[k + 1].text, {".", "", "./"});
        } else if (w == "--config-env") {
          g.unknown_config = true;
        } else if (!harmless_git_option(w, true)) {
          g.unknown_option = true;
        }
      }
      k += 2;
      continue;
    }
    size_t eq = w.find('=');
    if (w.starts_with("--config-env=")) g.unknown_config = true;
    if (!harmless_git_option(std::string_view(w).substr(0, eq), eq != std::string::npos)) g.unknown_option = true;
    ++k;  // a flag, or an option with its value after "=" (an unknown one makes git stop)
  }
  g.subcommand = std::min(k, c.size());
  return g;
}

}  // namespace detail

namespace {

// Long options of `git push` that force, delete, prune or mirror; git takes any unique prefix
// of a long option, and a prefix shared with others only fails.
constexpr std::array<std::string_view, 6> kDestructiveLong{
    "--force", "--force-with-lease", "--force-if-includes", "--delete", "--prune", "--mirror"};

}  // namespace

namespace detail {

bool destructive_push_word(std::string_view w) {
  if (w.starts_with("--")) {
    std::string_view name = w.substr(0, w.find('='));
    if (name.starts_with("--force")) return true;
    if (name.size() <= 2) return false;
    for (auto option : kDestructiveLong) {
      if (option.starts_with(name)) return true;
    }
    return false;
  }
  if (w.starts_with('-') &&
      (w.find('f') != std::string_view::npos || w.find('d') != std::string_view::npos)) {
    return true;
  }
  return w.starts_with('+') || w.starts_with(':') || w.find(":+") != std::string_view::npos;
}

}  // namespace detail

namespace {

// git's own commands (git 2.39: its builtins and the programs of its exec path). git runs one of
// these before it looks for an alias of the same name, so only another subcommand may be an
// alias, or a git-<name> program found on the PATH. `subtree` is left out: it pushes.
// clang-format off
constexpr std::array<std::string_view, 165> kGitCommands{
    "add", "add--interactive", "am", "annotate", "apply", "archive", "bisect", "bisect--helper", "blame",
    "branch", "bugreport", "bundle", "cat-file", "check-attr", "check-ignore", "check-mailmap",
    "check-ref-format", "checkout", "checkout--worker", "checkout-index", "cherry", "cherry-pick", "clean",
    "clone", "column", "commit", "commit-graph", "commit-tree", "config", "count-objects", "credential",
    "credential-cache", "credential-cache--daemon", "credential-store", "daemon", "describe", "diagnose",
    "diff", "diff-files", "diff-index", "diff-tree", "difftool", "difftool--helper", "env--helper",
    "fast-export", "fast-import", "fetch", "fetch-pack", "filter-branch", "fmt-merge-msg", "for-each-ref",
    "for-each-repo", "format-patch", "fsck", "fsck-objects", "fsmonitor--daemon", "gc", "get-tar-commit-id",
    "grep", "hash-object", "help", "hook", "http-backend", "http-fetch", "http-push", "imap-send",
    "index-pack", "init", "init-db", "instaweb", "interpret-trailers", "log", "ls-files", "ls-remote",
    "ls-tree", "mailinfo", "mailsplit", "maintenance", "merge", "merge-base", "merge-file", "merge-index",
    "merge-octopus", "merge-one-file", "merge-ours", "merge-recursive", "merge-recursive-ours",
    "merge-recursive-theirs", "merge-resolve", "merge-subtree", "merge-tree", "mergetool", "mktag", "mktree",
    "multi-pack-index", "mv", "name-rev", "notes", "pack-objects", "pack-redundant", "pack-refs", "patch-id",
    "pickaxe", "prune", "prune-packed", "pull", "push", "quiltimport", "range-diff", "read-tree", "rebase",
    "receive-pack", "reflog", "remote", "remote-ext", "remote-fd", "remote-ftp", "remote-ftps", "remote-http",
    "remote-https", "repack", "replace", "request-pull", "rerere", "reset", "restore", "rev-list",
    "rev-parse", "revert", "rm", "send-pack", "sh-i18n--envsubst", "shell", "shortlog", "show", "show-branch",
    "show-index", "show-ref", "sparse-checkout", "stage", "stash", "status", "stripspace", "submodule",
    "submodule--helper", "switch", "symbolic-ref", "tag", "unpack-file", "unpack-objects", "update-index",
    "update-ref", "update-server-info", "upload-archive", "upload-archive--writer", "upload-pack", "var",
    "verify-commit", "verify-pack", "verify-tag", "version", "web--browse", "whatchanged", "worktree",
    "write-tree"};
// clang-format on

}  // namespace

namespace detail {

bool is_git_command(std::string_view name) {
  return std::ranges::find(kGitCommands, name) != kGitCommands.end();
}

}  // namespace detail

namespace {

// Whether every key of a configuration section is known to be harmless.
bool harmless_section(std::string_view section) {
  const std::string s = lower_ascii(section);
  return one_of(s.substr(0, s.find('.')), {"color", "advice"});
}

// A configuration value set for `key`: whether it makes later pushes force, mirror or delete.
PushCheck setting_check(std::string_view key, std::string_view value, int depth) {
  GitStart g;
  read_git_config(fmt::format("{}={}", key, value), g);
  if (g.forcing_config) return PushCheck::Destructive;
  if (lower_ascii(key).starts_with("alias.")) {
    // An alias runs a shell command ("!...") or git with these words.
    PushCheck alias = value.starts_with('!') ? check_push_text(value.substr(1), depth + 1)
                                             : check_push_text(fmt::format("git {}", value), depth + 1);
    if (alias == PushCheck::Destructive) return alias;
  }
  return PushCheck::Unsure;
}

}  // namespace

namespace detail {

// `git config` from its arguments at `from`: reads and writes of keys known to be harmless are
// harmless; a write of any other key is unsure, or destructive when it makes pushes force, mirror
// or delete.
PushCheck check_git_config(const Command& c, size_t from, int depth) {
  enum class Mode : uint8_t { Unstated, Read, Write, Sections, Edit };
  Mode mode = Mode::Unstated;
  size_t k = from;
  for (; k < c.size(); ++k) {
    const Token& t = c[k];
    if (t.uncertain) return PushCheck::Unsure;
    const std::string& w = t.text;
    if (w == "--") {
      ++k;
      break;
    }
    if (!w.starts_with('-')) break;
    if (one_of(w, {"-f", "--file", "--blob", "--type", "--default", "--comment"})) {
      ++k;
    } else if (one_of(w, {"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--list", "-l",
                          "--get-color", "--get-colorbool"})) {
      mode = Mode::Read;
    } else if (one_of(w, {"--add", "--replace-all", "--unset", "--unset-all"})) {
      mode = Mode::Write;
    } else if (one_of(w, {"--rename-section", "--remove-section"})) {
      mode = Mode::Sections;
    } else if (one_of(w, {"-e", "--edit"})) {
      mode = Mode::Edit;
    }
  }
  std::vector<const Token*> args;
  for (; k < c.size(); ++k) args.push_back(&c[k]);
  // Newer versions name the action as a subcommand.
  if (mode == Mode::Unstated && !args.empty() && !args[0]->uncertain) {
    const std::string& first = args[0]->text;
    if (one_of(first, {"set", "unset"})) mode = Mode::Write;
    if (one_of(first, {"rename-section", "remove-section"})) mode = Mode::Sections;
    if (first == "edit") mode = Mode::Edit;
    if (one_of(first, {"get", "list"})) mode = Mode::Read;
    if (mode != Mode::Unstated) args.erase(args.begin());
  }
  if (mode == Mode::Edit) return PushCheck::Unsure;
  if (mode == Mode::Read || args.empty()) return PushCheck::Harmless;
  if (mode == Mode::Unstated) mode = args.size() >= 2 ? Mode::Write : Mode::Read;
  if (mode == Mode::Read) return PushCheck::Harmless;
  if (mode == Mode::Sections) {
    for (const Token* a : args) {
      if (a->uncertain || !harmless_section(a->text)) return PushCheck::Unsure;
    }
    return PushCheck::Harmless;
  }
  if (args[0]->uncertain) return PushCheck::Unsure;
  if (harmless_key(args[0]->text)) return PushCheck::Harmless;
  if (args.size() < 2 || args[1]->uncertain) return PushCheck::Unsure;
  return setting_check(args[0]->text, args[1]->text, depth);
}

// `git remote` from its arguments at `from`: adding a remote that mirrors pushes is
// destructive; adding, renaming, removing or changing one is unsure.
PushCheck check_git_remote(const Command& c, size_t from) {
  size_t k = from;
  while (k < c.size() && !c[k].uncertain && c[k].text.starts_with('-')) ++k;
  if (k >= c.size()) return PushCheck::Harmless;
  if (c[k].uncertain) return PushCheck::Unsure;
  const std::string& sub = c[k].text;
  if (sub == "add") {
    for (size_t j = k + 1; j < c.size(); ++j) {
      if (c[j].text == "--mirror" || c[j].text == "--mirror=push") return PushCheck::Destructive;
    }
    return PushCheck::Unsure;
  }
  if (one_of(sub, {"rename", "remove", "rm", "set-url", "set-branches"})) return PushCheck::Unsure;
  return PushCheck::Harmless;
}

}  // namespace detail

namespace {

// Options of git's subcommands whose value git runs as a command.
struct CommandOption {
  std::string_view sub;
  OptionSpelling spelling;
};
// clang-format off
constexpr CommandOption kCommandOptions[]{
    {"rebase", {.letter = 'x', .name = "--exec", .prefix = 4}},
    {"fetch", {.name = "--upload-pack", .prefix = 5}},
    {"pull", {.name = "--upload-pack", .prefix = 5}},
    {"ls-remote", {.name = "--upload-pack", .prefix = 5}},
    {"fetch-pack", {.name = "--upload-pack", .prefix = 5}},
    {"fetch-pack", {.name = "--exec", .prefix = 4}},
    {"archive", {.name = "--exec", .prefix = 4}},
    {"push", {.name = "--receive-pack", .prefix = 5}},
    {"push", {.name = "--exec", .prefix = 4}},
    {"send-pack", {.name = "--receive-pack", .prefix = 5}},
    {"send-pack", {.name = "--exec", .prefix = 4}},
    {"difftool", {.letter = 'x', .name = "--extcmd", .prefix = 5}},
    {"grep", {.letter = 'O', .name = "--open-files-in-pager", .prefix = 4, .optional = true}},
    {"instaweb", {.letter = 'd', .name = "--httpd", .prefix = 4}},
    {"instaweb", {.letter = 'b', .name = "--browser", .prefix = 4}},
    {"filter-branch", {.name = "--setup"}},
    {"filter-branch", {.name = "--env-filter"}},
    {"filter-branch", {.name = "--tree-filter"}},
    {"filter-branch", {.name = "--index-filter"}},
    {"filter-branch", {.name = "--parent-filter"}},
    {"filter-branch", {.name = "--msg-filter"}},
    {"filter-branch", {.name = "--commit-filter"}},
    {"filter-branch", {.name = "--tag-name-filter"}},
};
// clang-format on

}  // namespace

namespace detail {

// The commands git's subcommand `sub` (its arguments at `from`) runs of those the text gives it:
// the values of its command options, `bisect run`'s command and `submodule foreach`'s, which runs
// in each submodule, another repository. `for-each-repo` runs git in other repositories.
PushCheck check_git_runs(const Command& c, std::string_view sub, size_t from, int depth) {
  PushCheck result = PushCheck::Harmless;
  for (const auto& option : kCommandOptions) {
    if (option.sub != sub) continue;
    for (const auto& script : option_values(c, from, option.spelling)) {
      result = worse(result, check_push_text(script, depth + 1));
    }
  }
  if (sub == "for-each-repo") return PushCheck::Unsure;
  if (sub != "bisect" && sub != "submodule") return result;
  size_t k = from;
  while (k < c.size() && c[k].text.starts_with('-')) ++k;
  if (k >= c.size() || c[k].text != (sub == "bisect" ? "run" : "foreach")) return result;
  ++k;
  while (sub == "submodule" && k < c.size() && c[k].text.starts_with('-')) ++k;
  if (k >= c.size()) return result;
  // One word is a script for the shell; several are a command and its arguments.
  std::string command = c[k].text;
  if (k + 1 < c.size()) {
    std::vector<std::string> words;
    for (; k < c.size(); ++k) words.push_back(c[k].text);
    command = vn::shell::join(words);
  }
  return worse(result, check_push_text(command, depth + 1, /*moved=*/sub == "submodule"));
}

}  // namespace detail

namespace {

// Whether the repository a push names is a path on this machine rather than a remote's name or a
// URL of another host: git runs the hooks of a repository there (`hooks/pre-receive`), and its
// configuration, which the project may have brought. A bare name is taken as a remote's.
bool local_repository(std::string_view w) {
  if (w.starts_with("file:")) return true;
  if (w.find("://") != std::string_view::npos) return false;
  const size_t colon = w.find(':'), slash = w.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return false;
  return slash != std::string_view::npos || w.starts_with('.') || w.starts_with('~');
}

// Long options of `git push` known to neither force, delete, prune nor mirror, nor run anything
// of their own; the last three take a value.
// clang-format off
constexpr std::array<std::string_view, 27> kHarmlessPushLong{
    "--set-upstream", "--dry-run", "--follow-tags", "--no-follow-tags", "--tags", "--all", "--branches",
    "--quiet", "--verbose", "--progress", "--no-progress", "--porcelain", "--atomic", "--no-atomic",
    "--verify", "--no-verify", "--thin", "--no-thin", "--no-force-with-lease", "--signed", "--no-signed",
    "--ipv4", "--ipv6", "--no-recurse-submodules", "--push-option", "--repo", "--recurse-submodules"};
// clang-format on

// What a refspec pushes from (the word before ":", the whole word without one): harmless when
// it is a name (a branch, a tag, a path of refs or a pattern of them, `HEAD` or `@`, with `~N`
// and `^N` after it, or `^` before it, which leaves refs out). An all-zero object id, which git
// reads as no object, deletes the branch it is pushed to; any other object id, and what reads
// as one, is not a name.
PushCheck refspec_source_check(std::string_view spec) {
  std::string_view source = spec.substr(0, spec.find(':'));
  if (source.starts_with('^')) source.remove_prefix(1);
  const size_t relative = source.find_first_of("~^");
  std::string_view name = source.substr(0, relative);
  auto all_of = [](std::string_view s, std::string_view chars) {
    return std::ranges::all_of(s, [&](char ch) { return chars.find(ch) != std::string_view::npos; });
  };
  if ((name.size() == 40 || name.size() == 64) && all_of(name, "0")) return PushCheck::Destructive;
  if (name.empty() || (name.size() >= 4 && all_of(name, "0123456789abcdefABCDEF"))) return PushCheck::Unsure;
  if (relative != std::string_view::npos && !all_of(source.substr(relative), "~^0123456789")) {
    return PushCheck::Unsure;  // ^{tree}, ^{/text}
  }
  const bool name_chars = std::ranges::all_of(name, [](char ch) {
    return static_cast<unsigned char>(ch) > 0x20 && ch != 0x7f &&
           std::string_view("\\?[:").find(ch) == std::string_view::npos;
  });
  if (!name_chars || name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) {
    return PushCheck::Unsure;
  }
  return PushCheck::Harmless;
}

}  // namespace

namespace detail {

// `git push` from its arguments at `from`, once no word of it is destructive: harmless when every
// option is one known to be harmless and every refspec after the repository pushes from a name.
PushCheck check_push_options(const Command& c, size_t from) {
  PushCheck result = PushCheck::Harmless;
  bool repository = true, options = true;
  auto positional = [&](std::string_view w) {
    PushCheck source = refspec_source_check(w);
    // The first word is the repository even after --repo; one that reads as a deletion is
    // called so all the same.
    if (std::exchange(repository, false) && source != PushCheck::Destructive) {
      if (local_repository(w)) result = worse(result, PushCheck::Unsure);
      return;
    }
    result = worse(result, source);
  };
  for (size_t k = from; k < c.size(); ++k) {
    const std::string& w = c[k].text;
    if (options && w == "--") {
      options = false;
      continue;
    }
    if (!options || !w.starts_with('-') || w == "-") {
      positional(w);
      continue;
    }
    if (w.starts_with("--")) {
      std::string_view name = std::string_view(w).substr(0, w.find('='));
      // git takes a unique prefix of a long option.
      auto known = name.size() > 2 ? std::ranges::find_if(kHarmlessPushLong,
                                                          [&](std::string_view o) { return o.starts_with(name); })
                                   : kHarmlessPushLong.end();
      if (known == kHarmlessPushLong.end()) return PushCheck::Unsure;
      const bool valued = known >= kHarmlessPushLong.end() - 3;
      std::string_view value;
      if (valued && name.size() == w.size()) {
        value = ++k < c.size() ? std::string_view(c[k].text) : std::string_view();
      } else if (valued) {
        value = std::string_view(w).substr(name.size() + 1);
      }
      if (*known == "--repo" && local_repository(value)) result = worse(result, PushCheck::Unsure);
      continue;
    }
    for (size_t j = 1; j < w.size(); ++j) {
      if (w[j] == 'o') {
        if (j + 1 == w.size()) ++k;
        break;
      }
      if (std::string_view("unqv46").find(w[j]) == std::string_view::npos) return PushCheck::Unsure;
    }
  }
  return result;
}

}  // namespace detail

namespace {

// Options of `git clone` and `git init` known to neither bring configuration or hooks, nor put
// the repository elsewhere, nor make its pushes mirror, nor run a program: `flags` take no value,
// `optional` may take one after "=", `valued` take one (after "=" or as the next word); short
// options likewise, which may stand in a group ("-qb main").
struct NewRepositoryOptions {
  std::span<const std::string_view> flags, optional, valued;
  std::string_view short_flags, short_valued;
};

// clang-format off
constexpr std::string_view kCloneFlags[]{
    "--verbose", "--quiet", "--progress", "--no-progress", "--no-checkout", "--bare", "--local",
    "--no-local", "--no-hardlinks", "--shared", "--dissociate", "--single-branch", "--no-single-branch",
    "--tags", "--no-tags", "--shallow-submodules", "--no-shallow-submodules", "--remote-submodules",
    "--no-remote-submodules", "--no-recurse-submodules", "--sparse", "--reject-shallow",
    "--no-reject-shallow", "--also-filter-submodules", "--no-filter", "--ipv4", "--ipv6"};
constexpr std::string_view kCloneOptional[]{"--recurse-submodules", "--recursive"};
constexpr std::string_view kCloneValued[]{
    "--origin", "--branch", "--revision", "--reference", "--reference-if-able", "--depth",
    "--shallow-since", "--shallow-exclude", "--jobs", "--filter", "--server-option", "--bundle-uri",
    "--ref-format"};
constexpr NewRepositoryOptions kCloneOptions{kCloneFlags, kCloneOptional, kCloneValued, "vqnls46", "obj"};
constexpr std::string_view kInitFlags[]{"--quiet", "--bare"};
constexpr std::string_view kInitOptional[]{"--shared"};
constexpr std::string_view kInitValued[]{"--object-format", "--ref-format", "--initial-branch"};
constexpr NewRepositoryOptions kInitOptions{kInitFlags, kInitOptional, kInitValued, "q", "b"};
// clang-format on

}  // namespace

namespace detail {

// `git clone` and `git init` from their arguments at `from`: harmless when every option is one
// known to be harmless; configuration given to a clone for the new repository is read as
// `git -c` is. Any other option (a template, which may bring configuration and hooks, a separate
// repository folder, a mirror clone, whose pushes mirror, an upload program) is unsure, and so is
// a word that is or may become an option whose value the text does not settle: one beginning
// with "-" that holds an expansion, or one that may split into several words. The repository
// and the folder may hold a quoted expansion.
PushCheck check_git_new_repository(const Command& c, size_t from, bool clone) {
  const NewRepositoryOptions& known = clone ? kCloneOptions : kInitOptions;
  // A setting given with -c or --config, in `stuck` or else in the word after `k`.
  auto setting_check = [&](size_t& k, std::optional<std::string_view> stuck) {
    if (!stuck) {
      if (k + 1 >= c.size()) return PushCheck::Harmless;  // git fails
      if (c[k + 1].uncertain) return PushCheck::Unsure;
      stuck = c[++k].text;
    }
    GitStart g;
    read_git_config(*stuck, g);
    return g.forcing_config || g.unknown_config ? PushCheck::Unsure : PushCheck::Harmless;
  };
  // The value of an option taken from the next word: whatever it holds, it is that option's
  // value, unless it splits and so may bring options of its own.
  auto next_value = [&](size_t& k) {
    return ++k < c.size() && c[k].splits ? PushCheck::Unsure : PushCheck::Harmless;
  };
  for (size_t k = from; k < c.size(); ++k) {
    const Token& t = c[k];
    const std::string& w = t.text;
    if (t.splits) return PushCheck::Unsure;
    if (!w.starts_with('-') || w == "-") continue;
    if (t.uncertain) return PushCheck::Unsure;
    if (w == "--") break;
    PushCheck word = PushCheck::Harmless;
    if (w.starts_with("--")) {
      size_t eq = w.find('=');
      std::string_view name = std::string_view(w).substr(0, eq);
      std::optional<std::string_view> stuck;
      if (eq != std::string::npos) stuck = std::string_view(w).substr(eq + 1);
      if (clone && name == "--config") {
        word = setting_check(k, stuck);
      } else if (std::ranges::find(known.valued, name) != known.valued.end()) {
        if (!stuck) word = next_value(k);
      } else if (std::ranges::find(known.optional, name) == known.optional.end() &&
                 (stuck || std::ranges::find(known.flags, name) == known.flags.end())) {
        word = PushCheck::Unsure;
      }
    } else {
      for (size_t j = 1; j < w.size(); ++j) {
        if (known.short_flags.find(w[j]) != std::string_view::npos) continue;
        std::optional<std::string_view> stuck;
        if (j + 1 < w.size()) stuck = std::string_view(w).substr(j + 1);
        if (clone && w[j] == 'c') {
          word = setting_check(k, stuck);
        } else if (known.short_valued.find(w[j]) != std::string_view::npos) {
          if (!stuck) word = next_value(k);
        } else {
          word = PushCheck::Unsure;
        }
        break;
      }
    }
    if (word != PushCheck::Harmless) return word;
  }
  return PushCheck::Harmless;
}

// Subcommands known to leave refs, remotes and configuration as they are and to run no hook: the
// only ones harmless in a folder that may hold another repository.
bool harmless_elsewhere(std::string_view sub) {
  return one_of(sub, {"status",   "log",         "show",         "diff",         "rev-parse", "ls-files",
                      "ls-tree",  "cat-file",    "show-ref",     "for-each-ref", "rev-list",  "merge-base",
                      "describe", "name-rev",    "shortlog",     "blame",        "grep",      "count-objects",
                      "version",  "whatchanged", "check-ignore", "check-attr"});
}

}  // namespace detail

}  // namespace vendrel::agents
