#include "vn_core/control.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace {

using vn_core::control::ControlCommand;
using Cmd = std::optional<ControlCommand>;

Cmd send(std::string text) {
  return ControlCommand{ControlCommand::Send{std::move(text)}};
}
Cmd action(std::string text) {
  return ControlCommand{ControlCommand::Action{std::move(text)}};
}
const Cmd kState = ControlCommand{ControlCommand::State{}};
const Cmd kActivate = ControlCommand{ControlCommand::Activate{}};

TEST(ControlParse, ReadsEachLineForm) {
  const std::vector<std::pair<std::string, Cmd>> cases = {
      {"state", kState},
      {"state with anything after", kState},
      {"State", std::nullopt},
      {"STATE", std::nullopt},
      {"activate", kActivate},
      {"activate now please", kActivate},
      {"action select_session", action("select_session")},
      {"action   select_session  42  7  ", action("select_session  42  7")},
      {"action \u00a0open_settings\u3000", action("open_settings")},
      {"action", std::nullopt},
      {"action    ", std::nullopt},
      {"send", send("")},
      {"send ", send("")},
      {"send hello world", send("hello world")},
      {"send  two", send(" two")},
      {"send a\\nb\\tc\\e[1m", send("a\nb\tc\x1b[1m")},
      {"send\tx", std::nullopt},  // only a space separates the word
      {" state", std::nullopt},   // the empty word
      {"", std::nullopt},
      {"quit", std::nullopt},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(vn_core::control::parse(line), want);
  }
}

TEST(ControlUnescape, ReplacesKnownEscapesOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"\\\\", "\\"},
      {"\\e", "\x1b"},
      {"\\n\\r\\t", "\n\r\t"},
      {"\\q", "\\q"},
      {"\\N", "\\N"},
      {"end\\", "end\\"},
      {"\\", "\\"},
      {"\\\\n", "\\n"},     // escapes do not chain
      {"\\\\\\n", "\\\n"},  // an escaped backslash, then a line feed
      {"\\é", "\\é"},
      {"a\\\\\\", "a\\\\"},  // escaped backslash, then a lone final one
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(vn_core::control::unescape(in), want);
  }
}

struct PathCase {
  const char* what;
  std::optional<std::string> socket, runtime, tmpdir;
  std::string want;
};

TEST(ControlSocketPath, PrefersTheVariableThenThePrivateRuntimeFolder) {
  const std::vector<PathCase> cases = {
      {"variable wins", "/x/y.sock", "/run/user/1", "/var/t", "/x/y.sock"},
      {"empty variable is the empty path", "", "/run/user/1", "/var/t", ""},
      {"relative variable unchanged", "rel.sock", std::nullopt, std::nullopt, "rel.sock"},
      {"runtime folder", std::nullopt, "/run/user/1", "/var/t", "/run/user/1/vendrel-control.sock"},
      {"relative runtime folder is ignored", std::nullopt, "run", "/var/t", "/var/t/vendrel-control.sock"},
      {"empty runtime folder is ignored", std::nullopt, "", "/var/t", "/var/t/vendrel-control.sock"},
      {"temporary folder", std::nullopt, std::nullopt, "/var/t", "/var/t/vendrel-control.sock"},
      {"empty TMPDIR", std::nullopt, std::nullopt, "", "/tmp/vendrel-control.sock"},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, "/tmp/vendrel-control.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv socket("VN_CONTROL_SOCKET", c.socket);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(vn_core::control::socket_path().string(), c.want);
  }
}

}  // namespace
