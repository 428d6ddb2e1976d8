// vn_ui: the element-tree UI layer over GTK 4. Include this header to write views.
//
// A window draws itself from its root view once per frame: `render` returns a tree of elements
// (element.hpp), the layer lays it out with flexbox (layout.hpp), paints it into a display list
// (scene.hpp) and routes input to the handlers the tree carries (window.hpp).
//
//   class Counter : public vn_ui::View {
//    public:
//     vn_ui::Element render(vn_ui::Context& cx) override {
//       return vn_ui::div().id("count").flex_row().gap(8).px(12).bg(0x121418).rounded(8)
//           .hover([](vn_ui::Style& s) { s.border_color(0x8b919c); })
//           .on_click(cx.listener(this, [](Counter& self, const vn_ui::ClickEvent&, vn_ui::Context& cx) {
//             ++self.n_;
//             cx.notify();  // draw again
//           }))
//           .child(vn_ui::text(fmt::format("{} clicks", n_)).text_color(0xe6e8eb));
//     }
//    private:
//     int n_ = 0;
//   };
//
// Where things are:
//   style.hpp         every builder method (layout, box, text), lengths (px, rems(), frac())
//   element.hpp       div, text, img, svg, canvas, list, uniform_list, spacer; ids, handlers, hover,
//                     key contexts, modal layers, children from a range
//   list.hpp          ListState: rows of any height, scroll to an item, follow the tail
//   context.hpp       notify, emit/subscribe, listener/handler/on_main (weak handles), spawn_background,
//                     drain (a channel on the main thread), after/every (timers), focus
//   window.hpp        focus, key bindings, text-input registration, title, path prompts, inspection
//   keymap.hpp        window key bindings and the key contexts elements open
//   input_handler.hpp the text-input client a focused view implements (the input method)
//   text.hpp          Pango layouts (cached), cell_size for monospace grids
//   scene.hpp         the display list and the Painter of canvases
//   clipboard.hpp     text and images, read asynchronously
//   harness.hpp       TestApp / TestWindow: headless frames, clicks, keys, IME, timers
//   gtk_app.hpp       run_gtk_app: the real thing on the GLib main loop
//
// Threads: views, elements, contexts and windows belong to the main thread. Other threads reach
// it through `App::post`, background jobs (`Context::spawn_background`) and channels
// (`Context::drain`).
#pragma once

#include "vn_ui/app.hpp"
#include "vn_ui/clipboard.hpp"
#include "vn_ui/color.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/element.hpp"
#include "vn_ui/events.hpp"
#include "vn_ui/geometry.hpp"
#include "vn_ui/handles.hpp"
#include "vn_ui/image.hpp"
#include "vn_ui/input_handler.hpp"
#include "vn_ui/keymap.hpp"
#include "vn_ui/list.hpp"
#include "vn_ui/scene.hpp"
#include "vn_ui/style.hpp"
#include "vn_ui/text.hpp"
#include "vn_ui/view.hpp"
#include "vn_ui/window.hpp"
