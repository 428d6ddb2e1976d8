#include "vn_base/shell.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace vn::shell {

namespace {

constexpr size_t kNone = std::string_view::npos;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_operator_start(char c) {
  return c == '|' || c == '&' || c == ';' || c == '<' || c == '>' || c == '(' || c == ')';
}
bool is_meta(char c) {
  return is_blank(c) || c == '\n' || is_operator_start(c);
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || is_digit(c);
}
bool is_octal(char c) {
  return c >= '0' && c <= '7';
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Longest first, so that "&&" is read before "&".
constexpr std::array<std::string_view, 23> kOperators{";;&", "&>>", "<<<", "<<-", ";;", ";&", "&&", "&>",
                                                      "||",  "|&",  "<<",  "<&",  "<>", ">>", ">&", ">|",
                                                      ";",   "&",   "|",   "<",   ">",  "(",  ")"};

// What one word read gave besides its token.
struct WordRead {
  Token token;
  // Some part of it was quoted or escaped (a here-document delimiter so written keeps its
  // body from being expanded).
  bool quoted = false;
};

// What every lexer over one text shares: where its last line begins, and whether that line
// begins inside a single-quoted string.
struct LastLine {
  explicit LastLine(std::string_view text) : newline(text.rfind('\n')) {}
  // The last line break of the text; kNone when it has none.
  size_t newline;
  // bash reads a line that begins inside single quotes (plain or ANSI-C) with a line break
  // added at its end even when the text has none, so a backslash ending that line joins the
  // lines instead of standing for itself.
  bool begins_quoted = false;
  // The last line is joined to the one before by a backslash.
  bool continued = false;
};

class Lexer {
 public:
  Lexer(std::string_view text, size_t pos, Reading& out, LastLine& last)
      : s_(text), i_(pos), r_(out), last_(last) {}

  // Reads tokens to the end of the text; with `until_paren`, only up to the ")" that closes an
  // already opened "(" and returns the position after it (kNone when it never comes).
  size_t run(bool until_paren) {
    int depth = 0;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (is_blank(c)) {
        ++i_;
        continue;
      }
      if (c == '\\' && at(i_ + 1) == '\n') {
        skip_continuation();
        continue;
      }
      if (joins_at_end(i_)) {
        ++i_;
        continue;
      }
      if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      if (c == '\n') {
        push_operator("\n");
        ++i_;
        read_here_documents();
        continue;
      }
      if (is_operator_start(c) && !starts_process_substitution(i_)) {
        std::string op = read_operator();
        if (until_paren && op == "(") ++depth;
        if (until_paren && op == ")") {
          if (depth == 0) return i_;
          --depth;
        }
        push_operator(std::move(op));
        continue;
      }
      WordRead w = read_word();
      if (i_ < s_.size() && (s_[i_] == '<' || s_[i_] == '>') && !starts_process_substitution(i_) &&
          names_descriptor(w.token)) {
        push_operator(w.token.text + read_operator());
        continue;
      }
      if (expect_delimiter_) {
        docs_.push_back(Doc{w.token.text, w.quoted, strip_tabs_});
        expect_delimiter_ = false;
      }
      r_.tokens.push_back(std::move(w.token));
    }
    if (until_paren) return kNone;
    if (expect_delimiter_ || !docs_.empty()) r_.complete = false;
    return s_.size();
  }

  // Scans an expanding here-document body for expansions; true when it holds one.
  bool scan_here_document() {
    Token scratch;
    bool expands = false;
    read_double_quoted(scratch, /*here_document=*/true, expands);
    return expands;
  }

 private:
  struct Doc {
    std::string delimiter;
    bool quoted = false;
    bool strip_tabs = false;
  };

  char at(size_t pos) const { return pos < s_.size() ? s_[pos] : '\0'; }

  // A single-quoted string from `open` to `close` (its quotes): whether the last line begins in it.
  void note_single_quotes(size_t open, size_t close) {
    if (last_.newline != kNone && open < last_.newline && last_.newline < close) last_.begins_quoted = true;
  }
  // A backslash that ends the text and joins its line to the end of the text, as a backslash before
  // a line break does: it stands for nothing.
  // At a backslash before a line break: both go, joining the lines.
  void skip_continuation() {
    if (i_ + 1 == last_.newline) last_.continued = true;
    i_ += 2;
  }
  bool joins_at_end(size_t pos) const {
    return s_[pos] == '\\' && pos + 1 == s_.size() && last_.begins_quoted && last_.newline < pos;
  }
  bool starts_process_substitution(size_t pos) const {
    return (s_[pos] == '<' || s_[pos] == '>') && at(pos + 1) == '(';
  }

  static bool names_descriptor(const Token& t) {
    if (!t.fully_plain() || t.text.empty()) return false;
    bool digits = true;
    for (char c : t.text) digits = digits && is_digit(c);
    if (digits) return true;
    // {name}> lets the shell choose the descriptor and keep it in the variable.
    if (t.text.size() < 3 || t.text.front() != '{' || t.text.back() != '}' || !is_name_start(t.text[1])) {
      return false;
    }
    for (size_t k = 2; k + 1 < t.text.size(); ++k) {
      if (!is_name_char(t.text[k])) return false;
    }
    return true;
  }

  std::string read_operator() {
    for (auto op : kOperators) {
      if (s_.substr(i_).starts_with(op)) {
        i_ += op.size();
        return std::string(op);
      }
    }
    return std::string(1, s_[i_++]);  // not reached: callers check the first character
  }

  void push_operator(std::string op) {
    if (op.ends_with("<<") || op.ends_with("<<-")) {
      expect_delimiter_ = true;
      strip_tabs_ = op.ends_with("<<-");
    }
    Token t;
    t.kind = Token::Kind::Operator;
    t.text = std::move(op);
    r_.tokens.push_back(std::move(t));
  }

  // At a line break: the bodies of the here-documents opened on the line just ended.
  void read_here_documents() {
    auto docs = std::move(docs_);
    docs_.clear();
    for (auto& doc : docs) {
      std::string body;
      bool found = false;
      while (i_ < s_.size()) {
        size_t nl = s_.find('\n', i_);
        size_t end = nl == kNone ? s_.size() : nl;
        std::string_view line = s_.substr(i_, end - i_);
        i_ = nl == kNone ? s_.size() : nl + 1;
        if (doc.strip_tabs) {
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        }
        if (line == doc.delimiter) {
          found = true;
          break;
        }
        body += line;
        body += '\n';
      }
      if (!found) r_.complete = false;
      if (!doc.quoted) {
        LastLine body_end(body);
        Lexer inner(body, 0, r_, body_end);
        if (inner.scan_here_document()) r_.here_document_expands = true;
      }
      r_.here_documents.push_back(std::move(body));
    }
  }

  WordRead read_word() {
    WordRead w;
    Token& t = w.token;
    const size_t start = i_;
    bool still_plain = true;
    bool bracket_open = false;
    int brace_open = 0;
    bool brace_separator = false;
    char last_plain = '\0';  // the last character written plainly, '\0' after anything else
    auto lose_plain = [&] {
      still_plain = false;
      last_plain = '\0';
      w.quoted = true;
    };
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (is_meta(c) && !starts_process_substitution(i_)) break;
      if (c == '\\') {
        if (at(i_ + 1) == '\n') {
          skip_continuation();
          continue;
        }
        if (joins_at_end(i_)) {
          ++i_;
          continue;
        }
        lose_plain();
        if (i_ + 1 < s_.size()) {
          t.text += s_[i_ + 1];
          i_ += 2;
        } else {
          t.text += '\\';  // a backslash at the very end stays
          ++i_;
        }
        continue;
      }
      if (c == '\'') {
        lose_plain();
        size_t close = s_.find('\'', i_ + 1);
        if (close == kNone) {
          r_.complete = false;
          t.text += s_.substr(i_ + 1);
          i_ = s_.size();
          break;
        }
        note_single_quotes(i_, close);
        t.text += s_.substr(i_ + 1, close - i_ - 1);
        i_ = close + 1;
        continue;
      }
      if (c == '"') {
        lose_plain();
        ++i_;
        bool expands = false;
        read_double_quoted(t, /*here_document=*/false, expands);
        continue;
      }
      if (c == '$') {
        char d = at(i_ + 1);
        if (d == '\'') {
          lose_plain();
          read_ansi_c(t);
          continue;
        }
        if (d == '"') {
          lose_plain();
          i_ += 2;
          bool expands = false;
          read_double_quoted(t, /*here_document=*/false, expands);
          continue;
        }
        if (read_dollar(t, /*quoted=*/false)) {
          still_plain = false;
          last_plain = '\0';
        } else {
          last_plain = '$';
          if (still_plain) t.plain = t.text.size();
        }
        continue;
      }
      if (c == '`') {
        still_plain = false;
        last_plain = '\0';
        read_backquoted(t, /*quoted=*/false);
        continue;
      }
      if (starts_process_substitution(i_)) {
        still_plain = false;
        last_plain = '\0';
        size_t from = i_;
        i_ += 2;
        read_command_substitution();
        t.text += s_.substr(from, i_ - from);
        t.uncertain = true;
        continue;
      }
      // A character written plainly; some of them expand.
      if (c == '*' || c == '?') {
        t.uncertain = t.splits = true;
      } else if (c == '[') {
        bracket_open = true;
      } else if (c == ']' && bracket_open) {
        t.uncertain = t.splits = true;
      } else if (c == '{') {
        ++brace_open;
      } else if (c == ',' && brace_open > 0) {
        brace_separator = true;
      } else if (c == '.' && brace_open > 0 && last_plain == '.') {
        brace_separator = true;
      } else if (c == '}' && brace_open > 0 && brace_separator) {
        t.uncertain = t.splits = true;
      } else if (c == '~' && (i_ == start || last_plain == '=' || last_plain == ':')) {
        t.uncertain = true;
      }
      t.text += c;
      last_plain = c;
      if (still_plain) t.plain = t.text.size();
      ++i_;
    }
    // A "]" read inside quotes still closes a bracket expression opened plainly.
    if (bracket_open && !t.uncertain && t.text.find(']', t.text.find('[')) != std::string::npos) {
      t.uncertain = t.splits = true;
    }
    return w;
  }

