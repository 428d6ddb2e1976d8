// A bot's answer that streamed is stored with the setting that held its copy cleared in the same
// commit: an end at any point (here: after each commit the database's log took) leaves the answer
// once, never the answer and its streamed copy stored again as one cut off.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "vendrel/agents/agents.hpp"
#include "vendrel/app/main.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::agents {
namespace {

namespace fs = std::filesystem;

uint32_t big_endian(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The lengths of the log at each of its commits, in order: a process killed after a commit leaves
// the log up to there on the disk (SQLite reads no frame past the last whole commit).
std::vector<size_t> commit_ends(const std::string& wal) {
  std::vector<size_t> out;
  if (wal.size() < 32) return out;
  const size_t page = big_endian(wal, 8);
  for (size_t at = 32; at + 24 + page <= wal.size(); at += 24 + page) {
    if (big_endian(wal, at + 4) != 0) out.push_back(at + 24 + page);
  }
  return out;
}

// The session's bot answers as a restart finds them, from the database and the log cut at `end`.
std::vector<std::string> answers_after_restart(const fs::path& folder, const std::string& db, const std::string& wal,
                                               size_t end, int64_t session) {
  const fs::path copy = folder / fmt::format("at-{}.db", end);
  EXPECT_TRUE(vn::write_file_atomic(copy, db, 0600));
  EXPECT_TRUE(vn::write_file_atomic(copy.native() + "-wal", wal.substr(0, end), 0600));
  auto store = vn_core::store::Store::open(copy);
  EXPECT_TRUE(store) << store.error();
  if (!store) return {};
  app::repair_sessions_after_restart(*store);
  std::vector<std::string> out;
  for (const auto& m : store->messages(session).value_or(std::vector<vn_core::store::Message>{})) {
    if (m.role == "bot" && m.kind == "text")
      out.push_back(m.body.value("text", "") + (m.body.value("cut_short", false) ? " (cut short)" : ""));
  }
  return out;
}

TEST(AnswerCommit, AnEndAfterAnyCommitLeavesTheStreamedAnswerOnce) {
  struct Way {
    const char* what;
    std::function<void(view::AppView&, int64_t, vn_ui::Context&)> finish;
    std::string stored;
  };
  const std::vector<Way> ways = {
      {"the answer finished",
       [](view::AppView& v, int64_t session, vn_ui::Context& cx) {
         handle_bot_event(v, session, vn_bot::BotEvent{vn_bot::BotEvent::Text{"the first half and the rest"}}, cx);
       },
       "the first half and the rest"},
      {"the workbench ended as it streamed",
       [](view::AppView& v, int64_t, vn_ui::Context& cx) { keep_cut_short_answers(v, cx); },
       "the first half (cut short)"},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    auto dir = vn::TempDir::create("vn-answer-commit");
    ASSERT_TRUE(dir);
    const fs::path path = dir->path() / "vendrel.db";
    auto store = vn_core::store::Store::open(path);
    ASSERT_TRUE(store) << store.error();
    auto view = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
    view::AppView& v = *view;
    const int64_t project = *v.core.store.add_project("/repo", "repo", "main");
    const int64_t session = *v.core.store.create_session(project, 1, "s", "task", "b", "main", "/repo/wt", "");
    ASSERT_TRUE(v.core.store.set_session_status(session, vn_core::store::SessionStatus::Ready));
    vn_ui::TestApp app;
    vn_ui::Context cx(app.app(), nullptr, &v);
    v.bots.bot_turns[session] = std::make_shared<BotTurnRecord>();
    handle_bot_event(v, session, vn_bot::BotEvent{vn_bot::BotEvent::Delta{"the first half"}}, cx);
    app.advance(kStreamKeepDelay);
    ASSERT_TRUE(app.run_until([&] { return v.bots.bot_turns[session]->stream_kept; }))
        << "the streaming answer was not kept in its setting";
    // The log from here on holds only what the answer's end writes.
    ASSERT_TRUE(v.core.store.give_back_log_room());
    const std::string db = *vn::read_file(path);

    way.finish(v, session, cx);

    auto wal = vn::read_file(path.native() + "-wal");
    ASSERT_TRUE(wal) << wal.error();
    const auto ends = commit_ends(*wal);
    ASSERT_FALSE(ends.empty()) << "nothing was stored";
    EXPECT_EQ(answers_after_restart(dir->path(), db, *wal, 0, session), std::vector<std::string>{"the first half (cut short)"})
        << "an end before the answer went in";
    for (size_t i = 0; i < ends.size(); ++i) {
      SCOPED_TRACE(fmt::format("an end after commit {} of {}", i + 1, ends.size()));
      EXPECT_EQ(answers_after_restart(dir->path(), db, *wal, ends[i], session), std::vector<std::string>{way.stored});
    }
  }
}

}  // namespace
}  // namespace vendrel::agents
