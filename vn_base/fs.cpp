#include "vn_base/fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "vn_base/fd.hpp"
#include "vn_base/text.hpp"

namespace vn {

namespace fs = std::filesystem;

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

Result<std::string> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  return read_to_end(fd.get());
}

Status write_file_atomic(const fs::path& path, std::string_view data, mode_t mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return fail(last_os_error().context(fmt::format("create {}", tmpl)));
  Fd fd(raw);
  auto cleanup = [&] { ::unlink(tmpl.c_str()); };
  if ((mode & 0777) != 0600 && ::fchmod(fd.get(), mode & 0777) != 0) {
    auto e = last_os_error();
    cleanup();
    return fail(std::move(e).context(fmt::format("chmod {}", tmpl)));
  }
  if (auto w = write_all(fd.get(), data); !w) {
    cleanup();
    return fail(std::move(w.error()).context(fmt::format("write {}", tmpl)));
  }
  if (::fsync(fd.get()) != 0) {
    auto e = last_os_error();
    cleanup();
    return fail(std::move(e).context(fmt::format("write {}", tmpl)));
  }
  fd.reset();
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    auto e = last_os_error();
    cleanup();
    return fail(std::move(e).context(fmt::format("rename {} to {}", tmpl, path.string())));
  }
  return {};
}

namespace {

// The levels of a path to open beneath a folder, "." and empty ones dropped; an absolute path or
// a ".." is refused.
Result<std::vector<std::string>> beneath_levels(const fs::path& relative) {
  if (relative.is_absolute()) return fail("{} leads out of its folder", relative.string());
  std::vector<std::string> levels;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return fail("{} leads out of its folder", relative.string());
    levels.push_back(name);
  }
  return levels;
}

std::string joined_levels(const std::vector<std::string>& levels, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += levels[i];
  }
  return out;
}

