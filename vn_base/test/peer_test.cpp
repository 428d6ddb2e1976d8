#include "vn_base/peer.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "vn_base/fd.hpp"

namespace {

// A listener on the loopback address of `family` (any free port).
vn::Fd listen_on(int family, sockaddr_storage& addr) {
  vn::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  addr = {};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(addr);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    len = sizeof in6;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd.get(), 4) != 0) return {};
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return fd;
}

// Connects to `addr` from a child running as `uid` that holds the connection until killed, and
// gives the accepted end.
vn::Fd accept_from(int listener, const sockaddr_storage& addr, uid_t uid, pid_t& child) {
  const socklen_t len = addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(2);
    int fd = ::socket(addr.ss_family, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) ::_exit(3);
    ::pause();
    ::_exit(0);
  }
  // A child that could not connect must not hold the test: 30 s at most.
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1) return {};
  return vn::Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// The owner of a loopback client's socket, over IPv4 and IPv6, as sock_diag and as the kernel's
// table tell it.
TEST(LoopbackPeer, TellsTheUserOwningTheClientsSocket) {
  std::vector<uid_t> uids = {::geteuid()};
  if (::geteuid() == 0) uids.push_back(65534);
  for (int family : {AF_INET, AF_INET6}) {
    sockaddr_storage addr{};
    vn::Fd listener = listen_on(family, addr);
    if (!listener && family == AF_INET6) continue;  // no IPv6 loopback here
    ASSERT_TRUE(listener);
    for (uid_t uid : uids) {
      SCOPED_TRACE(fmt::format("family {} uid {}", family, uid));
      pid_t child = -1;
      vn::Fd conn = accept_from(listener.get(), addr, uid, child);
      ASSERT_TRUE(conn);
      auto diag = vn::loopback_peer_uid(conn.get());
      auto table = vn::loopback_peer_uid_from_table(conn.get());
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ASSERT_TRUE(diag) << diag.error();
      ASSERT_TRUE(table) << table.error();
      EXPECT_EQ(*diag, uid);
      EXPECT_EQ(*table, uid);
    }
  }
}

}  // namespace
