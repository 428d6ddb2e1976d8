// The new-task dialog and session creation.
#include "vendrel/sessions/task_dialog.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "vendrel/agents/unsaved.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/code/repositories.hpp"
#include "vendrel/sessions/workspace.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/text.hpp"
#include "vn_git/git.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::sessions {

namespace fs = std::filesystem;

namespace {

vn::Error fail(std::string text) {
  return vn::Error(std::move(text));
}

std::string field_text(const view::AppView& v, std::string_view id) {
  auto field = view::find_field(v, id);
  return field ? std::string(vn::trim(field->text)) : std::string();
}

// What the background half of a submission needs and what it made.
struct Plan {
  fs::path project;
  std::string project_name;
  bool own_worktree = false;
  bool git_project = false;
  std::string branch;
  std::string base;
  // The folder name the branch gives; the worktree goes into `.worktrees` under it, or under it
  // with a suffix when another worktree has it.
  std::string folder;
};

struct Made {
  std::string branch;
  fs::path worktree;
  std::vector<std::string> copied;
  // `.env*` names not copied because the worktree has them already.
  std::vector<std::string> kept;
  // The new worktree has submodules to initialise.
  bool submodules = false;
};

// Copies `from` into a new file `to` of mode 0600. Never writes through a name that exists already
// (a link that a checked-out branch put there included): Exists then, and `to` is left as it is.
enum class Copy { Copied, Exists, Failed };
Copy copy_to_new_file(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return Copy::Exists;
  if (errno != ENOENT) return Copy::Failed;
  vn::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Copy::Failed;
  vn::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return errno == EEXIST ? Copy::Exists : Copy::Failed;
  auto data = vn::read_to_end(in.get());
  if (!data || !vn::write_all(out.get(), *data)) {
    out.reset();
    ::unlink(to.c_str());
    return Copy::Failed;
  }
  return Copy::Copied;
}

// A submission the background half turned down, with the sentence the dialog shows.
struct Refusal {
  std::string text;
  // The repository has no commit yet: the dialog offers to run in the project folder.
  bool no_commit = false;
};

std::unexpected<Refusal> refusal(std::string text, bool no_commit = false) {
  return std::unexpected(Refusal{std::move(text), no_commit});
}

std::string invalid_branch_text(std::string_view branch) {
  return fmt::format("Branch {} is not a valid branch name. Pick another name.", branch);
}

// What git said about its failure: the last "fatal:" or "error:" line of its message, without
// that word; empty when it said nothing of the kind (a usage text, a bare exit status). The
// command line that the runner's error starts with is never part of it.
std::string what_git_said(const vn::Error& error) {
  std::string said;
  std::string_view rest = error.message();
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    for (std::string_view word : {"fatal: ", "error: "}) {
      if (auto at = line.find(word); at != std::string_view::npos)
        said = vn::trim(line.substr(at + word.size()));
    }
  }
  return said;
}

// The project's top-level `.env*` files that git does not track go into the worktree (a tracked
// one is checked out there already) and are hidden from git there. A name the worktree already
// has is left alone and listed in `kept`.
void copy_env_files(const fs::path& project, const fs::path& worktree, std::vector<std::string>& copied,
                    std::vector<std::string>& kept) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(project, ec)) {
    std::string name = vn::lossy_utf8(entry.path().filename().native());
    std::error_code fec;
    if (!name.starts_with(".env") || !entry.is_regular_file(fec)) continue;
    if (vn_git::is_tracked(project, name)) continue;
    switch (copy_to_new_file(entry.path(), worktree / entry.path().filename())) {
      case Copy::Copied:
        copied.push_back(std::move(name));
        break;
      case Copy::Exists:
        kept.push_back(std::move(name));
        break;
      case Copy::Failed:
        break;
    }
  }
  std::sort(copied.begin(), copied.end());
  std::sort(kept.begin(), kept.end());
  for (const auto& name : copied) exclude_in_git(project, "/" + name);
}

