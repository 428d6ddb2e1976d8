// The push check: whether a command pushes destructively with git. This file reads each command
// of a text and the input handed to it, and leaves git's own commands to command_checks_git.cpp
// and what other programs change around a push to command_checks_programs.cpp.
#include <algorithm>

#include "vendrel/agents/command_checks.hpp"
#include "vendrel/agents/command_checks_internal.hpp"

namespace vendrel::agents {

using namespace detail;

namespace detail {

PushCheck worse(PushCheck a, PushCheck b) {
  if (a == PushCheck::Destructive || b == PushCheck::Destructive) return PushCheck::Destructive;
  if (a == PushCheck::Unsure || b == PushCheck::Unsure) return PushCheck::Unsure;
  return PushCheck::Harmless;
}

}  // namespace detail

namespace {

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

}  // namespace

namespace detail {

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

}  // namespace detail

PushCheck check_push(std::string_view command) {
  return check_push_text(command, 0);
}

}  // namespace vendrel::agents
