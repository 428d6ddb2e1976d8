// The end of a program on a pseudo-terminal, noticed whether or not its terminal is drawn: the
// terminal view hears of the end only from the output it reads while it is shown.
#pragma once

#include <functional>
#include <memory>

#include "vn_base/process.hpp"
#include "vn_term/pty.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::terminal {

// Waits, on a thread of its own, for the program of `session` to end and hands its exit status to
// `done` on the window's thread. The watch lets go of the session every quarter of a second, so
// that it ends soon after the session is dropped (then `done` is never called); a status that
// arrives once the application is gone is dropped.
void watch_exit(const std::shared_ptr<vn_term::pty::PtySession>& session, vn_ui::Context& cx,
                std::move_only_function<void(vn::process::ExitStatus)> done);

}  // namespace vendrel::terminal
