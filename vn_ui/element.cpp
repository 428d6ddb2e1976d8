/*
 * Turns builder calls into a tree of nodes owned by the element at its top. The free functions
 * start a node and set its kind and payload; the chained methods then write style, handlers and
 * state into it, creating the extras or special block on first use. Adding a child releases its
 * node into the parent's list of raw pointers, so from then on the subtree is freed by walking
 * down from the root. Memory for nodes and extras goes through two thread-local pools, which lets
 * the blocks of one frame serve the next.
 */
#include "vn_ui/element.hpp"

#include <atomic>
#include <new>

#include "vn_ui/element_node.hpp"

namespace vn_ui {

namespace detail {

namespace {

// Recycled blocks of one size, for this thread; freed when the thread ends.
struct BlockPool {
  std::vector<void*> blocks;
  ~BlockPool() {
    // These blocks are raw memory whose objects were already destroyed, so no destructor runs
    // here.
    for (void* p : blocks) ::operator delete(p);
  }
  // Hands out the block given back last. `size` counts only when the pool is empty, so one pool
  // must never hold blocks of two sizes.
  void* take(size_t size) {
    if (blocks.empty()) return ::operator new(size);
    void* p = blocks.back();
    blocks.pop_back();
    return p;
  }
  void give(void* p) {
    if (blocks.size() < kMaxPooled) {
      blocks.push_back(p);
    } else {
      ::operator delete(p);
    }
  }
  static constexpr size_t kMaxPooled = 8192;  // a few big frames' worth
};
thread_local BlockPool node_pool;
thread_local BlockPool extras_pool;

}  // namespace

// The size test sends a type derived from Node to the heap. The delete below makes the same test,
// so the pool receives only blocks of exactly sizeof(Node).
void* Node::operator new(size_t size) {
  return size == sizeof(Node) ? node_pool.take(size) : ::operator new(size);
}

void Node::operator delete(void* p, size_t size) {
  if (size == sizeof(Node)) {
    node_pool.give(p);
  } else {
    ::operator delete(p);
  }
}

void* Extras::operator new(size_t size) {
  return size == sizeof(Extras) ? extras_pool.take(size) : ::operator new(size);
}

void Extras::operator delete(void* p, size_t size) {
  if (size == sizeof(Extras)) {
    extras_pool.give(p);
  } else {
    ::operator delete(p);
  }
}

// Uses an explicit stack, so a very deep tree cannot overflow the call stack. For a root with
// children a and b, the root goes first, then b with its subtree, then a. Siblings of `root`
// itself are not followed.
void destroy_tree(Node* root) {
  if (!root) return;
  std::vector<Node*> stack{root};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    // Children are collected before the delete: the node's links are raw pointers that its
    // destructor does not follow, and they are gone afterwards.
    for (Node* c = n->first_child; c; c = c->next_sibling) stack.push_back(c);
    delete n;
  }
}

void NodeDeleter::operator()(Node* n) const {
  destroy_tree(n);
}

}  // namespace detail

using detail::Kind;
using detail::Node;

Element::Element() : node_(new Node) {}
// Takes ownership of `node`.
Element::Element(Node* node) : node_(node) {}
Element::~Element() = default;
Element::Element(Element&&) noexcept = default;
Element& Element::operator=(Element&&) noexcept = default;

Style& Element::style_slot() {
  return node_->style;
}

Element&& Element::id(std::string_view id) {
  node_->id.assign(id);
  return std::move(*this);
}

// An element that was moved from has no node and is skipped. Otherwise release() gives up
// ownership before append() links the raw pointer; keeping both would free the node twice.
Element&& Element::child(Element e) {
  if (e.node_) node_->append(e.node_.release());
  return std::move(*this);
}

Element&& Element::child(std::string_view t) {
  return child(text(std::string(t)));
}

// Wraps the view in a node of its own, whose shared pointer keeps the view alive at least as long
// as the node.
Element&& Element::child_view(std::shared_ptr<View> view) {
  Element e(new Node);
  e.node_->kind = Kind::View;
  e.node_->sp().view = std::move(view);
  return child(std::move(e));
}

Element&& Element::children(std::vector<Element> elements) {
  for (Element& e : elements) child(std::move(e));
  return std::move(*this);
}

Element&& Element::track_focus(const FocusHandle& handle) {
  node_->ex().focus = handle;
  return std::move(*this);
}

Element&& Element::key_context(std::string_view name) {
  node_->ex().key_context.assign(name);
  return std::move(*this);
}

Element&& Element::modal() {
  node_->ex().modal = true;
  return std::move(*this);
}

