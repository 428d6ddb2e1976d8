// The companion tool's lookups and registration, and what the dialog proposes: everything here
// but the dialog itself (scaffex_link_dialog.cpp) is a plain function that may block.
#include "vendrel/agents/scaffex_link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <mutex>

#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_base/process_path.hpp"
#include "vn_base/text.hpp"
#include "vn_core/paths.hpp"
#include "vn_git/git.hpp"

namespace vendrel::agents::scaffex_link {

namespace {

namespace fs = std::filesystem;

// The limit for cached lookups in project_registration alone; where_job takes its limit from the
// caller.
constexpr std::chrono::seconds kWhereLimit{5};

// The process-wide cache: folder → key (none = not registered).
struct Registrations {
  // Guards entries, and is held for map access only.
  std::mutex lock;
  // An entry holding none is an answer too (asked, not registered), unlike a folder with no entry,
  // which has yet to be asked about.
  std::map<fs::path, std::optional<std::string>> entries;
};

// The static is built on the first call, which the language makes thread-safe, so lookups from
// several threads share one cache without further setup.
Registrations& registrations() {
  static Registrations r;
  return r;
}

// The six ASCII white-space characters, compared directly so that neither the locale nor a
// negative char value matters.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The error_code overload does not throw: a missing path or one that cannot be examined is simply
// not a directory.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A file's text; one that cannot be read counts as empty.
std::string read_text(const fs::path& file) {
  auto text = vn::read_file(file);
  return text ? std::move(*text) : std::string();
}

// A plain substring test, case-sensitive and with no parsing: a match anywhere in the text counts.
bool holds(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Whether `inner` is `folder` or lies inside it, component by component (a trailing separator
// of `folder` does not count).
bool within(const fs::path& inner, const fs::path& folder) {
  // Purely lexical: links are not followed and nothing is read from disk. With folder /work/app,
  // /work/app/api matches, while /work/application does not, since the components app and
  // application differ.
  auto f = folder.begin();
  auto f_end = folder.end();
  // A path written /work/app/ iterates with an empty last component, which would match nothing in
  // /work/app/api; it is left out of the comparison.
  if (f != f_end && std::prev(f_end)->empty()) --f_end;
  auto i = inner.begin();
  for (; f != f_end; ++f, ++i) {
    if (i == inner.end() || *i != *f) return false;
  }
  return true;
}

// The last component of the folder when it is a plain name, else empty.
std::string folder_name(const fs::path& folder) {
  // A path ending in a separator has an empty filename, so it gives no name here and propose_key
  // falls back to "app".
  const fs::path last = folder.filename();
  if (last.empty() || last == "." || last == "..") return {};
  return vn::lossy_utf8(last.native());
}

}  // namespace

// ---- texts and folders ----

std::string slugify(std::string_view text) {
  const std::string lower = vn::to_lower(vn::lossy_utf8(text));
  std::string out;
  size_t pos = 0;
  while (pos < lower.size()) {
    const char32_t c = vn::next_char(lower, pos);
    // Only ASCII is kept, so the narrowing cast below loses nothing. "Café 24" gives "caf-24": é
    // writes the "-", and the space after it adds no second one.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::vector<std::string> layer_dirs(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code a folder that is missing or unreadable gives an empty list instead of an
  // exception.
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // A separate error code per entry: one that cannot be examined is passed over without ending
    // the listing, which watches ec.
    if (fs::exists(it->path() / "layer.toml", entry_ec))
      names.push_back(vn::lossy_utf8(it->path().filename().native()));
  }
  return names;
}

std::optional<fs::path> layers_folder() {
  if (auto program = vn::process::which("scaffex")) {
    std::error_code ec;
    // The program on PATH may be a link from a shared bin folder; the layers lie beside its
    // target, so the link is resolved before taking the parent.
    const fs::path real = fs::canonical(*program, ec);
    if (!ec && is_dir(real.parent_path() / "layers")) return real.parent_path() / "layers";
  }
  const fs::path in_data = vn_core::paths::data_dir() / "scaffex" / "layers";
  if (is_dir(in_data)) return in_data;
  return std::nullopt;
}

std::string propose_key(const std::optional<std::string>& origin, std::string_view folder_name) {
  std::string name = slugify(folder_name);
  // Happens when the folder name is empty or has no ASCII letter or digit; without it the key
  // would end in a bare "/".
  if (name.empty()) name = "app";
  if (origin) {
    std::string_view url = vn::trim(*origin);
    while (url.ends_with(".git")) url.remove_suffix(4);
    // Cutting at the first colon handles both forms of address. git@host:Acme/shop.git leaves
    // Acme/shop, whose second-to-last part gives the client "acme". With a scheme, what follows
    // the colon starts with "//", which the next step removes, leaving the host as the first part.
    if (auto colon = url.find(':'); colon != std::string_view::npos) url.remove_prefix(colon + 1);
    while (url.starts_with("//")) url.remove_prefix(2);
    std::vector<std::string_view> parts;
    // Splits at each "/", empty pieces included; the piece after the last slash is pushed before
    // the loop ends, so parts is never empty.
    for (size_t start = 0;;) {
      const size_t slash = url.find('/', start);
      parts.push_back(
          url.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (parts.size() >= 2) {
      // The repository's own name in the last part is not used: the name half of the key comes
      // from the folder.
      const std::string client = slugify(parts[parts.size() - 2]);
      if (!client.empty()) return client + "/" + name;
    }
  }
  return "local/" + name;
}

std::vector<std::string> detect_kinds(const fs::path& folder) {
  std::vector<std::string> kinds;
  const std::string package = read_text(folder / "package.json");
  // The quotes are part of the search, so "react" does not match "react-dom". Any quoted
  // occurrence in package.json counts, whichever section it is in.
  if (holds(package, "\"@nestjs/core\"")) kinds.emplace_back("nestjs");
  if (holds(package, "\"next\"")) kinds.emplace_back("nextjs");
  // A project that names both is offered as nextjs alone.
  if (holds(package, "\"react\"") && !holds(package, "\"next\"")) kinds.emplace_back("react");

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string lower = vn::to_lower(vn::lossy_utf8(it->path().filename().native()));
      if (lower.ends_with(".csproj") || lower.ends_with(".sln")) {
        // Stops at the first match, so a folder with several project files still gives the kind
        // once.
        kinds.emplace_back("dotnet");
        break;
      }
    }
  }

  // Either build script is enough: a missing one reads as empty and adds nothing to the joined
  // text.
  if (holds(read_text(folder / "build.gradle.kts") + read_text(folder / "build.gradle"), "springframework"))
    kinds.emplace_back("kotlin-spring");
  if (holds(read_text(folder / "prisma" / "schema.prisma"), "postgresql") || holds(package, "\"pg\"") ||
      holds(package, "\"typeorm\""))
    kinds.emplace_back("postgres");
  if (is_dir(folder / "k8s") || is_dir(folder / "helm") || is_dir(folder / "charts"))
    kinds.emplace_back("k8s");
  return kinds;
}

LinkProposal propose_link(const fs::path& folder) {
  LinkProposal proposal;
  proposal.tool_found = vn::process::which("scaffex").has_value();
  proposal.kit_found = vn_core::paths::resource_path("scaffex-kit").has_value();
  if (auto layers = layers_folder()) proposal.available_layers = layer_dirs(*layers);
  // Directory order is unspecified; sorting gives the dialog and the message of check_layers a
  // stable order.
  std::ranges::sort(proposal.available_layers);
  proposal.key = propose_key(vn_git::remote_url(folder, "origin"), folder_name(folder));
  std::vector<std::string> offered;
  for (auto& kind : detect_kinds(folder)) {
    // Offers only what check_layers would accept, in the order of detect_kinds. With no layers
    // folder nothing is available and the proposal stays empty.
    if (std::ranges::find(proposal.available_layers, kind) != proposal.available_layers.end())
      offered.push_back(std::move(kind));
  }
  proposal.layers = fmt::format("{}", fmt::join(offered, ","));
  return proposal;
}

std::optional<std::string> check_key(std::string_view key) {
  const size_t slash = key.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view client = key.substr(0, slash);
    const std::string_view name = key.substr(slash + 1);
    // A part is valid when slugify leaves it unchanged. Acme/shop fails because "Acme" becomes
    // "acme", and a/b/c fails because the name "b/c" becomes "b-c". Emptiness is tested
    // separately, as an empty part is also unchanged.
    if (!client.empty() && !name.empty() && slugify(client) == client && slugify(name) == name)
      return std::nullopt;
  }
  return "Use client/name in lowercase-kebab-case, e.g. acme/shop.";
}

std::optional<std::string> check_layers(std::string_view layers, const std::vector<std::string>& available) {
  for (size_t start = 0; start <= layers.size();) {
    // With no comma left the piece runs to the end, and start then passes the size and ends the
    // loop: for "a,b" start goes 0, 2, 4. Pieces are compared exactly, spaces included.
    const size_t comma = std::min(layers.find(',', start), layers.size());
    const std::string_view piece = layers.substr(start, comma - start);
    if (!piece.empty() && std::ranges::find(available, piece) == available.end())
      return fmt::format("Unknown layer {}. Available: {}", piece, fmt::join(available, ", "));
    start = comma + 1;
  }
  return std::nullopt;
}

// ---- running the tool ----

vn::Result<std::string> run_in_folder(const fs::path& program, const fs::path& folder,
                                      const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  vn::process::Command cmd({program.string()});
  for (const auto& a : args) cmd.arg(a);
  cmd.dir(folder);
  cmd.in = vn::process::Stdio::Null;
  cmd.new_group = true;
  cmd.stop_if_orphaned = true;
  auto out = vn::process::run(std::move(cmd), {.timeout = limit});
  if (!out) return vn::fail(vn::Error(out.error().full()));
  // The two streams are joined one after the other, so their lines are not interleaved as they
  // were printed.
  std::string text = vn::lossy_utf8(out->out) + vn::lossy_utf8(out->err);
  // Handled before the exit status, so that a run cut off by the limit is reported with the
  // Timeout kind and not as an ordinary failure.
  if (out->timed_out) {
    const std::string what =
        fmt::format("{}{}{} did not finish within {} s", vn::lossy_utf8(program.filename().native()),
                    args.empty() ? "" : " ", args.empty() ? std::string() : args.front(),
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    const std::string_view printed = vn::trim(text);
    return vn::fail(
        vn::Error(printed.empty() ? what : fmt::format("{}: {}", what, printed), vn::ErrorKind::Timeout));
  }
  if (!out->status.success()) return vn::fail(vn::Error(std::string(vn::trim(text))));
  return text;
}

vn::Result<std::string> register_job(const fs::path& folder, const std::string& key,
                                     const std::string& layers, std::chrono::milliseconds limit) {
  const auto program = vn::process::which("scaffex");
  if (!program) return vn::fail("scaffex is not installed");
  std::vector<std::string> args = {"new-project", key};
  if (const std::string_view l = vn::trim(layers); !l.empty()) {
    args.emplace_back("--layers");
    args.emplace_back(l);
  }
  auto created = run_in_folder(*program, folder, args, limit);
  // An existing project is recognised by the tool's wording alone, so a change to that text would
  // turn it into an error here. It also lets a registration whose link step failed be run again.
  if (!created && !holds(created.error().message(), "already exists"))
    return vn::fail(std::move(created.error()));
  auto linked = run_in_folder(*program, folder, {"link", key}, limit);
  if (!linked) return vn::fail(std::move(linked.error()));
  const std::string_view said = vn::trim(*linked);
  if (created) return std::string(said);
  return fmt::format("{} already existed: linked this repo into it (its layers kept). {}", key, said);
}

WhereAnswer where_job(const fs::path& folder, std::chrono::milliseconds limit) {
  const auto program = vn::process::which("scaffex");
  if (!program) return {};
  auto out = vn::process::probe(folder, *program, {"where"}, limit);
  // Silence is kept apart from a refusal: only output that holds no key becomes NotRegistered
  // below.
  if (!out || out->empty()) return {};
  if (auto key = parse_where(*out)) return {WhereAnswer::Kind::Registered, std::move(*key)};
  return {WhereAnswer::Kind::NotRegistered, {}};
}

std::optional<std::string> parse_where(std::string_view output) {
  if (output.starts_with("not registered")) return std::nullopt;
  size_t begin = 0;
  while (begin < output.size() && is_space(output[begin])) ++begin;
  size_t end = begin;
  while (end < output.size() && !is_space(output[end])) ++end;
  std::string_view word = output.substr(begin, end - begin);
  // Text after the first word is ignored: "acme/shop linked" gives acme/shop, while a first word
  // without "/" is taken as no key.
  if (word.empty() || word.find('/') == std::string_view::npos) return std::nullopt;
  return std::string(word);
}

std::optional<std::string> project_registration(const fs::path& folder) {
  auto& cache = registrations();
  {
    std::lock_guard guard(cache.lock);
    if (auto it = cache.entries.find(folder); it != cache.entries.end()) return it->second;
  }
  // Only an answer the tool gave is kept: a lookup made before `scaffex` was installed, or one
  // that failed or hung, is asked again next time.
  const auto program = vn::process::which("scaffex");
  if (!program) return std::nullopt;
  auto out = vn::process::probe(folder, *program, {"where"}, kWhereLimit);
  if (!out) return std::nullopt;
  auto key = parse_where(*out);
  std::lock_guard guard(cache.lock);
  // Stores a none as well, so an unregistered folder is not asked about at each lookup.
  cache.entries[folder] = key;
  return key;
}

void forget_registrations(const fs::path& folder) {
  auto& cache = registrations();
  std::lock_guard guard(cache.lock);
  // Cached answers do not expire, so a folder registered after a "not registered" answer keeps it
  // until erased here. Entries for parent folders stay.
  std::erase_if(cache.entries, [&](const auto& entry) { return within(entry.first, folder); });
}

}  // namespace vendrel::agents::scaffex_link