  // Inside double quotes (i_ just after the opening quote), or a whole expanding here-document
  // body; `expands` is set when an expansion is met.
  void read_double_quoted(Token& t, bool here_document, bool& expands) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (!here_document && c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        char d = at(i_ + 1);
        if (d == '\n') {
          skip_continuation();
          continue;
        }
        if (d == '$' || d == '`' || d == '\\' || (!here_document && d == '"')) {
          t.text += d;
          i_ += 2;
          continue;
        }
        t.text += '\\';
        ++i_;
        continue;
      }
      if (c == '$') {
        if (read_dollar(t, /*quoted=*/true)) expands = true;
        continue;
      }
      if (c == '`') {
        expands = true;
        read_backquoted(t, /*quoted=*/true);
        continue;
      }
      t.text += c;
      ++i_;
    }
    if (!here_document) r_.complete = false;
  }

  // At a "$" (not one opening $'..' or $".."): an expansion, kept as written in the text and
  // marking the word uncertain, or a plain "$". Returns whether it was an expansion.
  bool read_dollar(Token& t, bool quoted) {
    const size_t from = i_;
    char d = at(i_ + 1);
    bool splits = !quoted;
    if (d == '\\' && at(i_ + 2) == '\n') {
      // bash joins the lines before it reads the "$": what follows may make it an expansion.
      t.text += '$';
      ++i_;
      t.uncertain = true;
      if (splits) t.splits = true;
      return true;
    }
    if (d == '(' && at(i_ + 2) == '(') {
      i_ += 3;
      read_arithmetic(from);
    } else if (d == '(') {
      i_ += 2;
      read_command_substitution();
    } else if (d == '{') {
      i_ += 2;
      size_t body = i_;
      read_braced_parameter();
      std::string_view inside = s_.substr(body, i_ > body ? i_ - body - 1 : 0);
      if (inside.find('@') != std::string_view::npos) splits = true;
    } else if (d == '[') {
      i_ += 2;
      read_balanced('[', ']', from);
    } else if (is_name_start(d)) {
      i_ += 2;
      while (i_ < s_.size() && is_name_char(s_[i_])) ++i_;
    } else if (is_digit(d) || d == '@' || d == '*' || d == '#' || d == '?' || d == '-' || d == '$' ||
               d == '!') {
      if (d == '@') splits = true;
      i_ += 2;
    } else {
      t.text += '$';
      ++i_;
      return false;
    }
    t.text += s_.substr(from, i_ - from);
    t.uncertain = true;
    if (splits) t.splits = true;
    return true;
  }

  // After "$(" or "<(": up to the ")" that closes it, read as commands.
  void read_command_substitution() {
    const size_t body = i_;
    Reading inner;
    Lexer sub(s_, i_, inner, last_);
    size_t end = sub.run(/*until_paren=*/true);
    if (end == kNone) {
      r_.complete = false;
      r_.nested.emplace_back(s_.substr(body));
      i_ = s_.size();
      return;
    }
    if (!inner.complete) r_.complete = false;
    r_.nested.emplace_back(s_.substr(body, end - 1 - body));
    i_ = end;
  }

  // After "$((": up to the "))" that closes it. A ")" alone at the top makes it a command
  // substitution of a subshell after all, read again as such from the "$(" at `from`.
  void read_arithmetic(size_t from) {
    const size_t body = i_;
    int depth = 0;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')') {
        if (depth == 0) {
          if (at(i_ + 1) == ')') {
            r_.nested.emplace_back(s_.substr(body, i_ - body));
            i_ += 2;
            return;
          }
          i_ = from + 2;
          read_command_substitution();
          return;
        }
        --depth;
      }
      ++i_;
    }
    r_.complete = false;
    r_.nested.emplace_back(s_.substr(body));
  }

  // After "${": up to the "}" that closes it, minding quotes and nested expansions.
  void read_braced_parameter() {
    int depth = 0;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '\'') {
        size_t close = s_.find('\'', i_ + 1);
        if (close == kNone) break;
        note_single_quotes(i_, close);
        i_ = close + 1;
        continue;
      }
      if (c == '"') {
        Token scratch;
        bool expands = false;
        ++i_;
        read_double_quoted(scratch, /*here_document=*/false, expands);
        continue;
      }
      if (c == '$' && (at(i_ + 1) == '(' || at(i_ + 1) == '[')) {
        Token scratch;
        read_dollar(scratch, /*quoted=*/true);
        continue;
      }
      if (c == '`') {
        Token scratch;
        read_backquoted(scratch, /*quoted=*/true);
        continue;
      }
      if (c == '{') ++depth;
      if (c == '}') {
        if (depth == 0) {
          ++i_;
          return;
        }
        --depth;
      }
      ++i_;
    }
    r_.complete = false;
    i_ = s_.size();
  }

  // After an opening `open` (of "$[" at `from`): up to its matching `close`.
  void read_balanced(char open, char close, size_t from) {
    (void)from;
    const size_t body = i_;
    int depth = 0;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == open) ++depth;
      if (c == close) {
        if (depth == 0) {
          r_.nested.emplace_back(s_.substr(body, i_ - body));
          ++i_;
          return;
        }
        --depth;
      }
      ++i_;
    }
    r_.complete = false;
    r_.nested.emplace_back(s_.substr(body));
  }

  // At a backquote: the command substitution up to the next unescaped backquote. Inside it a
  // backslash escapes $, ` and \ (and " within double quotes).
  void read_backquoted(Token& t, bool quoted) {
    const size_t from = i_;
    ++i_;
    std::string body;
    while (i_ < s_.size() && s_[i_] != '`') {
      char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        char d = s_[i_ + 1];
        if (d == '$' || d == '`' || d == '\\' || (quoted && d == '"')) {
          body += d;
          i_ += 2;
          continue;
        }
      }
      body += c;
      ++i_;
    }
    if (i_ >= s_.size()) {
      r_.complete = false;
    } else {
      ++i_;
    }
    r_.nested.push_back(std::move(body));
    t.text += s_.substr(from, i_ - from);
    t.uncertain = true;
    if (!quoted) t.splits = true;
  }

  // At "$'": an ANSI-C string, found as bash finds it (a backslash keeps the next character in
  // it) and decoded as bash decodes it. A NUL (where bash cuts the string) or a character past
  // ASCII (encoded by the locale) makes the word uncertain.
  void read_ansi_c(Token& t) {
    i_ += 2;
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] != '\'') i_ += (s_[i_] == '\\' && i_ + 1 < s_.size()) ? 2 : 1;
    std::string_view body = s_.substr(start, std::min(i_, s_.size()) - start);
    if (i_ >= s_.size()) {
      r_.complete = false;
    } else {
      note_single_quotes(start - 1, i_);
      ++i_;
    }
    decode_ansi_c(body, t);
  }

  static void decode_ansi_c(std::string_view body, Token& t) {
    // bash marks the bytes 0x01 and 0x7f with an escape byte of its own (0x01) as it reads them,
    // and an escape sequence then takes that mark for the character it escapes (a backslash or
    // \c followed by one passes two bytes on): such a string is not read for sure.
    if (body.find_first_of("\x01\x7f") != std::string_view::npos) t.uncertain = true;
    size_t j = 0;
    auto at_body = [&](size_t k) { return k < body.size() ? body[k] : '\0'; };
    while (j < body.size()) {
      char c = body[j];
      if (c != '\\' || j + 1 >= body.size()) {
        t.text += c;
        ++j;
        continue;
      }
      char e = body[j + 1];
      j += 2;
      std::optional<unsigned> out;
      switch (e) {
        case 'a':
          out = 7;
          break;
        case 'b':
          out = 8;
          break;
        case 'e':
        case 'E':
          out = 27;
          break;
        case 'f':
          out = 12;
          break;
        case 'n':
          out = 10;
          break;
        case 'r':
          out = 13;
          break;
        case 't':
          out = 9;
          break;
        case 'v':
          out = 11;
          break;
        case '\\':
        case '\'':
        case '"':
        case '?':
          out = static_cast<unsigned char>(e);
          break;
        case 'x': {
          // \x{...} takes every hex digit up to the closing brace, which may be missing.
          const bool braced = at_body(j) == '{';
          if (braced) ++j;
          unsigned v = 0;
          int n = 0;
          while ((braced || n < 2) && hex_value(at_body(j)) >= 0)
            v = v * 16 + static_cast<unsigned>(hex_value(body[j++])), ++n;
          if (braced) {
            if (at_body(j) == '}') ++j;
            out = v & 0xff;
            break;
          }
          if (n == 0) {
            t.text += "\\x";
            continue;
          }
          out = v & 0xff;
          break;
        }
        case 'u':
        case 'U': {
          unsigned long v = 0;
          int n = 0, most = e == 'u' ? 4 : 8;
          while (n < most && hex_value(at_body(j)) >= 0)
            v = v * 16 + static_cast<unsigned>(hex_value(body[j++])), ++n;
          if (n == 0) {
            t.text += '\\';
            t.text += e;
            continue;
          }
          if (v > 0x7f) {
            t.uncertain = true;  // encoded by the locale
            t.text += '?';
            continue;
          }
          out = static_cast<unsigned>(v);
          break;
        }
        case 'c': {
          if (j >= body.size()) {
            t.text += "\\c";  // nothing to control: the escape stays as written
            continue;
          }
          char x = body[j++];
          if (x == '\\' && at_body(j) == '\\') ++j;
          unsigned up =
              (x >= 'a' && x <= 'z') ? static_cast<unsigned>(x - 32) : static_cast<unsigned char>(x);
          out = x == '?' ? 0x7fu : (up & 0x1f);
          break;
        }
        default:
          if (is_octal(e)) {
            unsigned v = static_cast<unsigned>(e - '0');
            for (int n = 0; n < 2 && is_octal(at_body(j)); ++n)
              v = v * 8 + static_cast<unsigned>(body[j++] - '0');
            out = v & 0xff;
            break;
          }
          t.text += '\\';
          t.text += e;
          continue;
      }
      if (*out == 0) {
        t.uncertain = true;  // bash ends the string here
        continue;
      }
      t.text += static_cast<char>(*out);
    }
  }

  std::string_view s_;
  size_t i_;
  Reading& r_;
  LastLine& last_;
  std::vector<Doc> docs_;
  bool expect_delimiter_ = false;
  bool strip_tabs_ = false;
};

}  // namespace

