/*
 * Turns null results from dlopen and dlsym into errors carrying dlerror's text.
 */
#include "vn_base/shared_library.hpp"

#include <dlfcn.h>

namespace vn {
namespace {

// dlerror's text for the last failure on this thread.
std::string loader_text() {
  const char* text = ::dlerror();
  return text ? text : "unknown error";
}

}  // namespace

Result<void*> open_library(const char* soname) {
  // RTLD_NOW makes unresolved functions fail here, not at a later call.
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) return fail(Error(loader_text()).context(fmt::format("load {}", soname)));
  return library;
}

// Drops stale dlerror text first; a symbol whose address is null also fails, as "unknown error".
Result<void*> library_symbol(void* library, const char* soname, const char* name) {
  ::dlerror();
  void* address = ::dlsym(library, name);
  if (!address) return fail(Error(loader_text()).context(fmt::format("find {} in {}", name, soname)));
  return address;
}

}  // namespace vn
