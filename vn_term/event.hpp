// What the terminal model reports to its pane.
#pragma once

#include <string>
#include <variant>

#include "vn_base/channel.hpp"

namespace vn_term::event {

namespace term_event {
struct Wakeup {};
struct Bell {};
struct Title {
  std::string text;
};
struct ClipboardStore {
  std::string text;
};
struct ClipboardLoad {};
struct Exit {};
}  // namespace term_event

using TermEvent = std::variant<term_event::Wakeup, term_event::Bell, term_event::Title,
                               term_event::ClipboardStore, term_event::ClipboardLoad, term_event::Exit>;

// The model's listener: forwards its events to the pane over a channel.
class TermEventProxy {
 public:
  explicit TermEventProxy(vn::Sender<TermEvent> tx) : tx_(std::move(tx)) {}
  // A pane that has gone drops the event.
  void send_event(TermEvent ev) const { (void)tx_.send(std::move(ev)); }

 private:
  vn::Sender<TermEvent> tx_;
};

}  // namespace vn_term::event
