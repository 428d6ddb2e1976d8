/*
 * Reads an agent registry's JSON into agents, chooses how one of them would be installed on a
 * given platform, and keeps the list of installed agents in "installed.json" inside an engines
 * folder. The readers throw Unreadable on a bad value: parse then drops just that agent, while
 * parse_records refuses the whole file, so that a later save cannot lose a record. Adding and
 * removing hold one lock while they reread the file, change the list and save it. Old download
 * folders are deleted only after the save, so a failed save leaves every recorded folder in place.
 */
#include "vn_core/acp_registry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

#include "vn_base/encoding.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_core/paths.hpp"

namespace vn_core::acp_registry {
namespace {

// Errors of this module are single texts.
std::unexpected<vn::Error> failure(std::string text) {
  return std::unexpected(vn::Error(std::move(text)));
}
// Passes an existing error on from a Result with a different value type.
std::unexpected<vn::Error> failure(vn::Error e) {
  return std::unexpected(std::move(e));
}

namespace fs = std::filesystem;
using vn::Json;

// Thrown while reading one JSON value into a record; caught where the value is read.
struct Unreadable {
  // Reaches the caller only for installed records, where read_record puts the record's number in
  // front; parse discards it.
  std::string why;
};

// The phrases carry their article because they are set into messages such as "\"args\" is a
// number, not a string".
std::string_view json_type(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    default:
      return "something else";
  }
}

// The JSON reader's message without its "[json.exception...] " tag.
std::string reader_message(std::string_view m) {
  if (m.starts_with('[')) {
    if (size_t close = m.find("] "); close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

std::string reader_message(const std::exception& e) {
  return reader_message(std::string_view(e.what()));
}

std::string reader_message(const vn::Error& e) {
  return reader_message(std::string_view(e.message()));
}

// Being noreturn, it can end a function that must give a value, as the last step of read_record
// does.
[[noreturn]] void unreadable(std::string why) {
  throw Unreadable{std::move(why)};
}

// Null means the key is absent; a key holding JSON null gives a pointer to that null value, so
// callers must tell the two apart. The pointer leads into obj and must not outlive it.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// `what` goes into the message as it stands, so callers add their own quotes; as_string,
// as_strings and as_env put them on themselves.
const Json& expect_object(const Json& v, std::string_view what) {
  if (!v.is_object()) unreadable(fmt::format("{} is {}, not an object", what, json_type(v)));
  return v;
}

std::string as_string(const Json& v, std::string_view what) {
  if (!v.is_string()) unreadable(fmt::format("\"{}\" is {}, not a string", what, json_type(v)));
  return v.get<std::string>();
}

// A key that is present but null fails in as_string. An empty string is accepted.
std::string required_string(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) unreadable(fmt::format("missing \"{}\"", key));
  return as_string(*v, key);
}

// Missing gives the empty text; null is not a text.
std::string optional_string(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v ? as_string(*v, key) : std::string();
}

// Missing and null both give nothing.
std::optional<std::string> nullable_string(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  return as_string(*v, key);
}

// One wrong item fails the whole list, and the message names the list's key: ["a", 1] under "args"
// gives "\"args\" is a number, not a string".
std::vector<std::string> as_strings(const Json& v, std::string_view what) {
  if (!v.is_array()) unreadable(fmt::format("\"{}\" is {}, not an array of strings", what, json_type(v)));
  std::vector<std::string> out;
  for (const auto& item : v) out.push_back(as_string(item, what));
  return out;
}

// A missing key gives an empty list, but null is refused as not being an array.
std::vector<std::string> string_list(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v ? as_strings(*v, key) : std::vector<std::string>{};
}

EnvMap as_env(const Json& v, std::string_view what) {
  if (!v.is_object()) unreadable(fmt::format("\"{}\" is {}, not an object of strings", what, json_type(v)));
  EnvMap out;
  for (const auto& [name, value] : v.items()) out[name] = as_string(value, what);
  return out;
}

EnvMap env_map(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v ? as_env(*v, key) : EnvMap{};
}

Package read_package(const Json& v, std::string_view what) {
  expect_object(v, what);
  return Package{
      .package = required_string(v, "package"), .args = string_list(v, "args"), .env = env_map(v, "env")};
}

// `what` is the platform key of the entry. A null "sha256" counts the same as a missing one: the
// archive comes without a digest.
Binary read_binary(const Json& v, std::string_view what) {
  expect_object(v, what);
  return Binary{.archive = required_string(v, "archive"),
                .cmd = required_string(v, "cmd"),
                .args = string_list(v, "args"),
                .sha256 = nullable_string(v, "sha256"),
                .env = env_map(v, "env")};
}

// Each way to install may be missing or null. An unreadable archive entry throws even when it
// belongs to a platform other than the current one, and so costs the whole agent. An empty
// "binary" object gives an empty map, in which plan finds no match.
Distribution read_distribution(const Json& v) {
  expect_object(v, "\"distribution\"");
  Distribution d;
  if (const Json* n = member(v, "npx"); n && !n->is_null()) d.npx = read_package(*n, "\"npx\"");
  if (const Json* u = member(v, "uvx"); u && !u->is_null()) d.uvx = read_package(*u, "\"uvx\"");
  if (const Json* b = member(v, "binary"); b && !b->is_null()) {
    expect_object(*b, "\"binary\"");
    std::map<std::string, Binary> archives;
    for (const auto& [platform, entry] : b->items()) archives[platform] = read_binary(entry, platform);
    d.binary = std::move(archives);
  }
  return d;
}

// Only "id" and "name" are required. An agent without "distribution" is still read and listed,
// though plan finds no way to install it; a null "distribution" makes it unreadable.
Agent read_agent(const Json& v) {
  expect_object(v, "the agent");
  Agent a;
  a.id = required_string(v, "id");
  a.name = required_string(v, "name");
  a.version = optional_string(v, "version");
  a.description = optional_string(v, "description");
  a.website = nullable_string(v, "website");
  a.repository = nullable_string(v, "repository");
  a.authors = string_list(v, "authors");
  if (const Json* d = member(v, "distribution")) a.distribution = read_distribution(*d);
  return a;
}

// Thrown from a parse callback to stop the parse. It does not derive from std::exception, so each
// parse needs a separate catch clause for it.
struct RepeatedKey {
  std::string key;
};

// The entries stay unread JSON so that parse can fail them one by one. A missing "agents" is no
// error here; parse then reports that none of 0 entries is readable.
vn::Result<Raw> read_raw(std::string_view text) {
  constexpr std::string_view kFailed = "the agent registry could not be read: {}";
  bool seen_agents = false;
  // A parsed object holds one value per key, so a repeated "agents" can only be noticed while the
  // keys stream past.
  auto callback = [&](int depth, Json::parse_event_t event, const Json& parsed) {
    // Keys of the top-level object arrive at depth 1.
    if (event == Json::parse_event_t::key && depth == 1 && parsed == "agents") {
      if (seen_agents) throw RepeatedKey{"agents"};
      seen_agents = true;
    }
  };
  Json doc;
  try {
    auto parsed = vn::parse_json_events(text, callback);
    if (!parsed) return failure(fmt::format(fmt::runtime(kFailed), reader_message(parsed.error())));
    doc = std::move(*parsed);
  } catch (const RepeatedKey& r) {
    return failure(fmt::format(fmt::runtime(kFailed), fmt::format("the key \"{}\" appears twice", r.key)));
  } catch (const std::exception& e) {
    return failure(fmt::format(fmt::runtime(kFailed), reader_message(e)));
  }
  if (!doc.is_object())
    return failure(
        fmt::format(fmt::runtime(kFailed), fmt::format("the document is {}, not an object", json_type(doc))));
  Raw raw;
  if (const Json* agents = member(doc, "agents")) {
    if (!agents->is_array())
      return failure(fmt::format(fmt::runtime(kFailed),
                                 fmt::format("\"agents\" is {}, not an array", json_type(*agents))));
    // Copies the entries, since doc ends with this function.
    raw.agents.assign(agents->begin(), agents->end());
  }
  return raw;
}

// A name starting with '-' would be taken by npx or uvx as an option instead of a package.
bool runnable_package(const std::optional<Package>& p) {
  return p && !vn::trim(p->package).empty() && !p->package.starts_with('-');
}

// ---- the record of installed agents ----

constexpr std::array<std::string_view, 7> kRecordKeys = {"id",   "name", "version", "command",
                                                         "args", "env",  "dir"};

std::optional<fs::path> as_dir(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) unreadable(fmt::format("\"dir\" is {}, not a string or null", json_type(v)));
  return fs::path(v.get<std::string>());
}

// `index` counts from 0 and the message from 1, so a fault at index 2 reads "record 3: missing
// \"args\"". In the object form only "env" and "dir" may be missing.
Installed read_record(const Json& v, size_t index) {
  const std::string where = fmt::format("record {}", index + 1);
  try {
    Installed r;
    if (v.is_object()) {
      r.id = required_string(v, "id");
      r.name = required_string(v, "name");
      r.version = required_string(v, "version");
      r.command = required_string(v, "command");
      const Json* args = member(v, "args");
      if (!args) unreadable("missing \"args\"");
      r.args = as_strings(*args, "args");
      r.env = env_map(v, "env");
      if (const Json* dir = member(v, "dir")) r.dir = as_dir(*dir);
      return r;
    }
    // record_json writes only objects, so a record read in this form is turned into an object by
    // the next save.
    if (v.is_array()) {
      // The seven values by position, the last two optional.
      if (v.size() < 5 || v.size() > 7)
        unreadable(fmt::format("an array record holds 5 to 7 values, this one {}", v.size()));
      r.id = as_string(v[0], "id");
      r.name = as_string(v[1], "name");
      r.version = as_string(v[2], "version");
      r.command = as_string(v[3], "command");
      r.args = as_strings(v[4], "args");
      if (v.size() > 5) r.env = as_env(v[5], "env");
      if (v.size() > 6) r.dir = as_dir(v[6]);
      return r;
    }
    unreadable(fmt::format("it is {}, not an object", json_type(v)));
  } catch (Unreadable& u) {
    // The exception is changed through the reference and rethrown, so parse_records receives the
    // text with the record's number.
    u.why = fmt::format("{}: {}", where, u.why);
    throw;
  }
}

// The records of the file's text, or the reader's complaint.
vn::Result<std::vector<Installed>> parse_records(std::string_view text) {
  // A listed key twice in one record is damage; object starts of records arrive at depth 1 and
  // their keys at depth 2.
  std::vector<std::string> seen;
  // In [{"id": "x", "env": {"id": "y"}}] the record starts at depth 1 and its "id" is at depth 2.
  // The inner "id" is at depth 3, so a variable may share its name with a record key.
  auto callback = [&](int depth, Json::parse_event_t event, const Json& parsed) {
    if (event == Json::parse_event_t::object_start && depth == 1) seen.clear();
    if (event == Json::parse_event_t::key && depth == 2) {
      auto key = parsed.get<std::string>();
      // Keys outside the list may repeat, because read_record ignores them.
      if (std::find(kRecordKeys.begin(), kRecordKeys.end(), key) != kRecordKeys.end()) {
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) throw RepeatedKey{key};
        seen.push_back(key);
      }
    }
  };
  Json doc;
  try {
    auto parsed = vn::parse_json_events(text, callback);
    if (!parsed) return failure(reader_message(parsed.error()));
    doc = std::move(*parsed);
  } catch (const RepeatedKey& r) {
    return failure(fmt::format("the key \"{}\" appears twice in one record", r.key));
  } catch (const std::exception& e) {
    return failure(reader_message(e));
  }
  if (!doc.is_array()) return failure(fmt::format("the file holds {}, not an array", json_type(doc)));
  std::vector<Installed> out;
  try {
    // The first bad record ends the reading without a partial list; add_installed_in would
    // otherwise save the shortened list over the full one.
    for (size_t i = 0; i < doc.size(); ++i) out.push_back(read_record(doc[i], i));
  } catch (const Unreadable& u) {
    return failure(u.why);
  }
  return out;
}

// Writes all seven keys. No folder becomes null, which as_dir reads back as no folder, and an
// empty env becomes {}, which as_env requires instead of null.
Json record_json(const Installed& r) {
  Json env = Json::object();
  for (const auto& [k, v] : r.env) env[k] = v;
  Json o = Json::object();
  o["id"] = r.id;
  o["name"] = r.name;
  o["version"] = r.version;
  o["command"] = r.command;
  o["args"] = r.args;
  o["env"] = std::move(env);
  o["dir"] = r.dir ? Json(r.dir->native()) : Json(nullptr);
  return o;
}

// Guards the read, change and save sequence among the threads of this process, with one lock for
// all engines folders. It is not recursive, so code holding it must not call add_installed_in or
// remove_installed_in.
std::mutex& record_lock() {
  static std::mutex m;
  return m;
}

// Whether `inner` is `outer` or lies below it, compared component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  // Whole components are compared, so "/e/ab" is not within "/e/a", which a string prefix test
  // would accept. Links and ".." are not resolved here; callers pass resolved paths. The second
  // condition below accepts an `outer` with a trailing slash, whose last component is empty.
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end() || (o->empty() && std::next(o) == outer.end());
}

