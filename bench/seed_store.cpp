// Fills a data folder's store with projects, sessions and a long history, for measuring the
// workbench's start-up and idle cost on a store that has been used for a while.
//
//   vn_bench_seed <data-folder> [sessions=50] [messages=20000]
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "vn_core/store.hpp"

namespace {

// The fallback applies only when the argument is absent. One that is present but malformed, zero
// or negative ends the process with status 2, so callers get a value of at least 1.
int number_arg(int argc, char** argv, int index, int fallback) {
  if (argc <= index) return fallback;
  std::string_view text(argv[index]);
  int value = 0;
  // Both results matter: "12x" parses as 12 without an error but leaves the end before the x,
  // while an empty or overflowing text sets the error code.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value <= 0) {
    fmt::print(stderr, "not a positive number: {}\n", text);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: vn_bench_seed <data-folder> [sessions] [messages]\n");
    return 2;
  }
  const std::filesystem::path data(argv[1]);
  const int sessions = number_arg(argc, argv, 2, 50);
  const int messages = number_arg(argc, argv, 3, 20000);
  std::error_code ec;
  // A folder that already exists is not an error here; the code is set only when the folder cannot
  // be made.
  std::filesystem::create_directories(data, ec);
  if (ec) {
    fmt::print(stderr, "cannot make {}: {}\n", data.string(), ec.message());
    return 1;
  }
  auto store = vn_core::store::Store::open(data / "vendrel.db");
  if (!store) {
    fmt::print(stderr, "cannot open the store: {:#}\n", store.error());
    return 1;
  }
  auto bots = store->bots();
  if (!bots || bots->empty()) {
    fmt::print(stderr, "the store has no bot\n");
    return 1;
  }
  // Every seeded session belongs to the first bot the store lists.
  const int64_t bot = bots->front().id;
  using vn_core::store::SessionStatus;
  const SessionStatus statuses[] = {SessionStatus::Ready, SessionStatus::Running,
                                    SessionStatus::NeedsApproval, SessionStatus::Failed};
  constexpr int kProjects = 5;
  // Ids by project number, so that a session's project and the repo in its worktree path come from
  // the same index.
  int64_t projects[kProjects] = {};
  for (int p = 0; p < kProjects; ++p) {
    auto id = store->add_project(fmt::format("/nonexistent/repo{}", p), fmt::format("repo{}", p), "main");
    if (!id) {
      fmt::print(stderr, "add_project: {:#}\n", id.error());
      return 1;
    }
    projects[p] = *id;
  }
  // Whole division drops the remainder: 100 messages over 30 sessions give 3 each, 90 in all, and
  // fewer messages than sessions give empty sessions. The divisor is never zero, since number_arg
  // refuses it.
  const int per_session = messages / sessions;
  int64_t last = 0;
  for (int s = 0; s < sessions; ++s) {
    const auto name = fmt::format("task-{}", s);
    // Session 7, for example, goes to project 2 with the branch vn/task-7 and the worktree
    // /nonexistent/repo2/.worktrees/task-7, and then gets status 3, Failed.
    auto id = store->create_session(
        projects[s % kProjects], bot, name, "a task of the seeded store", "vn/" + name, "main",
        fmt::format("/nonexistent/repo{}/.worktrees/{}", s % kProjects, name), "Claude Code");
    if (!id) {
      fmt::print(stderr, "create_session: {:#}\n", id.error());
      return 1;
    }
    (void)store->set_session_status(*id, statuses[s % 4]);
    // One commit per session: a commit per message would sync the disk 200,000 times.
    auto added = store->transaction([&]() -> vn::Status {
      for (int i = 0; i < per_session; ++i) {
        const bool user = i % 2 == 0;
        // Even messages are short ones from the user, odd ones longer replies from the bot; the
        // filler letter changes with each message and repeats after 26.
        auto text = fmt::format("{} {}: {}", user ? "Please look at" : "I changed", i,
                                std::string(user ? 120 : 360, static_cast<char>('a' + i % 26)));
        if (auto message =
                store->add_message(*id, user ? "user" : "bot", "text", vn::Json{{"text", std::move(text)}});
            !message)
          return std::unexpected(std::move(message.error()));
      }
      return {};
    });
    if (!added) {
      fmt::print(stderr, "add_message: {:#}\n", added.error());
      return 1;
    }
    last = *id;
  }
  (void)store->set_kv("selected_session", std::to_string(last));
  // The count is what the loops wrote, which can be lower than the number asked for.
  fmt::print("seeded {} with {} sessions and {} messages\n", data.string(), sessions, per_session * sessions);
  return 0;
}
