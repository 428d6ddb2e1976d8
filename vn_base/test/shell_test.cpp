// Reading shell text: words after quote removal, operators, what makes a word uncertain, and
// what makes a reading incomplete.
#include "vn_base/shell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vn::shell {
namespace {

// The tokens as "w:text" for sure words, "u:text" for uncertain ones, "o:op" for operators.
std::vector<std::string> shown(const Reading& r) {
  // The order of the tokens is kept, so one comparison checks text, kind and position together.
  std::vector<std::string> out;
  for (const auto& t : r.tokens) {
    // The operator test comes first, so an operator gets "o:" whatever its uncertain flag says.
    std::string tag = t.is_operator() ? "o:" : t.uncertain ? "u:" : "w:";
    out.push_back(tag + (t.text == "\n" ? std::string("\\n") : t.text));
  }
  return out;
}

// Each row pairs a source text with its expected tokens. The first rows hold words whose value is
// known once quotes are removed: in double quotes `\"`, `\$` and `\\` lose their backslash but
// `\x` keeps it, while `$'...'` decodes `\x41` and `\101` both to A. A backslash before a newline
// vanishes, so `a\<newline>b` reads as `ab`. A `#` starts a comment only at the start of a word,
// hence `a#b` stays whole. An escaped `\;` is a word and not an operator, as `find -exec` needs.
TEST(ShellRead, WordsOperatorsAndUncertainty) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  // Uncertain rows keep the source text of the expansion: `rm${IFS}-rf${IFS}build` stays a single
  // word, because the reader does not guess how the shell would split it. Position matters too:
  // `~/a` is uncertain at the start of a word or after `=` or `:`, but `x~` is sure, and `{a,b}`
  // is uncertain while `{}` is sure. Digits join a redirection only when they are the whole word
  // before it, so `2>&1` gives the operator `2>&`, but `a2>x` gives the word `a2` and then `>`.
  const std::vector<Case> cases = {
      {"git  push\torigin", {"w:git", "w:push", "w:origin"}},
      {"\"rm\" -rf build", {"w:rm", "w:-rf", "w:build"}},
      {"r\\m -rf build", {"w:rm", "w:-rf", "w:build"}},
      {"git 'push' \"--force\"", {"w:git", "w:push", "w:--force"}},
      {"a'b'\"c\"d", {"w:abcd"}},
      {"echo 'it'\\''s'", {"w:echo", "w:it's"}},
      {"echo \"a \\\" \\$ \\\\ \\x\"", {"w:echo", "w:a \" $ \\ \\x"}},
      {"echo $'a\\tb\\x41\\101\\cA\\q\\''", {"w:echo", "w:a\tbAA\x01\\q'"}},
      {"echo $\"hi there\"", {"w:echo", "w:hi there"}},
      {"echo a\\\nb", {"w:echo", "w:ab"}},
      {"echo a \\\n b", {"w:echo", "w:a", "w:b"}},
      {"echo a # ; rm -rf /", {"w:echo", "w:a"}},
      {"echo a#b", {"w:echo", "w:a#b"}},
      {"echo \\# x", {"w:echo", "w:#", "w:x"}},
      {"echo '' \"\"", {"w:echo", "w:", "w:"}},
      {"echo $ a$ \"$\"", {"w:echo", "w:$", "w:a$", "w:$"}},
      {"echo \\~ '~' x~ \"a\"~", {"w:echo", "w:~", "w:~", "w:x~", "w:a~"}},
      {"find . -exec rm {} \\;", {"w:find", "w:.", "w:-exec", "w:rm", "w:{}", "w:;"}},
      {"echo '*' \\? \"[a]\"", {"w:echo", "w:*", "w:?", "w:[a]"}},
      {"[ -f x ]", {"w:[", "w:-f", "w:x", "w:]"}},
      // Expansions: kept as written, the word uncertain.
      {"rm${IFS}-rf${IFS}build", {"u:rm${IFS}-rf${IFS}build"}},
      {"echo $HOME \"$1\" $? ${x:-a b}", {"w:echo", "u:$HOME", "u:$1", "u:$?", "u:${x:-a b}"}},
      {"echo $(date) `id` $((1+2)) $[3]", {"w:echo", "u:$(date)", "u:`id`", "u:$((1+2))", "u:$[3]"}},
      {"diff <(ls a) >(cat)", {"w:diff", "u:<(ls a)", "u:>(cat)"}},
      {"ls *.o a?c [ab].txt", {"w:ls", "u:*.o", "u:a?c", "u:[ab].txt"}},
      {"echo {a,b} x{1..3} {}", {"w:echo", "u:{a,b}", "u:x{1..3}", "w:{}"}},
      {"cat ~/.npmrc X=~/a a:~", {"w:cat", "u:~/.npmrc", "u:X=~/a", "u:a:~"}},
      // Operators, with descriptor numbers.
      {"a&&b||c|d;e&f", {"w:a", "o:&&", "w:b", "o:||", "w:c", "o:|", "w:d", "o:;", "w:e", "o:&", "w:f"}},
      {"make 2>&1 >>log <in &>all",
       {"w:make", "o:2>&", "w:1", "o:>>", "w:log", "o:<", "w:in", "o:&>", "w:all"}},
      {"a2>x", {"w:a2", "o:>", "w:x"}},
      {"(cd x)\ny", {"o:(", "w:cd", "w:x", "o:)", "o:\\n", "w:y"}},
      {"echo 'a;b' \"c|d\" e\\&f", {"w:echo", "w:a;b", "w:c|d", "w:e&f"}},
  };
  for (const auto& c : cases) {
    Reading r = read(c.text);
    EXPECT_EQ(shown(r), c.tokens) << c.text;
    // Complete is independent of uncertain: the rows with expansions were read to the end as well,
    // although the value of their words is not known.
    EXPECT_TRUE(r.complete) << c.text;
  }
}

