// A view whose render is a function set by the test; it counts its renders.
#pragma once

#include <functional>
#include <memory>

#include "vn_ui/vn_ui.hpp"

namespace vn_ui {

class Fn : public View {
 public:
  std::function<Element(Fn&, Context&)> body;
  int renders = 0;
  Element render(Context& cx) override {
    ++renders;
    return body(*this, cx);
  }
};

inline std::shared_ptr<Fn> view_of(std::function<Element(Fn&, Context&)> body) {
  auto v = std::make_shared<Fn>();
  v->body = std::move(body);
  return v;
}

}  // namespace vn_ui
