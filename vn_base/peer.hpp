// Who is at the other end of a local TCP connection.
#pragma once

#include <sys/types.h>

#include "vn_base/error.hpp"

namespace vn {

// The user id that owns the client socket of `fd`, a TCP connection accepted from an address of
// this host (loopback, IPv4 or IPv6). The kernel is asked (sock_diag netlink, an exact lookup) for
// the socket whose own address is `fd`'s peer address and whose peer is `fd`'s own address.
// Fails when no such socket is found alive (the client went away, or it is no socket of this
// network namespace); never blocks for more than a second.
Result<uid_t> loopback_peer_uid(int fd);
// The same read from the kernel's table in /proc/net/tcp (tcp6), which loopback_peer_uid falls back
// to when sock_diag gives no answer (a kernel without its TCP part).
Result<uid_t> loopback_peer_uid_from_table(int fd);

}  // namespace vn
