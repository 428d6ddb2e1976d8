// Installing a registry agent as an engine, and removing it again.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <system_error>

#include "vendrel/agents/engines.hpp"
#include "vendrel/settings/engines_page.hpp"
#include "vendrel/settings/setup.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/encoding.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"
#include "vn_core/paths.hpp"
#include "vn_ui/context.hpp"
#include "vn_base/process_path.hpp"

namespace vendrel::settings::engines_page {

namespace fs = std::filesystem;
namespace reg = vn_core::acp_registry;
using reg::Agent;
using view::AppView;
using namespace std::chrono_literals;

namespace {

using Failed = std::unexpected<std::string>;

// The file name the address gives: its last segment (after its last "/", cut at the first "?" or
// "#"), percent-decoded. It decides what kind of file the download is.
std::string file_name_of(std::string_view address) {
  // The query is cut before the last "/" is looked for, because a query may hold slashes of its
  // own: "host/dl/tool.tgz?from=/a.zip" becomes "host/dl/tool.tgz" and then "tool.tgz". The other
  // order would give "a.zip" and the wrong archive kind. An address ending in "/" gives an empty
  // name.
  std::string_view rest = address;
  if (size_t end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  if (size_t slash = rest.rfind('/'); slash != std::string_view::npos) rest = rest.substr(slash + 1);
  // Decoding comes after the split, so an encoded "/" does not move the cut. The result can
  // therefore hold a slash and must go through disk_name_of before it becomes part of a path.
  return vn::percent_decode(rest);
}

// The name the download is saved under: the file name with every byte that is not a letter, digit,
// ".", "_", "+" or "-" made "_"; "download" when nothing usable is left.
std::string disk_name_of(std::string_view file) {
  std::string name(file);
  for (char& c : name) {
    // The test is per byte, so a letter of two UTF-8 bytes turns into two underscores.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '+' || c == '-';
    if (!plain) c = '_';
  }
  if (!reg::safe_segment(name)) return "download";
  return name;
}

// Plain is the fallback for a name with no known archive ending: the download is then taken to be
// the program itself. Tar covers the compressed forms as well.
enum class ArchiveKind { Zip, Tar, Plain };

// Expects the name from file_name_of, and ignores case: "Tool.TAR.GZ" is a Tar. A bare "tool.gz"
// matches no ending and counts as Plain.
ArchiveKind kind_of(std::string_view file) {
  const std::string lower = vn::to_lower(file);
  if (lower.ends_with(".zip")) return ArchiveKind::Zip;
  for (std::string_view ext : {".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tar.xz", ".txz", ".tar"}) {
    if (lower.ends_with(ext)) return ArchiveKind::Tar;
  }
  return ArchiveKind::Plain;
}

// The archive's members as its headers give them (nothing is unpacked).
std::expected<std::vector<reg::Member>, std::string> list_archive(reg::ArchiveFormat format, const fs::path& file) {
  auto members = reg::archive_members(file, format);
  if (!members) return Failed(members.error().message());
  return std::move(*members);
}

// Compares whole path components, not characters: "/a/tree2/x" is not within "/a/tree", while
// "/a/tree" is within itself. Nothing is resolved here, so both paths must already be free of ".."
// and links.
bool within(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// What was unpacked, checked once more on disk: links stay inside the tree, no file has a second
// name, nothing special; modes lose set-id bits and write access for others.
std::optional<std::string> check_tree(const fs::path& tree) {
  std::error_code ec;
  // Link targets are resolved before they are compared, so the root has to be resolved too;
  // otherwise a link somewhere above the tree would make good targets look as if they were
  // outside.
  const fs::path root = fs::canonical(tree, ec);
  if (ec) return fmt::format("could not read {}: {}", tree.string(), ec.message());
  // With no options set the walk does not descend into linked folders. An error while stepping
  // also ends the loop, which is why ec is tested again after it.
  for (auto it = fs::recursive_directory_iterator(tree, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    std::error_code rec;
    const std::string shown = fs::relative(path, tree, rec).string();
    struct stat st {};
    // lstat describes the link itself; stat would describe its target, and the link branch below
    // would not be reached.
    if (::lstat(path.c_str(), &st) != 0) return fmt::format("could not read {}", shown);
    if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      // A relative target is resolved from the folder holding the link, and an absolute one
      // replaces that folder in the join. The weak form accepts a target that does not exist, so a
      // dangling link passes as long as it points inside the tree.
      const fs::path target = fs::weakly_canonical(path.parent_path() / fs::read_symlink(path, lec), lec);
      if (lec || !within(target, root))
        return fmt::format("the archive holds a link that points outside it: {}", shown);
      // Links skip the mode change below, since chmod would follow them and alter the target.
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      // Only regular files are held to one name, because a folder's link count is normally above
      // one.
      if (st.st_nlink > 1) return fmt::format("the archive holds a hard link: {}", shown);
    } else if (!S_ISDIR(st.st_mode)) {
      return fmt::format("the archive holds a special file: {}", shown);
    }
    // The mask can only take bits away: 04777 becomes 0755, 0666 becomes 0644, and 0600 stays as
    // it is. Write access for the group goes too.
    const mode_t keep = st.st_mode & 0755;
    if ((st.st_mode & 07777) != keep) ::chmod(path.c_str(), keep);
  }
  if (ec) return fmt::format("could not read {}: {}", tree.string(), ec.message());
  return std::nullopt;
}

// Waits for curl, reporting the download's size and stopping it when cancelled.
std::optional<std::string> download(const std::string& address, const fs::path& file, InstallProgress* progress) {
  // The protocol limit is given twice because redirects have their own option. With -f an HTTP
  // error status becomes a failing exit instead of a saved error page, and "--" keeps an address
  // that starts with a dash from being read as an option.
  vn::process::Command curl({"curl", "-fsSL", "--proto", "=https", "--proto-redir", "=https", "--max-time", "1800",
                             "-o", file.string(), "--", address});
  curl.in = curl.out = curl.err = vn::process::Stdio::Null;
  curl.new_group = true;
  curl.stop_if_orphaned = true;
  auto child = vn::process::Child::spawn(curl);
  if (!child) return fmt::format("curl could not start: {}", child.error().cause());
  // Phase 1 is the transfer; install_archive moves to 2 once the file is complete.
  if (progress) progress->phase = 1;
  // Ten seconds longer than curl's own --max-time of 1800, so curl normally gives up first and
  // this limit only catches a curl that does not exit.
  const auto limit = std::chrono::steady_clock::now() + 1810s;
  while (true) {
    // There are two layers here: no value means the wait itself failed, while a value holding an
    // empty status means curl is still running after the 100 ms.
    auto status = child->wait_timeout(100ms);
    if (!status) return fmt::format("the download failed ({})", address);
    if (*status) {
      if (!(*status)->success()) return fmt::format("the download failed ({})", address);
      return std::nullopt;
    }
    if (progress) {
      struct stat st {};
      // The size is read from the file curl is writing. Until that file exists stat fails and the
      // count stays where it was.
      if (::stat(file.c_str(), &st) == 0) progress->bytes = static_cast<uint64_t>(st.st_size);
      // The flag set by cancel_engine_install is read once per wait, so curl is stopped about a
      // tenth of a second after the request. The wait after the kill reaps the child before the
      // caller deletes the folder it wrote to.
      if (progress->cancel) {
        child->kill();
        (void)child->wait();
        return "the install was cancelled";
      }
    }
    if (std::chrono::steady_clock::now() > limit) {
      child->kill();
      (void)child->wait();
      return fmt::format("the download failed ({})", address);
    }
  }
}

// A private folder for one install's work, beside the install folder (so a rename moves it).
std::expected<fs::path, std::string> make_work_dir(const fs::path& parent) {
  // mkdtemp writes the chosen name over the X characters, so it needs this writable copy, and it
  // creates the folder with access for its owner only.
  std::string pattern = (parent / ".install-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return Failed(std::string(std::strerror(errno)));
  return fs::path(pattern);
}

// Removes the agent's folder when nothing is left in it.
void drop_if_empty(const fs::path& dir) {
  ::rmdir(dir.c_str());
}

std::string plan_hint(std::string_view program) {
  return program == "npx" ? "Settings → Setup installs Node.js" : "pipx install uv, or install uv your own way";
}

// The archive plan from download to a checked folder in place; the record's command and folder.
std::expected<InstallDone, std::string> install_archive(const Agent& agent, const reg::InstallPlan::Download& plan,
                                                        const InstallOptions& o) {
  const std::string version = agent.version.empty() ? "current" : agent.version;
  // Both values become folder names under the engines folder, so they are checked before a path is
  // built from them. This check and the checksum one come before anything is created, so they can
  // return without cleaning up.
  if (!reg::safe_segment(agent.id) || !reg::safe_segment(version))
    return Failed(fmt::format("{} has an id or version that is not a plain name", agent.name));
  if (!plan.sha256 && !o.allow_unchecked)
    return Failed("no checksum is published for its download, so it cannot be verified; nothing was installed");
  InstallProgress* progress = o.progress.get();

  const fs::path agent_dir = o.engines / agent.id;
  const fs::path dir = agent_dir / version;
  std::error_code ec;
  fs::create_directories(agent_dir, ec);
  if (ec) return Failed(ec.message());
  auto work = make_work_dir(agent_dir);
  if (!work) {
    drop_if_empty(agent_dir);
    return Failed(work.error());
  }
  // Every failure from here removes the work folder (the download, what was unpacked, an old
  // install set aside) and the agent's folder when that is left empty.
  auto fail = [&](std::string why) -> Failed {
    // The order matters: the work folder lies inside the agent's folder, and rmdir removes only an
    // empty folder. When another version is installed there, the rmdir fails and that version
    // stays.
    abandon_install(*work, "");
    drop_if_empty(agent_dir);
    return Failed(std::move(why));
  };

  const std::string file = file_name_of(plan.archive);
  // The prefix keeps the download's name from colliding with "tree" and "old", which share the
  // work folder.
  const fs::path downloaded = *work / (".download-" + disk_name_of(file));
  if (auto failed = download(plan.archive, downloaded, progress)) return fail(*failed);
  if (progress) progress->phase = 2;

  // A missing checksum gets this far only with allow_unchecked set. The comparison ignores case
  // and surrounding spaces in the published digest.
  if (plan.sha256) {
    auto digest = reg::sha256_file(downloaded);
    if (!digest) return fail(digest.error().message());
    const std::string_view published = vn::trim(*plan.sha256);
    if (vn::to_lower(published) != vn::to_lower(*digest))
      return fail(fmt::format("checksum does not match (expected {}, got {}); nothing was installed", *plan.sha256,
                              *digest));
  }

  const fs::path tree = *work / "tree";
  // The tree stays closed to other users while it is filled and checked, and is opened to 0755
  // just before it moves into place.
  if (::mkdir(tree.c_str(), 0700) != 0) return fail(std::strerror(errno));
  const ArchiveKind kind = kind_of(file);
  // A plain download has nothing to unpack: it is moved to the place plan.cmd names inside the
  // tree, so the steps after this branch can treat both kinds alike. If the parent folders could
  // not be made, the rename fails and reports it.
  if (kind == ArchiveKind::Plain) {
    auto target = reg::command_in(tree, plan.cmd);
    if (!target) return fail(target.error().message());
    fs::create_directories(target->parent_path(), ec);
    fs::rename(downloaded, *target, ec);
    if (ec) return fail(ec.message());
  } else {
    const auto format = kind == ArchiveKind::Zip ? reg::ArchiveFormat::Zip : reg::ArchiveFormat::Tar;
    auto members = list_archive(format, downloaded);
    if (!members) return fail(members.error());
    // The member list is judged before the first file is written; check_tree then looks at what
    // actually landed on disk.
    if (auto unsafe = reg::unsafe_member(*members))
      return fail(fmt::format("{}; nothing was installed", *unsafe));
    // The reader that listed the members writes them: no other program reads the archive its own
    // way, so what is unpacked is what was judged.
    if (auto unpacked = reg::unpack_archive(downloaded, format, *members, tree); !unpacked)
      return fail(fmt::format("{}; nothing was installed", unpacked.error().message()));
    if (auto unsafe = check_tree(tree)) return fail(fmt::format("{}; nothing was installed", *unsafe));
  }
  // For a plain download the file has already been moved, so this finds nothing to remove.
  fs::remove(downloaded, ec);

  auto command = reg::command_in(tree, plan.cmd);
  if (!command) return fail(command.error().message());
  struct stat st {};
  // Resolving the path fails when the command is missing, and stat then requires a regular file,
  // so a folder with the command's name is refused as well.
  const fs::path real = fs::canonical(*command, ec);
  if (ec || ::stat(command->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(fmt::format("the download has no {}", plan.cmd));
  const fs::path root = fs::canonical(tree, ec);
  // Stricter than check_tree: the command itself may not be a link even when its target is inside
  // the tree. The comparison with the root also covers a linked folder on the way to it.
  if (ec || !within(real, root) || fs::is_symlink(fs::symlink_status(*command, ec)))
    return fail(fmt::format("{} in the download is a link; nothing was installed", plan.cmd));
  ::chmod(command->c_str(), 0755);
  ::chmod(tree.c_str(), 0755);

  // Into place: an earlier install of the same version is set aside until the record is written.
  const fs::path old = *work / "old";
  // symlink_status does not follow links, so a dangling link at this path still counts as an
  // earlier install and is moved aside.
  const bool had_old = fs::exists(fs::symlink_status(dir, ec));
  if (had_old) {
    fs::rename(dir, old, ec);
    if (ec) return fail(ec.message());
  }
  // The work folder sits beside the destination, so this is a rename within one parent folder and
  // a half-copied install does not appear under the final name.
  fs::rename(tree, dir, ec);
  if (ec) {
    if (had_old) fs::rename(old, dir, ec);
    return fail(ec.message());
  }
  // The tree has been renamed away by now, but relative also works on paths that no longer exist.
  // A command at tree/bin/tool gives "bin/tool", which is then joined to the final folder for the
  // record.
  const fs::path relative = fs::relative(*command, tree, ec);
  reg::Installed record{.id = agent.id,
                        .name = agent.name,
                        .version = agent.version,
                        .command = (dir / relative).string(),
                        .args = plan.args,
                        .env = plan.env,
                        .dir = dir};
  auto added = reg::add_installed_in(o.engines, record);
  if (!added) {
    // Nothing may stay on disk that no record names: the new folder goes, the old comes back.
    fs::remove_all(dir, ec);
    if (had_old) fs::rename(old, dir, ec);
    return fail(added.error().message());
  }
  // On success this also deletes the earlier install that was set aside as "old", so it must come
  // after the record is written.
  abandon_install(*work, "");
  std::optional<std::string> replaced;
  // The earlier record's name, if there was one, tells apply_engine_install whether to add the
  // engine to bots or only rename it.
  if (*added) replaced = (*added)->name;
  return InstallDone{std::move(record), std::move(replaced)};
}

// Replaces every occurrence of `from` in the list with `to`; whether any was.
bool rename_in(std::vector<std::string>& list, const std::string& from, const std::string& to) {
  bool changed = false;
  for (auto& e : list) {
    if (e == from) {
      e = to;
      changed = true;
    }
  }
  return changed;
}

// Must run after the install records change and before catalogue_has is asked about the result,
// since that reads only this cached list.
void rebuild_catalogue(AppView& v) {
  auto known = agents::known_engines();
  v.core.known_engines = std::move(known.engines);
  v.core.config_problem = std::move(known.config_problem);
}

bool catalogue_has(const AppView& v, std::string_view name) {
  return std::ranges::any_of(v.core.known_engines, [&](const auto& e) { return e.spec.name == name; });
}

// One timer serves all running installs: the ticking flag turns later calls away, and the timer
// clears it when the last install ends so that the next one can start a new timer.
void tick_while_installing(AppView& v, vn_ui::Context& cx) {
  auto* s = page_state(v);
  if (!s || s->ticking) return;
  s->ticking = true;
  cx.every(&v, 250ms, [](AppView& view, vn_ui::Context& tcx) {
    // The page state is looked up on each tick instead of being captured, because it may be gone
    // by then.
    auto* st = page_state(view);
    if (!st || st->installing.empty()) {
      if (st) st->ticking = false;
      return false;
    }
    tcx.notify();
    return true;
  });
}

}  // namespace

// ---- the job ----

std::string abandon_install(const fs::path& dir, std::string error) {
  // Hands the error back unchanged so that a caller can clean up and return in one expression. A
  // failed removal is ignored, which keeps the first error as the one reported.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return error;
}

// Works from its arguments alone and does not touch the view, so it can run on a background
// thread. A plan is either a program to run through a launcher, which only needs a record, or a
// download, which goes to install_archive.
std::expected<InstallDone, std::string> install_engine(const Agent& agent, const InstallOptions& o) {
  auto plan = reg::plan(agent, o.platform, o.uvx_available);
  if (!plan) {
    if (agent.distribution.uvx)
      return Failed(fmt::format("{} runs with uvx, which is not installed ({})", agent.name, plan_hint("uvx")));
    return Failed(fmt::format("{} has no build for this computer ({})", agent.name, o.platform));
  }
  if (const auto* run = plan->run()) {
    // The launcher must be found now; otherwise a record would be written for an engine that
    // cannot start.
    if (!vn::process::which(run->command))
      return Failed(fmt::format("{} is not installed ({})", run->command, plan_hint(run->command)));
    reg::Installed record{.id = agent.id,
                          .name = agent.name,
                          .version = agent.version,
                          .command = run->command,
                          .args = run->args,
                          .env = run->env,
                          .dir = std::nullopt};
    auto added = reg::add_installed_in(o.engines, record);
    if (!added) return Failed(added.error().message());
    std::optional<std::string> replaced;
    if (*added) replaced = (*added)->name;
    return InstallDone{std::move(record), std::move(replaced)};
  }
  return install_archive(agent, *plan->download(), o);
}

// ---- on the main thread ----

bool run_uses_engine(const AppView& v, int64_t message, std::string_view name) {
  // A message that is missing, has a body that is not an object, or has no text under "engine"
  // counts as not using the engine.
  auto m = v.core.store.message(message);
  if (!m || !m->body.is_object()) return false;
  auto it = m->body.find("engine");
  return it != m->body.end() && it->is_string() && it->get<std::string>() == name;
}

// Looks through main and parallel runs and returns the first of the given names in use, so the
// caller can show that name.
std::optional<std::string> engine_running(const AppView& v, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    for (const auto& [session, message] : v.runs.main_runs) {
      (void)session;
      if (run_uses_engine(v, message, name)) return name;
    }
    for (const auto& [message, run] : v.runs.parallel_runs) {
      (void)run;
      if (run_uses_engine(v, message, name)) return name;
    }
  }
  return std::nullopt;
}

// Returns the reason the install was refused, or nothing when it has started or was already
// running. Later failures arrive through apply_engine_install as the page's notice.
std::optional<std::string> start_engine_install(AppView& v, std::string_view id, vn_ui::Context& cx,
                                                bool unchecked_confirmed) {
  auto* s = page_state(v);
  if (!s) return "open Settings → Engines first";
  // Points into the page's registry list, so it is valid only during this call; the job and its
  // callback each take a copy.
  const Agent* agent = nullptr;
  if (s->registry) {
    for (const auto& a : *s->registry) {
      if (a.id == id) agent = &a;
      if (agent) break;
    }
  }
  if (!agent) return fmt::format("no agent {} in the registry", id);
  if (agent->id == "claude-acp") return fmt::format("{} is built in as {}", agent->name, "Claude Code");
  if (agent->id == "codex-acp") return fmt::format("{} is built in as {}", agent->name, "Codex");

  const auto records = reg::load_installed_in(vn_core::paths::engines_dir());
  const reg::Installed* earlier = nullptr;
  for (const auto& r : records) {
    if (r.id == agent->id) {
      earlier = &r;
      break;
    }
  }
  // The registry may have renamed the agent since it was installed, and a session may still run it
  // under the recorded name, so both names are checked.
  std::vector<std::string> names = {agent->name};
  if (earlier) names.push_back(earlier->name);
  if (auto running = engine_running(v, names))
    return fmt::format("{} is running in a session; stop it there first.", *running);
  // An engine still being installed is not in the catalogue yet, so the catalogue check below
  // would miss two registry agents that share a name.
  for (const auto& other : *s->registry) {
    if (other.id != agent->id && other.name == agent->name && s->installing.contains(other.id))
      return fmt::format("another engine named {} is being installed", agent->name);
  }
  // A reinstall finds its own name in the catalogue, which must not block it. An agent renamed
  // from "A" to "B" is not a reinstall here, so an existing "B" still stops it.
  const bool reinstall = earlier && earlier->name == agent->name;
  if (!reinstall && catalogue_has(v, agent->name))
    return fmt::format("an engine named {} already exists (built in or in config.toml)", agent->name);

  // A second press is quietly accepted, and the running job keeps its progress object.
  if (s->installing.contains(agent->id)) return std::nullopt;
  const auto plan = reg::plan(*agent, reg::platform_key(), s->uvx_available);
  // The first attempt only marks the card for confirmation; a later call with unchecked_confirmed
  // goes through. When there is no plan, the job is started anyway and reports why.
  if (plan && plan->download() && !plan->download()->sha256 && !unchecked_confirmed) {
    s->confirm_unchecked.insert(agent->id);
    cx.notify();
    return fmt::format(
        "{} publishes no checksum for its download, so it cannot be verified; press \"Install unverified\" on "
        "its card to install it anyway.",
        agent->name);
  }

  s->installing.insert(agent->id);
  s->confirm_unchecked.erase(agent->id);
  auto progress = std::make_shared<InstallProgress>();
  // Shared by the page and the job: the job writes phase and size, the page sets cancel.
  s->progress[agent->id] = progress;
  s->notice = fmt::format("Installing {}…", agent->name);
  InstallOptions options{.engines = vn_core::paths::engines_dir(),
                         .platform = reg::platform_key(),
                         .allow_unchecked = unchecked_confirmed,
                         .progress = std::move(progress)};
  // The PATH lookup may wait for the login shell's answer: it is made by the job.
  cx.spawn_background(
      [copy = *agent, options]() mutable {
        // This fresh answer may lead install_engine to a different plan than the one examined
        // above. install_archive tests for a checksum itself, so the confirmation is still
        // required.
        options.uvx_available = vn::process::which("uvx").has_value();
        return install_engine(copy, options);
      },
      cx.on_main(&v, [copy = *agent](AppView& view, std::expected<InstallDone, std::string> result,
                                     vn_ui::Context& mcx) {
        apply_engine_install(view, copy, std::move(result), mcx);
      }));
  tick_while_installing(v, cx);
  cx.notify();
  return std::nullopt;
}

void cancel_engine_install(AppView& v, std::string_view id, vn_ui::Context& cx) {
  auto* s = page_state(v);
  if (!s) return;
  // Only raises the flag. The entry stays until the job ends and apply_engine_install clears it.
  if (auto it = s->progress.find(std::string(id)); it != s->progress.end()) it->second->cancel = true;
  cx.notify();
}

// Runs on the main thread for success and failure alike, so the installing mark is cleared either
// way and the timer can stop. Bots are updated even if the page state is gone.
void apply_engine_install(AppView& v, const Agent& agent, std::expected<InstallDone, std::string> result,
                          vn_ui::Context& cx) {
  std::string message;
  if (!result) {
    message = fmt::format("{} was not installed: {}", agent.name, result.error());
  } else {
    const std::string& name = result->record.name;
    std::vector<std::string> failures;
    if (auto bots = v.core.store.bots()) {
      for (auto& bot : *bots) {
        bool changed = false;
        // A first install adds the engine to each bot that lacks it. A reinstall under the same
        // name changes no bot, so one that had it turned off keeps it off; under a new name, only
        // the entries holding the old name are rewritten.
        if (!result->replaced) {
          if (std::ranges::find(bot.engines, name) == bot.engines.end()) {
            bot.engines.push_back(name);
            changed = true;
          }
        } else if (*result->replaced != name) {
          changed = rename_in(bot.engines, *result->replaced, name);
        }
        if (!changed) continue;
        // A bot that cannot be saved does not undo the install; it is named in the notice instead.
        if (auto saved = v.core.store.save_bot(bot); !saved)
          failures.push_back(fmt::format("{}: {:#}", bot.name, saved.error()));
      }
    }
    rebuild_catalogue(v);
    std::string where = "see its website";
    if (agent.website) {
      where = *agent.website;
    } else if (agent.repository) {
      where = *agent.repository;
    }
    std::string tail;
    if (!failures.empty()) {
      std::string list;
      for (size_t i = 0; i < failures.size(); ++i) list += (i ? ", " : "") + failures[i];
      tail = fmt::format(" Could not add it to {} (turn it on in the bot's profile).", list);
    }
    message = fmt::format(
        "{} is installed: bots can now delegate to it. If it asks you to sign in, use its own login once ({}).{}",
        name, where, tail);
  }
  if (auto* s = page_state(v)) {
    s->installed = reg::load_installed_in(vn_core::paths::engines_dir());
    s->installing.erase(agent.id);
    s->progress.erase(agent.id);
    s->notice = std::move(message);
  }
  cx.notify();
}

std::optional<std::string> remove_engine(AppView& v, std::string_view id, vn_ui::Context& cx) {
  const fs::path engines = vn_core::paths::engines_dir();
  // The running check needs the recorded name, as sessions store the engine's name and not its id.
  for (const auto& r : reg::load_installed_in(engines)) {
    if (r.id != id) continue;
    if (auto running = engine_running(v, {r.name}))
      return fmt::format("{} is running in a session; stop it there first.", *running);
    break;
  }
  auto removed = reg::remove_installed_in(engines, id);
  if (!removed) return removed.error().message();
  rebuild_catalogue(v);
  const auto& [record, deleted] = *removed;
  std::vector<std::string> failures;
  // The catalogue has just been rebuilt without the record. If the name is still there, another
  // source provides an engine by that name, and bots keep their entry.
  if (record && !catalogue_has(v, record->name)) {
    if (auto bots = v.core.store.bots()) {
      for (auto& bot : *bots) {
        const auto before = bot.engines.size();
        std::erase(bot.engines, record->name);
        // An unchanged length means the bot did not list the engine, so it is not saved.
        if (bot.engines.size() == before) continue;
        if (auto saved = v.core.store.save_bot(bot); !saved)
          failures.push_back(fmt::format("{}: {:#}", bot.name, saved.error()));
      }
    }
  }
  if (auto* s = page_state(v)) {
    s->installed = reg::load_installed_in(engines);
    if (!record) {
      s->notice.reset();
    } else {
      std::string notice = fmt::format("Removed {}.", record->name);
      if (!failures.empty()) {
        std::string list;
        for (size_t i = 0; i < failures.size(); ++i) list += (i ? ", " : "") + failures[i];
        notice += fmt::format(" Could not update {}.", list);
      }
      // Deleting the files has its own result: the record can be gone while the folder remains,
      // and the notice then says so.
      if (!deleted) notice += fmt::format(" Its download stays on disk: {}.", deleted.error().message());
      s->notice = std::move(notice);
    }
  }
  cx.notify();
  return std::nullopt;
}

}  // namespace vendrel::settings::engines_page
