#include "vendrel/agents/command_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>

#include "vendrel/agents/command_checks_internal.hpp"

namespace vendrel::agents {

namespace detail {

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::ranges::find(list, s) != list.end();
}

std::string_view base_name(std::string_view word) {
  size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// The program a word names when it stands where a command does; nothing for a word whose value
// is not settled.
std::optional<std::string_view> program(const Token& t) {
  if (t.uncertain) return std::nullopt;
  return base_name(t.text);
}

bool is_shell(std::string_view p) {
  return one_of(
      p, {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "rbash", "yash", "posh", "fish", "csh", "tcsh"});
}

// Programs that run the command given in their arguments.
bool is_runner(std::string_view p) {
  return one_of(p, {"env",      "sudo",     "doas",     "nice",        "ionice",
                    "nohup",    "timeout",  "xargs",    "command",     "builtin",
                    "exec",     "time",     "stdbuf",   "setsid",      "taskset",
                    "chrt",     "chroot",   "unshare",  "nsenter",     "runuser",
                    "su",       "sg",       "flock",    "watch",       "strace",
                    "ltrace",   "fakeroot", "firejail", "systemd-run", "script",
                    "parallel", "npx",      "pnpx",     "bunx",        "uvx",
                    "eval",     "source",   ".",        "xvfb-run",    "dbus-run-session",
                    "unbuffer", "valgrind", "busybox"});
}

// Shell keywords that may stand before a command.
bool is_keyword(const Token& t) {
  return t.fully_plain() && one_of(t.text, {"!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done",
                                            "while", "until", "time", "coproc"});
}

// The index of the command word: the first word that is neither an assignment nor a keyword.
size_t command_index(const Command& c) {
  size_t i = 0;
  while (i < c.size() && (vn::shell::is_assignment(c[i]) || is_keyword(c[i]))) ++i;
  return i;
}

bool is_variable_name(std::string_view w) { return vn::shell::is_name(w); }

// The variable a word assigns when it reads NAME=value or NAME+=value, however it is quoted.
std::optional<std::string_view> assigned_name(std::string_view w) {
  size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  std::string_view name = w.substr(0, w[eq - 1] == '+' ? eq - 1 : eq);
  if (!is_variable_name(name)) return std::nullopt;
  return name;
}

size_t program_index(const Command& c) {
  size_t i = command_index(c);
  while (i < c.size() && !c[i].uncertain && assigned_name(c[i].text)) ++i;
  return i;
}

// Whether word `i` is an option of the short kind holding the letter `letter` (-c, -lc, -ec).
bool short_option_with(const Token& t, char letter) {
  return !t.uncertain && t.text.size() >= 2 && t.text[0] == '-' && t.text[1] != '-' &&
         t.text.find(letter) != std::string::npos;
}

std::vector<std::string> option_values(const Command& c, size_t from, OptionSpelling option) {
  std::vector<std::string> out;
  for (size_t k = from; k < c.size(); ++k) {
    const std::string& w = c[k].text;
    std::optional<std::string> stuck;
    bool found = false;
    if (w.starts_with("--") && !option.name.empty()) {
      const size_t eq = w.find('=');
      std::string_view name = std::string_view(w).substr(0, eq);
      found = name.size() >= std::max<size_t>(option.prefix, 3) && option.name.starts_with(name);
      if (found && eq != std::string::npos) stuck = w.substr(eq + 1);
    } else if (option.letter != 0 && short_option_with(c[k], option.letter)) {
      const size_t at = w.find(option.letter);
      found = true;
      if (at + 1 < w.size()) stuck = w.substr(at + 1);
    }
    if (!found) continue;
    if (stuck) {
      out.push_back(std::move(*stuck));
    } else if (!option.optional && k + 1 < c.size()) {
      out.push_back(c[++k].text);
    }
  }
  return out;
}

// Whether word `w` of an interpreter `p` gives it code to run: its value, or the rest of the word.
bool code_option(std::string_view p, const Token& w) {
  if (p.starts_with("python") || p.starts_with("pypy")) return w.text == "-c" || short_option_with(w, 'c');
  if (one_of(p, {"node", "nodejs", "bun", "deno"})) {
    return one_of(w.text, {"-e", "-p", "--eval", "--print", "eval"}) || w.text.starts_with("--eval=") ||
           w.text.starts_with("--print=");
  }
  if (p == "perl") return short_option_with(w, 'e') || short_option_with(w, 'E');
  if (one_of(p, {"ruby", "lua", "luajit", "Rscript", "osascript"})) return w.text == "-e";
  if (p == "php") return w.text == "-r";
  return false;
}

bool is_awk(std::string_view p) {
  return one_of(p, {"awk", "gawk", "mawk", "nawk"});
}

std::vector<std::string> inline_code(const Command& c, size_t at) {
  std::vector<std::string> out;
  auto p = program(c[at]);
  if (!p) return out;
  if (is_awk(*p)) {
    // The program is the first word that is no option, unless -f names a file of it.
    bool from_file = false;
    for (size_t k = at + 1; k < c.size(); ++k) {
      const std::string& w = c[k].text;
      if (w == "--") {
        if (!from_file && k + 1 < c.size()) out.push_back(c[k + 1].text);
        break;
      }
      if (one_of(w, {"-e", "--source"}) && k + 1 < c.size()) {
        out.push_back(c[++k].text);
      } else if (w.starts_with("--source=") || (w.starts_with("-e") && w.size() > 2)) {
        out.push_back(w.substr(w.starts_with("-e") ? 2 : 9));
      } else if (one_of(w, {"-f", "--file", "-i", "--include", "-F", "-v", "--assign", "--field-separator"})) {
        from_file = from_file || w == "-f" || w == "--file";
        ++k;
      } else if (!w.starts_with('-') || w == "-") {
        if (!from_file) out.push_back(w);
        break;
      } else if (w.starts_with("-f") || w.starts_with("--file=")) {
        from_file = true;
      }
    }
    return out;
  }
  // The interpreter's own options stand before its script, its module (`python3 -m`) or its
  // code; what follows them is the script's.
  for (size_t k = at + 1; k < c.size(); ++k) {
    const std::string& w = c[k].text;
    if (code_option(*p, c[k])) {
      out.push_back(w);
      if (k + 1 < c.size()) out.push_back(c[++k].text);
      continue;
    }
    if (!w.starts_with('-') || w == "--" || w == "-m") break;
    if (one_of(w, {"-W", "-X", "-r", "--require", "--import", "--loader", "-C", "--conditions", "-I", "-M"})) ++k;
  }
  return out;
}

}  // namespace detail

using namespace detail;

namespace {

constexpr size_t kNoCommand = static_cast<size_t>(-1);

// The scripts a simple command hands on to be read as commands, and whether a shell in it reads
// its commands from its input.
struct Handed {
  struct Script {
    std::string text;
    // Run by xargs, parallel or find, which may put what they read into it.
    bool fed = false;
  };
  std::vector<Script> scripts;
  bool reads_input = false;
};

// A shell at word `at`: with -c, the words after its options are a script (its name and
// arguments read along, which shows nothing false); without -c and without a script file it
// reads its input, when it stands where a command does.
void shell_scripts(const Command& c, size_t at, bool command_word, bool fed, Handed& out) {
  bool dash_c = false, dash_s = false;
  size_t k = at + 1;
  for (; k < c.size(); ++k) {
    const Token& t = c[k];
    if (t.uncertain) break;
    if (t.text == "--") {
      ++k;
      break;
    }
    if (t.text == "-o" || t.text == "+o" || t.text == "-O" || t.text == "+O" || t.text == "--rcfile" ||
        t.text == "--init-file") {
      ++k;
      continue;
    }
    if (t.text.starts_with("--")) continue;
    if (t.text.size() >= 2 && (t.text[0] == '-' || t.text[0] == '+')) {
      if (t.text.find('c') != std::string::npos) dash_c = true;
      if (t.text.find('s') != std::string::npos && t.text[0] == '-') dash_s = true;
      continue;
    }
    break;
  }
  if (command_word && dash_s) out.reads_input = true;
  if (dash_c) {
    for (; k < c.size(); ++k) out.scripts.push_back({c[k].text, fed});
    return;
  }
  if (command_word && k >= c.size()) out.reads_input = true;
}

// The words from `from` on joined with blanks, as `eval` joins them.
std::string joined(const Command& c, size_t from, bool skip_options = false) {
  std::string out;
  for (size_t k = from; k < c.size(); ++k) {
    if (skip_options && c[k].text.starts_with('-')) continue;
    out += (out.empty() ? "" : " ") + c[k].text;
  }
  return out;
}

// Every word that may be run as a command is read as one: at the command word, after a program
// that runs others, and after a program the check does not know (which may run its words, as
// setarch, prlimit, ssh-agent or tmux do); only after a program known to run none of its words
// (echo, grep, apt-get) are the words mere words.
Handed handed_scripts(const Command& c) {
  Handed out;
  size_t first = program_index(c);
  if (first >= c.size()) return out;
  auto first_program = program(c[first]);
  const bool inert = first_program && runs_none_of_its_words(*first_program);
  bool after_runner = false, fed = false;
  for (size_t i = first; i < c.size(); ++i) {
    if (i != first && inert) break;
    auto p = program(c[i]);
    if (!p) continue;
    const bool command_word = i == first || after_runner;
    auto hand = [&](std::string text) { out.scripts.push_back({std::move(text), fed}); };
    if (is_shell(*p)) {
      shell_scripts(c, i, command_word, fed, out);
    } else if (*p == "eval" && command_word) {
      hand(joined(c, i + 1));
    } else if (*p == "watch" && command_word) {
      hand(joined(c, i + 1, /*skip_options=*/true));
    } else if (one_of(*p, {"su", "runuser", "script", "flock"})) {
      for (auto& v : option_values(c, i + 1, {.letter = 'c', .name = "--command"})) hand(std::move(v));
      for (auto& v : option_values(c, i + 1, {.name = "--session-command", .prefix = 4})) hand(std::move(v));
    } else if (*p == "env") {
      for (auto& v : option_values(c, i + 1, {.letter = 'S', .name = "--split-string"})) hand(std::move(v));
    } else if (*p == "trap" && command_word) {
      // trap [-lp] [--] [action signal...]: the action is run when a signal or the exit comes.
      for (size_t k = i + 1; k < c.size(); ++k) {
        if (c[k].text.starts_with('-')) continue;
        hand(c[k].text);
        break;
      }
    } else if (*p == "alias" && command_word) {
      // An alias is run as the text it stands for (with `shopt -s expand_aliases`).
      for (size_t k = i + 1; k < c.size(); ++k) {
        size_t eq = c[k].text.find('=');
        if (eq != std::string::npos) hand(c[k].text.substr(eq + 1));
      }
    }
    if (is_runner(*p) || *p == "find") after_runner = true;
    if (one_of(*p, {"xargs", "parallel", "find"})) fed = true;
  }
  return out;
}

// The inputs the text gives its commands, each with the index (from `base`) of the simple command
// that takes it, counted as simple_commands counts them.
void read_inputs(const vn::shell::Reading& r, size_t base, ShellCommands& out) {
  size_t run = base, doc = 0;
  bool words = false;
  std::vector<size_t> pending;  // inputs of the run being read
  auto end_run = [&] {
    for (size_t p : pending) out.inputs[p].command = words ? run : kNoCommand;
    pending.clear();
    if (words) ++run;
    words = false;
  };
  for (size_t i = 0; i < r.tokens.size(); ++i) {
    const Token& t = r.tokens[i];
    if (t.is_word()) {
      words = true;
      continue;
    }
    if (vn::shell::is_control_operator(t.text)) {
      end_run();
      continue;
    }
    if ((t.text.ends_with("<<") || t.text.ends_with("<<-")) && doc < r.here_documents.size()) {
      pending.push_back(out.inputs.size());
      out.inputs.push_back({r.here_documents[doc++], 0});
    } else if (t.text.ends_with("<<<") && i + 1 < r.tokens.size() && r.tokens[i + 1].is_word()) {
      pending.push_back(out.inputs.size());
      out.inputs.push_back({r.tokens[i + 1].text, 0});
    }
    if (i + 1 < r.tokens.size() && r.tokens[i + 1].is_word()) ++i;  // the redirection's target
  }
  end_run();
}

void read_into(std::string_view text, int depth, bool fed, ShellCommands& out) {
  if (depth > kMaxDepth) {
    out.incomplete = true;
    return;
  }
  vn::shell::Reading r = vn::shell::read(text);
  if (!r.complete) out.incomplete = true;
  if (!r.sure()) out.uncertain = true;
  for (size_t i = 0; i + 1 < r.tokens.size(); ++i) {
    const Token& op = r.tokens[i];
    if (op.is_operator() && !vn::shell::is_control_operator(op.text) && r.tokens[i + 1].is_word()) {
      out.redirections.push_back({op.text, r.tokens[i + 1], fed});
    }
  }
  read_inputs(r, out.commands.size(), out);
  auto commands = vn::shell::simple_commands(r);
  std::vector<Handed::Script> scripts;
  for (auto& c : commands) {
    Handed h = handed_scripts(c);
    if (h.reads_input) out.shell_reads_input = true;
    for (auto& s : h.scripts) scripts.push_back({std::move(s.text), s.fed || fed});
    out.commands.push_back(std::move(c));
    out.fed.push_back(fed);
  }
  for (const auto& s : scripts) read_into(s.text, depth + 1, s.fed, out);
  for (const auto& n : r.nested) read_into(n, depth + 1, fed, out);
}

std::string asked(std::string_view why) {
  return fmt::format("Asked every time: {}.", why);
}

}  // namespace

ShellCommands read_shell_commands(std::string_view text) {
  ShellCommands out;
  read_into(text, 0, /*fed=*/false, out);
  for (auto& input : out.inputs) {
    if (input.command == kNoCommand) input.command = out.commands.size();
  }
  return out;
}

std::string shell_run_text(const ShellCommands& commands) {
  std::string out;
  for (const auto& c : commands.commands) {
    for (size_t i = 0; i < c.size(); ++i) {
      auto p = program(c[i]);
      if (p && *p == "git") {
        out += "git ";
        GitStart g = read_git_start(c, i);
        i = g.subcommand - 1;
        continue;
      }
      out += c[i].text;
      out += ' ';
    }
    out += '\n';
  }
  return out;
}

std::optional<std::string> why_asked_every_time(std::string_view command) {
  vn::shell::Reading r = vn::shell::read(command);
  if (!r.complete) return asked("the command cannot be read to its end for sure");
  if (r.words().empty()) return asked("the command is empty");
  for (const auto& t : r.tokens) {
    if (t.is_operator()) return asked("the command chains, pipes or redirects commands");
  }
  if (!r.sure()) return asked("its words depend on what the shell expands when it runs");
  const Command& c = r.tokens;
  size_t first = command_index(c);
  if (first > 0 && is_keyword(c[first - 1]))
    return asked(fmt::format("{} is a shell keyword", c[first - 1].text));
  if (first >= c.size()) return asked("the command only sets variables");
  std::string_view p = base_name(c[first].text);
  if (is_shell(p)) return asked(fmt::format("{} runs scripts", p));
  if (is_runner(p)) return asked(fmt::format("{} runs other commands", p));
  std::string_view sub = first + 1 < c.size() ? std::string_view(c[first + 1].text) : std::string_view();
  if ((one_of(p, {"npm", "pnpm", "yarn"}) && one_of(sub, {"exec", "x", "dlx"})) ||
      (p == "bun" && sub == "x") ||
      (one_of(p, {"pipx", "uv", "poetry", "pipenv", "pdm", "hatch"}) && sub == "run") ||
      (p == "bundle" && sub == "exec")) {
    return asked(fmt::format("{} {} runs other commands", p, sub));
  }
  if (is_awk(p)) {
    return asked(fmt::format("{} runs the program it is given", p));
  }
  for (size_t k = first + 1; k < c.size(); ++k) {
    if (code_option(p, c[k])) return asked(fmt::format("{} {} runs the code it is given", p, c[k].text));
  }
  if (p == "find") {
    for (size_t k = first + 1; k < c.size(); ++k) {
      const std::string& w = c[k].text;
      if (one_of(w, {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0", "-fprintf",
                     "-fls"})) {
        return asked(fmt::format("find with {} runs commands or deletes files", w));
      }
    }
  }
  for (size_t k = first + 1; k < c.size(); ++k) {
    std::string_view w = c[k].text;
    std::string_view name = w.substr(0, w.find('='));
    if (w == "-c" || w == "-o" ||
        std::ranges::any_of(
            std::initializer_list<std::string_view>{"--output", "--config", "--exec", "--eval",
                                                    "--upload-pack", "--receive-pack", "--script-shell",
                                                    "--shell"},
            [&](std::string_view stem) { return name.starts_with(stem); })) {
      return asked(fmt::format("{} can change what runs or where output goes", name));
    }
  }
  return std::nullopt;
}

}  // namespace vendrel::agents
