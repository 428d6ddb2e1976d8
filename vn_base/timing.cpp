#include "vn_base/timing.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace vn {

bool frame_times_wanted() {
  static const bool wanted = std::getenv("VN_FRAME_TIMES") != nullptr;
  return wanted;
}

void mark_time(std::string_view what) {
  if (!frame_times_wanted()) return;
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  const std::string line =
      fmt::format("{} at {}\n", what, static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000);
  // One write, so that a line from another thread never lands inside it.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace vn