// Component lists without empty names, so "a//b/" and "a/b" compare equal.
fs::path tidy(const fs::path& p) {
  // Works on the text of the path alone: the disk is not consulted and ".." stays.
  fs::path out;
  for (const auto& part : p)
    if (!part.empty()) out /= part;
  return out;
}

}  // namespace

// Gives the readable agents and the number skipped: 5 entries of which 2 are bad give 3 agents and
// 2. Success means at least one agent, so an empty "agents" array is an error too.
vn::Result<std::pair<std::vector<Agent>, size_t>> parse(std::string_view text) {
  auto raw = read_raw(text);
  if (!raw) return failure(std::move(raw.error()));
  std::vector<Agent> agents;
  for (const auto& element : raw->agents) {
    try {
      agents.push_back(read_agent(element));
    } catch (const Unreadable&) {
      // Skipped and counted.
    } catch (const std::exception&) {
    }
  }
  if (agents.empty())
    return failure(fmt::format("the agent registry could not be read: none of its {} entries is readable",
                               raw->agents.size()));
  size_t skipped = raw->agents.size() - agents.size();
  return std::pair{std::move(agents), skipped};
}

// Tries npx, then an archive for the platform, then uvx, and takes the first that fits; nothing
// means the agent cannot be installed here. Only uvx depends on a flag for its availability.
std::optional<InstallPlan> plan(const Agent& agent, std::string_view platform, bool uvx_available) {
  // The id and version must each be a single plain path segment. An empty version is allowed,
  // since the registry may leave it out.
  if (!safe_segment(agent.id)) return std::nullopt;
  if (!agent.version.empty() && !safe_segment(agent.version)) return std::nullopt;
  const Distribution& d = agent.distribution;
  if (runnable_package(d.npx)) {
    // "-y" lets npx install the package without asking. The agent's own arguments follow the
    // package name so that they reach the agent: package "p" with args {"--acp"} gives npx -y p
    // --acp.
    std::vector<std::string> args = {"-y", d.npx->package};
    args.insert(args.end(), d.npx->args.begin(), d.npx->args.end());
    return InstallPlan{InstallPlan::Run{"npx", std::move(args), "npx", safe_env(d.npx->env)}};
  }
  if (d.binary) {
    // The platform must match a key exactly, as in "linux-x86_64", and the archive must come over
    // https. Otherwise control falls through to uvx.
    auto it = d.binary->find(std::string(platform));
    if (it != d.binary->end() && it->second.archive.size() >= 8 &&
        it->second.archive.starts_with("https://")) {
      const Binary& b = it->second;
      return InstallPlan{InstallPlan::Download{b.archive, b.cmd, b.args, b.sha256, safe_env(b.env)}};
    }
  }
  if (uvx_available && runnable_package(d.uvx)) {
    std::vector<std::string> args = {d.uvx->package};
    args.insert(args.end(), d.uvx->args.begin(), d.uvx->args.end());
    return InstallPlan{InstallPlan::Run{"uvx", std::move(args), "uvx", safe_env(d.uvx->env)}};
  }
  return std::nullopt;
}

