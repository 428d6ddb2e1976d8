/*
 * Answers questions about the elements of a window's current frame, moves its scroll positions,
 * and turns drawing calls into scene primitives. The lookups read the node tree in frame_ and
 * return copied-out values, with an empty result when nothing matches. Scrolling to an element
 * combines the offset getter, the range computation and the setter, which also schedules the
 * follow-up work. The painter half appends to the scene in call order and keeps a clip stack
 * beside it, so clip and layer pushes need matching pops.
 */
#include "vn_ui/window_frame.hpp"

namespace vn_ui {

// ---------------------------------------------------------------------------------------------
// Inspection

std::optional<ElementInfo> Window::find(std::string_view path) const {
  // Several nodes can share a path; only the first is reported here, while find_matches returns
  // them all.
  auto found = frame_->nodes_at_path(path);
  if (found.empty()) return std::nullopt;
  return frame_->info(found.front());
}

std::vector<ElementInfo> Window::find_matches(std::string_view path) const {
  std::vector<ElementInfo> out;
  for (uint32_t n : frame_->nodes_at_path(path)) out.push_back(frame_->info(n));
  return out;
}

// Compares the prefix with each element's own id, not its path, and lists matches parent before
// children. An empty prefix returns every element that has an id.
std::vector<ElementInfo> Window::find_all(std::string_view prefix) const {
  std::vector<ElementInfo> out;
  const Frame& f = *frame_;
  std::function<void(uint32_t)> walk = [&](uint32_t i) {
    const auto& fn = f.nodes[i];
    if (!fn.el->id.empty() && fn.el->id.starts_with(prefix)) out.push_back(f.info(i));
    for (uint32_t c = fn.first_child; c != kNone; c = f.nodes[c].next_sibling) walk(c);
  };
  if (!f.nodes.empty()) walk(0);
  return out;
}

std::vector<ElementInfo> Window::clickable_elements() const {
  std::vector<ElementInfo> out;
  const Frame& f = *frame_;
  for (uint32_t i = 0; i < f.nodes.size(); ++i) {
    if (f.clickable(i) && f.in_tree(i)) out.push_back(f.info(i));
  }
  return out;
}

std::vector<std::string> Window::ids_at(Point p) const {
  std::vector<std::string> out;
  for (uint32_t n : frame_->chain_at(p)) {
    if (!frame_->nodes[n].el->id.empty()) out.push_back(frame_->nodes[n].el->id);
  }
  return out;
}

// Keeps one key per node in the chain, including nodes without an id, so indexes here need not
// line up with those from ids_at.
std::vector<uint64_t> Window::element_keys_at(Point p) const {
  std::vector<uint64_t> out;
  for (uint32_t n : frame_->chain_at(p)) out.push_back(frame_->nodes[n].key);
  return out;
}

std::vector<std::string> Window::duplicate_ids() const {
  const Frame& f = *frame_;
  std::set<std::pair<uint64_t, std::string_view>> seen;
  std::vector<std::string> out;
  for (uint32_t i = 0; i < f.nodes.size(); ++i) {
    const auto& fn = f.nodes[i];
    if (fn.el->id.empty() || !f.in_tree(i)) continue;
    // An id has to be unique only within its parent's scope; a node without a parent uses scope 0.
    // The first holder of an id is not reported, so three equal ids in one scope yield two paths.
    const uint64_t scope = fn.parent == kNone ? 0 : f.nodes[fn.parent].scope;
    if (!seen.emplace(scope, fn.el->id).second) out.push_back(f.path_of(i));
  }
  return out;
}

std::optional<ElementInfo> Window::focused_element() const {
  // The handle may be gone, or still alive but with no node in this frame; both give nullopt.
  auto id = focused_.lock();
  if (!id) return std::nullopt;
  uint32_t n = frame_->focus_node(id->value);
  if (n == kNone) return std::nullopt;
  return frame_->info(n);
}

Point Window::scroll_offset(uint32_t node) const {
  const auto& fn = frame_->nodes[node];
  // An element's own scroll object takes precedence over the window's map, and set_scroll_offset
  // must choose in the same order. The map is keyed by node key, and a missing entry means no
  // scrolling yet.
  if (fn.el->extras && fn.el->extras->scroll) return fn.el->extras->scroll->offset();
  auto it = scroll_offsets_.find(fn.key);
  return it == scroll_offsets_.end() ? Point{} : it->second;
}

Point Window::max_scroll(uint32_t node) const {
  const auto& fn = frame_->nodes[node];
  const LayoutStyle& ls = fn.el->style.layout;
  Bounds pb = padding_box(fn.bounds, ls);
  Size content = fn.content_override ? *fn.content_override : frame_->tree.layout(node).content_size;
  // With content 500 high in a 200 high padding box the limit is 300; content that fits gives 0,
  // as does an axis that does not scroll. The result is never negative, which the clamp in
  // scroll_into_view relies on.
  return {ls.overflow_x == Overflow::Scroll ? std::max(0.f, content.width - pb.size.width) : 0.f,
          ls.overflow_y == Overflow::Scroll ? std::max(0.f, content.height - pb.size.height) : 0.f};
}

// Stores the offset as given, so callers must limit it to max_scroll themselves.
void Window::set_scroll_offset(uint32_t node, Point offset) {
  auto& fn = frame_->nodes[node];
  if (fn.el->extras && fn.el->extras->scroll) {
    fn.el->extras->scroll->set_offset(offset);
  } else {
    scroll_offsets_[fn.key] = offset;
  }
  if (fn.el->kind == Kind::List) {
    needs_lists_ = true;  // other rows come into view; only the lists are built again
    request_frame();
  } else {
    needs_paint_ = true;
    request_frame();
  }
}

// Returns false only when the path matches nothing; true does not mean that anything moved.
bool Window::scroll_into_view(std::string_view path) {
  Frame& f = *frame_;
  auto found = f.nodes_at_path(path);
  if (found.empty()) return false;
  const uint32_t n = found.front();
  Bounds target = f.nodes[n].bounds;
  // How far to move a view [lo, hi) so that [a, b) shows, its start first.
  auto shift = [](float a, float b, float lo, float hi) {
    if (a < lo) return a - lo;
    if (b > hi) return std::min(b - hi, a - lo);
    return 0.f;
  };
  // Goes from the innermost container outwards, because each scroll changes where the target lies
  // for the next one.
  for (uint32_t a = f.nodes[n].parent; a != kNone; a = f.nodes[a].parent) {
    const auto& an = f.nodes[a];
    if (!an.scrollable) continue;
    const LayoutStyle& ls = an.el->style.layout;
    Bounds view = padding_box(an.bounds, ls);
    Point before = scroll_offset(a);
    Point max = max_scroll(a);
    Point off = before;
    if (ls.overflow_y == Overflow::Scroll)
      off.y += shift(target.top(), target.bottom(), view.top(), view.bottom());
    if (ls.overflow_x == Overflow::Scroll)
      off.x += shift(target.left(), target.right(), view.left(), view.right());
    // On an axis that does not scroll the maximum is 0, so its offset becomes 0.
    off.x = std::clamp(off.x, 0.f, max.x);
    off.y = std::clamp(off.y, 0.f, max.y);
    if (off == before) continue;
    set_scroll_offset(a, off);
    // What this container moved, the element moved with it.
    target.origin.x -= off.x - before.x;
    // Uses the clamped movement rather than the requested shift: if the offset goes from 0 to 50,
    // a target top of 120 becomes 70 for the outer containers.
    target.origin.y -= off.y - before.y;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Painter

Painter::Painter(Scene& scene, Window& window, App& app) : scene_(scene), window_(window), app_(app) {}

void Painter::fill(Bounds b, Rgba color, Corners radii) {
  if (color.transparent() || b.empty()) return;
  scene_.push(QuadPrim{b, color, {}, {}, radii.clamped(b.size)});
}

void Painter::quad(const QuadPrim& q) {
  scene_.push(q);
}

ShapedText Painter::shape(std::string_view text, const TextStyle& style) {
  return app_.text().shape_line(text, style);
}

ShapedText Painter::grid_run(std::string_view text, std::span<const GridCluster> clusters, const TextStyle& style,
                             float cell_width) {
  return app_.text().grid_run(text, clusters, style, cell_width);
}

void Painter::text(const ShapedText& t, Point origin, Rgba color) {
  // An empty shaping result draws nothing, so callers can pass it on unchecked.
  if (t) scene_.push(TextPrim{t, origin, color});
}

void Painter::text_in_line(const ShapedText& t, float x, float top, float line_height, Rgba color) {
  if (!t) return;
  // Centres the text vertically: height 14 in a line of 20 at top 100 starts at 103. Text taller
  // than the line sticks out equally above and below.
  text(t, {x, top + (line_height - t->size().height) / 2}, color);
}

void Painter::image(std::shared_ptr<const ImageData> image, Bounds dest, Corners radii,
                    std::optional<Rgba> tint) {
  if (image) scene_.push(ImagePrim{std::move(image), dest, dest.intersect(clip()), radii, tint});
}

void Painter::push_clip(Bounds b, Corners radii) {
  // The stack holds the running intersection, which image() reads through clip(), while the scene
  // receives the unreduced bounds with their radii.
  clips_.push_back(clip().intersect(b));
  scene_.push(ClipPush{b, radii});
}

void Painter::pop_clip() {
  // The bottom entry is never removed, and a surplus pop emits no ClipPop either, so stack and
  // scene stay in step.
  if (clips_.size() <= 1) return;
  clips_.pop_back();
  scene_.push(ClipPop{});
}

// Layers leave the clip stack untouched, and pop_layer does no depth check, so the caller must
// balance the pair.
void Painter::push_layer(std::shared_ptr<const Layer> layer, Bounds b) {
  scene_.push(LayerPush{std::move(layer), b});
}

void Painter::pop_layer() {
  scene_.push(LayerPop{});
}

void Painter::handle_input(const FocusHandle& focus, std::weak_ptr<InputHandler> handler,
                           Bounds element_bounds) {
  window_.handle_input(focus, std::move(handler), element_bounds);
}

}  // namespace vn_ui
