// What a command handed to a shell will run, read as bash reads it: the ground on which the bot's
// rules, its ask-before list and the autopilot's push check decide. Commands nested in the text
// (substitutions, scripts given to `sh -c` or `bash -lc` after any program, `eval`, `su -c`,
// `script -qc`, `env -S`, `trap`, `alias`) are read too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/shell.hpp"

namespace vendrel::agents {

struct ShellCommands {
  // Every simple command the text runs: its own, then the nested ones.
  std::vector<std::vector<vn::shell::Token>> commands;
  // For each of `commands`: it stands in a script run by xargs, parallel or find, which may put
  // what they read or find into any of its words (`xargs -I{} sh -c 'cat x >> {}'`).
  std::vector<bool> fed;
  // Every redirection in them: its operator as written ("2>", ">>", "<") and the word it names,
  // and whether it stands in such a script.
  struct Redirection {
    std::string op;
    vn::shell::Token target;
    bool fed = false;
  };
  std::vector<Redirection> redirections;
  // What the text itself gives a command on its input (here-documents and here-strings), with
  // the index in `commands` of that command; commands.size() when none takes it.
  struct Input {
    std::string text;
    size_t command = 0;
  };
  std::vector<Input> inputs;
  // Some part could not be read to its end (an open quote or substitution, a here-document
  // without its end, nesting too deep).
  bool incomplete = false;
  // Some word's value is not settled by the text (an expansion, a glob), or an expanding
  // here-document.
  bool uncertain = false;
  // A shell reads its commands from its input (`curl ... | sh`, `bash <<EOF`): what runs is not
  // in the text.
  bool shell_reads_input = false;

  bool sure() const { return !incomplete && !uncertain && !shell_reads_input; }
};

ShellCommands read_shell_commands(std::string_view text);

// The commands as the shell runs them, for the ask-before needles: each simple command's words
// (quotes and escapes removed, "git" for a git program by any path, git's global options left
// out), each followed by one blank, one command per line.
std::string shell_run_text(const ShellCommands& commands);

// Why a standing rule cannot cover the command, as the approval card says it; nothing when a
// rule for exactly these words can: the command is one simple command read for sure, and it
// neither runs other commands or code it is given (env, sudo, xargs, timeout, nice, npx, eval,
// shells, `python -c`, awk, `find -exec`, `npm exec`...) nor takes an option that can change
// what runs or where output goes (-c, -o, --output, --config, --exec...).
std::optional<std::string> why_asked_every_time(std::string_view command);

enum class PushCheck : uint8_t {
  // No push that forces, deletes, prunes or mirrors.
  Harmless,
  Destructive,
  // Whether it pushes destructively cannot be read for sure.
  Unsure,
};

// Whether the command pushes destructively with git (by any path, after its global options):
// --force and the other forcing, deleting, pruning and mirroring options and their unique
// prefixes, short option groups with f or d, refspecs beginning with + or :, and
// `-c remote.<name>.mirror` or a forcing `-c remote.<name>.push`; `send-pack` and `http-push`
// likewise, and unsure at least. Harmless only in forms known to be harmless; whatever else may
// make a push force or delete is unsure at least:
// - configuration written for later pushes: a `git config` write or `-c` of any key not known to
//   be harmless (destructive when it makes pushes mirror or force, or an alias push
//   destructively), `git remote` changes, `clone`/`init` with an option not known to be harmless
//   (a template, a mirror, such configuration, an option whose value the text does not settle),
//   and any word naming git's configuration or a `.git` folder however the path
//   is spelled (`.git//config`, `cd .git`), a redirection to a file named `config`, a write after
//   a `cd` to a folder the text does not settle;
// - git's options other than those known to be harmless (`--git-dir`, `--exec-path`, `--bare`),
//   and a variable set in a text that runs git, other than the locale's, the time zone's and the
//   terminal's (`HOME=`, `XDG_CONFIG_HOME=`, `GIT_*`);
// - `git push` options not known to be harmless, a refspec that pushes from an object id rather
//   than a name (destructive when the id is all zeros, which deletes), remote helpers
//   (`git remote-http` and any `remote-*`, which read push commands from their input),
//   `receive-pack`, `shell`, `http-backend`;
// - a subcommand that is not git's own where git is run, which may be an alias;
// - a write whose target is computed (an expansion, a tilde, a glob that may match a dot name or
//   become an option) or comes from the input (xargs, find), by any program not known to write
//   nothing, any write in a script that xargs or find runs, an archive unpacked, and a link to a
//   repository, to its hooks or to a computed path;
// - git in another folder (`-C`, a `cd` anywhere in the text, `env -C`, `sudo -D`, a login,
//   `find -execdir`, `submodule foreach`) other than for a few commands that only read, git after
//   a program the check does not know (setarch, prlimit, ssh-agent), which may run it, and a push
//   to a path on this machine, whose hooks run;
// - what git runs from its own options and subcommands (`rebase -x`, `--upload-pack`,
//   `--receive-pack`, `difftool -x`, `grep -O`, `archive --exec`, `bisect run`), read as commands;
// - an interpreter's code (`python3 -c`, `perl -e`, `node -e`, an awk program) or a here-document
//   given to a program that may run it (`make -f -`) that names git, and a word holding a command
//   line after a program that may run it (`ssh host '…'`) that reads as a push not known to be
//   harmless;
// - `gh` other than its known commands, `gh repo sync` (destructive with --force), `repo delete`,
//   `pr merge`, `pr close --delete-branch`, `release delete --cleanup-tag`, `repo edit
//   --visibility` and `gh api` with any method but GET.
// Like the ask-before needles it looks at words wherever they stand, so `echo git push --force`
// counts too. It reads the text only: what a script, a makefile or a hook runs is not seen.
PushCheck check_push(std::string_view command);

}  // namespace vendrel::agents
