// What the parts of the command checks share: the reading of shell commands, with the rules and
// the ask-before list (command_checks.cpp), and the push check: the reading of each command
// (command_checks_push.cpp), of git itself (command_checks_git.cpp) and of other programs
// (command_checks_programs.cpp).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vendrel/agents/command_checks.hpp"
#include "vn_base/shell.hpp"

namespace vendrel::agents::detail {

using vn::shell::Token;
using Command = std::vector<Token>;

// Scripts inside scripts are read this deep; deeper nesting cannot be read for sure.
inline constexpr int kMaxDepth = 8;

bool one_of(std::string_view s, std::initializer_list<std::string_view> list);
// The program a word names when it stands where a command does; nothing for a word whose value
// is not settled.
std::optional<std::string_view> program(const Token& t);
bool is_shell(std::string_view p);
// Programs that run the command given in their arguments.
bool is_runner(std::string_view p);
// The index of the command word: the first word that is neither an assignment nor a keyword.
size_t command_index(const Command& c);
bool is_variable_name(std::string_view w);
// The variable a word assigns when it reads NAME=value or NAME+=value, however it is quoted.
std::optional<std::string_view> assigned_name(std::string_view w);
// The index of the word naming the program a command runs: after its assignments and keywords,
// and after words that spell an assignment in quotes ('A=b' names no program bash could find),
// so that quoting a word changes nothing in what the checks read.
size_t program_index(const Command& c);
// Whether a word is an option of the short kind holding `letter` (-c, -lc, -ec).
bool short_option_with(const Token& t, char letter);
// Programs that only read the files their words name.
bool reads_only_program(std::string_view p);
// Programs that write the files their words name.
bool writes_files(std::string_view p);
// Programs known to run none of their words as a command: a word "git" among them is a name.
bool runs_none_of_its_words(std::string_view p);

// The values that the words of `c` from `from` on give an option: a short option `letter` in a
// group of flags takes the rest of its group, or else the next word ("-qc cmd", "-qccmd"); a long
// option `name` (or a prefix of it at least `prefix` characters long, as getopt takes) takes the
// text after "=", or else the next word. An option whose value is `optional` takes only the text
// stuck to it. `letter` 0 or an empty `name` leaves that form out.
struct OptionSpelling {
  char letter = 0;
  std::string_view name;
  size_t prefix = 0;
  bool optional = false;
};
std::vector<std::string> option_values(const Command& c, size_t from, OptionSpelling option);

// The words an interpreter at word `at` runs as code: the values of its code options
// (`python3 -c`, `perl -e`, `node -e`, `ruby -e`, `php -r`...) as their words stand, and the
// program of an awk.
std::vector<std::string> inline_code(const Command& c, size_t at);

// What git's options say before its subcommand.
struct GitStart {
  // The subcommand's index; c.size() when there is none.
  size_t subcommand = 0;
  // A configuration that makes a push mirror or force.
  bool forcing_config = false;
  // A configuration whose effect cannot be read here or is not known to be harmless (an alias,
  // an include, hooks, a value from the environment, an uncertain word).
  bool unknown_config = false;
  // An option of git's own not known to be harmless (another repository or configuration
  // folder, another place for git's programs).
  bool unknown_option = false;
  // `-C` into a folder other than the current one, which may hold another repository.
  bool other_folder = false;
};

// Git's own options, from the word after `git` (at index `git`) to its subcommand.
GitStart read_git_start(const Command& c, size_t git);

// The push check's verdicts combined: destructive over unsure over harmless.
PushCheck worse(PushCheck a, PushCheck b);
// The push check of a text read `depth` scripts deep; `moved` when it runs in another folder.
PushCheck check_push_text(std::string_view command, int depth, bool moved = false);
std::string lower_ascii(std::string_view text);

// The push check's reading of git (command_checks_git.cpp).
bool destructive_push_word(std::string_view w);
bool is_git_command(std::string_view name);
bool harmless_elsewhere(std::string_view sub);
PushCheck check_git_config(const Command& c, size_t from, int depth);
PushCheck check_git_remote(const Command& c, size_t from);
PushCheck check_git_runs(const Command& c, std::string_view sub, size_t from, int depth);
PushCheck check_push_options(const Command& c, size_t from);
PushCheck check_git_new_repository(const Command& c, size_t from, bool clone);

// The push check's reading of other programs (command_checks_programs.cpp).
PushCheck check_gh(const Command& c, size_t from);
PushCheck check_settings(const ShellCommands& commands);
bool changes_folder(const ShellCommands& commands);

}  // namespace vendrel::agents::detail
