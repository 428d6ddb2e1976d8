#include "vn_core/config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <optional>

#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"

namespace vn_core::config {
namespace {

// Thrown inside this file only, for an entry that does not fit the file's format.
struct FormatError {
  std::string message;
};

std::string where(const toml::node& node) {
  const auto& at = node.source().begin;
  if (!at) return {};
  return fmt::format(" (line {}, column {})", at.line, at.column);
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

// TOML allows characters outside ASCII only in strings and comments. The TOML reader we build on
// reaches undefined behaviour on some of them elsewhere (a non-ASCII letter in a bare key), so
// the text is checked first: the first such character is reported by line and column (counted
// in characters, from 1), as the reader reports its own errors.
std::optional<std::string> non_ascii_outside_strings(std::string_view text) {
  enum class In { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral } in = In::Code;
  size_t line = 1, column = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    auto at = [&](std::string_view s) { return text.substr(i, s.size()) == s; };
    switch (in) {
      case In::Code:
        if (c >= 0x80) {
          size_t end = i + 1;
          while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
          return fmt::format(
              "'{}' may appear only in a string or a comment: quote the key that holds it "
              "(line {}, column {})",
              vn::lossy_utf8(text.substr(i, end - i)), line, column);
        }
        if (c == '#') {
          in = In::Comment;
        } else if (at("\"\"\"")) {
          in = In::MultiBasic;
          i += 2;
          column += 2;
        } else if (at("'''")) {
          in = In::MultiLiteral;
          i += 2;
          column += 2;
        } else if (c == '"') {
          in = In::Basic;
        } else if (c == '\'') {
          in = In::Literal;
        }
        break;
      case In::Comment:
        if (c == '\n') in = In::Code;
        break;
      case In::Basic:
      case In::MultiBasic:
        if (c == '\\') {
          // The escaped character is skipped whole; a line break after the backslash still counts.
          if (i + 1 < text.size() && text[i + 1] == '\n') {
            ++line;
            column = 0;
          } else if (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) != 0x80) {
            ++column;
          }
          ++i;
        } else if (in == In::Basic && (c == '"' || c == '\n')) {
          in = In::Code;
        } else if (in == In::MultiBasic && at("\"\"\"")) {
          // Up to two more quotes belong to the string: """a""""" ends after its fifth quote.
          size_t quotes = 3;
          while (quotes < 5 && i + quotes < text.size() && text[i + quotes] == '"') ++quotes;
          i += quotes - 1;
          column += quotes - 1;
          in = In::Code;
        }
        break;
      case In::Literal:
      case In::MultiLiteral:
        if (in == In::Literal && (c == '\'' || c == '\n')) {
          in = In::Code;
        } else if (in == In::MultiLiteral && at("'''")) {
          size_t quotes = 3;
          while (quotes < 5 && i + quotes < text.size() && text[i + quotes] == '\'') ++quotes;
          i += quotes - 1;
          column += quotes - 1;
          in = In::Code;
        }
        break;
    }
  }
  return std::nullopt;
}

std::filesystem::path env_path(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::filesystem::path(v) : std::filesystem::path();
}

}  // namespace

std::filesystem::path Config::path() {
  if (std::getenv("VN_CONFIG")) return env_path("VN_CONFIG");
  if (std::getenv("HOME")) return env_path("HOME") / ".config/vendrel/config.toml";
  return ".config/vendrel/config.toml";
}

Config Config::load() {
  auto text = vn::read_file(path());
  if (!text || !vn::is_valid_utf8(*text)) return {};
  return parse(*text);
}

Config Config::parse(std::string_view text) {
  if (auto problem = non_ascii_outside_strings(text))
    return Config{.problem = "config.toml ignored: " + *problem};
  std::vector<EngineConfig> all;
  try {
    toml::table doc = toml::parse(text);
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
      message += fmt::format(" (line {}, column {})", at.line, at.column);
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

}  // namespace vn_core::config
