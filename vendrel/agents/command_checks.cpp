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

// Whether word `i` is an option of the short kind holding the letter `letter` (-c, -lc, -ec).
bool short_option_with(const Token& t, char letter) {
  return !t.uncertain && t.text.size() >= 2 && t.text[0] == '-' && t.text[1] != '-' &&
         t.text.find(letter) != std::string::npos;
}

}  // namespace detail

using namespace detail;

namespace {

// The scripts a simple command hands on to be read as commands, and whether a shell in it reads
// its commands from its input.
struct Handed {
  std::vector<std::string> scripts;
  bool reads_input = false;
};

// A shell at word `at`: with -c, the words after its options are a script (its name and
// arguments read along, which shows nothing false); without -c and without a script file it
// reads its input.
void shell_scripts(const Command& c, size_t at, Handed& out) {
  bool dash_c = false;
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
      if (t.text.find('s') != std::string::npos && t.text[0] == '-') out.reads_input = true;
      continue;
    }
    break;
  }
  if (dash_c) {
    for (; k < c.size(); ++k) out.scripts.push_back(c[k].text);
    return;
  }
  if (k >= c.size()) out.reads_input = true;
}

Handed handed_scripts(const Command& c) {
  Handed out;
  size_t first = command_index(c);
  if (first >= c.size()) return out;
  // After a runner every word may be the command it runs.
  bool after_runner = false;
  for (size_t i = first; i < c.size(); ++i) {
    if (i != first && !after_runner) break;
    auto p = program(c[i]);
    if (!p) continue;
    if (is_shell(*p)) {
      shell_scripts(c, i, out);
    } else if (*p == "eval") {
      std::string joined;
      for (size_t k = i + 1; k < c.size(); ++k) joined += (joined.empty() ? "" : " ") + c[k].text;
      out.scripts.push_back(std::move(joined));
    } else if (*p == "watch") {
      std::string joined;
      for (size_t k = i + 1; k < c.size(); ++k) {
        if (c[k].text.starts_with('-')) continue;
        joined += (joined.empty() ? "" : " ") + c[k].text;
      }
      out.scripts.push_back(std::move(joined));
    } else if (one_of(*p, {"su", "runuser", "script", "flock"})) {
      for (size_t k = i + 1; k < c.size(); ++k) {
        const std::string& w = c[k].text;
        if ((w == "-c" || w == "--command") && k + 1 < c.size()) out.scripts.push_back(c[k + 1].text);
        if (w.starts_with("--command=")) out.scripts.push_back(w.substr(10));
      }
    } else if (*p == "env") {
      for (size_t k = i + 1; k < c.size(); ++k) {
        const std::string& w = c[k].text;
        if ((w == "-S" || w == "--split-string") && k + 1 < c.size()) {
          out.scripts.push_back(c[k + 1].text);
        } else if (w.starts_with("--split-string=")) {
          out.scripts.push_back(w.substr(15));
        } else if (w.starts_with("-S")) {
          out.scripts.push_back(w.substr(2));
        }
      }
    }
    if (is_runner(*p) || *p == "find") after_runner = true;
  }
  return out;
}

void read_into(std::string_view text, int depth, ShellCommands& out) {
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
      out.redirections.push_back({op.text, r.tokens[i + 1]});
    }
  }
  auto commands = vn::shell::simple_commands(r);
  std::vector<std::string> scripts;
  for (auto& c : commands) {
    Handed h = handed_scripts(c);
    if (h.reads_input) out.shell_reads_input = true;
    for (auto& s : h.scripts) scripts.push_back(std::move(s));
    out.commands.push_back(std::move(c));
  }
  for (const auto& s : scripts) read_into(s, depth + 1, out);
  for (const auto& n : r.nested) read_into(n, depth + 1, out);
}

std::string asked(std::string_view why) {
  return fmt::format("Asked every time: {}.", why);
}

}  // namespace

ShellCommands read_shell_commands(std::string_view text) {
  ShellCommands out;
  read_into(text, 0, out);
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
  if (one_of(p, {"awk", "gawk", "mawk", "nawk"})) {
    return asked(fmt::format("{} runs the program it is given", p));
  }
  for (size_t k = first + 1; k < c.size(); ++k) {
    const std::string& w = c[k].text;
    bool code = false;
    if (p.starts_with("python") || p.starts_with("pypy")) code = w == "-c" || short_option_with(c[k], 'c');
    if (one_of(p, {"node", "nodejs", "bun", "deno"}))
      code = one_of(w, {"-e", "-p", "--eval", "--print", "eval"});
    if (p == "perl") code = short_option_with(c[k], 'e') || short_option_with(c[k], 'E');
    if (one_of(p, {"ruby", "lua", "luajit", "Rscript"})) code = w == "-e";
    if (p == "php") code = w == "-r";
    if (code) return asked(fmt::format("{} {} runs the code it is given", p, w));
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