TEST(ShellRead, WhatCannotBeReadToTheEnd) {
  // Each text stops inside something still open: a quote, a substitution or a here document
  // without its closing line. The last one is built with an explicit length of 19, since a plain
  // literal would end at the NUL byte and lose the `; rm -rf /` after it.
  for (const std::string& text : std::vector<std::string>{
           "echo 'open", "echo \"open", "echo $(date", "echo `date", "echo ${x", "echo $((1+2", "echo $'open",
           "cat <<EOF\nbody\n", "cat <<EOF", std::string("npm test\0; rm -rf /", 19)}) {
    EXPECT_FALSE(read(text).complete) << text;
    // An incomplete reading must not be sure even where no word holds an expansion, as in `echo
    // 'open`.
    EXPECT_FALSE(read(text).sure()) << text;
  }
  // These look cut off but are whole: a final backslash opens nothing, and the closing EOF needs
  // no newline after it. With `<<-` the tab before EOF is ignored, and the quoted delimiter keeps
  // `$x` in the body literal, so the reading is still sure.
  for (const std::string& text : std::vector<std::string>{"echo a\\", "echo a \\\n", "cat <<EOF\nbody\nEOF",
                                                          "cat <<-'EOF'\n\tbody $x\n\tEOF\n"}) {
    EXPECT_TRUE(read(text).complete) << text;
    EXPECT_TRUE(read(text).sure()) << text;
  }
}