// "arm64" gives "linux-aarch64" and "amd64" gives "linux-x86_64". Other names pass unchanged, so
// "riscv64" gives "linux-riscv64", which matches only if the registry lists it.
std::string platform_key(std::string_view machine) {
  if (machine == "amd64") machine = "x86_64";
  if (machine == "arm64") machine = "aarch64";
  return fmt::format("linux-{}", machine);
}

std::string platform_key() {
  struct utsname u {};
  // When the kernel does not answer, the architecture this code was built for is used, with
  // everything but aarch64 counted as x86_64.
  if (::uname(&u) != 0) {
#if defined(__aarch64__)
    return platform_key("aarch64");
#else
    return platform_key("x86_64");
#endif
  }
  return platform_key(u.machine);
}

// A '/' is not among the permitted characters, so an accepted text cannot reach into another
// folder. Dots are permitted, which is why "." and ".." are refused by name; "1.2.3" passes. The
// explicit ASCII ranges keep the result independent of the locale.
bool safe_segment(std::string_view s) {
  if (s.empty() || s.size() > 128 || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '+' || c == '-';
  });
}

// Refuses variables that can change which code a program loads, where its traffic goes or which
// credentials it uses. The name is compared in upper case, so "http_proxy" is caught by "_PROXY".
// Exact names match only as a whole: "PATH" is refused while "MY_PATH" passes. The last test
// catches names such as "CURL_CA_BUNDLE".
bool env_allowed(std::string_view name) {
  std::string u(name);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::string_view kEquals[] = {
      "ENV", "PATH", "HOME", "USER", "SHELL", "TMPDIR", "ZDOTDIR", "BASH_ENV", "NODE_PATH", "NODE_OPTIONS"};
  static constexpr std::string_view kPrefixes[] = {"DYLD_", "LD_", "PYTHON", "PERL", "RUBY", "NPM_CONFIG_",
                                                   "GIT_",  "UV_", "PIP_",   "SSL_", "NODE_"};
  static constexpr std::string_view kSuffixes[] = {"_PROXY", "_OPTIONS", "_BASE_URL", "_API_KEY", "_TOKEN"};
  std::string_view v = u;
  for (auto w : kEquals)
    if (v == w) return false;
  for (auto w : kPrefixes)
    if (v.starts_with(w)) return false;
  for (auto w : kSuffixes)
    if (v.ends_with(w)) return false;
  return v.find("_CA_") == std::string_view::npos;
}