// Why opening levels[n] from `at` failed with `err`: the level is a link, or the system's error.
Error level_error(int at, const std::vector<std::string>& levels, size_t n, int err) {
  struct stat st {};
  if (n < levels.size() && ::fstatat(at, levels[n].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return Error(fmt::format("{} is a symbolic link", joined_levels(levels, n + 1)));
  return errno_error(err);
}

Result<Fd> walk_beneath(int dir, const std::vector<std::string>& levels, int flags, mode_t mode) {
  Fd held;
  int at = dir;
  for (size_t i = 0; i + 1 < levels.size(); ++i) {
    Fd next(::openat(at, levels[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(level_error(at, levels, i, errno));
    held = std::move(next);
    at = held.get();
  }
  const char* last = levels.empty() ? "." : levels.back().c_str();
  Fd fd(::openat(at, last, flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(level_error(at, levels, levels.empty() ? 0 : levels.size() - 1, errno));
  // O_PATH with O_NOFOLLOW opens a link itself rather than failing.
  if (flags & O_PATH) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
    if (S_ISLNK(st.st_mode)) return fail("{} is a symbolic link", joined_levels(levels, levels.size()));
  }
  return fd;
}

}  // namespace

Result<Fd> open_beneath_walk(int dir, const fs::path& relative, int flags, mode_t mode) {
  const auto levels = VN_TRY(beneath_levels(relative));
  return walk_beneath(dir, levels, flags, mode);
}

Result<Fd> open_beneath(int dir, const fs::path& relative, int flags, mode_t mode) {
  const auto levels = VN_TRY(beneath_levels(relative));
  const std::string joined = levels.empty() ? std::string(".") : joined_levels(levels, levels.size());
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, joined.c_str(), &how, sizeof how);
  if (fd >= 0) return Fd(static_cast<int>(fd));
  const int err = errno;
  // No openat2 here (before Linux 5.6, or refused by a seccomp filter), a race the kernel asks
  // to retry, or a link in the way: the walk opens the same safely and names the level at fault.
  if (err == ENOSYS || err == EPERM || err == EAGAIN || err == ELOOP || err == EXDEV)
    return walk_beneath(dir, levels, flags, mode);
  return fail(errno_error(err));
}

Result<TempDir> TempDir::create(std::string_view prefix) {
  const char* base = ::getenv("TMPDIR");
  fs::path root = base && *base ? fs::path(base) : fs::path("/tmp");
  std::string tmpl = (root / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return fail(last_os_error().context(fmt::format("create {}", tmpl)));
  return TempDir(fs::path(tmpl));
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    this->~TempDir();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Folders made read-only inside would stop the removal; give the owner write access back.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::optional<std::string> env_var(const char* name, bool non_empty) {
  const char* v = ::getenv(name);
  if (!v) return std::nullopt;
  if (non_empty && !*v) return std::nullopt;
  return std::string(v);
}

fs::path home_dir() {
  if (auto h = env_var("HOME")) return *h;
  struct passwd pw{};
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "/";
}

Status check_own_folder(const fs::path& folder, bool missing_ok) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT && missing_ok) return {};
    return fail(last_os_error().context(fmt::format("check {}", folder.native())));
  }
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
      return fail("{} is a link that belongs to another user (uid {})", folder.native(), st.st_uid);
    if (::stat(folder.c_str(), &st) != 0) {
      if (errno == ENOENT && missing_ok) return {};
      return fail(last_os_error().context(fmt::format("check {}", folder.native())));
    }
  }
  if (!S_ISDIR(st.st_mode)) return fail("{} is not a folder", folder.native());
  if (st.st_uid != ::geteuid()) return fail("{} belongs to another user (uid {})", folder.native(), st.st_uid);
  if ((st.st_mode & 022) != 0)
    return fail("{} is open to other users (mode {:03o})", folder.native(), st.st_mode & 0777);
  return {};
}

namespace {

// One folder above a folder of the user's own, or a link on the way to it, as lstat found it.
Status check_parent(const fs::path& parent, const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return fail("{} belongs to another user (uid {})", parent.native(), st.st_uid);
  if (!S_ISLNK(st.st_mode) && (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
    return fail("{} is open to other users (mode {:03o}) without the sticky bit", parent.native(), st.st_mode & 0777);
  return {};
}

// As many links as the kernel follows on one path before it gives up (ELOOP).
constexpr int kMaxLinks = 40;

}  // namespace

// The path is walked as the kernel resolves it: a name at a time from the root, a link replaced by
// where it leads (from the folder that holds it), ".." taken from the folder reached so far and
// never from the path as written. Every folder passed through and every link met on the way is
// judged; the last name is not (the folder itself is check_own_folder's), but when it is a link the
// way to where it leads is walked as well.
Status check_own_parents(const fs::path& folder) {
  std::error_code ec;
  const fs::path given = fs::absolute(folder, ec);
  if (ec) return fail(errno_error(ec.value()).context(fmt::format("check {}", folder.native())));
  // The names still to walk, the next one at the back.
  std::vector<std::string> left;
  auto walk_next = [&left](const fs::path& path) {
    std::vector<std::string> names;
    for (const auto& part : path.relative_path()) names.push_back(part.native());
    left.insert(left.end(), names.rbegin(), names.rend());
  };
  walk_next(given);
  fs::path at = given.root_path();
  struct stat st {};
  if (::lstat(at.c_str(), &st) != 0) return fail(last_os_error().context(fmt::format("check {}", at.native())));
  VN_TRY(check_parent(at, st));
  int links = 0;
  while (!left.empty()) {
    const std::string name = std::move(left.back());
    left.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // `at` holds no link: its parent is the folder ".." names.
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / name;
    const bool last = std::ranges::all_of(left, [](const std::string& n) { return n.empty() || n == "."; });
    if (::lstat(next.c_str(), &st) != 0) {
      // The folder itself not made yet: check_own_folder says what is wrong with it.
      if (last && errno == ENOENT) return {};
      return fail(last_os_error().context(fmt::format("check {}", next.native())));
    }
    if (!last) VN_TRY(check_parent(next, st));
    if (!S_ISLNK(st.st_mode)) {
      at = next;
      continue;
    }
    if (++links > kMaxLinks) return fail("{}: too many links on the way", folder.native());
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) return fail(errno_error(ec.value()).context(fmt::format("read the link {}", next.native())));
    if (target.is_absolute()) at = target.root_path();
    walk_next(target);
  }
  return {};
}

Status make_own_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    if (!ec && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      ec = std::error_code(errno, std::generic_category());
    if (ec) return fail(errno_error(ec.value()).context(fmt::format("create {}", folder.native())));
  }
  // Checked once it is there: it may have been there already, or been made meanwhile by someone else.
  return check_own_folder(folder);
}

std::string login_shell() {
  if (auto shell = env_var("SHELL"); shell && is_valid_utf8(*shell)) return *shell;
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_shell && *res->pw_shell &&
      is_valid_utf8(res->pw_shell))
    return res->pw_shell;
  return "/bin/sh";
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vn
