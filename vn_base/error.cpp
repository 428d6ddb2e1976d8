/*
 * Reads out an error's chain of texts and builds errors from errno values.
 */
#include "vn_base/error.hpp"

#include <cerrno>
#include <cstring>

namespace vn {

namespace {
// Gives message() and cause() something lasting to refer to when the chain is empty.
const std::string kEmpty;
}

const std::string& Error::message() const { return chain_.empty() ? kEmpty : chain_.front(); }

const std::string& Error::cause() const { return chain_.empty() ? kEmpty : chain_.back(); }

std::string Error::full() const {
  std::string out;
  for (const auto& part : chain_) {
    // Tests the output so far, so no separator precedes the first text.
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

Error errno_error(int err) {
  return Error(errno_text(err), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
}

Error last_os_error() { return errno_error(errno); }

}  // namespace vn