// Refused names are dropped without a report, and the rest of the plan stands.
EnvMap safe_env(const EnvMap& env) {
  EnvMap out;
  for (const auto& [name, value] : env)
    if (env_allowed(name)) out.emplace(name, value);
  return out;
}

std::vector<Installed> load_installed() {
  return load_installed_in(paths::engines_dir());
}

// For reading only: a missing, unreadable or damaged file all look like an empty list. A list from
// here must not be saved back, as that could overwrite records that merely failed to load; changes
// go through read_installed.
std::vector<Installed> load_installed_in(const fs::path& engines) {
  auto text = vn::read_file(engines / "installed.json");
  if (!text || !vn::is_valid_utf8(*text)) return {};
  auto records = parse_records(*text);
  return records ? std::move(*records) : std::vector<Installed>{};
}

// Only a missing file counts as an empty list, which lets the first install succeed. Any other
// failure is an error, so callers stop before they overwrite the file.
vn::Result<std::vector<Installed>> read_installed(const fs::path& engines) {
  const fs::path file = engines / "installed.json";
  auto text = vn::read_file(file);
  if (!text) {
    if (text.error().is_not_found()) return std::vector<Installed>{};
    return failure(fmt::format("could not read {}: {}", file.string(), text.error().cause()));
  }
  if (!vn::is_valid_utf8(*text))
    return failure(fmt::format("could not read {}: stream did not contain valid UTF-8", file.string()));
  auto records = parse_records(*text);
  if (!records)
    return failure(fmt::format("{} is damaged ({}); fix or delete it, nothing was changed", file.string(),
                               records.error()));
  return records;
}