bool is_control_operator(std::string_view op) {
  static constexpr std::array<std::string_view, 12> kControl{";",  "&",  "&&",  "||", "|", "|&",
                                                             ";;", ";&", ";;&", "(",  ")", "\n"};
  for (auto c : kControl) {
    if (op == c) return true;
  }
  return false;
}

bool Reading::sure() const {
  if (!complete || here_document_expands) return false;
  for (const auto& t : tokens) {
    if (t.is_word() && t.uncertain) return false;
  }
  return true;
}

std::vector<std::string> Reading::words() const {
  std::vector<std::string> out;
  for (const auto& t : tokens) {
    if (t.is_word()) out.push_back(t.text);
  }
  return out;
}

Reading read(std::string_view text) {
  Reading r;
  // A shell handed the text as an argument stops at its first NUL.
  if (text.find('\0') != std::string_view::npos) r.complete = false;
  LastLine last(text);
  Lexer lexer(text, 0, r, last);
  lexer.run(/*until_paren=*/false);
  // bash closes a last line joined to the one before and ending in a backslash in ways that
  // depend on the lines before: such a backslash is not read for sure.
  if (last.continued && text.ends_with('\\')) r.complete = false;
  return r;
}

std::vector<std::vector<Token>> simple_commands(const Reading& reading) {
  std::vector<std::vector<Token>> out;
  std::vector<Token> current;
  bool skip_target = false;
  for (const auto& t : reading.tokens) {
    if (t.is_operator()) {
      skip_target = false;
      if (is_control_operator(t.text)) {
        if (!current.empty()) out.push_back(std::move(current));
        current.clear();
      } else {
        skip_target = true;
      }
      continue;
    }
    if (skip_target) {
      skip_target = false;
      continue;
    }
    current.push_back(t);
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string quote(std::string_view word) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '@' || c == '%' || c == '+' || c == '=' || c == ':' || c == ',' || c == '.' || c == '/' ||
           c == '-';
  };
  bool all_plain = !word.empty();
  for (char c : word) all_plain = all_plain && plain(c);
  if (all_plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += quote(w);
  }
  return out;
}

bool is_name(std::string_view text) {
  return !text.empty() && is_name_start(text[0]) && std::all_of(text.begin() + 1, text.end(), is_name_char);
}

bool is_assignment(const Token& word) {
  if (!word.is_word()) return false;
  size_t eq = word.text.find('=');
  if (eq == std::string::npos || eq == 0 || eq >= word.plain) return false;
  size_t name_end = word.text[eq - 1] == '+' ? eq - 1 : eq;
  return is_name(std::string_view(word.text).substr(0, name_end));
}

}  // namespace vn::shell
