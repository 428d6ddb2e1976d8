// A small HTTP/1.1 server for tests: answers each GET with the raw reply registered for its path
// (404 otherwise), one connection at a time, on a thread of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vn_browser::test {

class HttpSite {
 public:
  // Listens on `address` (an IPv4 literal) at a port the system picks.
  explicit HttpSite(std::map<std::string, std::string> raw_replies, const std::string& address = "127.0.0.1");
  ~HttpSite();
  HttpSite(const HttpSite&) = delete;
  HttpSite& operator=(const HttpSite&) = delete;

  uint16_t port() const;
  // The request lines seen so far ("GET /path HTTP/1.1").
  std::vector<std::string> requests() const;

  // A complete reply with status line, Content-Type and Content-Length.
  static std::string reply(int status, const std::string& reason, const std::string& type,
                           const std::string& body, const std::string& extra_headers = "");

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vn_browser::test
