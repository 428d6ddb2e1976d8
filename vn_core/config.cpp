#include "vn_core/config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>
// Codex reads its configuration as TOML 1.1; so does this reader (see CMakeLists.txt), and it is
// compiled here whole, not taken from toml++'s shared library.
#if !TOML_HEADER_ONLY || !TOML_ENABLE_UNRELEASED_FEATURES
#error "config.cpp must be built with TOML_HEADER_ONLY=1 and TOML_ENABLE_UNRELEASED_FEATURES=1"
#endif

#include <cstdlib>
#include <optional>
#include <sstream>
#include <variant>

#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"

namespace vn_core::config {
namespace {

// Thrown inside this file only, for an entry that does not fit the file's format.
struct FormatError {
  std::string message;
};

size_t original_column(size_t line, size_t column);

std::string where(const toml::node& node) {
  const auto& at = node.source().begin;
  if (!at) return {};
  return fmt::format(" (line {}, column {})", at.line, original_column(at.line, at.column));
}

std::string_view type_name(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    default:
      return "nothing";
  }
}

std::string read_string(const toml::node& node, const std::string& what) {
  if (auto s = node.value<std::string>(); s && node.is_string()) return *s;
  throw FormatError{
      fmt::format("{}: expected a string, found {}{}", what, type_name(node.type()), where(node))};
}

std::vector<std::string> read_strings(const toml::node& node, const std::string& what) {
  const toml::array* arr = node.as_array();
  if (!arr)
    throw FormatError{fmt::format("{}: expected an array of strings, found {}{}", what,
                                  type_name(node.type()), where(node))};
  std::vector<std::string> out;
  for (size_t i = 0; i < arr->size(); ++i)
    out.push_back(read_string((*arr)[i], fmt::format("{}[{}]", what, i)));
  return out;
}

EngineConfig read_engine(const toml::node& node, size_t index) {
  const std::string what = fmt::format("engines[{}]", index);
  EngineConfig e;
  if (const toml::table* t = node.as_table()) {
    auto required = [&](std::string_view key) -> const toml::node& {
      const toml::node* n = t->get(key);
      if (!n) throw FormatError{fmt::format("{}: missing key \"{}\"{}", what, key, where(node))};
      return *n;
    };
    e.name = read_string(required("name"), what + ".name");
    e.command = read_string(required("command"), what + ".command");
    if (const toml::node* n = t->get("args")) e.args = read_strings(*n, what + ".args");
    if (const toml::node* n = t->get("models")) e.models = read_strings(*n, what + ".models");
    return e;
  }
  if (const toml::array* a = node.as_array()) {
    // The values by position: name, command, then the optional args and models.
    if (a->size() < 2 || a->size() > 4)
      throw FormatError{fmt::format("{}: expected 2 to 4 values (name, command, args, models), found {}{}",
                                    what, a->size(), where(node))};
    e.name = read_string((*a)[0], what + "[0]");
    e.command = read_string((*a)[1], what + "[1]");
    if (a->size() > 2) e.args = read_strings((*a)[2], what + "[2]");
    if (a->size() > 3) e.models = read_strings((*a)[3], what + "[3]");
    return e;
  }
  throw FormatError{
      fmt::format("{}: expected a table or an array, found {}{}", what, type_name(node.type()), where(node))};
}

// The name as a quoted string literal, with backslash escapes for quotes, backslashes and
// control characters.
std::string quote_literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The TOML reader we build on reaches undefined behaviour when it classifies some characters
// outside ASCII (é, ν and many more), which it does on bare keys, after values and inside strings
// alike. It is therefore given ASCII only: the same document with every such character of a
// string written as an escape (a literal string that holds one becomes a basic string), and those
// of comments as spaces. TOML allows them nowhere else; the first one elsewhere is refused by
// line and column.
struct Shift {
  size_t line;
  size_t column;  // where the longer text starts, in the reader's columns
  size_t extra;   // how many more columns it takes than the original character
};
struct AsciiText {
  std::string text;
  std::vector<Shift> shifts;
};

// The reader's line and column as columns of the original text.
thread_local const std::vector<Shift>* t_shifts = nullptr;

size_t original_column(size_t line, size_t column) {
  if (!t_shifts) return column;
  size_t out = column;
  for (const auto& s : *t_shifts) {
    if (s.line != line || s.column >= column) continue;
    out -= std::min(s.extra, column - s.column);
  }
  return out;
}

// Where the first byte that is not UTF-8 lies, as " (line L, column C)": the column counts the
// characters before it on its line, plus one.
std::string invalid_utf8_place(std::string_view text) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    while (len <= 4 && i + len <= text.size() && !vn::is_valid_utf8(text.substr(i, len))) ++len;
    if (len > 4 || i + len > text.size()) break;
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    i += len;
  }
  return fmt::format(" (line {}, column {})", line, column);
}