// Runs off the main thread: checks the branch and base with git and makes the worktree. The
// branch name is checked before any git command takes it.
std::expected<Made, Refusal> prepare(const Plan& plan) {
  // Every git command below would fail in a folder that is gone, each in words about something else.
  if (view::folder_missing(plan.project)) return refusal(project_folder_gone(plan.project_name, plan.project));
  if (!plan.own_worktree) {
    std::string branch;
    if (plan.git_project) branch = vn_git::current_branch(plan.project).value_or("HEAD");
    return Made{branch, plan.project, {}};
  }
  auto valid = vn_git::is_branch_name(plan.project, plan.branch);
  if (!valid) return refusal(fmt::format("Could not check the branch name: {}", valid.error().message()));
  if (!*valid) return refusal(invalid_branch_text(plan.branch));
  if (vn_git::branch_exists(plan.project, plan.branch)) {
    return refusal(fmt::format("Branch {} already exists. Pick another name.", plan.branch));
  }
  if (auto base = vn_git::git(
          plan.project, {"rev-parse", "--verify", "--quiet", "--end-of-options", plan.base + "^{commit}"});
      !base) {
    if (!vn_git::has_commits(plan.project)) {
      return refusal(
          "This repository has no commit yet, so a worktree has nothing to start from. Run the task in the "
          "project folder instead, without a worktree.",
          true);
    }
    return refusal(fmt::format("Base branch {} not found.", plan.base));
  }
  exclude_in_git(plan.project, ".worktrees/");
  const fs::path worktree =
      free_worktree_folder(plan.project / ".worktrees", plan.folder, vn_git::worktree_folders(plan.project));
  if (auto st = vn_git::add_worktree(plan.project, worktree, plan.branch, plan.base); !st) {
    const std::string said = what_git_said(st.error());
    return refusal(said.empty()
                       ? fmt::format("Could not create the worktree {}.", worktree.string())
                       : fmt::format("Could not create the worktree {}: {}", worktree.string(), said));
  }
  Made made{plan.branch, worktree, {}};
  copy_env_files(plan.project, worktree, made.copied, made.kept);
  std::error_code ec;
  made.submodules = fs::exists(worktree / ".gitmodules", ec);
  return made;
}

// The setup script when the project has one, else the bot at once.
void start_setup(view::AppView& v, int64_t session, const fs::path& folder, const std::string& script,
                 vn_ui::Context& cx) {
  if (script.empty()) {
    start_bot_on_session(v, session, cx);
    return;
  }
  agents::save_event(v, session, "setup", fmt::format("Running setup: {}", script), cx);
  cx.spawn_background([script, folder] { return run_shell_in(script, folder); },
                      cx.on_main(&v, [session](view::AppView& self, vn::Result<vn::process::Output> run,
                                               vn_ui::Context& scx) {
                        for (const auto& text : setup_events(run, kSetupTimeLimit)) {
                          agents::save_event(self, session, "setup", text, scx);
                        }
                        // The bot starts on the session's task whatever the script did.
                        start_bot_on_session(self, session, scx);
                      }));
}

// Stores the session the worktree was made for and starts it; the session's id, or the refusal
// shown in the dialog.
vn::Result<int64_t> finish(view::AppView& v, int64_t project_id, int64_t bot, std::string task,
                           std::string base, bool own, std::expected<Made, Refusal> made,
                           vn_ui::Context& cx) {
  auto* dialog = v.dialogs.task_dialog.get();
  if (dialog) dialog->working = false;
  auto show = [&](std::string text) -> vn::Result<int64_t> {
    if (v.dialogs.task_dialog) v.dialogs.task_dialog->error = text;
    cx.notify();
    return std::unexpected(fail(std::move(text)));
  };
  if (!made) {
    if (v.dialogs.task_dialog) v.dialogs.task_dialog->no_commit = made.error().no_commit;
    return show(std::move(made.error().text));
  }
  auto& store = v.core.store;
  auto session = store.create_session(project_id, bot, session_title(task), task, made->branch, base,
                                      made->worktree, "Bot decides");
  if (!session) {
    if (own) {
      // Nothing refers to the new worktree: take it back so the same branch can be sent again.
      auto project = fs::path(made->worktree).parent_path().parent_path();
      cx.spawn_background([project, wt = made->worktree,
                           branch = made->branch] { (void)vn_git::remove_worktree(project, wt, branch); },
                          [] {});
    }
    return show(session.error().message());
  }
  // The notes the store refuses are kept and stored later, the session saying so (unsaved.hpp);
  // a task its conversation does not hold yet starts no setup and no bot.
  const bool task_stored = agents::save_message(v, *session, "user", "text", vn::Json{{"text", task}}, cx).has_value();
  agents::save_event(v, *session, "task", "Task received from you", cx);
  agents::save_event(v, *session, "session", fmt::format("Session started in {}", made->worktree.string()), cx);
  if (!made->copied.empty()) {
    std::string joined;
    for (const auto& name : made->copied) joined += (joined.empty() ? "" : ", ") + name;
    agents::save_event(v, *session, "setup", fmt::format("Copied {}", joined), cx);
  }
  if (!made->kept.empty()) {
    std::string joined;
    for (const auto& name : made->kept) joined += (joined.empty() ? "" : ", ") + name;
    agents::save_event(v, *session, "setup", fmt::format("Not copied, the worktree has its own: {}", joined), cx);
  }
  std::string script;
  if (auto p = v.core.store.project(project_id)) script = std::string(vn::trim(p->setup_script));
  close_task_dialog(v, cx);
  select_session(v, *session, cx);
  if (!task_stored) return *session;
  if (!made->submodules) {
    start_setup(v, *session, made->worktree, script, cx);
    return *session;
  }
  // A worktree starts with its submodules' folders empty: they are cloned first (which may take
  // a while; the event shows it), then the setup script and the bot follow whatever came of it.
  agents::save_event(v, *session, "setup", "Initialising submodules…", cx);
  cx.spawn_background([folder = made->worktree] { return vn_git::init_submodules(folder); },
                      cx.on_main(&v, [id = *session, folder = made->worktree, script](
                                         view::AppView& self, vn::Result<bool> done, vn_ui::Context& scx) {
                        std::string text = "Submodules initialised";
                        if (!done) {
                          std::string said = what_git_said(done.error());
                          text = fmt::format("Submodules not initialised: {}",
                                             said.empty() ? done.error().message() : said);
                        }
                        agents::save_event(self, id, "setup", text, scx);
                        start_setup(self, id, folder, script, scx);
                      }));
  return *session;
}

}  // namespace

