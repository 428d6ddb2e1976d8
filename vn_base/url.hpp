// Web addresses read with GLib's URI parser, never by cutting text: the scheme, user info, host
// (percent-decoding done, IPv6 literals without their brackets) and port of an http, https, ws
// or wss address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vn {

struct WebAddress {
  // Lower case: "http", "https", "ws" or "wss".
  std::string scheme;
  // Whether a user name (and password) stands before the host.
  bool userinfo = false;
  // As written, once percent-decoded: labels of letters, digits, "-" and "_" between single dots
  // (a final dot allowed; dotted numbers are such labels too), or an IPv6 address.
  std::string host;
  bool ipv6 = false;
  // -1 when the address names none.
  int port = -1;
};

// Reads an absolute web address. Nothing for anything else, and for an address that a browser
// could read otherwise than GLib does: a byte outside printable ASCII (browsers drop tabs and line
// breaks anywhere and map other characters), a backslash (a browser's path separator), or a host
// of other characters.
std::optional<WebAddress> web_address(std::string_view url);

}  // namespace vn
