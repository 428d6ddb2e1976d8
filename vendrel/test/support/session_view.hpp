// A root view with one session, for tests of what the window's thread does with a session's
// records: an in-memory store holding a project at /tmp/p, its bot "Ada" and the session "s" of
// them on the branch "feat".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "vendrel/view/view.hpp"
#include "vn_base/error.hpp"
#include "vn_core/store.hpp"

namespace vendrel::test {

struct SessionView {
  std::shared_ptr<view::AppView> view;
  int64_t project = 0;
  int64_t bot = 0;
  int64_t session = 0;
};

// The view, its session run by `engine` (as shown: "engine · model", or empty).
inline vn::Result<SessionView> session_view(std::string_view engine) {
  SessionView out;
  out.view = std::make_shared<view::AppView>(VN_TRY(vn_core::store::Store::in_memory()),
                                             std::chrono::steady_clock::now());
  auto& store = out.view->core.store;
  out.project = VN_TRY(store.add_project("/tmp/p", "p", "main"));
  out.bot = VN_TRY(store.create_bot("Ada", ""));
  out.session =
      VN_TRY(store.create_session(out.project, out.bot, "s", "task", "feat", "main", "/tmp/p", engine));
  return out;
}

}  // namespace vendrel::test
