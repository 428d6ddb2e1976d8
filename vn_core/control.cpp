#include "vn_core/control.hpp"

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

std::filesystem::path socket_path() {
  if (auto path = vn::env_var("VN_CONTROL_SOCKET", false)) return *path;
  // Whoever binds this path must create the socket with mode 0600 and refuse peers of another
  // user id (SO_PEERCRED): a socket in a shared temporary folder would otherwise let any local
  // user type into the window. $XDG_RUNTIME_DIR is private to the user, so it comes first.
  if (auto run = vn::env_var("XDG_RUNTIME_DIR"); run && std::filesystem::path(*run).is_absolute()) {
    return std::filesystem::path(*run) / kSocketName;
  }
  return temp_folder() / kSocketName;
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
