/*
 * Turns a typed "/mcp add" line into a server entry plus its secret values, and turns a stored
 * entry back into the configuration an engine takes. split_args cuts the line into words, and
 * parse_add sorts them into names, which go into the entry, and values, which go into a separate
 * list. When a configuration is built, to_claude_config and to_acp ask a resolver for each value
 * by key, and resolve_secret looks such a key up under the account secret_account names.
 * draft_without_secrets walks the same grammar as parse_add but drops the values, so a change to
 * the options in one must be made in the other.
 */
#include "vn_core/mcp_servers.hpp"

#include <algorithm>

#include "vn_base/text.hpp"
#include "vn_core/oauth.hpp"
#include "vn_core/secrets.hpp"

namespace vn_core::mcp_servers {

namespace {

using vn::Json;

constexpr std::string_view kUsage =
    "Usage: /mcp add <name> <url> [--header \"K: V\"]  or  /mcp add <name> [-e K=V] -- <command> [args]";
constexpr std::string_view kNeedTarget = "Give a URL (http) or a command after -- (stdio).";
// Keys are built with these prefixes in parse_add and in both configuration builders, and
// claude_add_argv strips them again. resolve_secret compares with "header:Authorization" written
// out, so a changed prefix must be changed there too.
constexpr std::string_view kHeaderKey = "header:";
constexpr std::string_view kEnvKey = "env:";

// An absent optional key leaves `out` at its default. A key that is present with null is not a
// string and fails.
vn::Status read_text(const Json& obj, const char* key, std::string& out, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return vn::fail("missing field `{}`", key);
    return {};
  }
  if (!it->is_string()) return vn::fail("`{}` is not a string", key);
  out = it->get<std::string>();
  return {};
}

// Items are appended as they are checked, so after a failure `out` may hold the first few;
// from_json returns the error and drops the half-filled entry.
vn::Status read_list(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_array()) return vn::fail("`{}` is not a list of strings", key);
  for (const Json& item : *it) {
    if (!item.is_string()) return vn::fail("`{}` is not a list of strings", key);
    out.push_back(item.get<std::string>());
  }
  return {};
}

// Starting from an explicit array makes an empty list come out as [] and not as null, which
// read_list would refuse.
Json string_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

Json name_value(const std::string& name, std::string value) {
  Json pair = Json::object();
  pair["name"] = name;
  pair["value"] = std::move(value);
  return pair;
}

}  // namespace

Json McpServer::to_json() const {
  Json out = Json::object();
  out["name"] = name;
  out["transport"] = transport;
  out["url"] = url;
  out["command"] = command;
  out["args"] = string_array(args);
  out["headers"] = string_array(headers);
  out["env"] = string_array(env);
  out["oauth"] = oauth;
  return out;
}

// Keys are read in a fixed order, so the first bad one decides the error text. The transport is
// not checked against a list: whatever is not "http" is treated as a command to start.
vn::Result<McpServer> McpServer::from_json(const Json& value) {
  if (!value.is_object()) return vn::fail("an MCP server entry is not an object");
  McpServer s;
  VN_TRY(read_text(value, "name", s.name, true));
  VN_TRY(read_text(value, "transport", s.transport, true));
  VN_TRY(read_text(value, "url", s.url, false));
  VN_TRY(read_text(value, "command", s.command, false));
  VN_TRY(read_list(value, "args", s.args));
  VN_TRY(read_list(value, "headers", s.headers));
  VN_TRY(read_list(value, "env", s.env));
  if (auto it = value.find("oauth"); it != value.end()) {
    if (!it->is_boolean()) return vn::fail("`oauth` is not a boolean");
    s.oauth = it->get<bool>();
  }
  return s;
}

std::string list_to_json(const std::vector<McpServer>& servers) {
  Json out = Json::array();
  for (const auto& s : servers) out.push_back(s.to_json());
  return vn::dump_json(out);
}

// The first entry that fails ends the whole read, so a caller gets either the complete list or an
// error.
vn::Result<std::vector<McpServer>> list_from_json(std::string_view text) {
  auto doc = VN_TRY(vn::parse_json_strict(text));
  if (!doc.is_array()) return vn::fail("the MCP server list is not an array");
  std::vector<McpServer> out;
  for (const Json& item : doc) out.push_back(VN_TRY(McpServer::from_json(item)));
  return out;
}

