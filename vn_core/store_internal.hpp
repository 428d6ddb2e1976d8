// What the store's source files share and nothing outside the store uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vn_base/json.hpp"

namespace vn_core::store::internal {

// What the store keeps came from peers within vn::kJsonMaxDepth and may be wrapped a few levels by
// us; it is read back with room to spare, and still without unbounded recursion.
inline constexpr size_t kStoredJsonDepth = 4 * vn::kJsonMaxDepth;

// Whole Unix seconds now; 0 when the clock reads before 1970.
int64_t now();

}  // namespace vn_core::store::internal
