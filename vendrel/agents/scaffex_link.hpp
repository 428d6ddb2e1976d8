// The companion tool `scaffex` and the workbench's projects: whether a folder is registered with
// it (`scaffex where`, answers cached per folder for the whole process; engine runs ask it), the
// key and layers proposed for a project, and the registration itself (`scaffex new-project`, then
// `scaffex link`). Everything here that runs the tool blocks: call it off the window's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/error.hpp"

namespace vendrel::agents::scaffex_link {

// ---- texts and folders ----

// Lower-cases the text (Unicode), keeps ASCII letters and digits, turns every other run of
// characters into one "-", and strips "-" at both ends: "Acme Corp" gives "acme-corp".
std::string slugify(std::string_view text);

// The names of the entries of `folder`, in listing order, that hold a file or folder named
// "layer.toml". Entries that cannot be read are skipped; a folder that cannot be listed gives none.
std::vector<std::string> layer_dirs(const std::filesystem::path& folder);

// Where the installed tool keeps its layers: "layers" beside the real location of the `scaffex`
// found on PATH (links followed), else "scaffex/layers" in the data folder; none when neither is
// a folder.
std::optional<std::filesystem::path> layers_folder();

// The key proposed for a project: with an origin that names a client (the second-to-last part of
// its path, as a slug) that client, "/" and the folder name's slug ("app" when that is empty);
// otherwise "local/" and the folder name's slug (or "app").
std::string propose_key(const std::optional<std::string>& origin, std::string_view folder_name);

// The kinds of code found at the top of `folder`, in the order nestjs, nextjs, react, dotnet,
// kotlin-spring, postgres, k8s. A file that cannot be read counts as empty.
std::vector<std::string> detect_kinds(const std::filesystem::path& folder);

// What the dialog opens with for a project folder.
struct LinkProposal {
  std::vector<std::string> available_layers;  // sorted
  // Whether `scaffex` is on PATH: without it nothing can be registered.
  bool tool_found = false;
  // Whether this install carries the kit that Settings → Setup installs the tool from.
  bool kit_found = false;
  std::string key;
  // The detected kinds that are available layers, joined by ",".
  std::string layers;
};

// Asks git for the folder's origin, reads the project's files and lists the layers folder.
// Blocks: call it off the main thread.
LinkProposal propose_link(const std::filesystem::path& folder);

// The dialog's checks. None when the key is client/name with both parts slugs; otherwise
// "Use client/name in lowercase-kebab-case, e.g. acme/shop.".
std::optional<std::string> check_key(std::string_view key);
// None when each non-empty comma-separated piece is an available layer; otherwise "Unknown layer
// {}. Available: {}" for the first that is not.
std::optional<std::string> check_layers(std::string_view layers, const std::vector<std::string>& available);

// ---- running the tool ----

// How long one `scaffex new-project` or `scaffex link` may run before its group is killed.
inline constexpr std::chrono::seconds kRegisterLimit{120};
// How long the check of a newly added project waits for `scaffex where`.
inline constexpr std::chrono::seconds kNewProjectWhereLimit{10};

// Runs `program` with `args` in `folder`, standard input from the null device, in a process group
// of its own killed after `limit`. Its text is the standard output followed by the standard
// error (invalid UTF-8 replaced): unchanged on a clean exit, trimmed as the error otherwise. A
// program that cannot start gives the start error's text; one that outlives the limit gives
// "{name} {first argument} did not finish within {} s" followed by what it printed.
// Blocks: call it off the main thread.
vn::Result<std::string> run_in_folder(const std::filesystem::path& program,
                                      const std::filesystem::path& folder,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit = kRegisterLimit);

// Registers `folder` under `key`: `scaffex new-project KEY [--layers LAYERS]`, then `scaffex link
// KEY`. A project that already exists is linked all the same (its layers kept). The success text
// is the link's output; the error text the failing step's (or "scaffex is not installed").
// Blocks: call it off the main thread.
vn::Result<std::string> register_job(const std::filesystem::path& folder, const std::string& key,
                                     const std::string& layers,
                                     std::chrono::milliseconds limit = kRegisterLimit);

// What `scaffex where` said about a folder.
struct WhereAnswer {
  enum class Kind { Registered, NotRegistered, NoAnswer };
  Kind kind = Kind::NoAnswer;
  std::string key;  // when registered
  bool operator==(const WhereAnswer&) const = default;
};

// `scaffex where` in `folder` within `limit`: no tool, a failure or no output within the limit
// give no answer. Blocks: call it off the main thread.
WhereAnswer where_job(const std::filesystem::path& folder,
                      std::chrono::milliseconds limit = kNewProjectWhereLimit);

// The key in an output of `scaffex where`: its first white-space-separated word when there is one,
// it holds "/", and the output does not begin with "not registered".
std::optional<std::string> parse_where(std::string_view output);

// The registration key of `folder`, cached per folder (paths compared component by component).
// On a miss runs `scaffex where` in the folder (5 s limit, its group killed at the limit; only the
// standard output of a clean exit counts). Only answers the tool gave are kept: without `scaffex`
// on PATH, or when it failed or hung, the answer is none and the next lookup asks again. The
// cache's lock is never held while the tool runs, so two misses for one folder both run it and the
// later answer stays. Blocks up to 5 s: never call it on the main thread.
std::optional<std::string> project_registration(const std::filesystem::path& folder);

// Drops the cached answers of `folder` and of every folder inside it.
void forget_registrations(const std::filesystem::path& folder);

}  // namespace vendrel::agents::scaffex_link
