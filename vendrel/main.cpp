#include <fmt/format.h>

#include "vn_base/fd.hpp"

int main() {
  vn::ignore_sigpipe();
  fmt::print("Tarrowind (vendrel): this build has its core libraries only; the window is not built yet.\n");
  return 0;
}
