/*
 * Takes a URL apart with GLib and returns its pieces only for http, https, ws and wss addresses
 * with a plain host name or an IPv6 literal. Characters are checked first, then the scheme, then
 * the host, and any failure gives nullopt. User information is only flagged, not refused.
 */
#include "vn_base/url.hpp"

#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>

namespace vn {

namespace {

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Labels of letters, digits, "-" and "_" between single dots; one final dot may follow.
bool plain_host_name(std::string_view host) {
  // Only one dot is dropped: "a.." leaves "a.", whose last label is empty and fails below.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || !std::ranges::all_of(label, label_char)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<WebAddress> web_address(std::string_view url) {
  for (char c : url) {
    // Refuses bytes outside ASCII whether char is signed (they are negative) or unsigned (they are
    // above 0x7f).
    if (c <= 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
  }
  std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  WebAddress out;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  out.scheme = scheme ? scheme : "";
  std::ranges::transform(out.scheme, out.scheme.begin(), [](char c) { return g_ascii_tolower(c); });
  out.userinfo = g_uri_get_userinfo(uri) != nullptr;
  out.host = host ? host : "";
  out.port = g_uri_get_port(uri);
  // The scheme and host pointers belong to `uri`, so they are copied before this.
  g_uri_unref(uri);
  if (out.scheme != "http" && out.scheme != "https" && out.scheme != "ws" && out.scheme != "wss") {
    return std::nullopt;
  }
  // GLib takes the brackets off an IPv6 literal; a name never holds a colon.
  if (out.host.find(':') != std::string::npos) {
    in6_addr addr{};
    if (inet_pton(AF_INET6, out.host.c_str(), &addr) != 1) return std::nullopt;
    out.ipv6 = true;
    return out;
  }
  // Also refuses an address with no host, which is an empty string here.
  if (!plain_host_name(out.host)) return std::nullopt;
  return out;
}

}  // namespace vn