// The scope and the server's name are part of the account, so an entry that is renamed or moved to
// another scope no longer finds values stored before.
std::string secret_account(int64_t scope, std::string_view server, std::string_view key) {
  return fmt::format("mcp/{}/{}/{}", scope, server, key);
}

std::vector<std::string> split_args(std::string_view input) {
  // Typed text is UTF-8; anything else is read with replacement characters.
  std::string owned;
  // `text` may come to point into `owned`, which is why `owned` is declared ahead of it and
  // outside the branch.
  std::string_view text = input;
  if (!vn::is_valid_utf8(input)) {
    owned = vn::lossy_utf8(input);
    text = owned;
  }
  std::vector<std::string> words;
  std::string word;
  // Records that a quote was opened in this word, so that a typed "" gives an empty word and not
  // none.
  bool started = false;
  char32_t quote = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = vn::next_char(text, pos);
    if (quote != 0) {
      // Only the same quote character closes the group: "it's" in double quotes keeps its
      // apostrophe. Quotes may also start inside a word, so a"b c"d becomes the one word ab cd.
      if (c == quote) {
        quote = 0;
      } else {
        vn::append_utf8(word, c);
      }
    } else if (c == U'"' || c == U'\'') {
      quote = c;
      started = true;
    } else if (vn::is_white_space(c)) {
      if (started || !word.empty()) words.push_back(std::move(word));
      // The moved-from string has an unspecified value, so it is cleared before the next word.
      word.clear();
      started = false;
    } else {
      vn::append_utf8(word, c);
    }
  }
  // The last word has no white space after it to push it. A quote left open ends here too, and its
  // text counts as a word.
  if (started || !word.empty()) words.push_back(std::move(word));
  return words;
}

// The switch --global may stand anywhere, even ahead of the name, so it is taken out before the
// first remaining word becomes the name.
vn::Result<McpAdd> parse_add(std::string_view text) {
  McpAdd add;
  std::vector<std::string> words;
  for (auto& w : split_args(text)) {
    if (w == "--global") {
      add.global = true;
    } else {
      words.push_back(std::move(w));
    }
  }
  if (words.empty()) return vn::fail("{}", kUsage);
  if (words.size() == 1) return vn::fail("{}", kNeedTarget);

  std::optional<std::string> url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> vars;
  std::vector<std::string> command;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--header" || w == "-H") {
      // A missing next word and a next word without a colon both give npos and so share one error.
      // Past this check words[i + 1] is known to exist.
      size_t colon = i + 1 < words.size() ? words[i + 1].find(':') : std::string::npos;
      if (colon == std::string::npos) return vn::fail("--header needs \"Name: value\"");
      std::string_view pair = words[++i];
      // The first colon splits, so "X-Key: a:b" gives the name "X-Key" and the value "a:b".
      headers.emplace_back(vn::trim(pair.substr(0, colon)), vn::trim(pair.substr(colon + 1)));
    } else if (w == "-e" || w == "--env") {
      size_t eq = i + 1 < words.size() ? words[i + 1].find('=') : std::string::npos;
      if (eq == std::string::npos) return vn::fail("-e needs KEY=value");
      std::string_view pair = words[++i];
      // Only the name is trimmed, since spaces may belong to a variable's value. The first "="
      // splits: "A=b=c" gives "A" and "b=c".
      vars.emplace_back(vn::trim(pair.substr(0, eq)), pair.substr(eq + 1));
    } else if (w == "--") {
      command.assign(words.begin() + static_cast<ptrdiff_t>(i) + 1, words.end());
      break;
    } else if (w.starts_with("http://") || w.starts_with("https://")) {
      url = w;
    } else if (!url) {
      // Without a URL so far, the first loose word starts the command and the rest are its
      // arguments, so "name npx -y pkg" works without "--" and -y is not read as an option here.
      command.assign(words.begin() + static_cast<ptrdiff_t>(i), words.end());
      break;
    } else {
      return vn::fail("unexpected {}", w);
    }
  }

  McpServer& s = add.server;
  s.name = words[0];
  if (url) {
    s.transport = "http";
    s.url = *url;
    for (const auto& [name, value] : headers) s.headers.push_back(name);
  } else if (!command.empty()) {
    s.transport = "stdio";
    s.command = command[0];
    s.args.assign(command.begin() + 1, command.end());
    for (const auto& [name, value] : vars) s.env.push_back(name);
  } else {
    return vn::fail("{}", kNeedTarget);
  }
  // Values of both kinds are listed whatever the transport is, while the entry names only the kind
  // its transport uses.
  for (const auto& [name, value] : headers) add.secrets.emplace_back(std::string(kHeaderKey) + name, value);
  for (const auto& [name, value] : vars) add.secrets.emplace_back(std::string(kEnvKey) + name, value);
  return add;
}

