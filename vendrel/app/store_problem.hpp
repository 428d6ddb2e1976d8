// The page a workbench without its store shows: where the store should be, why it could not be
// opened, and a way to quit. Nothing else of the window is drawn and no action runs, so nothing
// is started (no session, worktree or branch) that could not be kept.
#pragma once

#include <string>

#include "vendrel/view/view.hpp"
#include "vn_ui/element.hpp"

namespace vn_ui {
class Context;
}

namespace vendrel::app::store_problem {

// The one-line text the state document and refused actions carry: "Tarrowind cannot open its
// store {path}: {reason}".
std::string problem_text(const view::StoreProblem& problem);

// The whole window's content while the store is missing.
vn_ui::Element render_store_problem(view::AppView& view, vn_ui::Context& cx);

}  // namespace vendrel::app::store_problem
