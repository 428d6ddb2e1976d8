// Shared libraries loaded on first use instead of at start: a library that only a few actions need
// (hashing, the keyring) costs the start nothing, and a missing one fails those actions with an
// error that names it instead of keeping the program from starting.
#pragma once

#include "vn_base/error.hpp"

namespace vn {

// Opens the shared library `soname`; it stays loaded for the life of the process. The error says
// which library and why the loader refused it.
Result<void*> open_library(const char* soname);

// The address of `name` in `library` (from open_library(soname)).
Result<void*> library_symbol(void* library, const char* soname, const char* name);

// Sets `out` to the function `name` of `library`.
template <typename F>
Status bind_function(void* library, const char* soname, const char* name, F*& out) {
  auto address = library_symbol(library, soname, name);
  if (!address) return std::unexpected(std::move(address.error()));
  out = reinterpret_cast<F*>(*address);
  return {};
}

}  // namespace vn
