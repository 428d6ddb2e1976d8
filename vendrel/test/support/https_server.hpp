// A small HTTPS server on loopback for tests that fetch with curl: a test CA made with the
// openssl program (curl trusts it through CURL_CA_BUNDLE), a certificate for 127.0.0.1, and
// OpenSSL's TLS serving fixed bodies by path. A held path sends the first half of its body and
// then waits until released (or the server stops), so a test can act while a download runs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/error.hpp"

namespace vendrel::test {

class HttpsServer {
 public:
  // Makes the certificates in `dir` and starts serving on a free loopback port.
  static vn::Result<std::unique_ptr<HttpsServer>> start(const std::filesystem::path& dir);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Serves `body` at `path` ("/registry.json"); any other path answers 404.
  void serve(const std::string& path, std::string body);
  // Requests of `path` stall after half the body until release().
  void hold(const std::string& path);
  void release();
  // "https://127.0.0.1:PORT" and the path.
  std::string url(std::string_view path) const;
  // The test CA's certificate, for CURL_CA_BUNDLE.
  const std::filesystem::path& ca_file() const;
  // The paths asked for so far, in order.
  std::vector<std::string> requests() const;

 private:
  HttpsServer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vendrel::test