vn::Result<void> save_installed_in(const fs::path& engines, const std::vector<Installed>& records) {
  std::error_code ec;
  // A folder that already exists is not an error.
  fs::create_directories(engines, ec);
  if (ec) return failure(ec.message());
  Json doc = Json::array();
  for (const auto& r : records) {
    // Linux paths may hold any bytes, but JSON text must be UTF-8. The check comes before the
    // write, so a refusal leaves the old file untouched.
    if (r.dir && !vn::is_valid_utf8(r.dir->native()))
      return failure(std::string("path contains invalid UTF-8 characters"));
    doc.push_back(record_json(r));
  }
  const std::string text = vn::dump_json(doc, 2);

  // Temporary file in the same folder, flushed, then renamed over the record.
  if (auto saved = vn::write_file_atomic(engines / "installed.json", text, 0644); !saved)
    return failure(saved.error().cause());
  return {};
}

// The id is the key: a record with the same id is taken out and given back, and the new one goes
// to the end of the list.
vn::Result<std::optional<Installed>> add_installed_in(const fs::path& engines, Installed record) {
  std::lock_guard lock(record_lock());
  auto records = read_installed(engines);
  if (!records) return failure(std::move(records.error()));
  std::optional<Installed> replaced;
  auto same =
      std::find_if(records->begin(), records->end(), [&](const Installed& r) { return r.id == record.id; });
  if (same != records->end()) {
    replaced = std::move(*same);
    records->erase(same);
  }
  // Copied rather than moved, because record.dir is still needed after the save.
  records->push_back(record);
  if (auto saved = save_installed_in(engines, *records); !saved) return failure(std::move(saved.error()));
  // A reinstall into the same folder must not delete the files just put there, so the folders are
  // compared in tidy form, where "/e/a/1/" equals "/e/a/1". The new record is already saved, so a
  // failed deletion does not fail the call.
  if (replaced && replaced->dir && (!record.dir || tidy(*record.dir) != tidy(*replaced->dir)))
    (void)remove_download(engines, *replaced->dir);
  return replaced;
}

