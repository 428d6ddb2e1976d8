#include "vn_core/control.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/un.h>

#include <system_error>
#include <utility>
#include <vector>

#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_core/paths.hpp"

namespace vn_core::control {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSocketName = "vendrel-control.sock";
// In the home folder, beside the user's own dot files.
constexpr const char* kHomeSocketName = ".vendrel-control.sock";

// A folder the socket may go into, and whether we make it when it is missing.
struct Place {
  fs::path folder;
  const char* name;
  bool make_if_missing;
};

// The places in the order they are tried: $XDG_RUNTIME_DIR (the user's own by its definition,
// checked all the same), the data folder, the home folder.
std::vector<Place> places() {
  std::vector<Place> out;
  if (auto run = vn::env_var("XDG_RUNTIME_DIR"); run && fs::path(*run).is_absolute())
    out.push_back({*run, kSocketName, false});
  std::error_code ec;
  fs::path data = fs::absolute(paths::data_dir(), ec);
  if (!ec && !data.empty()) out.push_back({data.lexically_normal(), kSocketName, true});
  if (auto home = vn::env_var("HOME"); home && fs::path(*home).is_absolute())
    out.push_back({*home, kHomeSocketName, false});
  return out;
}

// The first place whose socket path fits a socket address and whose folder only we can write.
vn::Result<std::pair<fs::path, Place>> find_place() {
  std::vector<std::string> refused;
  for (auto& place : places()) {
    fs::path path = place.folder / place.name;
    if (path.native().size() >= sizeof(sockaddr_un::sun_path)) {
      refused.push_back(fmt::format("{} is too long for a socket", path.native()));
      continue;
    }
    if (auto ok = vn::check_own_folder(place.folder, place.make_if_missing); !ok) {
      refused.push_back(ok.error().full());
      continue;
    }
    return std::pair{std::move(path), std::move(place)};
  }
  if (!vn::env_var("XDG_RUNTIME_DIR")) refused.insert(refused.begin(), "XDG_RUNTIME_DIR is not set");
  return vn::fail("no folder that only this user can write has room for it: {}", fmt::join(refused, "; "));
}

}  // namespace

fs::path socket_path() {
  if (auto path = vn::env_var("VN_CONTROL_SOCKET", false)) return *path;
  auto found = find_place();
  return found ? found->first : fs::path();
}

vn::Result<fs::path> prepare_socket_path() {
  if (auto path = vn::env_var("VN_CONTROL_SOCKET", false)) return fs::path(*path);
  auto [path, place] = VN_TRY(find_place());
  // Checked again now that it is there: it may have been made meanwhile, by someone else.
  VN_TRY(place.make_if_missing ? vn::make_own_folder(place.folder) : vn::check_own_folder(place.folder));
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
