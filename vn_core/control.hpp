// One-line commands that other programs send to the workbench over its control socket: where the
// socket lives, how a line reads as a command, and how the text of a "send" line is unescaped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vn_base/error.hpp"

namespace vn_core::control {

struct ControlCommand {
  // Type this text (escapes already replaced) into the focused field.
  struct Send {
    std::string text;
    bool operator==(const Send&) const = default;
  };
  // Bring the window to the front.
  struct Activate {
    bool operator==(const Activate&) const = default;
  };
  // Answer with the state of the interface as JSON.
  struct State {
    bool operator==(const State&) const = default;
  };
  // Run a UI action: its name and arguments, trimmed.
  struct Action {
    std::string text;
    bool operator==(const Action&) const = default;
  };

  std::variant<Send, Activate, State, Action> command;
  bool operator==(const ControlCommand&) const = default;
};

// VN_CONTROL_SOCKET exactly as set (an empty value gives the empty path, which cannot be bound),
// else vendrel-control.sock in $XDG_RUNTIME_DIR, else in private_temp_folder(). The server that
// binds it creates the socket with mode 0600 and refuses peers of another user id (SO_PEERCRED).
std::filesystem::path socket_path();

// "vendrel-{uid}" (the effective user id) in the temporary folder ($TMPDIR, else /tmp).
std::filesystem::path private_temp_folder();

// Creates `folder` with mode 0700. One that exists already is taken only when it is a folder (not
// a symbolic link) owned by this user that gives others no access; otherwise this fails and says
// which of these it is not.
vn::Status make_private_folder(const std::filesystem::path& folder);

// socket_path(), with its folder made (or checked) by make_private_folder when it is
// private_temp_folder().
vn::Result<std::filesystem::path> prepare_socket_path();

// One line without its line end; nothing when it is no command.
std::optional<ControlCommand> parse(std::string_view line);

// Replaces \\, \e, \n, \r and \t; any other backslash stays as it is.
std::string unescape(std::string_view text);

}  // namespace vn_core::control
