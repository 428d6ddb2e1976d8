// The push check: whether a command pushes destructively with git, read from git's options, its
// configuration, the subcommands that write configuration for later pushes and the options of
// `git push` itself.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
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

std::string lower_ascii(std::string_view text) {
  std::string out;
  for (char ch : text) out += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  return out;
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

PushCheck worse(PushCheck a, PushCheck b) {
  if (a == PushCheck::Destructive || b == PushCheck::Destructive) return PushCheck::Destructive;
  if (a == PushCheck::Unsure || b == PushCheck::Unsure) return PushCheck::Unsure;
  return PushCheck::Harmless;
}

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

bool is_git_command(std::string_view name) {
  return std::ranges::find(kGitCommands, name) != kGitCommands.end();
}

// Whether every key of a configuration section is known to be harmless.
bool harmless_section(std::string_view section) {
  const std::string s = lower_ascii(section);
  return one_of(s.substr(0, s.find('.')), {"color", "advice"});
}

PushCheck check_push_text(std::string_view command, int depth, bool moved = false);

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

}  // namespace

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

}  // namespace detail

namespace {

// Subcommands known to leave refs, remotes and configuration as they are and to run no hook: the
// only ones harmless in a folder that may hold another repository.
bool harmless_elsewhere(std::string_view sub) {
  return one_of(sub, {"status",   "log",         "show",         "diff",         "rev-parse", "ls-files",
                      "ls-tree",  "cat-file",    "show-ref",     "for-each-ref", "rev-list",  "merge-base",
                      "describe", "name-rev",    "shortlog",     "blame",        "grep",      "count-objects",
                      "version",  "whatchanged", "check-ignore", "check-attr"});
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

// A command of the text; `moved` when the text changes its folder somewhere (cd, pushd, popd).
PushCheck check_command(const Command& c, bool moved, int depth) {
  PushCheck result = PushCheck::Harmless;
  size_t first = program_index(c);
  bool any_uncertain = false, push_word = false;
  for (const auto& t : c) {
    any_uncertain = any_uncertain || t.uncertain;
    push_word = push_word || (!t.uncertain && t.text == "push");
  }
  if (any_uncertain && first < c.size()) {
    auto p = program(c[first]);
    // An unsettled word where the program is named, beside the word "push", or among the words
    // of a program that runs others may be (or make) a git push.
    if (!p || push_word || is_runner(*p) || is_shell(*p) || *p == "find") result = PushCheck::Unsure;
  }
  // A later word naming git is run as git after a program that runs others; after a program known
  // to run none of its words (echo, ls, apt-get) it is only a word; after any other program
  // (setarch, prlimit, ssh-agent) it may be run, with what the check cannot see around it.
  auto first_program = first < c.size() ? program(c[first]) : std::nullopt;
  const bool runs_others = first_program && (is_runner(*first_program) || is_shell(*first_program) ||
                                             *first_program == "find" || *first_program == "git");
  const bool inert = first_program && runs_none_of_its_words(*first_program);
  auto runs = [&](size_t i) { return i == first || !inert; };
  auto wrapped = [&](size_t i) { return i != first && !runs_others && !inert; };
  for (size_t i = 0; i < c.size(); ++i) {
    auto p = program(c[i]);
    if (!p) continue;
    // Code an interpreter runs may run git however it spells the words.
    if (runs(i) && std::ranges::any_of(inline_code(c, i), [](const std::string& code) {
          return code.find("git") != std::string::npos;
        })) {
      result = worse(result, PushCheck::Unsure);
    }
    if (*p == "gh" && runs(i)) {
      result = worse(result, wrapped(i) ? PushCheck::Unsure : check_gh(c, i + 1));
      continue;
    }
    GitStart g;
    std::string_view sub;
    size_t args = 0;
    if (*p == "git") {
      g = read_git_start(c, i);
      if (g.unknown_config || (g.unknown_option && runs(i)) || wrapped(i)) {
        result = worse(result, PushCheck::Unsure);
      }
      if (g.subcommand >= c.size()) continue;
      const Token& word = c[g.subcommand];
      if (word.uncertain) {
        result = worse(result, PushCheck::Unsure);
        continue;
      }
      sub = word.text;
      args = g.subcommand + 1;
    } else if (p->starts_with("git-") && (is_git_command(p->substr(4)) || p->starts_with("git-remote-"))) {
      // git's own programs by their dashed names (/usr/lib/git-core/git-push).
      sub = p->substr(4);
      args = i + 1;
      if (wrapped(i)) result = worse(result, PushCheck::Unsure);
    } else {
      continue;
    }
    // In another folder git follows that folder's repository, its configuration and hooks.
    if ((moved || g.other_folder) && runs(i) && !harmless_elsewhere(sub))
      result = worse(result, PushCheck::Unsure);
    result = worse(result, check_git_runs(c, sub, args, depth));
    if (sub == "config") {
      result = worse(result, check_git_config(c, args, depth));
      continue;
    }
    if (sub == "remote") {
      result = worse(result, check_git_remote(c, args));
      continue;
    }
    if (sub == "clone" || sub == "init" || sub == "init-db") {
      result = worse(result, check_git_new_repository(c, args, sub == "clone"));
      continue;
    }
    // Remote helpers read push commands from their input; receive-pack, git's restricted shell
    // and its HTTP backend take a push into the repository they are given.
    if (sub.starts_with("remote-") || one_of(sub, {"receive-pack", "shell", "http-backend"})) {
      result = worse(result, PushCheck::Unsure);
      continue;
    }
    const bool plumbing = sub == "send-pack" || sub == "http-push";
    if (!plumbing && sub != "push") {
      if (!is_git_command(sub) && runs(i)) result = worse(result, PushCheck::Unsure);
      continue;
    }
    if (g.forcing_config) return PushCheck::Destructive;
    for (size_t k = args; k < c.size(); ++k) {
      if (c[k].uncertain) {
        result = worse(result, PushCheck::Unsure);
      } else if (destructive_push_word(c[k].text) || (plumbing && c[k].text == "-D")) {
        return PushCheck::Destructive;
      }
    }
    // The plumbing pushes with what it is given: whether it deletes or forces is not read here.
    result = worse(result, plumbing ? PushCheck::Unsure : check_push_options(c, args));
    // Arguments read from the input (xargs, parallel) or configuration from the environment.
    for (size_t k = 0; k < c.size(); ++k) {
      auto q = program(c[k]);
      if ((k < i && q && (*q == "xargs" || *q == "parallel")) || c[k].text.starts_with("GIT_CONFIG")) {
        result = worse(result, PushCheck::Unsure);
      }
    }
  }
  // Words that hold a whole command line, not read as commands here (an ssh command, an
  // interpreter's code, a message): one that speaks of git and push may push. After a program
  // that is neither git, gh nor one known to run none of its words (ssh, tmux, an unknown one),
  // each such word is read as bash would read it, escapes and quotes taken out (`'git pu\sh -f'`).
  const bool own_words = first_program && (inert || one_of(*first_program, {"git", "gh"}));
  auto speaks_of_git = [](std::string_view text) {
    return std::ranges::any_of(read_shell_commands(text).commands, [](const Command& words) {
      return std::ranges::any_of(words, [](const Token& t) {
        return t.text.find("git") != std::string::npos || program(t) == "gh";
      });
    });
  };
  for (size_t i = 0; i < c.size(); ++i) {
    const Token& t = c[i];
    if (t.text.find_first_of(" \t\n;&|") == std::string::npos) continue;
    if ((t.text.find("git") != std::string::npos && t.text.find("push") != std::string::npos) ||
        (i > first && !own_words && speaks_of_git(t.text) &&
         check_push_text(t.text, depth + 1) != PushCheck::Harmless)) {
      result = worse(result, PushCheck::Unsure);
    }
  }
  return result;
}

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

// Whether a program in the command runs the next one in another folder, as a cd would: `env -C`,
// `sudo -D`, a login (`sudo -i`, `su -`, `su -l`), which moves to a home folder, `chroot`, and
// `find -execdir`, which runs in the folder of each file found. A runner's options stand before
// the git it runs.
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

// Programs known to take what they read on their input as data, never as commands to run.
bool input_is_data(std::string_view p) {
  return reads_only_program(p) ||
         one_of(p, {"tee", "echo", "printf", "wc", "sort", "uniq", "cut", "tr", "base64", "jq", "sed", "git", "gh",
                    "read", "mapfile", "readarray", "xxd", "od", "sha256sum", "md5sum", "column", "fold"});
}

// A here-document or here-string given to a program that may run it (`make -f -`, `python3 -`,
// a shell): one that names git is read as commands, and is unsure at least.
PushCheck check_input(const ShellCommands& commands, const ShellCommands::Input& input, int depth) {
  if (input.command >= commands.commands.size() || input.text.find("git") == std::string::npos) {
    return PushCheck::Harmless;
  }
  const Command& c = commands.commands[input.command];
  size_t first = program_index(c);
  auto p = first < c.size() ? program(c[first]) : std::nullopt;
  if (p && input_is_data(*p)) return PushCheck::Harmless;
  return worse(PushCheck::Unsure, check_push_text(input.text, depth + 1));
}

PushCheck check_push_text(std::string_view command, int depth, bool moved_in) {
  if (depth > kMaxDepth) return PushCheck::Unsure;
  ShellCommands commands = read_shell_commands(command);
  PushCheck result = check_settings(commands);
  const bool moved = moved_in || changes_folder(commands);
  for (const auto& c : commands.commands) result = worse(result, check_command(c, moved, depth));
  for (const auto& input : commands.inputs) result = worse(result, check_input(commands, input, depth));
  if (result != PushCheck::Destructive && (commands.incomplete || commands.shell_reads_input)) {
    result = PushCheck::Unsure;
  }
  return result;
}

}  // namespace

PushCheck check_push(std::string_view command) {
  return check_push_text(command, 0);
}

}  // namespace vendrel::agents