namespace {

// A word written so that split_args reads it back as it is: double quotes around it where it
// needs them, and each double quote inside in single quotes of its own (adjacent quoted parts
// join into one word).
std::string quoted_word(std::string_view word) {
  // Bytes from 0x80 up count as needing quotes because split_args also splits at Unicode white
  // space, which is encoded in such bytes.
  const bool plain = !word.empty() && std::ranges::none_of(word, [](char c) {
    return c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
           static_cast<unsigned char>(c) >= 0x80;
  });
  if (plain) return std::string(word);
  std::string out;
  bool open = false;
  for (char c : word) {
    // A double quote cannot stand inside double quotes, as there is no escape character. The open
    // part is closed first: a"b is written as "a"'"'"b".
    if (c == '"') {
      if (open) out += '"';
      open = false;
      out += "'\"'";
    } else {
      if (!open) out += '"';
      open = true;
      out += c;
    }
  }
  // Closes the last part, or writes "" for an empty word, which would otherwise vanish when read
  // back.
  if (open || out.empty()) out += out.empty() ? "\"\"" : "\"";
  return out;
}

// The part of an option's value that may be kept: the name up to and including `separator`, or
// nothing when the value has no separator yet.
std::string name_part(std::string_view value, char separator) {
  // "X-Key: abc" keeps "X-Key:". Without a separator the word may itself be the secret, so none of
  // it is kept.
  size_t at = value.find(separator);
  return at == std::string_view::npos ? std::string() : std::string(value.substr(0, at + 1));
}

}  // namespace

std::string draft_without_secrets(std::string_view text) {
  std::vector<std::string> words = split_args(text);
  if (words.size() < 2 || words[0] != "/mcp" || words[1] != "add") return std::string(text);
  bool redacted = false;
  bool url = false;
  // After a secret's name, loose words up to the next option or URL are more of its value (typed
  // without quotes): they are left out too, as are stray words after the URL.
  bool in_value = false;
  std::vector<std::string> kept(words.begin(), words.begin() + 2);
  // Read as parse_add reads them: options until "--" or until the server's command begins.
  size_t i = 2;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool is_url = w.starts_with("http://") || w.starts_with("https://");
    if (w == "--") break;
    // Options are tested before the position of the name, so a secret typed where the name belongs
    // is still left out.
    if (w == "--header" || w == "-H" || w == "-e" || w == "--env") {
      kept.push_back(w);
      if (i + 1 < words.size()) kept.push_back(name_part(words[++i], w == "-e" || w == "--env" ? '=' : ':'));
      redacted = in_value = true;
    } else if (w.starts_with("--header=") || w.starts_with("--env=")) {
      const size_t eq = w.find('=');
      kept.push_back(w.substr(0, eq + 1) +
                     name_part(std::string_view(w).substr(eq + 1), w.starts_with("--env=") ? '=' : ':'));
      redacted = in_value = true;
    } else if (w == "--global" || i == 2) {
      kept.push_back(w);  // a switch, or the server's name
    } else if (is_url) {
      kept.push_back(w);
      url = true;
      in_value = false;
    } else if (in_value || url) {
      // In "/mcp add s URL --header X-Key: abc" the option takes "X-Key:" as its value and "abc"
      // arrives here as a loose word. It is dropped, and the draft ends in "--header X-Key:".
      redacted = true;
    } else {
      break;  // the server's command and its own arguments
    }
  }
  // With nothing left out, the typed text goes back with its own spacing and quotes.
  if (!redacted) return std::string(text);
  // `i` stands at "--", at the command's first word, or at the end, where this adds nothing.
  kept.insert(kept.end(), words.begin() + static_cast<ptrdiff_t>(i), words.end());
  std::string out;
  for (const auto& w : kept) {
    if (!out.empty()) out += ' ';
    out += quoted_word(w);
  }
  return out;
}

