// Helpers for the bot's tests: paths of the fakes, event collection, and the fake model server.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vn_base/channel.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/json.hpp"
#include "vn_base/process.hpp"
#include "vn_bot/turn.hpp"

namespace vn_bot {
// Readable events in test failures.
void PrintTo(const BotEvent& event, std::ostream* os);
}  // namespace vn_bot

namespace vn_bot_test {

std::filesystem::path source_dir();
// The fake `claude` script of these tests.
std::filesystem::path fake_claude();
// The real Claude Code command line installed for the tests.
std::filesystem::path real_claude();

// Everything queued on the receiver now (the turn has ended, so nothing more comes).
std::vector<vn_bot::BotEvent> drain(vn::Receiver<vn_bot::BotEvent>& rx);

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);
// A file of NUL-separated fields, as the fake records argument lists and environments.
std::vector<std::string> read_fields(const std::filesystem::path& path);

// tests/fake_model/fake_model.mjs under node, serving the given script on a loopback port.
class FakeModel {
 public:
  static vn::Result<std::unique_ptr<FakeModel>> start(const vn::Json& script);
  ~FakeModel();
  FakeModel(const FakeModel&) = delete;
  FakeModel& operator=(const FakeModel&) = delete;

  const std::string& url() const { return url_; }
  // Every request the server got so far, in order.
  std::vector<vn::Json> requests() const;
  // The /v1/messages requests among them.
  std::vector<vn::Json> message_requests() const;

 private:
  FakeModel() = default;
  vn::TempDir dir_;
  vn::process::Child child_;
  std::string url_;
};

// The environment that makes the real `claude` run offline against `model` with a private HOME.
std::vector<vn_bot::EnvPair> claude_env(const FakeModel& model, const std::filesystem::path& home);

}  // namespace vn_bot_test