vn::Result<vn::process::Output> run_shell_in(const std::string& script, const fs::path& folder,
                                             std::chrono::milliseconds limit) {
  vn::process::Command cmd({"sh", "-c", script});
  cmd.cwd = folder;
  cmd.new_group = true;
  cmd.stop_if_orphaned = true;
  vn::process::RunOptions options;
  options.timeout = limit;
  return vn::process::run(std::move(cmd), options);
}

std::vector<std::string> setup_events(const vn::Result<vn::process::Output>& run,
                                      std::chrono::milliseconds limit) {
  if (!run) return {fmt::format("Setup script could not start: {:#}", run.error())};
  std::vector<std::string> events;
  // What the script printed stays with the session's activity.
  if (auto out = vn::trim(run->out); !out.empty()) events.emplace_back(out);
  if (run->timed_out) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
    events.push_back(minutes > 0 ? fmt::format("Setup script stopped after {} minutes", minutes)
                                 : fmt::format("Setup script stopped after {} ms", limit.count()));
  } else if (!run->status.success()) {
    events.push_back(fmt::format("Setup script failed: {}", vn::trim(vn::lossy_utf8(run->err))));
  } else {
    events.emplace_back("Setup script finished");
  }
  return events;
}

std::string worktree_folder_name(std::string_view branch) {
  std::string out;
  for (unsigned char c : branch) {
    if (c < 0x80 && std::isalnum(c)) {
      out.push_back(static_cast<char>(std::tolower(c)));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

fs::path free_worktree_folder(const fs::path& worktrees, const std::string& name,
                              const std::vector<fs::path>& registered) {
  auto taken = [&](const fs::path& folder) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder, ec))) return true;
    const fs::path normal = folder.lexically_normal();
    return std::ranges::any_of(registered, [&](const fs::path& p) { return p.lexically_normal() == normal; });
  };
  fs::path folder = worktrees / name;
  for (int n = 2; taken(folder); ++n) folder = worktrees / fmt::format("{}-{}", name, n);
  return folder;
}

