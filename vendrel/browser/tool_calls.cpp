// The browser tools of the bot and the engines: each call answered exactly once, at once, after
// the user's decision on an outside address, after the browser's start, or when its thread's step
// comes back to the window's thread.
#include <fmt/format.h>

#include <thread>

#include "vendrel/agents/approvals.hpp"
#include "vendrel/agents/bot_turn.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/browser/browser.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::browser {

namespace {

using agents::ToolResult;

// The items come out of an initializer list, whose elements are const, so each value is copied
// into the object even where the caller moved it into the list. A key given twice keeps the later
// value.
vn::Json object_of(std::initializer_list<std::pair<const char*, vn::Json>> items) {
  vn::Json out = vn::Json::object();
  for (const auto& [key, value] : items) out[key] = value;
  return out;
}

// The tools that take a screenshot after they ran, whatever came of them.
bool takes_shot(std::string_view tool) {
  return tool == "browser_navigate" || tool == "browser_click" || tool == "browser_type";
}

// apply_browser_step tests the start of this text for "needs_human", so words put in front of the
// error here would switch that test off.
ToolResult failure(const vn::Error& error) {
  return std::unexpected(fmt::format("{:#}", error));
}

// Runs on the job's own thread and may block, so it works only with the job and its browser, never
// with the AppView. The stop, issue and human requests are answered in handle_browser_tool and do
// not get this far. A name that matches nothing becomes a failed step, recorded and answered like
// any other.
ToolResult call_tool(ToolJob& job) {
  auto& b = *job.browser;
  if (job.tool == "browser_navigate") {
    auto url = b.navigate(string_arg(job.arguments, "url"));
    if (!url) return failure(url.error());
    return object_of({{"url", *url}});
  }
  if (job.tool == "browser_click") {
    auto clicked = b.click(string_arg(job.arguments, "target"));
    if (!clicked) return failure(clicked.error());
    return object_of({{"clicked", *clicked}, {"url", b.current_url()}});
  }
  if (job.tool == "browser_type") {
    auto typed = b.type_text(string_arg(job.arguments, "field"), string_arg(job.arguments, "text"));
    if (!typed) return failure(typed.error());
    return object_of({{"typed", true}});
  }
  if (job.tool == "browser_read_page") {
    auto text = b.read_page(4000);
    if (!text) return failure(text.error());
    return object_of({{"url", b.current_url()}, {"text", *text}});
  }
  if (job.tool == "browser_check") {
    auto requests = b.requests();
    vn::Json list = vn::Json::array();
    // Only the last 40 requests are listed: with 100, first is 60 and entries 60 to 99 go out;
    // with 40 or fewer it is 0. The size is compared before subtracting because an unsigned 30 -
    // 40 would wrap to a huge index.
    size_t first = requests.size() > 40 ? requests.size() - 40 : 0;
    for (size_t i = first; i < requests.size(); ++i) {
      const auto& r = requests[i];
      // A request without a status or a time gets null there, so the four keys are present in each
      // entry.
      list.push_back(object_of({{"method", r.method},
                                {"url", r.url},
                                {"status", r.status ? vn::Json(*r.status) : vn::Json()},
                                {"ms", r.ms ? vn::Json(*r.ms) : vn::Json()}}));
    }
    vn::Json console = vn::Json::array();
    // warning_lines returns a vector of its own, so the loop does not depend on the list console()
    // returned.
    for (const auto& line : warning_lines(b.console())) {
      console.push_back(object_of({{"level", line.level}, {"text", line.text}}));
    }
    return object_of({{"url", b.current_url()}, {"requests", std::move(list)}, {"console", std::move(console)}});
  }
  return std::unexpected(fmt::format("unknown browser tool {}", job.tool));
}

}  // namespace