std::variant<AsciiText, std::string> ascii_text(std::string_view text) {
  if (!vn::is_valid_utf8(text)) return "the text is not valid UTF-8" + invalid_utf8_place(text);
  enum class In { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral } in = In::Code;
  AsciiText out;
  size_t line = 1, column = 0, out_column = 0;
  bool converted = false;  // the literal string being read is written as a basic one
  auto emit = [&](std::string_view s, bool one_char = true) {
    out.text += s;
    if (one_char && s.size() > 1) out.shifts.push_back({line, out_column + 1, s.size() - 1});
    out_column += s.size();
  };
  auto escaped = [](char32_t c) {
    return c <= 0xFFFF ? fmt::format("\\u{:04X}", static_cast<uint32_t>(c))
                       : fmt::format("\\U{:08X}", static_cast<uint32_t>(c));
  };
  auto at = [&](size_t i, std::string_view s) { return text.substr(i, s.size()) == s; };
  // The end of the literal string whose content starts at `i`, and whether it holds a
  // character outside ASCII.
  auto literal_needs_escapes = [&](size_t i, bool multi) {
    for (; i < text.size(); ++i) {
      if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
      if (multi ? at(i, "\'\'\'") : (text[i] == '\'' || text[i] == '\n')) return false;
    }
    return false;
  };
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t c = vn::next_char(text, i);
    ++column;
    if (c == '\n') {
      out.text += '\n';
      ++line;
      column = out_column = 0;
      if (in == In::Comment || in == In::Basic) in = In::Code;
      // A literal string that ends with its line is left unterminated, as it was.
      if (in == In::Literal) in = In::Code;
      continue;
    }
    switch (in) {
      case In::Code:
        if (c >= 0x80) {
          return fmt::format(
              "'{}' may appear only in a string or a comment: quote the key that holds it "
              "(line {}, column {})",
              text.substr(start, i - start), line, column);
        }
        if (c == '#') {
          in = In::Comment;
          emit("#");
        } else if (at(start, "\"\"\"")) {
          in = In::MultiBasic;
          emit("\"\"\"", false);
          i += 2;
          column += 2;
        } else if (at(start, "\'\'\'")) {
          in = In::MultiLiteral;
          converted = literal_needs_escapes(i + 2, true);
          emit(converted ? "\"\"\"" : "\'\'\'", false);
          i += 2;
          column += 2;
        } else if (c == '"') {
          in = In::Basic;
          emit("\"");
        } else if (c == '\'') {
          in = In::Literal;
          converted = literal_needs_escapes(i, false);
          emit(converted ? "\"" : "\'");
        } else {
          out.text += static_cast<char>(c);
          ++out_column;
        }
        break;
      case In::Comment:
        emit(c >= 0x80 ? " " : text.substr(start, i - start));
        break;
      case In::Basic:
      case In::MultiBasic:
        if (c == '\\') {
          emit("\\");
          // The escaped character goes as it is; one outside ASCII makes no valid escape, and
          // stays an invalid one.
          if (i < text.size() && text[i] != '\n') {
            size_t next = i;
            char32_t e = vn::next_char(text, next);
            emit(e >= 0x80 ? std::string_view("?") : text.substr(i, next - i));
            i = next;
            ++column;
          }
        } else if (c >= 0x80) {
          emit(escaped(c));
        } else if (in == In::Basic && c == '"') {
          in = In::Code;
          emit("\"");
        } else if (in == In::MultiBasic && at(start, "\"\"\"")) {
          // Up to two more quotes belong to the string: """a""""" ends after its fifth quote.
          size_t quotes = 3;
          while (quotes < 5 && start + quotes < text.size() && text[start + quotes] == '"') ++quotes;
          emit(text.substr(start, quotes), false);
          i = start + quotes;
          column += quotes - 1;
          in = In::Code;
        } else {
          emit(text.substr(start, i - start));
        }
        break;
      case In::Literal:
      case In::MultiLiteral: {
        size_t quotes = 0;
        if (in == In::Literal && c == '\'') {
          quotes = 1;
        } else if (in == In::MultiLiteral && at(start, "\'\'\'")) {
          quotes = 3;
          while (quotes < 5 && start + quotes < text.size() && text[start + quotes] == '\'') ++quotes;
        }
        if (quotes > 0) {
          // The closing quotes, with up to two of the content before them.
          const size_t content = quotes - (in == In::Literal ? 1 : 3);
          for (size_t q = 0; q < content; ++q) emit("\'");
          emit(converted ? (in == In::Literal ? "\"" : "\"\"\"")
                         : text.substr(start + content, quotes - content),
               false);
          i = start + quotes;
          column += quotes - 1;
          in = In::Code;
        } else if (!converted) {
          emit(text.substr(start, i - start));
        } else if (c >= 0x80) {
          emit(escaped(c));
        } else if (c == '"' || c == '\\') {
          emit(c == '"' ? "\\\"" : "\\\\");
        } else {
          emit(text.substr(start, i - start));
        }
        break;
      }
    }
  }
  return out;
}

