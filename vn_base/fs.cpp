#include "vn_base/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