// Arguments come from the caller in whatever shape it sent. A missing key, a value that is not a
// string and arguments that are not an object all give an empty string: {"url": 5} reads as "".
// Callers cannot tell these from an empty text.
std::string string_arg(const vn::Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Works by leaving out three exact level names, so a level not listed here is kept rather than
// lost. The order of the lines stays.
std::vector<vn_browser::ConsoleLine> warning_lines(const std::vector<vn_browser::ConsoleLine>& lines) {
  std::vector<vn_browser::ConsoleLine> out;
  for (const auto& line : lines) {
    if (line.level == "debug" || line.level == "info" || line.level == "log") continue;
    out.push_back(line);
  }
  return out;
}

// Gives the verb and target that the step's card and event show; a click on Save becomes Click and
// "Save" with the quotes.
std::pair<std::string, std::string> step_words(std::string_view tool, const vn::Json& arguments) {
  if (tool == "browser_navigate") return {"Navigate", string_arg(arguments, "url")};
  if (tool == "browser_click") return {"Click", fmt::format("\"{}\"", string_arg(arguments, "target"))};
  if (tool == "browser_type")
    return {"Type", fmt::format("{} \u2190 {}", string_arg(arguments, "field"), string_arg(arguments, "text"))};
  if (tool == "browser_read_page") return {"Read", ""};
  if (tool == "browser_check") return {"Check", "network and console"};
  return {"Browser", ""};
}

// Runs on the window's thread and must not block. Each branch either answers the reply itself or
// moves it on, to the approval thread or to run_browser_tool, and then returns, which is what
// keeps it to one answer per call.
void handle_browser_tool(view::AppView& v, int64_t session, std::string actor, std::string tool, vn::Json arguments,
                         agents::ToolReply reply, vn_ui::Context& cx) {
  if (auto refused = no_such_session(v, session)) {
    agents::refuse(reply, std::move(*refused));
    return;
  }
  // stop_browser does nothing when no browser runs, and the answer is the same then. Calls still
  // queued for a start are refused by that stop.
  if (tool == "browser_stop") {
    stop_browser(v, session, "the bot finished the browser work", cx);
    reply.send(ToolResult(object_of({{"stopped", true}})));
    return;
  }
  if (tool == "browser_navigate") {
    // The address is trimmed once, and the page opened is exactly the one asked about.
    std::string address(vn::trim(string_arg(arguments, "url")));
    // The trimmed address can only be written into an object, so arguments of another shape are
    // replaced by an empty one first.
    if (!arguments.is_object()) arguments = vn::Json::object();
    arguments["url"] = address;
    if (vn_browser::is_local(address)) {
      run_browser_tool(v, session, std::move(actor), std::move(tool), std::move(arguments), std::move(reply), cx);
      return;
    }
    // The sending half goes with the request to whoever decides; the receiving half goes to the
    // thread that waits.
    auto [decide, decision] = vn::reply_channel<vn_engine::Decision>();
    vn_engine::PermissionRequest request;
    request.title = fmt::format("Open {}", address);
    request.kind = "fetch";
    request.command = fmt::format("open {}", address);
    agents::request_approval(v, session, std::move(request), std::move(decide), cx);
    // Waiting for the user blocks, so it gets a thread. All it needs is moved or copied in, the
    // sender included, because it must not reach into the AppView from there.
    std::jthread(await_navigation_approval, std::move(address), std::move(actor), std::move(tool),
                 std::move(arguments), std::move(decision), std::move(reply), agents_sender(v), session)
        .detach();
    cx.notify();
    return;
  }
  if (tool == "browser_report_issue") {
    std::string summary(vn::trim(string_arg(arguments, "summary")));
    std::string evidence(vn::trim(string_arg(arguments, "evidence")));
    // send_issue_to_engine later reads summary and evidence from this body by the same keys and
    // turns the status from open to sent.
    agents::save_message(v, session, "bot", "issue",
                         object_of({{"summary", summary}, {"evidence", evidence}, {"status", "open"}}), cx);
    agents::save_event(v, session, "error", fmt::format("Found an issue: {}", summary), cx);
    reply.send(ToolResult(object_of({{"shown", true}})));
    cx.notify();
    return;
  }
  if (tool == "browser_request_human") {
    std::string reason(vn::trim(string_arg(arguments, "reason")));
    auto& record = session_browser(v, session);
    // While this is set, the watchdog does not stop a headless browser as idle and mark_task_done
    // sets no time. An empty reason counts too, since only the presence of a value is tested.
    record.waiting_human = reason;
    // The watchdog's check of done_at does not look at waiting_human, so a time left from an
    // earlier task could stop the browser while the user is needed.
    record.done_at.reset();
    agents::save_message(v, session, "bot", "needs_hands", object_of({{"reason", reason}, {"status", "pending"}}), cx);
    agents::save_event(v, session, "approval", fmt::format("Needs your hands: {}", reason), cx);
    agents::save_status(v, session, vn_core::store::SessionStatus::NeedsApproval, cx);
    reply.send(ToolResult(object_of(
        {{"waiting_for_user", true}, {"note", "End your turn now; you will get a message when the user is done."}})));
    cx.notify();
    return;
  }
  run_browser_tool(v, session, std::move(actor), std::move(tool), std::move(arguments), std::move(reply), cx);
}

void await_navigation_approval(std::string address, std::string actor, std::string tool, vn::Json arguments,
                               vn::ReplyReceiver<vn_engine::Decision> decision, agents::ToolReply reply,
                               std::optional<agents::AgentSender> agents, int64_t session) {
  auto decided = decision.recv();
  // A wait that ends without a decision counts as a refusal, so the address is opened only after
  // an actual answer other than Reject.
  if (!decided || *decided == vn_engine::Decision::Reject) {
    agents::refuse(reply, fmt::format("The user did not allow opening {}", address));
    return;
  }
  agents::event::BrowserApproved approved;
  approved.tool = std::move(tool);
  approved.arguments = std::move(arguments);
  approved.call = std::make_shared<BrowserCall>(BrowserCall{std::move(actor)});
  approved.session = session;
  // Checked before the reply is moved into the event, while it can still be answered here.
  if (!agents) {
    agents::refuse(reply, "browser not running");
    return;
  }
  // The reply travels with the event; a closed channel drops it, which the caller sees as closed.
  approved.reply = std::move(reply);
  (void)agents->send(std::move(approved));
}

// The browser may have stopped or started while the user decided. Nothing about it is carried over
// from the asking: run_browser_tool reads the record anew and starts a browser if none runs.
void apply_browser_approved(view::AppView& v, agents::event::BrowserApproved approved, vn_ui::Context& cx) {
  std::string actor = approved.call ? approved.call->actor : std::string("bot");
  run_browser_tool(v, approved.session, std::move(actor), std::move(approved.tool), std::move(approved.arguments),
                   std::move(approved.reply), cx);
  cx.notify();
}

// Either queues the call, refuses it or gives it a thread. Queued calls come back through here
// from apply_browser_started once the state is Headless.
void run_browser_tool(view::AppView& v, int64_t session, std::string actor, std::string tool, vn::Json arguments,
                      agents::ToolReply reply, vn_ui::Context& cx) {
  auto& record = session_browser(v, session);
  record.last_activity = Clock::now();
  // New work cancels the countdown that mark_task_done began.
  record.done_at.reset();
  if (record.state == BrowserState::Starting || record.state == BrowserState::Stopped) {
    // Queued before start_browser is called, because that may fail at once and then answers only
    // the calls it finds in the queue.
    record.queued.push_back(QueuedCall{std::move(tool), std::move(actor), std::move(arguments), std::move(reply)});
    if (record.state == BrowserState::Stopped) start_browser(v, session, cx);
    return;
  }
  if (!record.browser) {
    agents::refuse(reply, "browser not running");
    return;
  }
  ToolJob job;
  job.browser = record.browser;
  // The count goes up for each job, also for tools that take no screenshot, so file numbers can
  // have gaps but two jobs of one record do not share one.
  job.shot = vn_browser::shot_path(shots_dir(session), ++record.shot_count);
  job.agents = agents_sender(v);
  // Must come before tool and arguments are moved into the job below.
  auto [verb, target] = step_words(tool, arguments);
  job.verb = std::move(verb);
  job.target = std::move(target);
  job.tool = std::move(tool);
  job.actor = std::move(actor);
  job.arguments = std::move(arguments);
  job.viewport_ready = record.viewport_ready;
  job.reply = std::move(reply);
  job.session = session;
  std::jthread(browser_tool_thread, std::move(job)).detach();
}

BrowserStep run_tool_job(ToolJob& job) {
  // An empty future means no viewport switch was started, and waiting on it would be undefined.
  // set_mobile_thread fulfils its promise even if the switch fails, so a failed switch does not
  // hold the tool up.
  if (job.viewport_ready.valid()) job.viewport_ready.wait();
  BrowserStep step;
  step.result = call_tool(job);
  if (takes_shot(job.tool)) {
    std::error_code ec;
    // The error code overload keeps a failure from throwing, which on this thread would end the
    // program. Without a screenshot the step simply has no shot and its result is unchanged.
    std::filesystem::create_directories(job.shot.parent_path(), ec);
    if (job.browser->screenshot(job.shot)) step.shot = job.shot;
  }
  // Read after the tool ran, so a click that led to another page reports the new address.
  step.url = job.browser->current_url();
  step.tool = job.tool;
  step.actor = job.actor;
  step.verb = job.verb;
  step.target = job.target;
  step.session = job.session;
  return step;
}

void browser_tool_thread(ToolJob job) {
  BrowserStep step = run_tool_job(job);
  // Without the window's thread to record the step, the caller still gets its answer.
  if (!job.agents) {
    job.reply.send(std::move(step.result));
    return;
  }
  // The reply is given only in apply_browser_step, after the step is saved, so the caller does not
  // go on before its card is written.
  step.reply = std::move(job.reply);
  (void)job.agents->send(agents::event::BrowserStepDone{std::make_shared<BrowserStep>(std::move(step))});
}

// Does not ask whether the browser still runs: a step that finishes after a stop is still recorded
// and its caller answered.
void apply_browser_step(view::AppView& v, BrowserStep step, vn_ui::Context& cx) {
  auto& record = session_browser(v, step.session);
  if (step.shot) {
    record.last_shot = step.shot;
    record.last_shot_at = static_cast<uint64_t>(agents::now_secs());
  }
  record.url = step.url;
  // Set when the call began and again here, so idle time counts from the end of a long step.
  record.last_activity = Clock::now();

  const bool ok = step.result.has_value();
  vn::Json entry = vn::Json::object();
  entry["actor"] = step.actor;
  entry["verb"] = step.verb;
  entry["target"] = step.target;
  entry["ok"] = ok;
  entry["error"] = ok ? vn::Json() : vn::Json(step.result.error());
  entry["shot"] = step.shot ? vn::Json(step.shot->string()) : vn::Json();

  // Consecutive steps gather in one card until another message comes between.
  bool appended = false;
  auto& store = v.core.store;
  if (auto ids = store.message_ids(step.session); ids && !ids->empty()) {
    if (auto last = store.message(ids->back()); last && last->kind == "browser_steps" && last->body.is_object()) {
      vn::Json body = last->body;
      // A card whose body has no steps array leaves appended false, and the step goes into a new
      // card instead of being lost.
      if (auto it = body.find("steps"); it != body.end() && it->is_array()) {
        it->push_back(entry);
        agents::save_update(v, step.session, last->id, std::move(body), cx);
        appended = true;
      }
    }
  }
  if (!appended) {
    vn::Json body = vn::Json::object();
    body["steps"] = vn::Json::array({entry});
    agents::save_message(v, step.session, "bot", "browser_steps", std::move(body), cx);
  }
  // Trimming removes the blanks left by an empty target or no failure mark: a read that worked
  // gives "Read".
  agents::save_event(v, step.session, "browser",
                     std::string(vn::trim(fmt::format("{} {} {}", step.verb, step.target, ok ? "" : "(failed)"))), cx);

  // Only the caller's answer gets the added instruction; the card and event above keep the plain
  // error. The result is moved out last, since the entry and this test read it.
  if (!ok && step.result.error().size() > 10 && step.result.error().starts_with("needs_human")) {
    agents::refuse(step.reply,
                   fmt::format("{} \u2014 call browser_request_human with the reason, then end your turn.",
                               step.result.error()));
  } else {
    step.reply.send(std::move(step.result));
  }
  cx.notify();
}

// Returns the error text if the issue cannot be read, before anything is changed, and nothing on
// success. The chat shows a short user message, while the summary and evidence go only into the
// bot's prompt.
std::optional<std::string> send_issue_to_engine(view::AppView& v, int64_t session, int64_t message,
                                                vn_ui::Context& cx) {
  auto& store = v.core.store;
  auto issue = store.message(message);
  if (!issue) return issue.error().message();
  // A body that is not an object is replaced by an empty one so the status can be set; the prompt
  // then has an empty summary and evidence.
  vn::Json body = issue->body.is_object() ? issue->body : vn::Json::object();
  body["status"] = "sent";
  agents::save_update(v, issue->session_id, issue->id, body, cx);
  std::string summary = string_arg(body, "summary");
  std::string evidence = string_arg(body, "evidence");
  agents::save_message(v, session, "user", "text", object_of({{"text", "Send this issue to an engine to fix."}}), cx);
  agents::start_bot_turn(v, session,
                         fmt::format("Please fix this issue found in the browser. Delegate it to an engine with the "
                                     "evidence in the prompt.\nIssue: {}\nEvidence:\n{}",
                                     summary, evidence),
                         {}, false, cx);
  return std::nullopt;
}

}  // namespace vendrel::browser
