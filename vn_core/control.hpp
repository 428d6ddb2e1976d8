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

// VN_CONTROL_SOCKET exactly as set (an empty value gives the empty path, which cannot be bound).
// Otherwise a place where no other user can create names, so that none can take the socket's
// place or its folder first: vendrel-control.sock in $XDG_RUNTIME_DIR, else in the data folder,
// else .vendrel-control.sock in $HOME; each only when its folder (links followed) belongs to this
// user and is writable by no one else (a data folder not made yet counts: it is made 0700) and
// when the path fits a socket address. The empty path when none serves. The server that binds it
// creates the socket with mode 0600 and refuses peers of another user id (SO_PEERCRED).
std::filesystem::path socket_path();

// socket_path(), with the data folder made (0700) when that is the place, and the folder checked
// again once it is there; the error says, place by place, why none serves.
vn::Result<std::filesystem::path> prepare_socket_path();

// One line without its line end; nothing when it is no command.
std::optional<ControlCommand> parse(std::string_view line);

// Replaces \\, \e, \n, \r and \t; any other backslash stays as it is.
std::string unescape(std::string_view text);

}  // namespace vn_core::control
