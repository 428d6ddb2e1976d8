// The Engines page: its state, the registry copy and the drawing of its cards.
#include "vendrel/settings/engines_page.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include "vendrel/agents/engines.hpp"
#include "vendrel/settings/profile.hpp"
#include "vendrel/settings/setup.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"
#include "vn_core/paths.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/vn_ui.hpp"
#include "vn_base/process_path.hpp"

namespace vendrel::settings::engines_page {

namespace fs = std::filesystem;
using vn_core::acp_registry::Agent;
using vn_ui::div;
using vn_ui::Element;
using view::AppView;
namespace color = view::color;
using namespace std::chrono_literals;

namespace {

// The fallback of registry_url(), used when the VN_ACP_REGISTRY_URL lookup gives nothing.
// fetch_registry lets curl speak https alone, so a replacement address has to be https as well.
constexpr std::string_view kRegistryUrl = "https://cdn.agentclientprotocol.com/registry/v1/latest/registry.json";
// Put into the middle of the note sentences of load_cached_registry, hence the lower case start
// and the missing full stop.
constexpr std::string_view kUnreachable = "the ACP registry could not be reached";
// The key under which open_engines_page makes the search field and under which search_text and
// render_engines_page look it up. It must stay the same in all three places, or typed text would
// no longer filter the list.
constexpr const char* kSearchField = "engines.search";

constexpr uint32_t kInstalledCard = 0x262a31;
constexpr uint32_t kOtherCard = 0x1c1f24;

// Gives an empty string while the field does not exist yet; shown_agents takes that as no filter,
// so callers need no case of their own.
std::string search_text(const AppView& v) {
  auto field = view::find_field(v, kSearchField);
  return field ? field->text : std::string();
}

// "12.3 MB", "640 kB", "512 B".
std::string size_label(uint64_t bytes) {
  // Decimal units, not 1024-based: 12345678 gives "12.3 MB". The kB branch divides whole numbers
  // and so cuts instead of rounding: 999999 bytes gives "999 kB".
  if (bytes >= 1000 * 1000) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
  if (bytes >= 1000) return fmt::format("{} kB", bytes / 1000);
  return fmt::format("{} B", bytes);
}

// Comes without a click handler: callers chain on_click onto the result. card_action also sets the
// text and border colour again afterwards to make the unverified install amber.
Element button(std::string id, std::string label, bool primary) {
  return div()
      .id(std::move(id))
      .flex_none()
      .h(28)
      .px(12)
      .flex()
      .items_center()
      .rounded(6)
      .border_1()
      .border_color(primary ? color::kAccent : color::kFieldBorder)
      .text_color(primary ? color::kAccent : color::kText)
      .cursor_pointer()
      .hover([](vn_ui::Style& s) { s.bg(color::kHoverToggle); })
      .child(std::move(label));
}

// No message leaves the earlier notice standing, so a successful start does not wipe what the last
// install or removal said. Without a page state the message is dropped.
void store_notice(AppView& v, std::optional<std::string> message) {
  if (!message) return;
  if (auto* s = page_state(v)) s->notice = std::move(message);
}

// Leaves unchecked_confirmed at its default of false, so this first press never counts as consent
// to a download without a checksum.
void click_install(AppView& v, std::string id, vn_ui::Context& cx) {
  store_notice(v, start_engine_install(v, id, cx));
  cx.notify();
}

// The true is the user's confirmation. card_action offers this handler only for ids in
// confirm_unchecked, the same set that makes agent_card show the warning text; keep the two
// together.
void click_install_unchecked(AppView& v, std::string id, vn_ui::Context& cx) {
  store_notice(v, start_engine_install(v, id, cx, true));
  cx.notify();
}

void click_remove(AppView& v, std::string id, vn_ui::Context& cx) {
  store_notice(v, remove_engine(v, id, cx));
  cx.notify();
}

void click_cancel(AppView& v, std::string id, vn_ui::Context& cx) {
  cancel_engine_install(v, id, cx);
}

// The button stays clickable during a fetch; refresh_registry returns early while loading is set,
// so repeated presses start nothing.
void click_refresh(AppView& v, vn_ui::Context& cx) {
  refresh_registry(v, cx);
}

// The right side of a card.
Element card_action(AppView& v, const EnginesPageState& s, const Agent& agent, bool has_plan, vn_ui::Context& cx) {
  // The order of the cases below matters: built-in agents first, then a running install, then the
  // installed record, and the availability of a plan last. An installed agent therefore keeps its
  // Remove button even when no plan exists for it any more.
  auto dim = [](std::string t) { return div().flex_none().text_color(color::kDim).child(std::move(t)); };
  // These two ids return before the install cases, so their cards get neither an Install nor a
  // Remove button, whatever the registry or the installed record says.
  if (agent.id == "claude-acp") return dim(fmt::format("built in as {}", "Claude Code"));
  if (agent.id == "codex-acp") return dim(fmt::format("built in as {}", "Codex"));
  if (s.installing.contains(agent.id)) {
    auto row = div().flex_none().flex_row().items_center().gap(8);
    std::string label = "installing…";
    // An id can be in installing without an entry in progress; the label then stays at
    // "installing…" and the card has no Cancel button.
    if (auto it = s.progress.find(agent.id); it != s.progress.end()) {
      const auto& p = *it->second;
      // Tested before the phase, because a cancelled job may still report the phase it was in. The
      // values are atomics the job writes while the page reads them, so they are a snapshot for
      // this one drawing.
      if (p.cancel) {
        label = "cancelling…";
      } else if (p.phase == 1) {
        label = fmt::format("downloading… {}", size_label(p.bytes));
      } else if (p.phase == 2) {
        label = "unpacking…";
      }
    }
    row.child(div().id(fmt::format("eng-progress-{}", agent.id)).text_color(color::kAmber).child(std::move(label)));
    if (s.progress.contains(agent.id)) {
      row.child(button(fmt::format("eng-cancel-{}", agent.id), "Cancel", false)
                    .on_click(cx.handler(&v, &click_cancel, agent.id)));
    }
    return row;
  }
  const bool installed = std::ranges::any_of(s.installed, [&](const auto& r) { return r.id == agent.id; });
  // Without a plan the card can only say why. An agent that offers a uvx distribution is told it
  // needs uv; the others have nothing that fits this platform.
  if (!installed && !has_plan) return dim(agent.distribution.uvx ? "needs uv" : "no build for this computer");
  if (!installed) {
    // The id gets here after a first press of Install on a download without a published SHA-256.
    // The button then has another id, label and handler, so the second press is a separate,
    // explicit decision.
    if (s.confirm_unchecked.contains(agent.id)) {
      return button(fmt::format("eng-add-unchecked-{}", agent.id), "Install unverified", false)
          .text_color(color::kAmber)
          .border_color(color::kAmber)
          .on_click(cx.handler(&v, &click_install_unchecked, agent.id));
    }
    return button(fmt::format("eng-add-{}", agent.id), "Install", true)
        .on_click(cx.handler(&v, &click_install, agent.id));
  }
  return div()
      .flex_none()
      .flex_row()
      .items_center()
      .gap(10)
      .child(div().text_color(color::kGreen).child("installed"))
      .child(button(fmt::format("eng-rm-{}", agent.id), "Remove", false)
                 .on_click(cx.handler(&v, &click_remove, agent.id)));
}

Element agent_card(AppView& v, const EnginesPageState& s, const Agent& agent, vn_ui::Context& cx) {
  // Worked out again at each drawing from the platform key and uvx_available. When the background
  // lookup of open_engines_page finds uvx, the redraw that follows is enough to turn "needs uv"
  // into an Install button.
  const auto plan = vn_core::acp_registry::plan(agent, vn_core::acp_registry::platform_key(), s.uvx_available);
  std::string kind = "not for this computer";
  bool unchecked = false;
  if (plan) {
    // A plan is either a run through a package runner or a download. The else branch dereferences
    // download() without a test and relies on run() being null there.
    if (const auto* run = plan->run()) {
      kind = run->via;
    } else {
      kind = "binary";
      unchecked = !plan->download()->sha256;
    }
  }
  const bool installed = std::ranges::any_of(s.installed, [&](const auto& r) { return r.id == agent.id; });

  // Stays "?" for an agent without a name, which also keeps next_char from being called on empty
  // text.
  std::string initial = "?";
  if (!agent.name.empty()) {
    size_t at = 0;
    // Called for its effect on at, which moves past the first character. Cutting the name at that
    // byte keeps a multi-byte letter whole: for "é" at becomes 2, where a fixed length of 1 would
    // leave broken UTF-8.
    char32_t c = vn::next_char(agent.name, at);
    initial = vn::to_upper(agent.name.substr(0, at));
    (void)c;
  }
  auto badge = div()
                   .flex_none()
                   .size(32)
                   .rounded(8)
                   .bg(color::kSelected)
                   .flex()
                   .items_center()
                   .justify_center()
                   .font_semibold()
                   .text_color(color::kText)
                   .child(std::move(initial));

  auto first = div()
                   .flex_row()
                   .items_center()
                   .gap(8)
                   .child(div().font_semibold().text_color(color::kText).child(agent.name))
                   .child(div().font_mono().text_xs().text_color(color::kDim).child(agent.version))
                   .child(div().text_xs().text_color(color::kLightBlue).child(kind));
  if (unchecked) first.child(div().text_xs().text_color(color::kAmber).child("no checksum published"));

  auto info = div().flex_col().gap(3).flex_1().min_w(0).child(std::move(first));
  info.child(div().text_color(color::kLabel).child(agent.description));
  if (!agent.authors.empty())
    info.child(
        div().text_xs().text_color(color::kDim).child(fmt::format("{}", fmt::join(agent.authors, ", "))));
  // The hint is for the one case the user can solve: a uvx distribution exists but gave no plan.
  // An already installed agent does not get it.
  if (!plan && agent.distribution.uvx && !installed) {
    info.child(div().text_xs().text_color(color::kDim).child(
        "It runs with uv's uvx, which is not installed: pipx install uv (or install uv your own way), then open "
        "this page again."));
  }
  // Hidden while the install runs, since the question has been answered by then even if the id is
  // still in the set.
  if (s.confirm_unchecked.contains(agent.id) && !s.installing.contains(agent.id)) {
    info.child(div()
                   .id(fmt::format("eng-warn-{}", agent.id))
                   .text_color(color::kAmber)
                   .child("No checksum is published for this download, so it cannot be verified. Install it "
                          "unverified only if you trust where it comes from."));
  }

  return div()
      .id(fmt::format("eng-card-{}", agent.id))
      .flex_row()
      .items_center()
      .gap(12)
      .p(12)
      .rounded(10)
      .bg(installed ? kInstalledCard : kOtherCard)
      .child(std::move(badge))
      .child(std::move(info))
      .child(card_action(v, s, agent, plan.has_value(), cx));
}

}  // namespace

// Takes a const view but gives a mutable state: the view holds it through a shared_ptr, whose
// constness does not reach the object. Callers have to test for null.
EnginesPageState* page_state(const AppView& v) {
  return v.dialogs.engines_page.get();
}

// Safe to call repeatedly: an existing state is kept with its list, notice and running installs.
// The reference is good for as long as the view holds that state.
EnginesPageState& make_page_state(AppView& v) {
  if (!v.dialogs.engines_page) v.dialogs.engines_page = std::make_shared<EnginesPageState>();
  return *v.dialogs.engines_page;
}

std::string registry_url() {
  return vn::env_var("VN_ACP_REGISTRY_URL").value_or(std::string(kRegistryUrl));
}

// The result points into agents, so it must not outlive that vector or a change to it.
// apply_registry replaces the whole list, which is why the pointers are used within one drawing
// and not stored.
std::vector<const Agent*> shown_agents(const std::vector<Agent>& agents, std::string_view search) {
  const std::string query = vn::to_lower(vn::trim(search));
  std::vector<const Agent*> out;
  for (const auto& a : agents) {
    if (!query.empty()) {
      std::string text =
          vn::to_lower(fmt::format("{} {} {} {}", a.id, a.name, a.description, fmt::join(a.authors, " ")));
      // The query is matched as one piece, spaces included, not word by word. As the fields are
      // joined with spaces, "foo bar" finds an agent with id "foo" and name "Bar", but "bar foo"
      // does not.
      if (text.find(query) == std::string::npos) continue;
    }
    out.push_back(&a);
  }
  return out;
}

void open_engines_page(AppView& v, vn_ui::Context& cx) {
  v.dialogs.bot_draft.reset();
  settings::profile::remove_profile_fields(v);
  v.core.page = view::page::SettingsEngines{};
  // The state has to exist before refresh_registry, which does nothing without one. Later openings
  // skip this block and keep the list already loaded; a new fetch then takes a press of Refresh.
  if (!page_state(v)) {
    make_page_state(v);
    refresh_registry(v, cx);
  }
  // The record and the PATH lookup (which may wait for the login shell's answer) are read off the
  // window's thread; the page shows what it had until they land.
  cx.spawn_background(
      [] {
        // Runs off the main thread and captures nothing of the view; the results travel back as a
        // pair and are stored by the on_main callback.
        return std::pair(vn_core::acp_registry::load_installed_in(vn_core::paths::engines_dir()),
                         vn::process::which("uvx").has_value());
      },
      cx.on_main(&v, [](AppView& view, std::pair<std::vector<vn_core::acp_registry::Installed>, bool> read,
                        vn_ui::Context& mcx) {
        if (auto* state = page_state(view)) {
          state->installed = std::move(read.first);
          state->uvx_available = read.second;
        }
        mcx.notify();
      }));
  // A field that still exists is kept, so its text goes on filtering the list when the page is
  // opened again.
  if (!view::find_field(v, kSearchField)) {
    view::input::FieldHandlers handlers;
    // Nothing is filtered here: the redraw makes render_engines_page read the field's text and
    // build the list anew.
    handlers.on_change = [](AppView&, vn_ui::Context& fcx) { fcx.notify(); };
    view::input::TextField::create(v, kSearchField, "Search agents, e.g. gemini", false, cx,
                                   std::move(handlers));
  }
  cx.notify();
}

void refresh_registry(AppView& v, vn_ui::Context& cx) {
  auto* s = page_state(v);
  if (!s || s->loading) return;
  // Set before the job starts and cleared by apply_registry. Until then further calls return
  // early, so two fetches do not write the same registry.json.download at once.
  s->loading = true;
  // The folder and the address are worked out here and captured as values, so the job needs
  // nothing from the view.
  cx.spawn_background([dir = vn_core::paths::engines_dir(), url = registry_url()] { return fetch_registry(dir, url); },
                      cx.on_main(&v, [](AppView& view, RegistryFetch fetched, vn_ui::Context& mcx) {
                        apply_registry(view, std::move(fetched), mcx);
                      }));
  cx.notify();
}

RegistryFetch fetch_registry(const fs::path& engines, const std::string& url) {
  std::error_code ec;
  // A failure is not handled here: curl then cannot write its output file, and the fetch ends in
  // the fallback below.
  fs::create_directories(engines, ec);
  const fs::path download = engines / "registry.json.download";
  // With -f an HTTP error status counts as a failure instead of saving the error page as the
  // document. The protocol options hold both the first address and redirects to https, and "--"
  // keeps an address starting with a dash from being read as an option.
  vn::process::Command curl({"curl", "-fsSL", "--proto", "=https", "--proto-redir", "=https", "--max-time", "20",
                             "-o", download.string(), "--", url});
  curl.new_group = true;
  curl.stop_if_orphaned = true;
  // curl stops itself after 20 s; the limit here only guards against a curl that does not.
  auto ran = vn::process::run(curl, {.timeout = 60s});
  std::optional<std::string> text;
  if (ran && ran->status.success() && !ran->timed_out) {
    // A document that is not valid UTF-8 leaves text empty and is treated like a failed download,
    // with kUnreachable as the reason.
    if (auto read = vn::read_file(download); read && vn::is_valid_utf8(*read)) text = std::move(*read);
  }
  if (!text) {
    fs::remove(download, ec);
    return load_cached_registry(engines, kUnreachable);
  }
  // Parsed before the rename, so a broken document cannot replace the last good registry.json. The
  // parser's message becomes the reason in the note.
  auto parsed = vn_core::acp_registry::parse(*text);
  if (!parsed) {
    fs::remove(download, ec);
    return load_cached_registry(engines, parsed.error().message());
  }
  // Source and target are in the same folder, so the old copy is replaced in one step. If the
  // rename fails, the fresh list is still returned and only the offline copy stays old.
  fs::rename(download, engines / "registry.json", ec);
  return {std::move(parsed->first), "Loaded from the ACP registry just now."};
}

RegistryFetch load_cached_registry(const fs::path& engines, std::string_view reason) {
  const fs::path copy = engines / "registry.json";
  std::string age;
  struct stat st {};
  // The file's modification time stands for the age of the list: curl wrote it at download, and
  // the rename kept it. If stat fails, age stays empty.
  if (::stat(copy.c_str(), &st) == 0) age = view::time_label(st.st_mtime, vn::unix_now());
  auto text = vn::read_file(copy);
  if (text && vn::is_valid_utf8(*text)) {
    if (auto parsed = vn_core::acp_registry::parse(*text))
      return {std::move(parsed->first), fmt::format("Offline copy from {}: {}.", age, reason)};
  }
  // Reached when the copy is missing, unreadable, not UTF-8 or does not parse. The empty agents
  // value tells apply_registry to leave the list in memory alone.
  return {std::nullopt, fmt::format("No agent list yet: {}. Check the connection and press Refresh.", reason)};
}

void apply_registry(AppView& v, RegistryFetch fetched, vn_ui::Context& cx) {
  if (auto* s = page_state(v)) {
    // Cleared on success and failure alike; otherwise one failed fetch would block Refresh for
    // good.
    s->loading = false;
    s->note = std::move(fetched.note);
    // A fetch that brought no agents changes the note but keeps the list shown so far.
    if (fetched.agents) s->registry = std::move(fetched.agents);
  }
  cx.notify();
}

Element render_engines_page(AppView& v, vn_ui::Context& cx) {
  auto column = div().flex_col().gap(14);
  const EnginesPageState* s = page_state(v);
  if (!s) return column.child(div().text_color(color::kDim).child("Loading the agent list…"));

  const size_t count = s->registry ? s->registry->size() : 0;
  column.child(
      div()
          .flex_row()
          .items_start()
          .gap(16)
          .child(div()
                     .flex_col()
                     .gap(4)
                     .flex_1()
                     .min_w(0)
                     .child(div().text_size(20).font_semibold().text_color(color::kText).child("Engines"))
                     .child(div().id("engines-subtitle").text_color(color::kLabel).child(fmt::format(
                         "Coding agents that speak ACP, from the official registry ({}). Install one and every "
                         "bot can delegate to it.",
                         count))))
          .child(button("engines-refresh", s->loading ? "Loading…" : "Refresh", false)
                     .on_click(cx.handler(&v, &click_refresh))));

  if (auto field = view::find_field(v, kSearchField)) column.child(div().child(field));
  // Without a list the note is the list's own message below: said once, not twice.
  const bool note_below = !s->registry && !s->loading;
  column.child(div()
                   .id("engines-note")
                   .text_color(color::kDim)
                   .child(fmt::format("{}Autopilot runs (spec, checks, review) need Claude Code; other "
                                      "engines run tasks with the normal "
                                      "approval cards.",
                                      note_below || s->note.empty() ? std::string() : s->note + " ")));
  if (s->notice) column.child(div().id("engines-notice").text_color(color::kAmber).child(*s->notice));

  // The raw text of the field; shown_agents trims and lower-cases it itself. The "No agent
  // matches" line repeats those steps to show what was really searched: "  Gemini " appears as
  // "gemini".
  const std::string query = search_text(v);
  std::vector<const Agent*> shown;
  // These pointers lead into the page state's registry and are used up by the loop below, within
  // this same drawing.
  if (s->registry) shown = shown_agents(*s->registry, query);
  if (shown.empty()) {
    std::string line;
    if (s->loading) {
      line = "Loading the agent list…";
    } else if (!s->registry) {
      line = s->note;
    } else {
      line = fmt::format("No agent matches \"{}\".", vn::to_lower(vn::trim(query)));
    }
    column.child(div().id("engines-empty").text_color(color::kDim).child(std::move(line)));
    return column;
  }
  auto list = div().id("engines-list").flex_col().gap(8);
  for (const Agent* a : shown) list.child(agent_card(v, *s, *a, cx));
  column.child(std::move(list));
  return column;
}

// Reports the page without drawing it. "registry" is the number of agents, or null when there is
// no list, while "shown" holds the ids that pass the same filter as the cards.
vn::Json engines_state_json(const AppView& v) {
  const EnginesPageState* s = page_state(v);
  if (!s) return nullptr;
  vn::Json out = vn::Json::object();
  out["note"] = s->note;
  out["notice"] = s->notice ? vn::Json(*s->notice) : vn::Json();
  out["loading"] = s->loading;
  out["registry"] = s->registry ? vn::Json(s->registry->size()) : vn::Json();
  vn::Json shown = vn::Json::array();
  if (s->registry) {
    for (const Agent* a : shown_agents(*s->registry, search_text(v))) shown.push_back(a->id);
  }
  out["shown"] = std::move(shown);
  // Comes from a std::set, so these ids are in sorted order, unlike "shown" and "installed", which
  // keep the order of their vectors.
  out["installing"] = vn::Json(std::vector<std::string>(s->installing.begin(), s->installing.end()));
  vn::Json installed = vn::Json::array();
  for (const auto& r : s->installed) installed.push_back(r.id);
  out["installed"] = std::move(installed);
  return out;
}

}  // namespace vendrel::settings::engines_page
