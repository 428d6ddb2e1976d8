// SHA-256 (libcrypto, loaded the first time something is hashed), Base64, random bytes (the
// kernel's generator) and percent-encoding.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vn_base/error.hpp"

namespace vn {

// The SHA-256 of `data`; an error only when libcrypto cannot be loaded.
Result<std::array<uint8_t, 32>> sha256(std::string_view data);
// Lower-case hex of the SHA-256 of `data`.
Result<std::string> sha256_hex(std::string_view data);
// Lower-case hex of the SHA-256 of a file's contents, read in chunks.
Result<std::string> sha256_file(const std::filesystem::path& path);

std::string hex_encode(std::string_view bytes);

// Standard alphabet with padding.
std::string base64_encode(std::string_view data);
// URL-safe alphabet ("-", "_") without padding.
std::string base64url_encode(std::string_view data);
// Accepts the standard alphabet with or without padding; fails on other characters.
Result<std::string> base64_decode(std::string_view text);
Result<std::string> base64url_decode(std::string_view text);

// Cryptographically random bytes.
std::string random_bytes(size_t n);

// Percent-encodes every byte except the unreserved characters A-Z a-z 0-9 "-" "." "_" "~".
std::string percent_encode(std::string_view text);
// Decodes "%XX" escapes (and "+" as a space when asked, as in form bodies and query
// strings). A "%" not followed by two hex digits is kept as it is.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace vn