std::filesystem::path env_path(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::filesystem::path(v) : std::filesystem::path();
}

}  // namespace

std::filesystem::path Config::path() {
  if (std::getenv("VN_CONFIG")) return env_path("VN_CONFIG");
  return vn::home_dir() / ".config/vendrel/config.toml";
}

Config Config::load() {
  const auto file = path();
  auto text = vn::read_file(file);
  if (!text) return {};
  // Its engines are commands the workbench runs: a file in a folder that another user owns or can
  // write could be theirs. A file VN_CONFIG names is the user's own choice.
  if (!std::getenv("VN_CONFIG")) {
    if (auto own = vn::check_own_folder(file.parent_path()); !own)
      return Config{.problem = fmt::format("config.toml ignored: {:#}", own.error())};
  }
  return parse(*text);
}

Config Config::parse(std::string_view text) {
  auto ascii = ascii_text(text);
  if (auto* problem = std::get_if<std::string>(&ascii))
    return Config{.problem = "config.toml ignored: " + *problem};
  const AsciiText& reader_text = std::get<AsciiText>(ascii);
  t_shifts = &reader_text.shifts;
  struct Reset {
    ~Reset() { t_shifts = nullptr; }
  } reset;
  std::vector<EngineConfig> all;
  try {
    toml::table doc = toml::parse(reader_text.text);
    if (const toml::node* engines = doc.get("engines")) {
      const toml::array* arr = engines->as_array();
      if (!arr)
        throw FormatError{fmt::format("engines: expected an array, found {}{}", type_name(engines->type()),
                                      where(*engines))};
      for (size_t i = 0; i < arr->size(); ++i) all.push_back(read_engine((*arr)[i], i));
    }
  } catch (const toml::parse_error& e) {
    std::string message(e.description());
    if (const auto& at = e.source().begin)
      message += fmt::format(" (line {}, column {})", at.line, original_column(at.line, at.column));
    return Config{.problem = "config.toml ignored: " + message};
  } catch (const FormatError& e) {
    return Config{.problem = "config.toml ignored: " + e.message};
  } catch (const std::exception& e) {
    return Config{.problem = fmt::format("config.toml ignored: {}", e.what())};
  }

  Config config;
  std::string problems;
  for (auto& e : all) {
    if (vn::trim(e.name).empty() || vn::trim(e.command).empty()) {
      if (!problems.empty()) problems += "; ";
      problems += fmt::format("engine {} needs a name and a command", quote_literal(e.name));
      continue;
    }
    config.engines.push_back(std::move(e));
  }
  if (!problems.empty()) config.problem = std::move(problems);
  return config;
}