// The values are taken from add.secrets and filtered by prefix, because the entry holds names
// alone.
std::vector<std::string> claude_add_argv(const McpAdd& add) {
  const McpServer& s = add.server;
  std::vector<std::string> argv = {"mcp", "add", "-s", "user"};
  if (s.is_http()) {
    argv.insert(argv.end(), {"--transport", "http", s.name, s.url});
    for (const auto& [key, value] : add.secrets) {
      if (!key.starts_with(kHeaderKey)) continue;
      argv.push_back("--header");
      argv.push_back(fmt::format("{}: {}", key.substr(kHeaderKey.size()), value));
    }
    return argv;
  }
  for (const auto& [key, value] : add.secrets) {
    if (!key.starts_with(kEnvKey)) continue;
    argv.push_back("-e");
    argv.push_back(fmt::format("{}={}", key.substr(kEnvKey.size()), value));
  }
  // The "--" keeps the server's own arguments from being read as options of claude.
  argv.insert(argv.end(), {s.name, "--", s.command});
  argv.insert(argv.end(), s.args.begin(), s.args.end());
  return argv;
}

Json to_claude_config(const McpServer& s, const Resolver& resolve) {
  Json out = Json::object();
  if (s.is_http()) {
    out["type"] = "http";
    out["url"] = s.url;
    Json headers = Json::object();
    // An object holds one value per name, so a name listed twice appears once. The built document
    // contains the secret values.
    for (const auto& name : s.headers) headers[name] = resolve(std::string(kHeaderKey) + name);
    out["headers"] = std::move(headers);
    return out;
  }
  out["command"] = s.command;
  out["args"] = string_array(s.args);
  Json env = Json::object();
  for (const auto& name : s.env) env[name] = resolve(std::string(kEnvKey) + name);
  out["env"] = std::move(env);
  return out;
}

// Unlike claude's form, headers and variables are arrays of name and value pairs, which keep order
// and repeats. Only the http form carries a "type".
Json to_acp(const McpServer& s, const Resolver& resolve) {
  Json out = Json::object();
  if (s.is_http()) {
    out["type"] = "http";
    out["name"] = s.name;
    out["url"] = s.url;
    Json headers = Json::array();
    for (const auto& name : s.headers)
      headers.push_back(name_value(name, resolve(std::string(kHeaderKey) + name)));
    out["headers"] = std::move(headers);
    return out;
  }
  out["name"] = s.name;
  out["command"] = s.command;
  out["args"] = string_array(s.args);
  Json env = Json::array();
  for (const auto& name : s.env) env.push_back(name_value(name, resolve(std::string(kEnvKey) + name)));
  out["env"] = std::move(env);
  return out;
}

const SecretBackend& default_backend() {
  // Built on the first call and kept, so the returned reference stays valid while the program
  // runs; C++ makes this initialisation thread-safe.
  static const SecretBackend backend{
      .get = [](std::string_view account) { return secrets::get(account); },
      .set = [](std::string_view account, std::string_view value) { return secrets::set(account, value); },
      .refresh = [](oauth::OAuthState& state) { return oauth::fresh_token(state); },
  };
  return backend;
}

std::string resolve_secret(int64_t scope, const McpServer& server, std::string_view key) {
  return resolve_secret(scope, server, key, default_backend());
}

std::string resolve_secret(int64_t scope, const McpServer& server, std::string_view key,
                           const SecretBackend& backend) {
  if (key == "header:Authorization" && server.oauth) {
    const std::string account = secret_account(scope, server.name, "oauth");
    auto stored = backend.get(account);
    // A signed-in entry without a readable stored state gives the empty text; it does not fall
    // back to a typed Authorization value.
    if (!stored) return "";
    auto state = oauth::OAuthState::from_json(*stored);
    if (!state) return "";
    // A token that cannot be refreshed is sent as stored; the server then refuses it and the user
    // signs in again. A refreshed state the store refuses serves this configuration only.
    if (auto refreshed = backend.refresh(*state); refreshed && *refreshed) {
      (void)backend.set(account, state->to_json_text());
    }
    // The refresh changes `state` in place and only on success, so this is the new token after a
    // refresh and the stored one otherwise.
    return "Bearer " + state->access_token;
  }
  return backend.get(secret_account(scope, server.name, key)).value_or("");
}

}  // namespace vn_core::mcp_servers
