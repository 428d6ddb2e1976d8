/*
 * Plays the engine's end of a connection whose other end is a real client started in the
 * constructor. Two pipes carry the bytes: reads from the client collect in one shared buffer and
 * are handed out line by line, while writes go straight to the client's input. What the client
 * makes of them comes back as events on a channel. Failed checks are mostly recorded without
 * stopping, so the readers still return a placeholder value.
 */
#include "fake_engine.hpp"

#include <gtest/gtest.h>
#include <poll.h>

namespace vn_engine::testing {

Decision RecordingApprover::decide(const PermissionRequest& request) {
  std::lock_guard lock(mu_);
  seen_.push_back(request);
  return decision_;
}

std::vector<PermissionRequest> RecordingApprover::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

FakeEngine::FakeEngine(std::filesystem::path root, std::shared_ptr<Approver> approver) {
  // Writing to a pipe whose reader has closed raises SIGPIPE, which by default would end the whole
  // test process.
  vn::ignore_sigpipe();
  auto in = vn::make_pipe();
  auto out = vn::make_pipe();
  EXPECT_TRUE(in && out);
  from_client_ = std::move(in->first);
  to_client_ = std::move(out->second);
  auto [tx, rx] = vn::channel<AcpEvent>();
  events_ = std::move(rx);
  if (!approver) approver = std::make_shared<RecordingApprover>();
  auto client = AcpClient::connect(EngineSpec{.name = "Fake"}, root, std::move(in->second),
                                   std::move(out->first), std::move(tx), std::move(approver));
  EXPECT_TRUE(client) << fmt::format("{:#}", client.error());
  if (client) client_ = std::move(*client);
}

std::optional<std::string> FakeEngine::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the clock is checked: after a chunk "a\nb\n" this call returns
    // "a", and the next returns "b" without polling, even with a zero timeout.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{from_client_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    auto chunk = vn::read_some(from_client_.get());
    if (!chunk || chunk->empty()) return std::nullopt;
    buffer_ += *chunk;
  }
}

vn::Json FakeEngine::read_message(std::chrono::milliseconds timeout) {
  auto line = read_line(timeout);
  EXPECT_TRUE(line) << "the client wrote nothing";
  if (!line) return {};
  auto parsed = vn::parse_json(*line);
  EXPECT_TRUE(parsed) << *line;
  return parsed ? *parsed : vn::Json();
}

void FakeEngine::write_raw(std::string_view bytes) {
  // ASSERT_TRUE leaves only this function, so the caller carries on after a failed write.
  ASSERT_TRUE(vn::write_all(to_client_.get(), bytes));
}

void FakeEngine::send(const vn::Json& message) {
  write_raw(vn::dump_json(message) + "\n");
}

void FakeEngine::close_output() {
  to_client_.reset();
}

void FakeEngine::close_input() {
  from_client_.reset();
}

AcpEvent FakeEngine::next_event(std::chrono::milliseconds timeout) {
  auto event = events_.recv_timeout(timeout);
  EXPECT_TRUE(event) << "no event came";
  if (!event) return AcpEvent::Exited{};
  return std::move(*event);
}

}  // namespace vn_engine::testing