std::string session_title(std::string_view task) {
  std::string_view line = task.substr(0, task.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::istringstream words{std::string(vn::trim(line))};
  std::string word, title;
  int count = 0;
  while (words >> word) {
    if (count == 6) return title + "…";
    title += (count ? " " : "") + word;
    ++count;
  }
  return title.empty() ? "New session" : title;
}

void exclude_in_git(const fs::path& repo, std::string_view entry) {
  auto common = vn_git::git(repo, {"rev-parse", "--git-common-dir"});
  if (!common) return;
  fs::path dir(std::string(vn::trim(*common)));
  if (dir.is_relative()) dir = repo / dir;
  const fs::path file = dir / "info" / "exclude";
  std::string old;
  {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    old = buf.str();
  }
  std::istringstream lines(old);
  for (std::string line; std::getline(lines, line);) {
    if (vn::trim(line) == entry) return;
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!old.empty() && !old.ends_with('\n')) out << '\n';
  out << entry << '\n';
}

void open_task_dialog(view::AppView& v, int64_t project_id, vn_ui::Context& cx) {
  std::optional<vn_core::store::Project> project;
  if (auto p = v.core.store.project(project_id)) project = std::move(*p);
  if (!project) return;
  auto dialog = std::make_shared<TaskDialog>();
  dialog->project = project_id;
  if (auto bot = v.header_bot()) dialog->bot = bot->id;
  dialog->own_worktree = !project->base_branch.empty();
  auto task = view::input::TextField::create(v, "task.text", "What should the bot do?", true, cx);
  auto base = view::input::TextField::create(v, "task.base", "Base branch", false, cx);
  base->set_text(project->base_branch, cx);
  view::input::TextField::create(v, "task.branch", "New branch, e.g. feat/thing", false, cx);
  if (project->base_branch.empty()) {
    if (!v.panels.repo_cache) v.panels.repo_cache = std::make_shared<code::gitpanel::RepoCache>();
    dialog->repositories = code::gitpanel::find_repositories(*v.panels.repo_cache, project->path,
                                                             std::chrono::steady_clock::now());
  }
  // What the user types at once is the task. A dialog opened over an open one gives the focus
  // back where that one would have.
  dialog->return_focus = view::focus_dialog_field(
      v.dialogs.task_dialog ? &v.dialogs.task_dialog->return_focus : nullptr, task->focus_handle, cx);
  v.dialogs.task_dialog = std::move(dialog);
  cx.notify();
}

void close_task_dialog(view::AppView& v, vn_ui::Context& cx) {
  auto dialog = std::move(v.dialogs.task_dialog);
  v.dialogs.task_dialog.reset();
  std::erase_if(v.core.fields, [](const view::FieldEntry& f) { return f.id.starts_with("task."); });
  if (dialog) view::return_dialog_focus(dialog->return_focus, cx);
  cx.notify();
}

vn::Status submit_task_dialog(view::AppView& v, vn_ui::Context& cx, TaskSent then) {
  auto dialog = v.dialogs.task_dialog;
  if (!dialog) return std::unexpected(fail("no task dialog open"));
  auto refuse = [&](std::string text) -> vn::Status {
    dialog->error = text;
    cx.notify();
    return std::unexpected(fail(std::move(text)));
  };
  if (dialog->working) return refuse("The session is being created.");
  dialog->no_commit = false;
  const std::string task = field_text(v, "task.text");
  std::string base = field_text(v, "task.base");
  const std::string branch = field_text(v, "task.branch");
  std::optional<vn_core::store::Project> project;
  if (auto p = v.core.store.project(dialog->project)) project = std::move(*p);
  if (!project) return refuse("project not found");
  if (task.empty()) return refuse("Describe the task first.");
  if (view::folder_missing(project->path)) return refuse(project_folder_gone(project->name, project->path));

  Plan plan;
  plan.project = project->path;
  plan.project_name = project->name;
  plan.git_project = !project->base_branch.empty();
  plan.own_worktree = dialog->own_worktree && plan.git_project;
  if (plan.git_project && base.empty()) base = project->base_branch;
  if (plan.own_worktree) {
    if (branch.empty()) return refuse("Name the new branch.");
    // Git would read such a name as one of its options; the rest of git's rules are checked with
    // git before any other command takes the name.
    if (branch.starts_with('-')) return refuse(invalid_branch_text(branch));
    auto in_use = v.core.store.branch_in_use(project->id, branch);
    if (in_use && *in_use) return refuse(fmt::format("Branch {} already exists. Pick another name.", branch));
    const std::string folder = worktree_folder_name(branch);
    if (folder.empty())
      return refuse(fmt::format("Branch {} gives no folder name. Use letters or digits.", branch));
    // Git would read such a base as one of its options.
    if (base.starts_with('-')) return refuse(fmt::format("Base branch {} is not a branch name.", base));
    plan.branch = branch;
    plan.base = base;
    plan.folder = folder;
  }
  dialog->working = true;
  dialog->error.reset();
  cx.notify();
  const std::string session_base = plan.git_project ? base : std::string();
  cx.spawn_background([plan] { return prepare(plan); },
                      cx.on_main(&v, [project_id = project->id, bot = dialog->bot, task, session_base,
                                      own = plan.own_worktree, then = std::move(then)](
                                         view::AppView& self, std::expected<Made, Refusal> made,
                                         vn_ui::Context& mcx) mutable {
                        auto session = finish(self, project_id, bot, std::move(task), std::move(session_base),
                                              own, std::move(made), mcx);
                        if (then) then(self, session, mcx);
                      }));
  return {};
}

}  // namespace vendrel::sessions
