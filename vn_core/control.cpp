#include "vn_core/control.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"

namespace vn_core::control {

namespace {

constexpr const char* kSocketName = "vendrel-control.sock";

std::filesystem::path temp_folder() {
  if (auto dir = vn::env_var("TMPDIR")) return *dir;
  return "/tmp";
}

}  // namespace

std::filesystem::path private_temp_folder() {
  return temp_folder() / fmt::format("vendrel-{}", ::geteuid());
}

std::filesystem::path socket_path() {
  if (auto path = vn::env_var("VN_CONTROL_SOCKET", false)) return *path;
  // Whoever binds this path must create the socket with mode 0600 and refuse peers of another
  // user id (SO_PEERCRED): a socket in a shared temporary folder would otherwise let any local
  // user type into the window. $XDG_RUNTIME_DIR is private to the user, so it comes first; else a
  // private folder of ours in the temporary folder, never a name there that another user could
  // take first.
  if (auto run = vn::env_var("XDG_RUNTIME_DIR"); run && std::filesystem::path(*run).is_absolute()) {
    return std::filesystem::path(*run) / kSocketName;
  }
  return private_temp_folder() / kSocketName;
}

vn::Status make_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno != EEXIST)
    return vn::fail(vn::last_os_error().context(fmt::format("create {}", folder.native())));
  // Someone made it first: it serves only if it is a folder (not a link to one) of this user
  // that no one else may enter or write.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return vn::fail(vn::last_os_error().context(fmt::format("check {}", folder.native())));
  if (!S_ISDIR(st.st_mode)) return vn::fail("{} is not a folder", folder.native());
  if (st.st_uid != ::geteuid())
    return vn::fail("{} belongs to another user (uid {})", folder.native(), st.st_uid);
  if ((st.st_mode & 077) != 0)
    return vn::fail("{} is open to other users (mode {:03o})", folder.native(), st.st_mode & 0777);
  return {};
}

vn::Result<std::filesystem::path> prepare_socket_path() {
  std::filesystem::path path = socket_path();
  if (path.parent_path() == private_temp_folder()) VN_TRY(make_private_folder(path.parent_path()));
  return path;
}

std::optional<ControlCommand> parse(std::string_view line) {
  size_t space = line.find(' ');
  std::string_view word = line.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  if (word == "send") return ControlCommand{ControlCommand::Send{unescape(rest)}};
  if (word == "activate") return ControlCommand{ControlCommand::Activate{}};
  if (word == "state") return ControlCommand{ControlCommand::State{}};
  if (word == "action") {
    std::string_view name = vn::trim(rest);
    if (name.empty()) return std::nullopt;
    return ControlCommand{ControlCommand::Action{std::string(name)}};
  }
  return std::nullopt;
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out.push_back(c);
      continue;
    }
    // Bytes after a backslash that are not an escape are copied as they come, so a multi-byte
    // character there passes through whole.
    char next = text[++i];
    switch (next) {
      case '\\':
        out.push_back('\\');
        break;
      case 'e':
        out.push_back('\x1b');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      default:
        out.push_back('\\');
        out.push_back(next);
    }
  }
  return out;
}

}  // namespace vn_core::control
