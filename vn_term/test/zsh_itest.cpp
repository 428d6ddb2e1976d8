// A real zsh with the integration on a real pseudo-terminal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>

#include "support/shell_driver.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/json.hpp"
#include "vn_base/process.hpp"
#include "vn_term/shell.hpp"

namespace fs = std::filesystem;
using namespace vn_term;
using test_support::ShellDriver;
namespace ev = view::terminal_event;

namespace {

// The search resumes one byte after each hit, so overlapping hits count too: "aa" is found twice
// in "aaa". The marks counted here begin with an escape byte, so they cannot overlap.
size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// A home folder, a work folder and the shell that runs in them. Members are initialized in this
// order: home and work are built from tmp, and shell comes last so that it is destroyed before the
// folder it works in. The constructor only prepares files and environment; a test can still change
// both until it calls start().
struct Zsh {
  vn::TempDir tmp = *vn::TempDir::create("vn-zsh-test");
  fs::path home = tmp.path() / "home";
  fs::path work = tmp.path() / "work";
  std::unique_ptr<ShellDriver> shell;

  // The environment belongs to the whole test process, so each fixture sets it afresh. ZDOTDIR is
  // cleared because one test below sets it and leaves it set.
  explicit Zsh(std::string zshrc = "") {
    vn::ignore_sigpipe();
    fs::create_directories(home);
    fs::create_directories(work / "my dir");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VN_CACHE_DIR", (tmp.path() / "cache").c_str(), 1);
    ::unsetenv("ZDOTDIR");
    auto zsh = vn::process::find_program("zsh", vn::env_var("PATH").value_or("/usr/bin:/bin"));
    EXPECT_TRUE(zsh) << "zsh is not installed";
    ::setenv("SHELL", zsh ? zsh->c_str() : "/usr/bin/zsh", 1);
    // The test's own zshrc text comes last, so it can override the PS1 given here. The literal is
    // split before "e" because e is a hex digit and would otherwise be read as part of \x9f.
    EXPECT_TRUE(vn::write_file_atomic(home / ".zshrc",
                                      "PS1='$ '\n"
                                      "HISTFILE=~/.zsh_history\nHISTSIZE=100\nSAVEHIST=100\n"
                                      "gr\xc3\xb6\xc3\x9f"
                                      "e() { print gross }\n" +
                                          zshrc));
  }

  // Returns true once the first folder event has arrived and the first prompt is complete, so a
  // line typed afterwards meets a waiting prompt.
  bool start() {
    shell = ShellDriver::start({.cwd = work, .shell_integration = true});
    return shell && shell->wait_for_events<ev::CwdChanged>(1) && prompt_ready(1);
  }

  // A command mark as this shell prints it, with its nonce.
  std::string mark(std::string_view body) const {
    // The nonce is part of the searched text, so a mark printed without it, or with another one,
    // is not counted as a prompt. Needs a started shell.
    return "\x1b]133;" + std::string(body) + ";nonce=" + shell->session().ask_nonce().value_or("?") + "\a";
  }
  size_t prompts() const { return count(shell->raw(), mark("A")); }
  bool prompt_ready(size_t n) {
    // A opens the prompt and B closes it; waiting for both means that the whole prompt has been
    // printed.
    return shell->pump_until([&] { return prompts() >= n && count(shell->raw(), mark("B")) >= n; });
  }
  // Types a line and waits for the prompt after it.
  bool run(std::string_view line) {
    // Counted before typing, so that the wait is for a new prompt and not for one already there:
    // with 1 prompt so far, it ends at the second A and B.
    size_t n = prompts();
    shell->type(std::string(line) + "\r");
    return prompt_ready(n + 1);
  }
};

TEST(Zsh, MarksAroundCommands) {
  Zsh z;
  ASSERT_TRUE(z.start()) << z.shell->raw();
  EXPECT_TRUE(z.shell->events_of<ev::CommandFinished>().empty());  // no D mark at the first prompt

  ASSERT_TRUE(z.run("true"));
  ASSERT_TRUE(z.run("false"));
  ASSERT_TRUE(z.run(""));  // an empty line runs nothing
  // The parentheses make a subshell exit with 3; a bare exit would end the shell under test.
  ASSERT_TRUE(z.run("(exit 3)"));
  ASSERT_TRUE(
      z.run("gr\xc3\xb6\xc3\x9f"
            "e"));
  // Five lines were typed but four commands finish: the empty line brings a new prompt and no
  // event. The statuses are those of the commands, and the text is decoded back to UTF-8.
  EXPECT_EQ(z.shell->events_of<ev::CommandFinished>(), (std::vector<ev::CommandFinished>{{0, "true"},
                                                                                         {1, "false"},
                                                                                         {3, "(exit 3)"},
                                                                                         {0,
                                                                                          "gr\xc3\xb6\xc3\x9f"
                                                                                          "e"}}));
  EXPECT_EQ(z.shell->events_of<ev::CommandStarted>().size(), 4u);

  auto ctx = z.shell->pane().last_block_context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->output, "gross");
  EXPECT_EQ(ctx->command,
            "gr\xc3\xb6\xc3\x9f"
            "e");
  EXPECT_EQ(ctx->cwd, z.work.string());

