// The display list of a frame, and the painter that canvases draw with.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "vn_ui/color.hpp"
#include "vn_ui/geometry.hpp"
#include "vn_ui/handles.hpp"
#include "vn_ui/image.hpp"
#include "vn_ui/text.hpp"

namespace vn_ui {

class App;
class InputHandler;
class Window;

// A filled, bordered, rounded rectangle. Borders are drawn inside the bounds.
struct QuadPrim {
  Bounds bounds;
  Rgba background;
  Edges<float> border_widths;
  Rgba border_color;
  Corners radii;
};

// A laid-out text with its top-left corner at `origin`; `color` is the colour of every glyph
// whose range sets none of its own.
struct TextPrim {
  ShapedText layout;
  Point origin;
  Rgba color;
};

// An image drawn into `dest`, seen through `clip` with rounded corners (a cover fit overflows its
// box and is clipped to it). With a tint every pixel takes the tint's colour and keeps its alpha
// (times the tint's): monochrome icons in the text colour.
struct ImagePrim {
  std::shared_ptr<const ImageData> image;
  Bounds dest;
  Bounds clip;
  Corners radii;
  std::optional<Rgba> tint;
};

// Everything painted until the matching pop is clipped to a (rounded) rectangle.
struct ClipPush {
  Bounds bounds;
  Corners radii;
};
struct ClipPop {};
// Everything painted until the matching pop is composited at this opacity.
struct OpacityPush {
  float opacity = 1;
};
struct OpacityPop {};

// What the primitives of a group look like drawn once (a terminal's line), kept by the backend
// while the group is painted again unchanged. Made anew when the group's primitives change.
class Layer {
 public:
  Layer() = default;
  ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // The backend's drawing of the group, freed with `free_fn` when replaced or when the layer goes.
  void* backend_cache() const { return cache_; }
  void set_backend_cache(void* cache, void (*free_fn)(void*)) const;

 private:
  mutable void* cache_ = nullptr;
  mutable void (*free_cache_)(void*) = nullptr;
};

// The primitives up to the matching LayerPop are a group that stays the same while `layer`
// lives; `bounds` is where the group is painted in this frame (it may move between frames) and
// holds all of it. The primitives stay in the scene as they are: whoever reads the scene sees
// them, and a backend may draw the group's image from an earlier frame in their place.
struct LayerPush {
  std::shared_ptr<const Layer> layer;
  Bounds bounds;
};
struct LayerPop {};

using Primitive =
    std::variant<QuadPrim, TextPrim, ImagePrim, ClipPush, ClipPop, OpacityPush, OpacityPop, LayerPush, LayerPop>;

// A frame's primitives in painting order (later ones over earlier ones). Cleared and refilled
// every frame; the storage is kept. Besides primitives pushed one by one, a scene holds shared
// blocks of primitives (what a view painted in an earlier frame), placed where they were pushed
// and read in order with the others, never copied.
class Scene {
 public:
  using Block = std::shared_ptr<const std::vector<Primitive>>;

  // Reads the primitives in painting order, own and shared alike.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Primitive;
    using difference_type = std::ptrdiff_t;
    using pointer = const Primitive*;
    using reference = const Primitive&;

    const_iterator() = default;
    reference operator*() const { return in_block() ? (*s_->blocks_[b_].block)[k_] : s_->prims_[i_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (in_block()) {
        ++k_;
      } else {
        ++i_;
      }
      settle();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_ && b_ == o.b_ && k_ == o.k_; }

   private:
    friend class Scene;
    const_iterator(const Scene* s, size_t i, size_t b) : s_(s), i_(i), b_(b) { settle(); }
    bool in_block() const { return b_ < s_->blocks_.size() && s_->blocks_[b_].at == i_; }
    // Steps past finished (and empty) blocks: a block placed at own index `at` is read before
    // the own primitive at `at`.
    void settle() {
      while (b_ < s_->blocks_.size() && s_->blocks_[b_].at == i_ && k_ >= s_->blocks_[b_].block->size()) {
        ++b_;
        k_ = 0;
      }
    }
    const Scene* s_ = nullptr;
    size_t i_ = 0;  // own primitive
    size_t b_ = 0;  // block
    size_t k_ = 0;  // primitive inside the block
  };