namespace {

// A TOML value as a short text: strings as they are, arrays of them joined by spaces, anything
// else as TOML.
std::string toml_text(const toml::node& node) {
  if (auto s = node.value<std::string>()) return *s;
  if (const toml::array* arr = node.as_array()) {
    std::string out;
    for (const auto& item : *arr) {
      if (!out.empty()) out += ' ';
      out += toml_text(item);
    }
    return out;
  }
  std::ostringstream out;
  node.visit([&](const auto& v) { out << v; });
  return out.str();
}

void collect_commands(const toml::table& table, const std::string& path, std::vector<std::string>& out) {
  const toml::node* command = table.get("command");
  const toml::node* url = table.get("url");
  if (command || url) {
    std::string what = command ? toml_text(*command) : toml_text(*url);
    if (const toml::node* args = table.get("args"); command && args) what += " " + toml_text(*args);
    out.push_back(fmt::format("{}: {}", path, what));
  }
  for (const auto& [key, value] : table) {
    const std::string name = path.empty() ? std::string(key.str()) : fmt::format("{}.{}", path, key.str());
    if (const toml::table* inner = value.as_table()) {
      collect_commands(*inner, name, out);
    } else if (const toml::array* arr = value.as_array()) {
      for (size_t i = 0; i < arr->size(); ++i) {
        if (const toml::table* inner = (*arr)[i].as_table())
          collect_commands(*inner, fmt::format("{}[{}]", name, i), out);
      }
    }
  }
}

// Every setting of `table` that is no command: nested tables and arrays of tables are walked;
// the "command", "args" and "url" of a table that runs something are its command already.
void collect_settings(const toml::table& table, const std::string& path, std::vector<std::string>& out) {
  const bool runs = table.get("command") || table.get("url");
  for (const auto& [key, value] : table) {
    const std::string name = path.empty() ? std::string(key.str()) : fmt::format("{}.{}", path, key.str());
    if (path.empty() && key.str() == "notify") continue;
    if (runs && (key.str() == "command" || key.str() == "args" || key.str() == "url")) continue;
    if (const toml::table* inner = value.as_table()) {
      collect_settings(*inner, name, out);
      continue;
    }
    if (const toml::array* arr = value.as_array(); arr && !arr->empty() && arr->is_array_of_tables()) {
      for (size_t i = 0; i < arr->size(); ++i)
        collect_settings(*(*arr)[i].as_table(), fmt::format("{}[{}]", name, i), out);
      continue;
    }
    std::ostringstream text;
    value.visit([&](const auto& v) { text << v; });
    out.push_back(fmt::format("{} = {}", name, text.str()));
  }
}

}  // namespace

std::expected<CodexConfig, std::string> read_codex_config(std::string_view text) {
  CodexConfig out;
  try {
    toml::table doc = toml::parse(text);
    if (const toml::node* notify = doc.get("notify")) out.commands.push_back("notify: " + toml_text(*notify));
    collect_commands(doc, "", out.commands);
    collect_settings(doc, "", out.settings);
  } catch (const toml::parse_error& e) {
    std::string message(e.description());
    if (const auto& at = e.source().begin) message += fmt::format(" (line {}, column {})", at.line, at.column);
    return std::unexpected(std::move(message));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

}  // namespace vn_core::config