  auto blocks = vn::parse_json(z.shell->pane().debug_state())->at("blocks");
  ASSERT_EQ(blocks.size(), 4u);
  for (const auto& b : blocks) {
    // Holds because the prompt is a single row and these commands are short enough not to wrap, so
    // output starts on the next row. A command that prints nothing, such as true, still has an end
    // no earlier than that row.
    EXPECT_EQ(b["output_line"].get<int64_t>(), b["prompt_line"].get<int64_t>() + 1);
    EXPECT_GE(b["end_line"].get<int64_t>(), b["output_line"].get<int64_t>());
  }
  // Exactly one B mark per prompt, though the theme of this test sets PS1 only once.
  EXPECT_EQ(count(z.shell->raw(), z.mark("B")), z.prompts());
  // Every mark carries the nonce.
  EXPECT_EQ(count(z.shell->raw(), "\x1b]133;"),
            count(z.shell->raw(), ";nonce=" + *z.shell->session().ask_nonce() + "\a"));
}

// The hooks encode in the shell's own process: no subshell is forked for each command and each
// prompt. What the command's preexec encoded (its own line) is still there when it runs.
TEST(Zsh, HooksEncodeWithoutASubshell) {
  Zsh z;
  ASSERT_TRUE(z.start()) << z.shell->raw();
  // The shell expands $_vn_encoded only when the command runs, after preexec. An assignment made
  // in a subshell would be lost by then, so the printed value shows that the hook assigned it in
  // this shell. A blank becomes %20, a quote %22, = %3D and $ %24.
  ASSERT_TRUE(z.run("print -r -- \"enc=$_vn_encoded\""));
  EXPECT_TRUE(z.shell->screen_contains("enc=print%20-r%20--%20%22enc%3D%24_vn_encoded%22")) << z.shell->raw();
}