  // A range over all the primitives of the scene.
  struct Primitives {
    const Scene* scene;
    const_iterator begin() const { return scene->begin(); }
    const_iterator end() const { return scene->end(); }
    size_t size() const { return scene->size(); }
  };

  // A place in the scene, to gather what was pushed after it.
  struct Mark {
    size_t own = 0, blocks = 0;
  };

  void clear() {
    prims_.clear();
    blocks_.clear();
    shared_ = 0;
  }
  void push(Primitive p) { prims_.push_back(std::move(p)); }
  // Places a shared block after what was pushed so far.
  void push(Block block) {
    if (!block || block->empty()) return;
    shared_ += block->size();
    blocks_.push_back({prims_.size(), std::move(block)});
  }
  Mark mark() const { return {prims_.size(), blocks_.size()}; }
  // The primitives pushed since `m`, in order, as one block.
  Block since(Mark m) const;

  Primitives primitives() const { return {this}; }
  const_iterator begin() const { return const_iterator(this, 0, 0); }
  const_iterator end() const { return const_iterator(this, prims_.size(), blocks_.size()); }
  size_t size() const { return prims_.size() + shared_; }

  // The colour a point ends up with when the scene is painted over `base`, counting quads
  // (backgrounds and borders, straight corners) and images, with clips and opacity. Text glyphs
  // are not rasterised. Meant for tests.
  Rgba color_at(Point p, Rgba base = Rgba(0x000000)) const;
  // The texts whose box contains `p`, topmost last.
  std::vector<const TextPrim*> texts_at(Point p) const;

 private:
  struct Placed {
    size_t at = 0;  // read before own primitive `at`
    Block block;
  };
  std::vector<Primitive> prims_;
  std::vector<Placed> blocks_;  // in the order pushed (`at` never decreases)
  size_t shared_ = 0;           // primitives in the blocks
};

// Draws into a frame's scene during a canvas's paint step. Coordinates are window coordinates.
class Painter {
 public:
  Painter(Scene& scene, Window& window, App& app);

  void fill(Bounds b, Rgba color, Corners radii = {});
  void quad(const QuadPrim& q);
  // Shapes one line of text (cached across frames).
  ShapedText shape(std::string_view text, const TextStyle& style);
  // One line of a monospace grid (see TextSystem::grid_run).
  ShapedText grid_run(std::string_view text, std::span<const GridCluster> clusters, const TextStyle& style,
                      float cell_width);
  // Paints a shaped text with its top-left corner at `origin`.
  void text(const ShapedText& t, Point origin, Rgba color);
  // Paints a shaped text in a line of height `line_height` whose top is `top`: the text's own
  // height is centred in the line.
  void text_in_line(const ShapedText& t, float x, float top, float line_height, Rgba color);
  void image(std::shared_ptr<const ImageData> image, Bounds dest, Corners radii = {},
             std::optional<Rgba> tint = std::nullopt);
  void push_clip(Bounds b, Corners radii = {});
  void pop_clip();
  // Paints what follows up to `pop_layer` as a group that `layer` stands for (see LayerPush).
  void push_layer(std::shared_ptr<const Layer> layer, Bounds b);
  void pop_layer();

  // Registers the text-input client of the focused element for this frame (see Window).
  void handle_input(const FocusHandle& focus, std::weak_ptr<InputHandler> handler, Bounds element_bounds);

  Window& window() { return window_; }
  App& app() { return app_; }
  // The clip in force (the canvas's visible part).
  Bounds clip() const { return clips_.empty() ? Bounds{{-1e9f, -1e9f}, {2e9f, 2e9f}} : clips_.back(); }

 private:
  friend class Window;
  Scene& scene_;
  Window& window_;
  App& app_;
  std::vector<Bounds> clips_;
};

}  // namespace vn_ui
