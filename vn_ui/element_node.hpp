// The inside of an element: used by the layer's own sources (window, harness), not by views.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vn_ui/element.hpp"

namespace vn_ui::detail {

enum class Kind : uint8_t { Div, Text, Image, Svg, Canvas, List, View };

// What only some elements carry, allocated on first use.
struct Extras {
  StyleRefinement hover;
  StyleRefinement drag_over;
  std::string group;
  std::vector<std::pair<std::string, StyleRefinement>> group_hover;
  FocusHandle focus;
  std::string key_context;
  bool modal = false;
  std::unique_ptr<ScrollHandle> scroll;
  ClickHandler click;
  std::vector<std::pair<MouseButton, MouseDownHandler>> mouse_down;
  std::vector<std::pair<MouseButton, MouseUpHandler>> mouse_up;
  MouseMoveHandler mouse_move;
  ScrollWheelHandler scroll_wheel;
  KeyDownHandler key_down;
  FileDropHandler drop;
  std::vector<std::pair<size_t, size_t>> ranges;
  RangeClickHandler range_click;

  // Recycled like nodes (most interactive elements have extras).
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
};

struct Special {
  // Image and SVG.
  ImageSource image;
  std::filesystem::path svg_path;
  ObjectFit fit = ObjectFit::Contain;
  // Canvas.
  PaintFn paint;
  PrepaintFn prepaint;
  // Uniform list.
  size_t count = 0;
  ListItemsFn items;
  // List of rows of any height.
  std::shared_ptr<ListState::State> list;
  ListRowFn row;
  uint64_t serial = 0;  // unique to this list element
  // Embedded view (what it renders is kept by the window).
  std::shared_ptr<View> view;
};

struct Node {
  Kind kind = Kind::Div;
  Style style;
  std::string id;
  std::string text;
  std::vector<TextHighlight> highlights;
  std::unique_ptr<Extras> extras;
  std::unique_ptr<Special> special;
  // Children as an owned singly linked list: no allocation per child.
  Node* first_child = nullptr;
  Node* last_child = nullptr;
  Node* next_sibling = nullptr;

  Extras& ex() {
    if (!extras) extras = std::make_unique<Extras>();
    return *extras;
  }
  Special& sp() {
    if (!special) special = std::make_unique<Special>();
    return *special;
  }
  void append(Node* child) {
    if (last_child) {
      last_child->next_sibling = child;
    } else {
      first_child = child;
    }
    last_child = child;
  }

  // Nodes come from a per-thread free list: building a frame's tree allocates nothing once the
  // list has grown to the size of a frame.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
};

// Frees a node and its whole subtree without recursion.
void destroy_tree(Node* n);

}  // namespace vn_ui::detail
