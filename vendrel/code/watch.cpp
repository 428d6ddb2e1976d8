#include "vendrel/code/watch.hpp"

#include "vendrel/app/view.hpp"
#include "vendrel/sessions/workspace.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::changes {

void watch_session_changes(view::AppView& view, int64_t session_id, vn_ui::Context& cx) {
  // A timer, not a sleeping thread: nothing waits between ticks, and a closed window ends it.
  cx.every(&view, kWatchPeriod, [session_id](view::AppView& v, vn_ui::Context& tcx) {
    return refresh_while_running(v, session_id, tcx);
  });
}

bool refresh_while_running(view::AppView& view, int64_t session_id, vn_ui::Context& cx) {
  // The refresh comes before the test, so the edits of a run that ended between two ticks show.
  workspace::refresh_session_changes(view, session_id, cx);
  cx.notify();
  return view.runs.main_runs.contains(session_id);
}

}  // namespace vendrel::changes
