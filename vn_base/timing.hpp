#pragma once
// Timing lines for the benchmarks: with VN_FRAME_TIMES set, the window writes one line a frame to
// standard error, and the code marks the moments a benchmark needs to place among the frames.
#include <string_view>

namespace vn {

// Whether VN_FRAME_TIMES is set (read once).
bool frame_times_wanted();

// With VN_FRAME_TIMES set, writes "`what` at T" to standard error, T the monotonic clock in us
// (the clock of the frame lines). Any thread; one write a line.
void mark_time(std::string_view what);

}  // namespace vn