// Calls the script's encoder directly, without a terminal, and compares it with a second encoder
// written in C++.
TEST(Zsh, EncodingKeepsOnlyTheUnreservedBytes) {
  vn::TempDir tmp = *vn::TempDir::create("vn-zsh-encode");
  ASSERT_TRUE(vn::write_file_atomic(tmp.path() / "vendrel.zsh", shell::script_text()));
  auto zsh = vn::process::find_program("zsh", vn::env_var("PATH").value_or("/usr/bin:/bin"));
  ASSERT_TRUE(zsh) << "zsh is not installed";
  auto expected = [](std::string_view in) {
    std::string out;
    // Unsigned, because isalnum is undefined for negative values. In the C locale it accepts ASCII
    // letters and digits only, so the two bytes of \xc3\xb6 come out as %C3%B6.
    for (unsigned char c : in) {
      if (std::isalnum(c) || std::string_view("._~/-").find(static_cast<char>(c)) != std::string_view::npos) {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::string every_byte;
  // Starts at 1 because a program argument cannot hold a zero byte.
  for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);
  // A long pasted command line: blanks, quotes, UTF-8.
  std::string long_line;
  while (long_line.size() < 64 * 1024)
    long_line += "echo \"gr\xc3\xb6\xc3\x9f\xc3\xa9 $x\" | sed 's/a b/c/'; ";
  for (const std::string& in : {every_byte, long_line, std::string()}) {
    // After -c the words become $0, $1 and $2: "zsh", the script and the input. Unquoted
    // parameters are not split in zsh, so an input with blanks stays one argument, while an empty
    // one is dropped and the function gets none. print -rn adds no newline and interprets no
    // backslashes, so the output compares byte for byte.
    vn::process::Command cmd({zsh->string(), "-f", "-c",
                              "source $1 && _vn_urlencode $2 && print -rn -- $_vn_encoded", "zsh",
                              (tmp.path() / "vendrel.zsh").string(), in});
    auto out = vn::process::run(std::move(cmd), {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    ASSERT_FALSE(out->timed_out);
    EXPECT_TRUE(out->status.success()) << out->err;
    EXPECT_EQ(out->out, expected(in)) << out->err;
  }
}

TEST(Zsh, ThemeThatRebuildsThePromptKeepsOneInputMark) {
  // This precmd assigns PS1 anew before every prompt, which discards anything added to it earlier.
  // The B mark has to be back each time, and once only.
  Zsh z("precmd() { PS1=\"[$?] \" }\n");
  ASSERT_TRUE(z.start()) << z.shell->raw();
  ASSERT_TRUE(z.run("false"));
  ASSERT_TRUE(z.run("true"));
  EXPECT_EQ(count(z.shell->raw(), z.mark("B")), z.prompts());
  EXPECT_EQ(z.shell->events_of<ev::CommandFinished>(),
            (std::vector<ev::CommandFinished>{{1, "false"}, {0, "true"}}));
  // The prompt after false shows 1, so the theme still sees the command's own status in $? with
  // the integration's hooks in place.
  EXPECT_TRUE(z.shell->screen_contains("[1] true"));
}

TEST(Zsh, WorkingFolderWithSpaces) {
  Zsh z;
  ASSERT_TRUE(z.start()) << z.shell->raw();
  ASSERT_TRUE(z.run("cd 'my dir'"));
  // Brings another prompt in the same folder; the list below has no third entry for it.
  ASSERT_TRUE(z.run("cd ."));
  EXPECT_EQ(z.shell->events_of<ev::CwdChanged>(),
            (std::vector<ev::CwdChanged>{{z.work.string()}, {(z.work / "my dir").string()}}));
  EXPECT_EQ(z.shell->events_of<ev::CommandStarted>().front(), ev::CommandStarted{"cd 'my dir'"});
  // On the wire the folder and the command line are percent-encoded byte by byte; letters,
  // digits and . ~ _ / - pass unchanged.
  EXPECT_NE(z.shell->raw().find("/my%20dir\a"), std::string::npos) << z.shell->raw();
  // The colon command does nothing, so this line only exercises the encoding: the colon, blanks,
  // quotes and semicolon are escaped, the rest is not.
  ASSERT_TRUE(z.run(": \"a b\"/C9.~_-;"));
  EXPECT_NE(z.shell->raw().find(z.mark("C;cmdline_url=%3A%20%22a%20b%22/C9.~_-%3B")), std::string::npos)
      << z.shell->raw();
  EXPECT_EQ(z.shell->events_of<ev::CommandStarted>().back(), ev::CommandStarted{": \"a b\"/C9.~_-;"});
}

TEST(Zsh, QuestionAskedFromThePrompt) {
  Zsh z;
  ASSERT_TRUE(z.start()) << z.shell->raw();
  ASSERT_TRUE(z.run("# why does it fail? (a; b)"));
  EXPECT_EQ(z.shell->events_of<ev::Ask>(), (std::vector<ev::Ask>{{"why does it fail? (a; b)"}}));
  // The shell's nonce, then the question without its "# ", percent-encoded.
  ASSERT_TRUE(z.shell->session().ask_nonce());
  // The semicolon inside the question travels as %3B and so cannot be confused with the one that
  // follows the nonce.
  EXPECT_NE(z.shell->raw().find("\x1b]1337;VnAsk=" + *z.shell->session().ask_nonce() +
                                ";why%20does%20it%20fail%3F%20%28a%3B%20b%29\a"),
            std::string::npos)
      << z.shell->raw();
  EXPECT_TRUE(z.shell->events_of<ev::CommandStarted>().empty());  // nothing ran
  // The line stays in the history.
  ASSERT_TRUE(z.run("fc -ln -1"));
  EXPECT_TRUE(z.shell->screen_contains("# why does it fail? (a; b)"));
  // A line beginning "#" without a blank is an ordinary (comment) line.
  ASSERT_TRUE(z.run("#nope"));
  EXPECT_EQ(z.shell->events_of<ev::Ask>().size(), 1u);
}

TEST(Zsh, ProgramOutputCannotAskTheBot) {
  Zsh z;
  ASSERT_TRUE(z.start()) << z.shell->raw();
  // One request with an empty nonce and one with no nonce field. printf turns \033 into the escape
  // byte, so the sequences come from the command's output and not from the typed line.
  ASSERT_TRUE(z.run("printf '\\033]1337;VnAsk=;pwned\\a\\033]1337;VnAsk=pwned\\a'"));
  // The nonce is not in the environment of programs started from the shell.
  ASSERT_TRUE(z.run("print -r -- nonce=${VN_ASK_NONCE-unset} $(env | grep -c VN_ASK_NONCE)"));
  EXPECT_TRUE(z.shell->screen_contains("nonce=unset 0"));
  // The child finds no such variable and prints an empty nonce.
  ASSERT_TRUE(z.run("sh -c 'printf \"\\033]1337;VnAsk=%s;pwned\\a\" \"$VN_ASK_NONCE\"'"));
  EXPECT_TRUE(z.shell->events_of<ev::Ask>().empty());
  // All three commands did run and were reported, so the missing questions are not due to lines
  // that never executed.
  EXPECT_EQ(z.shell->events_of<ev::CommandFinished>().size(), 3u);
}

TEST(Zsh, ProgramOutputCannotForgeCommandMarks) {
  Zsh z;
  ASSERT_TRUE(z.start()) << z.shell->raw();
  ASSERT_TRUE(z.run("echo real"));
  // Imitates the end of a command, a prompt and a new command called "evil", first without a
  // nonce, then with an empty and a wrong one. The \\n is a backslash and an n for printf, so the
  // shell receives one line.
  const std::string forge =
      "printf '\\033]133;D;0\\a\\033]133;A\\a$ \\033]133;C;cmdline_url=evil\\afake\\n"
      "\\033]133;D;0;nonce=%s\\a\\033]133;A;nonce=guess\\a' \"$VN_ASK_NONCE\"";
  ASSERT_TRUE(z.run(forge));
  EXPECT_EQ(z.shell->events_of<ev::CommandStarted>(),
            (std::vector<ev::CommandStarted>{{"echo real"}, {forge}}));
  EXPECT_EQ(z.shell->events_of<ev::CommandFinished>().size(), 2u);
  auto ctx = z.shell->pane().last_block_context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->command, forge);
  // The forged marks neither split the output nor show up in it: the text on both sides of the
  // forged C mark belongs to the one real command.
  EXPECT_EQ(ctx->output, "$ fake");
  EXPECT_EQ(vn::parse_json(z.shell->pane().debug_state())->at("blocks").size(), 2u);
}

TEST(Zsh, SttySizeAfterAResize) {
  Zsh z;
  ASSERT_TRUE(z.start()) << z.shell->raw();
  ASSERT_TRUE(z.run("stty size"));
  EXPECT_TRUE(z.shell->screen_contains("30 100"));
  // The terminal device and the screen model keep separate sizes, so both are changed. resize
  // takes columns first, while stty prints rows first: 120, 40 reads back as "40 120".
  ASSERT_TRUE(z.shell->session().resizer().resize(120, 40));
  z.shell->pane().model()->lock()->resize(120, 40);
  ASSERT_TRUE(z.run("stty size"));
  EXPECT_TRUE(z.shell->screen_contains("40 120")) << z.shell->raw();
}

TEST(Zsh, UserZdotdirIsRestoredForTheUsersFiles) {
  Zsh z;
  fs::path user = z.tmp.path() / "userz";
  fs::create_directories(user);
  // These files are written, and ZDOTDIR set, after the constructor has cleared the variable and
  // before start() launches the shell that reads it.
  ASSERT_TRUE(vn::write_file_atomic(user / ".zshenv", "export FROM_USER_ZSHENV=yes\n"));
  ASSERT_TRUE(vn::write_file_atomic(user / ".zshrc", "PS1='user> '\n"));
  ::setenv("ZDOTDIR", user.c_str(), 1);
  ASSERT_TRUE(z.start()) << z.shell->raw();
  // E shows that the user's .zshenv was read, Z that ZDOTDIR names the user's folder again, and U
  // that the helper variable is gone. The "user> " prompt shows that .zshrc came from that folder
  // and not from home.
  ASSERT_TRUE(z.run("print -r -- Z=$ZDOTDIR E=$FROM_USER_ZSHENV U=${VN_USER_ZDOTDIR-unset}"));
  EXPECT_TRUE(z.shell->screen_contains("Z=" + user.string() + " E=yes U=unset")) << z.shell->raw();
  EXPECT_TRUE(z.shell->screen_contains("user> "));
}

TEST(Zsh, WithoutUserZdotdirTheHomeFilesAreRead) {
  Zsh z;
  ASSERT_TRUE(vn::write_file_atomic(z.home / ".zshenv", "export FROM_HOME_ZSHENV=yes\n"));
  ASSERT_TRUE(z.start()) << z.shell->raw();
  // ${ZDOTDIR-unset} gives "unset" only for a variable that does not exist; one left behind empty
  // would print nothing and fail the check.
  ASSERT_TRUE(z.run("print -r -- Z=${ZDOTDIR-unset} E=$FROM_HOME_ZSHENV"));
  EXPECT_TRUE(z.shell->screen_contains("Z=unset E=yes")) << z.shell->raw();
}

}  // namespace
