// The control socket's server: the socket file, the line protocol, concurrent connections, the
// reply deadline and the peer's user id. A small loop on a thread stands in for the main thread.
#include "vendrel/app/control_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <variant>

#include "support/test_env.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"

namespace vendrel::app {
namespace {

namespace fs = std::filesystem;
using vn_core::control::ControlCommand;

vn::Result<vn::Fd> connect_to(const fs::path& path) {
  vn::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return vn::fail(vn::last_os_error());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return vn::fail(vn::last_os_error());
  // A server that never answers fails the test instead of hanging it.
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One client connection: write lines, read reply lines.
class Client {
 public:
  explicit Client(vn::Fd fd) : fd_(std::move(fd)), reader_(fd_.get()) {}
  void write(std::string_view bytes) { ASSERT_TRUE(vn::write_all(fd_.get(), bytes)); }
  // The next reply line; nullopt when the server closed the connection.
  std::optional<std::string> read() {
    auto line = reader_.next();
    if (!line) return "(read failed: " + line.error().full() + ")";
    return *line;
  }
  std::optional<std::string> ask(std::string_view line) {
    write(std::string(line) + "\n");
    return read();
  }
  int fd() const { return fd_.get(); }

 private:
  vn::Fd fd_;
  vn::LineReader reader_;
};

// Describes each command it runs, so the replies show what reached the main thread.
std::string describe(const ControlCommand& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ControlCommand::Send>) return "typed " + v.text;
        if constexpr (std::is_same_v<T, ControlCommand::Activate>) return "ok";
        if constexpr (std::is_same_v<T, ControlCommand::State>) return "{\"window\":\"main\"}";
        if constexpr (std::is_same_v<T, ControlCommand::Action>) {
          // A message of several lines, as a program's error text may be.
          if (v.text == "multiline") return "error git said:\nfatal: detected dubious ownership\r\nhint: x";
          return "ran " + v.text;
        }
      },
      c.command);
}

class ControlSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = vn::TempDir::create("vn-control");
    ASSERT_TRUE(dir);
    tmp_ = std::move(*dir);
    path_ = tmp_.path() / "vendrel-control.sock";
  }
  void TearDown() override {
    // Makes the server's accept fail, which ends its thread.
    if (stop_) ::shutdown(stop_.get(), SHUT_RDWR);
  }

  // Binds and serves; requests go to the returned queue.
  vn::Receiver<ControlRequest> serve(ServeOptions options = {}) {
    auto listener = bind_control_socket(path_);
    EXPECT_TRUE(listener) << listener.error();
    if (!listener) return {};
    stop_ = vn::Fd(::dup(listener->get()));
    auto [sender, receiver] = vn::channel<ControlRequest>();
    std::thread(serve_control_socket, std::move(*listener), std::move(sender), options).detach();
    return std::move(receiver);
  }

  // Runs each request that has not expired, like the main thread's control loop.
  std::jthread loop(vn::Receiver<ControlRequest> queue) {
    // The server thread keeps its sender for good: the loop ends when the test is done with it.
    return std::jthread([q = std::move(queue)](std::stop_token stop) mutable {
      while (!stop.stop_requested()) {
        auto request = q.recv_timeout(std::chrono::milliseconds(50));
        if (!request) {
          if (request.error().is_closed()) return;
          continue;
        }
        if (request->expired()) continue;
        request->reply.send(describe(request->command));
      }
    });
  }

  Client client() {
    auto fd = connect_to(path_);
    EXPECT_TRUE(fd) << fd.error();
    return Client(fd ? std::move(*fd) : vn::Fd());
  }

  vn::TempDir tmp_;
  fs::path path_;
  vn::Fd stop_;
};

TEST_F(ControlSocket, TheSocketIsPrivateAndReplacesAStaleOne) {
  // A socket file left by a run that ended without cleaning up.
  {
    vn::Fd old(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{.sun_family = AF_UNIX};
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(old.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_FALSE(connect_to(path_));
  auto queue = serve();
  auto runner = loop(std::move(queue));

  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing of the staging folder is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 1);
  Client c = client();
  EXPECT_EQ(c.ask("activate"), "ok");
}

TEST_F(ControlSocket, APathThatIsNoSocketIsLeftAlone) {
  test::write_file(path_, "precious");
  auto listener = bind_control_socket(path_);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().full(), path_.string() + " exists and is not a socket");
  EXPECT_EQ(vn::read_file(path_).value_or(""), "precious");

  auto too_long = bind_control_socket(tmp_.path() / std::string(120, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().full().starts_with("socket path too long: ")) << too_long.error();
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 1);

  auto empty = bind_control_socket("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().full(), "socket path is empty");
}

TEST_F(ControlSocket, CommandsOfOneConnectionAreAnsweredInOrder) {
  auto runner = loop(serve());
  Client c = client();
  // Several lines in one write, a carriage return before a line end, and a last line the
  // client ends by closing its side.
  c.write("state\naction select_session 4\r\nbogus\naction   \nsend a\\nb\nstate trailing words\nactivate");
  ::shutdown(c.fd(), SHUT_WR);
  // The loop's "typed a\nb" comes back as one line: a reply never spans two.
  std::vector<std::optional<std::string>> got;
  for (int i = 0; i < 8; ++i) got.push_back(c.read());
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{
                     "{\"window\":\"main\"}", "ran select_session 4", "error unknown command",
                     "error unknown command", "typed a b", "{\"window\":\"main\"}", "ok", std::nullopt}));
}

