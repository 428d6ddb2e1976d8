// Shell command text read the way bash reads it: words with their quotes and escapes removed
// (single and double quotes, backslashes, $'...' and $"..." strings), the control and
// redirection operators between them, comments dropped, here-documents set aside, and a flag on
// every word whose value the text alone does not settle (parameter, command and arithmetic
// expansion, globs, brace expansion, tildes). Nothing is expanded and nothing runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vn::shell {

struct Token {
  enum class Kind : uint8_t { Word, Operator };
  Kind kind = Kind::Word;
  // A word after quote removal, its expansions left as written ("rm${IFS}-rf"); an operator as
  // written, a redirection with its descriptor number ("2>", "{fd}>&").
  std::string text;
  // Word: how many leading bytes of `text` were written plainly, with no quote, escape or
  // expansion (an assignment's name or a reserved word must be).
  size_t plain = 0;
  // Word: holds something whose value the text does not settle: an expansion ($x, ${x}, $(..),
  // `..`, $((..)), <(..)), an unquoted glob or brace expansion, an unquoted tilde prefix.
  bool uncertain = false;
  // Word: may become several words or none (an unquoted expansion, glob or brace expansion).
  bool splits = false;

  bool is_word() const { return kind == Kind::Word; }
  bool is_operator() const { return kind == Kind::Operator; }
  // Whether the word was written plainly from end to end.
  bool fully_plain() const { return is_word() && !uncertain && plain == text.size(); }
};

// Whether an operator separates commands (; & && || | |& ;; ;& ;;& ( ) and a line break),
// rather than redirecting one (< > >> << <<< <& >& &> ...).
bool is_control_operator(std::string_view op);

struct Reading {
  std::vector<Token> tokens;
  // Texts the shell runs as commands while it expands the words: the bodies of command and
  // process substitutions and of arithmetic expansions (found in words and in expanding
  // here-documents), as written.
  std::vector<std::string> nested;
  // Here-document bodies, each without its delimiter line.
  std::vector<std::string> here_documents;
  // A here-document whose delimiter is unquoted holds an expansion.
  bool here_document_expands = false;
  // False when the text cannot be read to its end for sure: a quote, substitution or
  // expansion left open, a here-document without its delimiter line, a NUL byte (a shell given
  // the text as an argument would see it cut there).
  bool complete = true;

  // Complete, with no uncertain word and no expanding here-document: the words are exactly the
  // ones bash would pass.
  bool sure() const;
  // The words alone, in order.
  std::vector<std::string> words() const;
};

Reading read(std::string_view text);

// The simple commands of a reading: the runs of words between control operators, without
// redirection operators and their targets. Empty runs are left out.
std::vector<std::vector<Token>> simple_commands(const Reading& reading);

// The word quoted so that bash reads it back as this one word: plain when it is made of
// letters, digits and `_@%+=:,./-` only (and is not empty), else in single quotes.
std::string quote(std::string_view word);
// The words quoted and joined with single blanks.
std::string join(const std::vector<std::string>& words);

// Whether the text is a shell variable name: a letter or `_`, then letters, digits and `_`.
bool is_name(std::string_view text);
// Whether the word names a variable assignment (NAME=... or NAME+=... with a plainly written
// name).
bool is_assignment(const Token& word);

}  // namespace vn::shell
