/*
 * Finds the user who owns the far end of a local TCP connection by looking up the client's own
 * socket in the kernel. Both addresses of the accepted descriptor are read first and then swapped,
 * because our peer address is the client's local address. A netlink lookup of that one socket
 * comes first, and the table in /proc is read when it fails. Both ways refuse a socket in a state
 * that has no owner, since the uid shown for it would be misleading.
 */
#include "vn_base/peer.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"

namespace vn {

namespace {

// The owner of the client's socket from the kernel's table in /proc/net/tcp or tcp6: the line
// whose local address is `peer` and whose remote address is `own`, read as the kernel prints them
// (each 32-bit word of the address in hex as it lies in memory, the port in hex).
Result<uid_t> uid_from_proc(const sockaddr_storage& own, const sockaddr_storage& peer) {
  auto address = [](const sockaddr_storage& a) {
    std::string out;
    uint16_t port = 0;
    const uint32_t* words = nullptr;
    size_t count = 0;
    if (a.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(a);
      words = reinterpret_cast<const uint32_t*>(&in.sin_addr);
      count = 1;
      port = ntohs(in.sin_port);
    } else {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
      words = reinterpret_cast<const uint32_t*>(&in6.sin6_addr);
      // An IPv6 address is four words, so 32 hex digits: ::1 on a little-endian machine is 24
      // zeros followed by "01000000".
      count = 4;
      port = ntohs(in6.sin6_port);
    }
    for (size_t i = 0; i < count; ++i) out += fmt::format("{:08X}", words[i]);
    return fmt::format("{}:{:04X}", out, port);
  };
  // Seen from the client, its own address is our peer and its remote address is ours.
  const std::string local = address(peer);
  const std::string remote = address(own);
  auto table = read_file(own.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!table) return fail(std::move(table.error()).context("read the kernel's TCP table"));
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues, timer, retransmits, uid;
    // The two queue sizes are one field joined by a colon, and so are the timer and its expiry,
    // which makes the uid the eighth. The heading line may be long enough to pass here, but its
    // words never equal an address.
    if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (l != local || r != remote) continue;
    // 06 TIME_WAIT, 03 SYN_RECV, 07 CLOSE: no owner.
    if (state == "06" || state == "03" || state == "07") return fail("the client's socket is closed");
    uid_t value = 0;
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    // The whole field has to be a number: from_chars stops at the first other character, which
    // would otherwise let "10x" pass as 10.
    if (ec != std::errc() || end != uid.data() + uid.size())
      return fail("an unreadable owner in the TCP table");
    return value;
  }
  return fail("no client socket in the kernel's TCP table");
}

// Declared ahead because loopback_peer_uid calls it before its body, which stands in the second
// unnamed namespace below.
Result<uid_t> uid_from_sock_diag(const sockaddr_storage& own, const sockaddr_storage& peer);

// This end's and the peer's address of a TCP connection over IP.
Status connection_addresses(int fd, sockaddr_storage& own, sockaddr_storage& peer) {
  socklen_t own_len = sizeof own;
  socklen_t peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
    return fail(last_os_error().context("read the connection's addresses"));
  // Later code looks at the family of `own` alone and casts `peer` to the same type, so the two
  // must agree here.
  if (own.ss_family != peer.ss_family || (own.ss_family != AF_INET && own.ss_family != AF_INET6))
    return fail("not a TCP connection over IP");
  return {};
}

}  // namespace

Result<uid_t> loopback_peer_uid(int fd) {
  sockaddr_storage own{};
  sockaddr_storage peer{};
  VN_TRY(connection_addresses(fd, own, peer));
  auto found = uid_from_sock_diag(own, peer);
  if (found) return found;
  // A kernel without the TCP part of sock_diag answers nothing useful: its table says it too.
  auto listed = uid_from_proc(own, peer);
  if (listed) return listed;
  // When both ways fail, the caller gets the netlink lookup's error and the table's is dropped.
  return fail(std::move(found.error()));
}

Result<uid_t> loopback_peer_uid_from_table(int fd) {
  sockaddr_storage own{};
  sockaddr_storage peer{};
  VN_TRY(connection_addresses(fd, own, peer));
  return uid_from_proc(own, peer);
}

namespace {

// Sends one request, waits for one answer and walks its messages until one gives the uid or a
// failure. Only a socket with the requested ports and a state that has an owner counts.
Result<uid_t> uid_from_sock_diag(const sockaddr_storage& own, const sockaddr_storage& peer) {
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
  // Every state is asked for; the ones without an owner are refused once the answer is read.
  ask.req.idiag_states = ~0u;
  inet_diag_sockid& id = ask.req.id;
  // The client's socket: its source is our peer, its destination is our end.
  if (own.ss_family == AF_INET) {
    const auto& o = reinterpret_cast<const sockaddr_in&>(own);
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    // Ports and addresses go in as they come from the socket calls, in network byte order, with no
    // conversion.
    id.idiag_sport = p.sin_port;
    id.idiag_dport = o.sin_port;
    // An IPv4 address fills just the first of the four words; the others stay zero from `ask{}`.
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
  // Both halves of the cookie say "none", so the kernel matches on addresses and ports alone.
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

  // The messages are read in place, so the buffer needs the alignment of their header.
  alignas(nlmsghdr) char buf[8192];
  pollfd p{nl.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 1000);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return fail(Error("sock_diag gave no answer within 1 s", ErrorKind::Timeout));
  ssize_t got = ::recv(nl.get(), buf, sizeof buf, 0);
  if (got < 0) return fail(last_os_error().context("read the sock_diag answer"));
  // NLMSG_OK and NLMSG_NEXT, with the lengths kept unsigned.
  size_t left = static_cast<size_t>(got);
  // The first test must come before the others: nlmsg_len may be read only when a full header is
  // left. The lower bound on the length also keeps `next` moving forward.
  const auto whole = [&left](const nlmsghdr* h) {
    return left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
  };
  // The step is capped at what is left, so the unsigned count cannot wrap: a last message of 37
  // bytes aligns to 40, but 37 is taken and `whole` then sees 0.
  const auto next = [&left](nlmsghdr* h) {
    const size_t step = std::min<size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
    left -= step;
    return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(h) + step);
  };
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); whole(h); h = next(h)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof *err)) return fail("a short sock_diag error");
      // The kernel sends the error number negated, so -2 is turned back into 2, ENOENT.
      return fail(errno_error(-err->error).context("look up the client's socket"));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // A listening socket, for example, has destination port 0 and so never passes for a connected
    // client.
    if (msg->id.idiag_sport != id.idiag_sport || msg->id.idiag_dport != id.idiag_dport) continue;
    // A socket in TIME_WAIT or a half-open request has no owner (the kernel reports uid 0).
    if (msg->idiag_state == TCP_TIME_WAIT || msg->idiag_state == TCP_SYN_RECV ||
        msg->idiag_state == TCP_CLOSE)
      return fail("the client's socket is closed");
    return static_cast<uid_t>(msg->idiag_uid);
  }
  return fail("no client socket in the sock_diag answer");
}

}  // namespace

}  // namespace vn
