// The Engines settings page: the agents of the public ACP registry (fetched with curl, with a
// copy kept in the data folder for when the registry cannot be reached), and the installs and
// removals of those agents as engines of the workbench.
//
// An install turns a registry entry into a plan: a package run through npx or uvx is only
// recorded; a prebuilt archive is downloaded off the window's thread (progress on its card, a
// Cancel button), checked against its published SHA-256, listed before it is unpacked (absolute
// names, "..", links leading out of the tree and hard links are refused), unpacked into a fresh
// private folder, checked again and only then renamed into place. A download without a
// published SHA-256 is used only after the user confirmed it on the card.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vn_base/json.hpp"
#include "vn_core/acp_registry.hpp"
#include "vn_ui/element.hpp"

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}

namespace vendrel::settings::engines_page {

// Where the registry document is fetched from: VN_ACP_REGISTRY_URL when set and not empty, else
// the registry's published address.
std::string registry_url();

// What an install job reports while it runs; shared by the job and the page.
struct InstallProgress {
  std::atomic<bool> cancel{false};
  // Bytes of the archive on disk so far.
  std::atomic<uint64_t> bytes{0};
  // 0 preparing, 1 downloading, 2 checking and unpacking.
  std::atomic<int> phase{0};
};

struct EnginesPageState {
  // Where the agent list comes from; empty until the first fetch ends.
  std::string note;
  // The record of installed agents as last read.
  std::vector<vn_core::acp_registry::Installed> installed;
  // The registry's agents, in document order; none until a fetch or the copy gave some.
  std::optional<std::vector<vn_core::acp_registry::Agent>> registry;
  // The latest install's or removal's message.
  std::optional<std::string> notice;
  // Ids of the agents whose install job runs, and what each job reports.
  std::set<std::string> installing;
  std::map<std::string, std::shared_ptr<InstallProgress>> progress;
  // Agents without a published SHA-256 whose Install was pressed once: their card asks for a
  // second, explicit confirmation before the download is used unchecked.
  std::set<std::string> confirm_unchecked;
  bool loading = false;
  bool uvx_available = false;
  // A redraw timer runs while downloads do.
  bool ticking = false;
};

// ---- the page and the registry copy ----

// The page's state in the root view; none before the page was first opened.
EnginesPageState* page_state(const view::AppView& v);
// The page's state, made empty when there is none yet.
EnginesPageState& make_page_state(view::AppView& v);

// Opens the page: drops an open bot profile, makes the page state (and starts the first fetch)
// when there is none, reads the installed agents and whether uvx is on PATH, makes the search
// field, redraws.
void open_engines_page(view::AppView& v, vn_ui::Context& cx);
// Starts a fetch of the registry document unless one runs (or the page was never opened).
void refresh_registry(view::AppView& v, vn_ui::Context& cx);

struct RegistryFetch {
  std::optional<std::vector<vn_core::acp_registry::Agent>> agents;
  std::string note;
};
// The fetch itself (blocks: background pool only), into the engines folder `engines`: curl into
// registry.json.download, parsed, then moved onto registry.json; every failure falls back on
// the copy with a note.
RegistryFetch fetch_registry(const std::filesystem::path& engines, const std::string& url);
// The copy registry.json, with the note that says how old it is, or none and why.
RegistryFetch load_cached_registry(const std::filesystem::path& engines, std::string_view reason);
// Puts a fetch's result into the page state, on the main thread.
void apply_registry(view::AppView& v, RegistryFetch fetched, vn_ui::Context& cx);

// The page's content (the settings navigation is drawn around it by the caller).
vn_ui::Element render_engines_page(view::AppView& v, vn_ui::Context& cx);
// The engines page's part of the state document: null before the page was opened.
vn::Json engines_state_json(const view::AppView& v);

// The agents the search text shows, in registry order: the query trimmed and lower-cased, found
// in "id name description authors" lower-cased; an empty query shows all.
std::vector<const vn_core::acp_registry::Agent*> shown_agents(
    const std::vector<vn_core::acp_registry::Agent>& agents, std::string_view search);

// ---- installs and removals ----

// Starts the install of the registry agent `id`; gives the refusal, or nothing when the install
// started or already runs. `unchecked_confirmed`: the user confirmed, on the card, the use of a
// download whose SHA-256 is not published.
std::optional<std::string> start_engine_install(view::AppView& v, std::string_view id, vn_ui::Context& cx,
                                                bool unchecked_confirmed = false);
// Asks the running install of `id` to stop; its download is killed and nothing is kept.
void cancel_engine_install(view::AppView& v, std::string_view id, vn_ui::Context& cx);
// Uninstalls the agent `id`: gives a refusal or the record's update error, else nothing.
std::optional<std::string> remove_engine(view::AppView& v, std::string_view id, vn_ui::Context& cx);

struct InstallOptions {
  // The engines folder of the data folder.
  std::filesystem::path engines;
  // This machine's platform key ("linux-x86_64").
  std::string platform;
  bool uvx_available = false;
  // A download without a published SHA-256 may be used.
  bool allow_unchecked = false;
  std::shared_ptr<InstallProgress> progress;
};
struct InstallDone {
  vn_core::acp_registry::Installed record;
  // The name of the record this one replaced, when it replaced one.
  std::optional<std::string> replaced;
};
// The install job (blocks: background pool only). Gives the written record or why nothing was
// installed; a failed job leaves nothing behind in the engines folder.
std::expected<InstallDone, std::string> install_engine(const vn_core::acp_registry::Agent& agent,
                                                       const InstallOptions& options);
// Applies a finished install on the main thread: the bots, the catalogue, the page's notice.
void apply_engine_install(view::AppView& v, const vn_core::acp_registry::Agent& agent,
                          std::expected<InstallDone, std::string> result, vn_ui::Context& cx);

// Deletes the folder with everything in it (errors ignored) and gives `error`.
std::string abandon_install(const std::filesystem::path& dir, std::string error);

// Whether the run message `message` is a run of the engine `name`.
bool run_uses_engine(const view::AppView& v, int64_t message, std::string_view name);
// The name of the first of `names` a run in progress (main or parallel) uses.
std::optional<std::string> engine_running(const view::AppView& v, const std::vector<std::string>& names);

}  // namespace vendrel::settings::engines_page
