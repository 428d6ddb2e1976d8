#include "vn_base/peer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "vn_base/fd.hpp"

namespace vn {

Result<uid_t> loopback_peer_uid(int fd) {
  sockaddr_storage own{};
  sockaddr_storage peer{};
  socklen_t own_len = sizeof own;
  socklen_t peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
    return fail(last_os_error().context("read the connection's addresses"));
  if (own.ss_family != peer.ss_family || (own.ss_family != AF_INET && own.ss_family != AF_INET6))
    return fail("not a TCP connection over IP");

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel looks up exactly the one socket that `id` names.
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.head.nlmsg_seq = 1;
  ask.req.sdiag_family = static_cast<__u8>(own.ss_family);
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  inet_diag_sockid& id = ask.req.id;
  // The client's socket: its source is our peer, its destination is our end.
  if (own.ss_family == AF_INET) {
    const auto& o = reinterpret_cast<const sockaddr_in&>(own);
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    id.idiag_sport = p.sin_port;
    id.idiag_dport = o.sin_port;
    std::memcpy(id.idiag_src, &p.sin_addr, sizeof p.sin_addr);
    std::memcpy(id.idiag_dst, &o.sin_addr, sizeof o.sin_addr);
  } else {
    const auto& o = reinterpret_cast<const sockaddr_in6&>(own);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    id.idiag_sport = p.sin6_port;
    id.idiag_dport = o.sin6_port;
    std::memcpy(id.idiag_src, &p.sin6_addr, sizeof p.sin6_addr);
    std::memcpy(id.idiag_dst, &o.sin6_addr, sizeof o.sin6_addr);
  }
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return fail(last_os_error().context("open a sock_diag socket"));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof ask)) return fail(last_os_error().context("ask sock_diag"));

  alignas(nlmsghdr) char buf[8192];
  pollfd p{nl.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 1000);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return fail(Error("sock_diag gave no answer within 1 s", ErrorKind::Timeout));
  ssize_t got = ::recv(nl.get(), buf, sizeof buf, 0);
  if (got < 0) return fail(last_os_error().context("read the sock_diag answer"));
  int len = static_cast<int>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof *err)) return fail("a short sock_diag error");
      return fail(errno_error(-err->error).context("look up the client's socket"));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (msg->id.idiag_sport != id.idiag_sport || msg->id.idiag_dport != id.idiag_dport) continue;
    // A socket in TIME_WAIT or a half-open request has no owner (the kernel reports uid 0).
    if (msg->idiag_state == TCP_TIME_WAIT || msg->idiag_state == TCP_SYN_RECV || msg->idiag_state == TCP_CLOSE)
      return fail("the client's socket is closed");
    return static_cast<uid_t>(msg->idiag_uid);
  }
  return fail("no client socket in the sock_diag answer");
}

}  // namespace vn