// The outer result tells whether the list was read and saved, the inner one whether the download
// folder was deleted. An unknown id is no error: the list is saved unchanged and no record is
// given back.
vn::Result<std::pair<std::optional<Installed>, vn::Result<void>>> remove_installed_in(const fs::path& engines,
                                                                                      std::string_view id) {
  std::lock_guard lock(record_lock());
  auto records = read_installed(engines);
  if (!records) return failure(std::move(records.error()));
  std::optional<Installed> removed;
  auto same = std::find_if(records->begin(), records->end(), [&](const Installed& r) { return r.id == id; });
  if (same != records->end()) {
    removed = std::move(*same);
    records->erase(same);
  }
  if (auto saved = save_installed_in(engines, *records); !saved) return failure(std::move(saved.error()));
  vn::Result<void> deleted;
  // A failure here is reported beside the removed record, which stays off the list.
  if (removed && removed->dir) deleted = remove_download(engines, *removed->dir);
  return std::pair{std::move(removed), std::move(deleted)};
}

// Both paths are resolved first, so a link inside the engines folder that points elsewhere is
// judged by its real target. A folder that does not resolve, such as one already gone, counts as
// success.
vn::Result<void> remove_download(const fs::path& engines, const fs::path& dir) {
  std::error_code ec;
  const fs::path root = fs::canonical(engines, ec);
  if (ec) return {};
  const fs::path target = fs::canonical(dir, ec);
  if (ec) return {};
  // within also accepts equal paths, so the engines folder itself needs its own test; deleting it
  // would take the record file and every other download along.
  if (target == root || !within(target, root))
    return failure(fmt::format("refusing to delete {}: it is outside {}", dir.string(), engines.string()));
  fs::remove_all(target, ec);
  if (ec) return failure(fmt::format("could not delete {}: {}", target.string(), ec.message()));
  const fs::path parent = target.parent_path();
  // rmdir removes only an empty folder. After "engines/a/1.0" is deleted, "engines/a" goes too
  // unless something else is left in it, and its failure is ignored for that reason.
  if (!parent.empty() && parent != target && parent != root) ::rmdir(parent.c_str());
  return {};
}

// Gives `dir` joined with the command, not a resolved path, and the file need not exist yet. An
// empty command or "./" gives `dir` itself.
vn::Result<fs::path> command_in(const fs::path& dir, std::string_view command) {
  const auto outside = [&] {
    return failure(fmt::format("the agent's command {} is outside its folder", command));
  };
  // A NUL would end the path every system call sees early, at a place no check here looked at.
  if (has_control_byte(command)) return failure("the agent's command holds a control character");
  std::string_view rest = command;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  // Joining an absolute path would replace `dir` altogether. The test follows the stripping so
  // that ".//bin/x", by then "/bin/x", is caught too.
  if (rest.starts_with('/')) return outside();
  const fs::path relative(rest);
  // Even "a/../b" is refused, since ".." after a link would start from the link's target.
  for (const auto& part : relative)
    if (part == "..") return outside();
  const fs::path joined = rest.empty() ? dir : dir / relative;

  // No step of the path may be a link that leads out of the folder (or nowhere).
  std::error_code ec;
  // The weak form also resolves a folder that does not exist yet.
  const fs::path base = fs::weakly_canonical(dir, ec);
  if (ec) return outside();
  fs::path at = dir;
  for (const auto& part : relative) {
    if (part.empty()) continue;
    at /= part;
    // Looks at the link itself, so a dangling link is seen as a link and not as a missing file.
    auto st = fs::symlink_status(at, ec);
    if (ec || !fs::exists(st)) break;  // nothing further exists yet
    if (fs::is_symlink(st)) {
      // Fails for a link that leads nowhere. A link whose target stays inside the folder is
      // accepted.
      const fs::path real = fs::canonical(at, ec);
      if (ec || !within(real, base)) return outside();
    }
  }
  return joined;
}

vn::Result<std::string> sha256_file(const fs::path& path) {
  // The qualifier is needed: without it this function would call itself. The digest is only
  // computed here, not compared with an expected one.
  auto digest = vn::sha256_file(path);
  if (!digest) return failure(digest.error().cause());
  return std::move(*digest);
}

}  // namespace vn_core::acp_registry
