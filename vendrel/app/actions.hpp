// The UI actions: what a control line "action NAME ARGUMENTS" does to the window. The
// dispatcher is run_ui_action below (AppView::run_ui_action for a caller that cannot wait); the
// rest are the ways it reads its text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}

namespace vendrel::app::actions {

// The reply line of one UI action ("ok" or "error {message}"), given once. Most actions give it
// before they return; one whose outcome comes from work in the background gives it on the main
// thread when that work has ended. Copies share the one reply: the first line given counts, later
// ones are dropped. When the last copy goes without a reply (the work was given up, or the view
// went away), `unanswered` is given instead, so that a caller never waits for nothing.
class ActionReply {
  class State;

 public:
  using Sink = std::move_only_function<void(std::string)>;

  // A reply nobody reads.
  ActionReply() = default;
  ActionReply(Sink sink, std::string unanswered)
      : state_(std::make_shared<State>(std::move(sink), std::move(unanswered))) {}

  void operator()(std::string line) const {
    if (state_) state_->give(std::move(line));
  }
  void ok() const { (*this)("ok"); }
  void error(std::string_view message) const { (*this)("error " + std::string(message)); }
  // Whether a line was given (a reply nobody reads counts as given).
  bool answered() const { return !state_ || state_->answered; }

  // Gives the line only while some copy of the reply is still kept: what a deadline holds, so that
  // it does not keep a given-up reply from answering `unanswered` at once.
  class Weak {
   public:
    void operator()(std::string line) const {
      if (auto state = state_.lock()) state->give(std::move(line));
    }

   private:
    friend class ActionReply;
    std::weak_ptr<State> state_;
  };
  Weak weak() const {
    Weak w;
    w.state_ = state_;
    return w;
  }

 private:
  class State {
   public:
    State(Sink sink, std::string unanswered) : sink_(std::move(sink)), unanswered_(std::move(unanswered)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { give(std::move(unanswered_)); }
    void give(std::string line) {
      if (answered) return;
      answered = true;
      Sink sink = std::move(sink_);
      if (sink) sink(std::move(line));
    }
    bool answered = false;

   private:
    Sink sink_;
    std::string unanswered_;
  };
  std::shared_ptr<State> state_;
};

// Runs one UI action ("name arguments") and gives `reply` its line, "ok" or "error {message}":
// before it returns, or, for an action whose outcome comes from work in the background
// (add_project, task_send, open_file), on the main thread once that work has ended.
void run_ui_action(view::AppView& view, std::string_view text, vn_ui::Context& cx, ActionReply reply);

// An action's name and its arguments.
struct Split {
  std::string_view name;
  std::string_view args;
  bool operator==(const Split&) const = default;
};

// The name runs up to the first space character (a tab does not split); the arguments are the
// rest with white space trimmed at both ends. Without a space the whole text is the name.
Split split_action(std::string_view text);

struct FirstRest {
  std::string_view first;
  std::string_view rest;
  bool operator==(const FirstRest&) const = default;
};

// The arguments cut at their first space: `first` before it, `rest` after it (further spaces
// kept). Without a space `first` is everything and `rest` is empty.
FirstRest first_rest(std::string_view args);

}  // namespace vendrel::app::actions
