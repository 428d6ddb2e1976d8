/*
 * Runs the scripted model server as a child process under node and talks to it through curl. The
 * constructor writes the script to a temporary directory, starts the server and waits for the line
 * that announces its URL. That URL is the sign of success: while it is empty, the request methods
 * return early instead of running curl. The destructor ends the child.
 */
#include "fake_model.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

namespace vn_engine::testing {

namespace {

std::filesystem::path source_dir() {
  return vn::env_var("VN_SOURCE_DIR").value_or(".");
}

// The first line of `fd`, waiting at most `timeout`.
std::optional<std::string> first_line(int fd, std::chrono::milliseconds timeout) {
  // One deadline covers all the reads, so output that trickles in without a newline cannot extend
  // the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buf;
  while (buf.find('\n') == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    auto chunk = vn::read_some(fd);
    if (!chunk || chunk->empty()) return std::nullopt;
    buf += *chunk;
  }
  return buf.substr(0, buf.find('\n'));
}

}  // namespace

FakeModel::FakeModel(const vn::Json& script) {
  auto dir = vn::TempDir::create("vn-fake-model");
  EXPECT_TRUE(dir);
  if (!dir) return;
  dir_ = std::move(*dir);
  auto script_file = dir_.path() / "script.json";
  EXPECT_TRUE(vn::write_file_atomic(script_file, vn::dump_json(script)));
  vn::process::Command cmd({"node", (source_dir() / "tests/fake_model/fake_model.mjs").string(), "--script",
                            script_file.string()});
  cmd.out = vn::process::Stdio::Pipe;
  cmd.err = vn::process::Stdio::Null;
  cmd.new_group = true;
  auto child = vn::process::Child::spawn(cmd);
  EXPECT_TRUE(child) << fmt::format("{:#}", child.error());
  if (!child) return;
  child_ = std::move(*child);
  // The pipe's read end is local and closes with the constructor, so nothing after the
  // announcement is read.
  vn::Fd out = child_->take_stdout();
  auto line = first_line(out.get(), std::chrono::seconds(30));
  constexpr std::string_view prefix = "listening ";
  EXPECT_TRUE(line && line->starts_with(prefix)) << line.value_or("(nothing)");
  // With "listening X" the ten characters of the prefix are dropped and the URL is "X".
  if (line && line->starts_with(prefix)) url_ = line->substr(prefix.size());
}

FakeModel::~FakeModel() {
  if (child_) {
    // SIGKILL cannot be caught, so the wait that reaps the child does not depend on the server's
    // cooperation.
    child_->kill(SIGKILL);
    (void)child_->wait();
  }
}

vn::Json FakeModel::requests() const {
  if (url_.empty()) return vn::Json::array();
  // curl's own limit of 10 seconds is below the 20 given to the run, so curl normally gives up
  // first.
  auto out = vn::process::run(vn::process::Command({"curl", "-s", "--max-time", "10", url_ + "/_requests"}),
                              {.timeout = std::chrono::seconds(20)});
  if (!out) return vn::Json::array();
  return vn::parse_json(out->out).value_or(vn::Json::array());
}

void FakeModel::open_gate(std::string_view name) const {
  if (url_.empty()) return;
  vn::Json gate = vn::Json::object();
  gate["gate"] = name;
  // "@-" makes curl take the request body from its standard input, which the run below fills with
  // the gate's JSON.
  vn::process::Command cmd({"curl", "-s", "--max-time", "10", "-X", "POST", "--data-binary", "@-", url_ + "/_open"});
  auto out = vn::process::run(cmd, {.input = vn::dump_json(gate), .timeout = std::chrono::seconds(20)});
  EXPECT_TRUE(out) << fmt::format("{:#}", out.error());
}

}  // namespace vn_engine::testing
