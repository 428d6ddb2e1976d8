// Points, sizes, rectangles, per-side edges and per-corner radii, in logical pixels.
#pragma once

#include <algorithm>
#include <cmath>

namespace vn_ui {

struct Point {
  float x = 0;
  float y = 0;
  friend constexpr Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
  friend constexpr Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
  friend constexpr bool operator==(Point, Point) = default;
};

struct Size {
  float width = 0;
  float height = 0;
  friend constexpr bool operator==(Size, Size) = default;
};

// A rectangle: origin at the top-left corner, y grows downwards.
struct Bounds {
  Point origin;
  Size size;

  constexpr float left() const { return origin.x; }
  constexpr float top() const { return origin.y; }
  constexpr float right() const { return origin.x + size.width; }
  constexpr float bottom() const { return origin.y + size.height; }
  constexpr Point center() const { return {origin.x + size.width / 2, origin.y + size.height / 2}; }
  constexpr bool empty() const { return size.width <= 0 || size.height <= 0; }

  // Edges included: a point on the right or bottom edge is inside.
  constexpr bool contains(Point p) const {
    return p.x >= left() && p.x <= right() && p.y >= top() && p.y <= bottom();
  }
  // The overlap of two rectangles; an empty rectangle when they do not meet.
  constexpr Bounds intersect(const Bounds& o) const {
    float l = std::max(left(), o.left()), t = std::max(top(), o.top());
    float r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
    return {{l, t}, {std::max(0.f, r - l), std::max(0.f, b - t)}};
  }
  constexpr Bounds offset(Point d) const { return {origin + d, size}; }
  friend constexpr bool operator==(const Bounds&, const Bounds&) = default;
};

constexpr Bounds bounds(float x, float y, float w, float h) {
  return {{x, y}, {w, h}};
}

// Four values, one per side.
template <typename T>
struct Edges {
  T top{};
  T right{};
  T bottom{};
  T left{};
  static constexpr Edges all(T v) { return {v, v, v, v}; }
  friend constexpr bool operator==(const Edges&, const Edges&) = default;
};

// Four corner radii.
struct Corners {
  float top_left = 0;
  float top_right = 0;
  float bottom_right = 0;
  float bottom_left = 0;
  static constexpr Corners all(float r) { return {r, r, r, r}; }
  constexpr bool any() const { return top_left > 0 || top_right > 0 || bottom_right > 0 || bottom_left > 0; }
  // Radii no larger than half the shorter side of `size` (a "fully rounded" request becomes a pill).
  constexpr Corners clamped(Size size) const {
    float m = std::max(0.f, std::min(size.width, size.height) / 2);
    return {std::min(top_left, m), std::min(top_right, m), std::min(bottom_right, m),
            std::min(bottom_left, m)};
  }
  friend constexpr bool operator==(const Corners&, const Corners&) = default;
};

}  // namespace vn_ui
