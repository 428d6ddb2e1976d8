/*
 * Turns bytes into hex, Base64 and percent-encoded text and back where a decoder exists, hashes
 * memory or files with SHA-256, and draws random bytes. Hashing calls go through function pointers
 * bound from libcrypto at run time; the first hash triggers the load and later ones share its
 * outcome. Both Base64 variants run through one encoder and one decoder, told apart by the
 * alphabet and padding passed in. Hashing and Base64 decoding report failure as an error, whereas
 * percent-decoding keeps malformed escapes as text.
 */
#include "vn_base/encoding.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "vn_base/fd.hpp"
#include "vn_base/shared_library.hpp"

namespace vn {
namespace {

// Two levels are needed because # does not expand its argument: the outer macro expands the
// version first, so 3 gives "libcrypto.so.3" rather than the macro's own name.
#define VN_STRINGIFY_(x) #x
#define VN_STRINGIFY(x) VN_STRINGIFY_(x)
// The library the headers above belong to, loaded the first time something is hashed.
constexpr const char* kLibCrypto = "libcrypto.so." VN_STRINGIFY(OPENSSL_SHLIB_VERSION);

// The digest functions of libcrypto.
struct Crypto {
  // decltype takes each signature from the OpenSSL headers without evaluating the name, so these
  // members create no link-time dependency on the library.
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_Digest) digest = nullptr;
  decltype(&::EVP_MD_CTX_new) ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) ctx_free = nullptr;
  decltype(&::EVP_DigestInit_ex) init = nullptr;
  decltype(&::EVP_DigestUpdate) update = nullptr;
  decltype(&::EVP_DigestFinal_ex) final = nullptr;
};

// Stops at the first library or symbol that fails, so a successful result has all its pointers
// bound and callers need not test them one by one.
Result<Crypto> load_crypto() {
  void* lib = VN_TRY(open_library(kLibCrypto));
  Crypto c;
  VN_TRY(bind_function(lib, kLibCrypto, "EVP_sha256", c.sha256));
  VN_TRY(bind_function(lib, kLibCrypto, "EVP_Digest", c.digest));
  VN_TRY(bind_function(lib, kLibCrypto, "EVP_MD_CTX_new", c.ctx_new));
  VN_TRY(bind_function(lib, kLibCrypto, "EVP_MD_CTX_free", c.ctx_free));
  VN_TRY(bind_function(lib, kLibCrypto, "EVP_DigestInit_ex", c.init));
  VN_TRY(bind_function(lib, kLibCrypto, "EVP_DigestUpdate", c.update));
  VN_TRY(bind_function(lib, kLibCrypto, "EVP_DigestFinal_ex", c.final));
  return c;
}

// Loaded once, by whichever thread hashes first.
const Result<Crypto>& crypto() {
  // A failed load is cached as well: later hashes return the same error without trying again.
  static const Result<Crypto> loaded = load_crypto();
  return loaded;
}

}  // namespace

Result<std::array<uint8_t, 32>> sha256(std::string_view data) {
  const auto& c = crypto();
  // The cached error is const and shared, so the context goes onto a copy; otherwise it would pile
  // up with each call.
  if (!c) return fail(Error(c.error()).context("SHA-256"));
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (c->digest(data.data(), data.size(), out.data(), &len, c->sha256(), nullptr) != 1 || len != out.size())
    return fail("SHA-256: the digest failed");
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before the table.
  // Byte 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::string> sha256_hex(std::string_view data) {
  auto d = VN_TRY(sha256(data));
  return hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  const auto& c = crypto();
  if (!c) return fail(Error(c.error()).context("SHA-256"));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // errno is read before the path is formatted, so the formatting cannot overwrite it.
  if (!fd) return fail(last_os_error().context(fmt::format("open {}", path.string())));
  // The context is freed on every return path, including the read errors inside the loop.
  std::unique_ptr<EVP_MD_CTX, decltype(c->ctx_free)> ctx(c->ctx_new(), c->ctx_free);
  if (!ctx || c->init(ctx.get(), c->sha256(), nullptr) != 1) return fail("SHA-256: the digest failed");
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it got data, so the same read is simply repeated.
      if (errno == EINTR) continue;
      return fail(last_os_error().context(fmt::format("read {}", path.string())));
    }
    if (n == 0) break;
    c->update(ctx.get(), buf, static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (c->final(ctx.get(), md, &len) != 1) return fail("SHA-256: the digest failed");
  // The buffer has room for the largest digest, so only the len bytes written are encoded.
  return hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One leftover byte fills two characters, the second padded with zero bits: "M" (77) splits into
  // 19 and 16, giving "TQ" and then "==" when padding is on.
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::string> decode(std::string_view text, const char* alphabet) {
  int8_t table[256];
  std::fill(std::begin(table), std::end(table), int8_t{-1});
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Checked after the padding is stripped: a lone last character carries 6 bits, too few for a
  // byte.
  if (text.size() % 4 == 1) return fail("invalid base64 length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // acc collects 6 bits per character and bits counts those not yet output. For "TWE" the count
  // runs 6, 12 (byte out, 4 left), 10 (byte out, 2 left), giving "Ma". Older bits shifted off the
  // top of acc have already been output.
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int8_t v = table[c];
    // A "=" before the end of the text also lands here, since neither alphabet contains it.
    if (v < 0) return fail("invalid base64 character");
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view data) { return encode(data, kStd, true); }
std::string base64url_encode(std::string_view data) { return encode(data, kUrl, false); }
Result<std::string> base64_decode(std::string_view text) { return decode(text, kStd); }
Result<std::string> base64url_decode(std::string_view text) { return decode(text, kUrl); }

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t filled = 0;
  // getrandom may return fewer bytes than asked for, so each round requests only the remainder.
  // With n of 0 it is not called.
  while (filled < n) {
    // The kernel's generator, which blocks only until it is first seeded at boot.
    ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // No safe randomness at all: nothing that asked for it can go on.
      std::abort();
    }
    filled += static_cast<size_t>(got);
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text. "%41" becomes "A", while in "%4" the "%" falls through
    // and is copied.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        // Skips the two digits so that decoded output is not decoded again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    if (c == '+' && plus_as_space)
      out += ' ';
    else
      out += c;
  }
  return out;
}

}  // namespace vn
