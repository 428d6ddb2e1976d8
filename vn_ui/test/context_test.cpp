// Views talking to each other and to other threads: typed events, weak handlers, background
// jobs, channel drains and timers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "vn_base/channel.hpp"
#include "vn_ui/harness.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vn_ui {
namespace {

// The two event kinds differ in payload, so a log line shows both which alternative arrived and
// that its text came through whole.
struct Submit {
  std::string text;
};
struct Changed {};
using FieldEvent = std::variant<Submit, Changed>;

// Emits two events from one click, and records when its handler returned.
class Emitter : public View, public EventEmitter<FieldEvent> {
 public:
  // Borrowed from the owner. The click handler dereferences it without a check, so attach must set
  // it before the first click.
  std::vector<std::string>* log = nullptr;
  Element render(Context& cx) override {
    return div().id("emit").size_full().on_click(
        cx.listener(this, [](Emitter& self, const ClickEvent&, Context& cx) {
          // Both emits come before the log line on purpose: if events were delivered inside emit,
          // their lines would land ahead of "handler returned".
          cx.emit(FieldEvent{Changed{}});
          cx.emit(FieldEvent{Submit{"hello"}});
          self.log->push_back("handler returned");
        }));
  }
};

class Owner : public View {
 public:
  std::vector<std::string> log;
  std::shared_ptr<Emitter> field;
  Subscription sub;
  Element render(Context&) override { return div().size_full().child(field); }
  // Replaces the field, so the window must be refreshed afterwards for the new one to be found by
  // a click. The id is captured by value because the callback outlives this call.
  void attach(Context& cx, const std::string& id) {
    field = std::make_shared<Emitter>();
    field->log = &log;
    // Delivery lasts as long as the subscription is held, which is why it is stored in a member
    // instead of being dropped at the end of this call.
    sub = cx.subscribe(this, field, [id](Owner& self, const FieldEvent& ev, Context&) {
      // get_if gives null for the other alternative. A third kind of event added to the variant
      // would be logged as "changed" here.
      if (auto* s = std::get_if<Submit>(&ev)) {
        self.log.push_back(id + " submit " + s->text);
      } else {
        self.log.push_back(id + " changed");
      }
    });
  }
};

TEST(Context, EventsReachSubscribersInOrderAfterTheEmittingHandlerReturns) {
  TestApp app;
  auto owner = std::make_shared<Owner>();
  TestWindow win(app, owner, {100, 100});
  Context cx(app.app(), &win.window(), owner.get());
  owner->attach(cx, "a");
  // The field was attached after the window was made, so the tree has to be built again before
  // "emit" can be clicked.
  win.window().refresh();
  win.click("emit");
  EXPECT_EQ(owner->log, (std::vector<std::string>{"handler returned", "a changed", "a submit hello"}));

  // Dropping the subscription ends delivery; a new field with a new subscription gets its own.
  owner->log.clear();
  // The click still runs the emitter's own handler, so its line remains while the two events find
  // no subscriber.
  owner->sub = Subscription();
  win.click("emit");
  EXPECT_EQ(owner->log, (std::vector<std::string>{"handler returned"}));
  owner->log.clear();
  owner->attach(cx, "b");
  win.window().refresh();
  win.click("emit");
  // No line starts with "a": the first callback is gone and the new field reports through the new
  // one alone.
  EXPECT_EQ(owner->log, (std::vector<std::string>{"handler returned", "b changed", "b submit hello"}));
}

class Probe : public View {
 public:
  int calls = 0;
  std::vector<int> results;
  Element render(Context&) override { return div(); }
};

TEST(Context, HandlersAndResultsOfAViewThatIsGoneDoNothing) {
  TestApp app;
  auto probe = std::make_shared<Probe>();
  // The window shows a different view, so the test holds the one lasting reference to probe. As
  // the root, probe would outlive the reset below.
  auto root = std::make_shared<Probe>();
  TestWindow win(app, root, {10, 10});
  Context cx(app.app(), &win.window(), probe.get());
  auto handler = cx.listener(probe.get(), [](Probe& p, const ClickEvent&, Context&) { ++p.calls; });
  auto result = cx.on_main(probe.get(), [](Probe& p, int v, Context&) { p.results.push_back(v); });
  // This context names no view. The callbacks still reach probe, because they use the view they
  // were bound to and not the one in the context passed in.
  Context any(app.app(), &win.window());
  handler(ClickEvent{}, any);
  EXPECT_TRUE(result(7));
  EXPECT_EQ(probe->calls, 1);
  EXPECT_EQ(probe->results, std::vector<int>{7});

  std::weak_ptr<Probe> weak = probe;
  probe.reset();
  // Fatal on purpose: if either callback held a strong reference, the view would still be alive
  // and the checks after this would prove nothing.
  ASSERT_TRUE(weak.expired());
  handler(ClickEvent{}, any);  // must not touch freed memory
  EXPECT_FALSE(result(8));
}

TEST(Context, BackgroundJobsHandTheirResultToTheMainThread) {
  TestApp app;
  auto probe = std::make_shared<Probe>();
  TestWindow win(app, probe, {10, 10});
  Context cx(app.app(), &win.window(), probe.get());
  const auto main_thread = std::this_thread::get_id();
  std::thread::id job_thread, result_thread;
  cx.spawn_background(
      [&] {
        job_thread = std::this_thread::get_id();
        return 41;
      },
      cx.on_main(probe.get(), [&](Probe& p, int v, Context&) {
        // Set before the push, because a non-empty results list is what ends the wait below.
        result_thread = std::this_thread::get_id();
        p.results.push_back(v + 1);
      }));
  // The result is delivered on this thread, so the test has to run the app's queue until it
  // arrives; blocking here would hold it up for good.
  ASSERT_TRUE(app.run_until([&] { return !probe->results.empty(); }));
  EXPECT_EQ(probe->results, std::vector<int>{42});
  EXPECT_NE(job_thread, main_thread);
  EXPECT_EQ(result_thread, main_thread);

  // A view closed while its job runs never sees the result.
  auto gone = std::make_shared<Probe>();
  // Keeps the job in its loop until the view has been dropped, so its result is produced after the
  // view is gone.
  std::atomic<bool> release{false};
  bool delivered = false;
  cx.spawn_background(
      [&] {
        while (!release) std::this_thread::yield();
        return 1;
      },
      cx.on_main(gone.get(), [&](Probe&, int, Context&) { delivered = true; }));
  gone.reset();
  release = true;
  ASSERT_TRUE(app.run_until_idle());
  EXPECT_FALSE(delivered);
}

TEST(Context, DrainDeliversEveryItemInOrderThenTheClose) {
  TestApp app;
  auto probe = std::make_shared<Probe>();
  TestWindow win(app, probe, {10, 10});
  Context cx(app.app(), &win.window(), probe.get());
  auto [tx, rx] = vn::channel<int>();
  ASSERT_TRUE(tx.send(0));  // sent before the drain starts
  bool closed = false;
  // The drain takes over the receiver. The last argument is the callback for the end of the
  // channel.
  cx.drain(std::move(rx), cx.on_main(probe.get(), [](Probe& p, int v, Context&) { p.results.push_back(v); }),
           [&] { closed = true; });
  // The sender moves into the thread's closure and is destroyed with it, which closes the channel.
  // A sender left in the test would hold it open and the close callback would not come.
  std::thread producer([tx = std::move(tx)] {
    for (int i = 1; i <= 1000; ++i) (void)tx.send(i);
  });
  producer.join();
  // Waits for the close and not for a count: the close follows the last item, so the list is
  // complete when it is compared.
  ASSERT_TRUE(app.run_until([&] { return closed; }));
  // One item sent before the drain plus 1,000 from the producer; each value equals its index.
  ASSERT_EQ(probe->results.size(), 1001u);
  for (int i = 0; i <= 1000; ++i) ASSERT_EQ(probe->results[static_cast<size_t>(i)], i);
}

TEST(Context, DrainStopsWhenItsViewIsGoneAndSendersThenFail) {
  TestApp app;
  auto root = std::make_shared<Probe>();
  TestWindow win(app, root, {10, 10});
  auto probe = std::make_shared<Probe>();
  Context cx(app.app(), &win.window(), probe.get());
  auto [tx, rx] = vn::channel<int>();
  cx.drain(std::move(rx), cx.on_main(probe.get(), [](Probe& p, int v, Context&) { p.results.push_back(v); }));
  ASSERT_TRUE(tx.send(1));
  // Shows that the drain is running and delivering before its view is taken away.
  ASSERT_TRUE(app.run_until([&] { return probe->results.size() == 1; }));
  probe.reset();
  ASSERT_TRUE(tx.send(2));  // reaches the drain, which finds the view gone and lets go
  ASSERT_TRUE(app.run_until([&] { return tx.is_closed(); }));
  EXPECT_FALSE(tx.send(3));
}

TEST(Context, TimersFireOnTheVirtualClockAndEveryStopsWithItsView) {
  TestApp app;
  auto probe = std::make_shared<Probe>();
  TestWindow win(app, probe, {10, 10});
  Context cx(app.app(), &win.window(), probe.get());
  int once = 0;
  cx.after(std::chrono::milliseconds(100), [&] { ++once; });
  // Returning true asks for another tick. Calls 1 to 4 do so, and call 5 returns false.
  cx.every(probe.get(), std::chrono::milliseconds(90), [](Probe& p, Context&) {
    ++p.calls;
    return p.calls < 5;
  });
  // Times add up from zero: nothing at 89 ms, the first tick at 90, the single shot at 100. The
  // later jump to 1,100 covers the ticks at 180, 270, 360 and 450, where the ticker ends.
  app.advance(std::chrono::milliseconds(89));
  EXPECT_EQ(probe->calls, 0);
  app.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(probe->calls, 1);
  EXPECT_EQ(once, 0);
  app.advance(std::chrono::milliseconds(10));
  EXPECT_EQ(once, 1);
  app.advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(probe->calls, 5);  // it asked to stop at the fifth tick

  // A ticker whose view is gone ends at its next tick.
  auto short_lived = std::make_shared<Probe>();
  int ticks = 0;
  cx.every(short_lived.get(), std::chrono::milliseconds(90), [&](Probe&, Context&) {
    ++ticks;
    return true;
  });
  // The clock stands at 1,100 ms, so this ticker fires at 1,190 and 1,280. The tick due at 1,370
  // finds no view.
  app.advance(std::chrono::milliseconds(180));
  EXPECT_EQ(ticks, 2);
  short_lived.reset();
  app.advance(std::chrono::milliseconds(900));
  EXPECT_EQ(ticks, 2);
  // An empty queue shows that the ended timers were removed and not merely silenced.
  EXPECT_FALSE(app.app().queue()->next_deadline().has_value());
}

TEST(Context, NotifyRedrawsOnlyWindowsThatShowTheView) {
  TestApp app;
  auto shown = std::make_shared<Probe>();
  auto hidden = std::make_shared<Probe>();
  TestWindow win(app, shown, {10, 10});
  win.draw();
  uint64_t frames = win.window().frames_rendered();
  // The context names this window, but the view is not in its tree, so the request must not cost a
  // frame.
  Context(app.app(), &win.window(), hidden.get()).notify();
  win.draw();
  EXPECT_EQ(win.window().frames_rendered(), frames);
  Context(app.app(), &win.window(), shown.get()).notify();
  win.draw();
  EXPECT_EQ(win.window().frames_rendered(), frames + 1);
}

// A page as page code writes it: rows from a range, handlers bound to a member and to a free
// operation with arguments.
struct Session {
  int id;
  std::string title;
};

class SessionList : public View {
 public:
  // The ids differ from the positions 0, 1 and 2, so a row that mixed up index and id would show
  // in the test.
  std::vector<Session> sessions{{4, "fix login"}, {7, "write docs"}, {9, "bump deps"}};
  std::vector<std::string> log;
  // The first two arguments are bound when the row is rendered; the context is supplied when the
  // click runs.
  void open(int id, const std::string& how, Context& cx) {
    log.push_back(fmt::format("open {} {}", id, how));
    cx.notify();
  }
  Element render(Context& cx) override {
    // The two lists use both forms of row function: one takes the item, the other the index and
    // the item.
    return div()
        .id("sessions")
        .size_full()
        .flex_col()
        .children(sessions,
                  [&](const Session& s) {
                    return div()
                        .id(fmt::format("session-{}", s.id))
                        .h(20)
                        .on_click(cx.handler(this, &SessionList::open, s.id, std::string("click")))
                        .child(text(s.title));
                  })
        .child(div()
                   .id("numbered")
                   .flex_row()
                   .children(sessions,
                             [](size_t i, const Session& s) { return text(fmt::format("{}:{}", i, s.id)); }))
        .child(div().id("clear").h(20).on_click(cx.handler(this, &clear_log, 1)));
  }
  // Keeps the first entries: two lines with keep = 1 leave the first. With fewer lines than keep,
  // resize would add empty ones.
  static void clear_log(SessionList& self, int keep, Context&) { self.log.resize(keep); }
};

TEST(Context, HandlersBindMembersAndOperationsWithArgumentsToAWeakView) {
  TestApp app;
  auto list = std::make_shared<SessionList>();
  TestWindow win(app, list, {200, 200});
  // Texts come in tree order, titles first and then "index:id". The clear box has no text and adds
  // nothing.
  EXPECT_EQ(win.texts("sessions"),
            (std::vector<std::string>{"fix login", "write docs", "bump deps", "0:4", "1:7", "2:9"}));
  win.click("session-7");
  win.click("session-9");
  EXPECT_EQ(list->log, (std::vector<std::string>{"open 7 click", "open 9 click"}));
  win.click("clear");
  EXPECT_EQ(list->log, std::vector<std::string>{"open 7 click"});
  // Once its view is gone a handler kept elsewhere does nothing.
  int calls = 0;
  // Not shown in the window, so resetting this pointer destroys the view.
  auto closed = std::make_shared<SessionList>();
  Context cx(app.app(), &win.window(), list.get());
  std::function<void(const ClickEvent&, Context&)> kept = cx.handler(
      closed.get(), [&calls](SessionList&, int by, Context&) { calls += by; }, 2);
  kept(ClickEvent{}, cx);
  closed.reset();
  kept(ClickEvent{}, cx);
  // The first call adds the bound 2; a second one that still ran would make it 4.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vn_ui
