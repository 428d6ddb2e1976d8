// Where elements lie: whether one lies inside another, as a GoogleTest predicate that names both.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vn_ui/geometry.hpp"

namespace vendrel::test {

// Whether `inner` lies within `outer` (half a pixel of rounding allowed).
inline bool inside(const vn_ui::Bounds& inner, const vn_ui::Bounds& outer) {
  return inner.left() >= outer.left() - 0.5f && inner.top() >= outer.top() - 0.5f &&
         inner.right() <= outer.right() + 0.5f && inner.bottom() <= outer.bottom() + 0.5f;
}

// EXPECT_PRED_FORMAT2(Inside, inner, outer).
inline ::testing::AssertionResult Inside(const char* a, const char* b, const vn_ui::Bounds& inner,
                                         const vn_ui::Bounds& outer) {
  if (inside(inner, outer)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << fmt::format(
             "{} ({}, {} to {}, {}) is not inside {} ({}, {} to {}, {})", a, inner.left(), inner.top(),
             inner.right(), inner.bottom(), b, outer.left(), outer.top(), outer.right(), outer.bottom());
}

}  // namespace vendrel::test