TEST_F(ControlSocket, InvalidUtf8EndsOnlyThatConnection) {
  auto runner = loop(serve());
  Client bad = client();
  Client good = client();
  bad.write("state\nsend \xff\xfe\nstate\n");
  EXPECT_EQ(bad.read(), "{\"window\":\"main\"}");
  EXPECT_EQ(bad.read(), std::nullopt);
  EXPECT_EQ(good.ask("action ping"), "ran ping");
}

TEST_F(ControlSocket, AnIdleClientDoesNotHoldOthersBack) {
  auto runner = loop(serve());
  Client idle = client();
  idle.write("sta");  // half a line, and then nothing
  Client other = client();
  EXPECT_EQ(other.ask("state"), "{\"window\":\"main\"}");
  Client third = client();
  EXPECT_EQ(third.ask("activate"), "ok");
  // The first finishes its line later and is answered too.
  EXPECT_EQ(idle.ask("te"), "{\"window\":\"main\"}");
}

TEST_F(ControlSocket, ClientsThatSayNothingNeverLockOthersOut) {
  auto runner = loop(serve({.max_connections = 4}));
  // Twice as many clients as the cap connect and say nothing.
  std::vector<Client> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(client());
  // The next one is still answered, and so is one after it.
  Client late = client();
  EXPECT_EQ(late.ask("action ping"), "ran ping");
  Client later = client();
  EXPECT_EQ(later.ask("activate"), "ok");
  // Room was made by closing the silent ones that waited longest: the first is gone.
  EXPECT_EQ(silent.front().read(), std::nullopt);
  // A client that is answered keeps its connection.
  EXPECT_EQ(late.ask("state"), "{\"window\":\"main\"}");
}

TEST_F(ControlSocket, AnIdleConnectionIsClosedAfterTheIdleLimit) {
  auto runner = loop(serve({.idle_limit = std::chrono::milliseconds(200)}));
  Client c = client();
  EXPECT_EQ(c.ask("action ping"), "ran ping");
  // Then nothing: the server closes it (the client's own read limit is 20 s).
  EXPECT_EQ(c.read(), std::nullopt);
}

TEST_F(ControlSocket, AReplyIsAlwaysOneLine) {
  auto runner = loop(serve());
  Client c = client();
  EXPECT_EQ(c.ask("action multiline"), "error git said: fatal: detected dubious ownership  hint: x");
  // The next command's reply is its own, not the rest of the last one.
  EXPECT_EQ(c.ask("action ping"), "ran ping");
}

TEST_F(ControlSocket, ARequestPastItsDeadlineIsDroppedNotRun) {
  auto queue = serve({.reply_wait = std::chrono::milliseconds(300)});
  Client c = client();
  // Nobody takes the request off the queue in time.
  EXPECT_EQ(c.ask("action archive_session 7"), "error timeout");
  auto late = queue.try_recv();
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->expired());
  EXPECT_FALSE(late->reply.is_wanted());

  // Claimed before its deadline, a request's reply is awaited even when the command takes longer.
  c.write("action slow\n");
  auto request = queue.recv_timeout(std::chrono::seconds(20));
  ASSERT_TRUE(request);
  ASSERT_FALSE(request->expired());
  std::this_thread::sleep_until(request->deadline + std::chrono::milliseconds(200));
  EXPECT_TRUE(request->reply.send("done slowly"));
  EXPECT_EQ(c.read(), "done slowly");

  // A request the loop drops as expired (its client gone before it was looked at) reads as a
  // timeout too, never as a closed app.
  c.write("state\n");
  request = queue.recv_timeout(std::chrono::seconds(20));
  ASSERT_TRUE(request);
  std::this_thread::sleep_until(request->deadline);
  EXPECT_TRUE(request->expired());
  request = std::unexpected(vn::Error("dropped"));
  EXPECT_EQ(c.read(), "error timeout");
}

TEST_F(ControlSocket, AGoneLoopAnswersAppClosed) {
  auto queue = serve();
  Client c = client();
  // The loop takes the request but drops it without an answer.
  c.write("state\n");
  auto request = queue.recv_timeout(std::chrono::seconds(20));
  ASSERT_TRUE(request);
  ASSERT_FALSE(request->expired());
  request = std::unexpected(vn::Error("dropped"));
  EXPECT_EQ(c.read(), "error app closed");
  // The loop is gone altogether.
  queue = vn::Receiver<ControlRequest>();
  EXPECT_EQ(c.ask("state"), "error app closed");
  // A line that does not parse needs no loop.
  EXPECT_EQ(c.ask("hello"), "error unknown command");
}

TEST_F(ControlSocket, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user (setuid in a child)";
  auto runner = loop(serve());
  // Open the file and its folder to everyone, so that only the peer check stands in the way.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  int status_pipe[2];
  ASSERT_EQ(::pipe(status_pipe), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 0: connected and closed without a reply; 1: a reply came; 2: could not become nobody or connect.
    char verdict = 2;
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{.sun_family = AF_UNIX};
      std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        timeval tv{.tv_sec = 20, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        (void)!::write(fd, "state\n", 6);
        char buf[64];
        verdict = ::read(fd, buf, sizeof buf) > 0 ? 1 : 0;
      }
    }
    (void)!::write(status_pipe[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(status_pipe[1]);
  char verdict = 9;
  EXPECT_EQ(::read(status_pipe[0], &verdict, 1), 1);
  ::close(status_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(verdict, 0) << "1: the other user got a reply; 2: the child could not connect";
  // The owner is still served.
  Client c = client();
  EXPECT_EQ(c.ask("activate"), "ok");
}

}  // namespace
}  // namespace vendrel::app