Element&& Element::track_scroll(const ScrollHandle& handle) {
  node_->ex().scroll = std::make_unique<ScrollHandle>(handle);
  return std::move(*this);
}

// A second call replaces the first refinement, as with the other single-slot setters; group_hover,
// on_mouse_down and on_mouse_up add to a list instead.
Element&& Element::hover(StyleRefinement f) {
  node_->ex().hover = std::move(f);
  return std::move(*this);
}

Element&& Element::group(std::string_view name) {
  node_->ex().group.assign(name);
  return std::move(*this);
}

Element&& Element::group_hover(std::string_view group_name, StyleRefinement f) {
  node_->ex().group_hover.emplace_back(std::string(group_name), std::move(f));
  return std::move(*this);
}

Element&& Element::drag_over(StyleRefinement f) {
  node_->ex().drag_over = std::move(f);
  return std::move(*this);
}

Element&& Element::on_click(ClickHandler f) {
  node_->ex().click = std::move(f);
  return std::move(*this);
}

// Handlers add up, so two calls for the same button keep both, in call order.
Element&& Element::on_mouse_down(MouseButton button, MouseDownHandler f) {
  node_->ex().mouse_down.emplace_back(button, std::move(f));
  return std::move(*this);
}

Element&& Element::on_mouse_up(MouseButton button, MouseUpHandler f) {
  node_->ex().mouse_up.emplace_back(button, std::move(f));
  return std::move(*this);
}

Element&& Element::on_mouse_move(MouseMoveHandler f) {
  node_->ex().mouse_move = std::move(f);
  return std::move(*this);
}

Element&& Element::on_scroll_wheel(ScrollWheelHandler f) {
  node_->ex().scroll_wheel = std::move(f);
  return std::move(*this);
}

Element&& Element::on_key_down(KeyDownHandler f) {
  node_->ex().key_down = std::move(f);
  return std::move(*this);
}

Element&& Element::on_drop(FileDropHandler f) {
  node_->ex().drop = std::move(f);
  return std::move(*this);
}

Element&& Element::highlights(std::vector<TextHighlight> h) {
  node_->highlights = std::move(h);
  return std::move(*this);
}

// Ranges and handler are replaced together, since the index the handler gets refers to this
// vector.
Element&& Element::on_range_click(std::vector<std::pair<size_t, size_t>> ranges, RangeClickHandler f) {
  auto& ex = node_->ex();
  ex.ranges = std::move(ranges);
  ex.range_click = std::move(f);
  return std::move(*this);
}

Element&& Element::object_fit(ObjectFit fit) {
  node_->sp().fit = fit;
  return std::move(*this);
}

Element&& Element::on_prepaint(PrepaintFn f) {
  node_->sp().prepaint = std::move(f);
  return std::move(*this);
}

Element div() {
  return Element();
}

Element text(std::string t) {
  Element e;
  e.node()->kind = Kind::Text;
  e.node()->text = std::move(t);
  return e;
}

Element img(ImageSource source) {
  Element e;
  e.node()->kind = Kind::Image;
  e.node()->sp().image = std::move(source);
  return e;
}

Element svg(std::filesystem::path path) {
  Element e;
  e.node()->kind = Kind::Svg;
  e.node()->sp().svg_path = std::move(path);
  return e;
}

Element canvas(PaintFn paint) {
  Element e;
  e.node()->kind = Kind::Canvas;
  e.node()->sp().paint = std::move(paint);
  return e;
}

Element uniform_list(std::string_view id, size_t count, ListItemsFn items) {
  Element e;
  e.node()->kind = Kind::List;
  e.node()->id.assign(id);
  // Set before the caller's chain runs, so a later style call can still change it.
  e.node()->style.layout.overflow_y = Overflow::Scroll;
  auto& sp = e.node()->sp();
  sp.count = count;
  sp.items = std::move(items);
  return e;
}

Element list(const ListState& state, ListRowFn row) {
  Element e;
  e.node()->kind = Kind::List;
  e.node()->style.layout.overflow_y = Overflow::Scroll;
  auto& sp = e.node()->sp();
  // Shared by all threads, hence atomic; relaxed order is enough because only uniqueness matters.
  // Counting from 1 keeps 0, the field's default, for nodes not built here.
  static std::atomic<uint64_t> next_serial{1};
  sp.list = state.shared_state();
  sp.row = std::move(row);
  sp.serial = next_serial.fetch_add(1, std::memory_order_relaxed);
  return e;
}

Element spacer() {
  return div().flex_1();
}

}  // namespace vn_ui