TEST(ShellRead, SubstitutionsAndHereDocumentsAreSetAside) {
  Reading r =
      read("git commit -m \"$(cat <<'EOF'\nfix: a ) b `c`\nEOF\n)\" && echo `id -u` $(( $(nproc) + 1 ))");
  ASSERT_TRUE(r.complete);
  EXPECT_FALSE(r.sure());
  // The seven are git, commit, -m, the quoted substitution, echo, the backquoted one and the
  // arithmetic one; `&&` is an operator and is not counted.
  EXPECT_EQ(r.words().size(), 7u);
  // The `)` and the backquotes in the here document's body neither close the substitution nor add
  // an entry. The arithmetic body is listed as it stands, so `nproc` gets no entry of its own and
  // is found only by reading that body in turn.
  EXPECT_EQ(r.nested,
            (std::vector<std::string>{"cat <<'EOF'\nfix: a ) b `c`\nEOF\n", "id -u", " $(nproc) + 1 "}));

  // The delimiter is unquoted here, so the body expands and its substitution counts as nested.
  Reading doc = read("sh <<EOF\ngit push $(echo -f)\nEOF\necho done");
  ASSERT_TRUE(doc.complete);
  EXPECT_TRUE(doc.here_document_expands);
  EXPECT_EQ(doc.here_documents, std::vector<std::string>{"git push $(echo -f)\n"});
  EXPECT_EQ(doc.nested, std::vector<std::string>{"echo -f"});
  // The delimiter EOF stays among the words, but the body does not, so its `git push` has to be
  // looked for in here_documents.
  EXPECT_EQ(doc.words(), (std::vector<std::string>{"sh", "EOF", "echo", "done"}));

  // The body of ${...} is no command, but a substitution inside it runs.
  Reading param = read("echo ${x:-$(git push -f)}");
  EXPECT_EQ(param.nested, std::vector<std::string>{"git push -f"});
}

TEST(ShellRead, SimpleCommandsLeaveRedirectionsOut) {
  // Both forms of redirection appear, with a descriptor number and without, plus a here document
  // whose delimiter must go as well. `&&` and `|` split the line into three commands, and the
  // final newline adds no empty fourth.
  Reading r = read("X=1 make -j4 2>/dev/null > out.txt && cat <<EOF | sh\nbody\nEOF\n");
  auto commands = simple_commands(r);
  std::vector<std::vector<std::string>> words;
  for (const auto& c : commands) {
    words.emplace_back();
    for (const auto& t : c) words.back().push_back(t.text);
  }
  EXPECT_EQ(words, (std::vector<std::vector<std::string>>{{"X=1", "make", "-j4"}, {"cat"}, {"sh"}}));
  EXPECT_TRUE(is_assignment(commands[0][0]));
  EXPECT_FALSE(is_assignment(commands[0][1]));
  // After quote removal this text is `X=1` too, so the token's text alone cannot decide: a quoted
  // name makes it an ordinary word.
  EXPECT_FALSE(is_assignment(read("\"X\"=1").tokens[0]));
  EXPECT_TRUE(is_assignment(read("X+=\"a b\"").tokens[0]));
  // Only the name part has to be known; an uncertain value still makes an assignment.
  EXPECT_TRUE(is_assignment(read("X=$(id)").tokens[0]));
  EXPECT_FALSE(is_assignment(read("1X=a").tokens[0]));
}

TEST(ShellQuote, WordsReadBackAsThemselves) {
  // Each word would change, split or vanish if a needed quote were left out: the empty word would
  // disappear, `#x` would start a comment and `*` would become uncertain.
  const std::vector<std::string> words = {
      "npm",   "--flag=a:b,c", "",      "a b", "it's", "$HOME", "*", "~", "#x",
      "{a,b}", "line\nbreak",  "tab\t", "\\",  "\"",   "é",     "-"};
  for (const auto& w : words) {
    Reading r = read(quote(w));
    ASSERT_TRUE(r.sure()) << w;
    EXPECT_EQ(r.words(), std::vector<std::string>{w}) << quote(w);
  }
  EXPECT_EQ(quote("npm"), "npm");
  EXPECT_EQ(quote("a b"), "'a b'");
  // A single quote cannot stand inside single quotes, so the quoted text is closed, an escaped
  // quote is added and the quoting is opened again.
  EXPECT_EQ(join({"git", "commit", "-m", "it's done"}), "git commit -m 'it'\\''s done'");
  EXPECT_EQ(read(join(words)).words(), words);
}

}  // namespace
}  // namespace vn::shell
