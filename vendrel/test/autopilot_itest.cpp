// Following autopilot runs: record files in a temp state folder, a stand-in `scaffex` first on
// PATH that prints a status listing, fails or hangs, and the watch on a headless view.
#include <gtest/gtest.h>

#include "support/test_env.hpp"
#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/autopilot.hpp"
#include "vendrel/agents/run_record.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::agents::autopilot {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Prints $FAKE_LISTING and exits with $FAKE_EXIT; counts its runs and notes its folder; with
// FAKE_HANG set it starts a sleeper (its pid in $FAKE_DIR/pid) and waits.
constexpr const char* kAutopilotScaffex = R"(
echo run >> "$FAKE_DIR/runs"
pwd > "$FAKE_DIR/cwd"
[ "$1 $2" = "autopilot status" ] || exit 9
if [ -n "$FAKE_HANG" ]; then sleep 300 & echo $! > "$FAKE_DIR/pid"; wait; fi
printf '%b' "$FAKE_LISTING"
exit "${FAKE_EXIT:-0}"
)";

class Autopilot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    records_ = root_ / "state" / "autopilot";
    repo_ = root_ / "repo";
    fs::create_directories(records_);
    fs::create_directories(repo_);
    fs::create_directory_symlink(repo_, root_ / "link");
    test::write_script(root_ / "bin" / "scaffex", kAutopilotScaffex);
    const char* path = std::getenv("PATH");
    env_.set("PATH", (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"))
        .set("SCAFFEX_STATE", (root_ / "state").string())
        .set("FAKE_DIR", root_.string())
        .set("FAKE_LISTING", "other 1 1/2\\nap-7 active 3/5\\n")
        .set("FAKE_EXIT", "0")
        .set("FAKE_HANG", std::nullopt);
  }
  void record(std::string name, std::string text) { test::write_file(records_ / name, text); }
  std::string record_json(const fs::path& repo, double started, std::string id,
                          std::string status = "active") {
    vn::Json doc = vn::Json::object();
    doc["repo"] = repo.string();
    doc["started"] = started;
    doc["id"] = std::move(id);
    doc["status"] = std::move(status);
    return doc.dump();
  }
  int scaffex_runs() {
    auto text = vn::read_file(root_ / "runs");
    if (!text) return 0;
    return static_cast<int>(std::count(text->begin(), text->end(), '\n'));
  }

  vn::TempDir tmp_ = *vn::TempDir::create();
  fs::path root_, records_, repo_;
  test::ScopedEnv env_;
};

std::string id_of(const std::optional<vn::Json>& doc) {
  return doc ? vn::json_string(*doc, "id") : "<none>";
}

TEST_F(Autopilot, TheRecordIsTheLatestStartedAtOrAfterTheRun) {
  const double start = 1'700'000'000;
  record("earlier.json", record_json(repo_, start - 100, "ap-old"));
  record("exact.json", record_json(repo_.string() + "/", start, "ap-exact"));
  record("other.json", record_json(root_ / "elsewhere", start + 50, "ap-other"));
  record("broken.json", "{not json");
  record("text-start.json", R"({"repo":")" + repo_.string() + R"(","started":"9999999999","id":"ap-text"})");
  fs::create_directories(records_ / "a-folder");
  EXPECT_EQ(id_of(find_autopilot_run(records_, repo_, start)), "ap-exact");
  // The repository reached through a link matches the record of its resolved path.
  EXPECT_EQ(id_of(find_autopilot_run(records_, root_ / "link", start)), "ap-exact");
  EXPECT_EQ(id_of(find_autopilot_run(records_, repo_.string() + "/", start)), "ap-exact");
  record("later.json", record_json(root_ / "link" / ".", start + 3, "ap-later"));
  EXPECT_EQ(id_of(find_autopilot_run(records_, repo_, start)), "ap-later");
  EXPECT_EQ(id_of(find_autopilot_run(records_, repo_, start + 4)), "<none>");
  EXPECT_EQ(id_of(find_autopilot_run(root_ / "missing", repo_, 0)), "<none>");
}

TEST(AutopilotListing, SliceCountsOfTheRunsLine) {
  struct Case {
    const char* listing;
    std::optional<std::pair<uint32_t, uint32_t>> want;
  };
  const Case cases[] = {
      {"ap-7 active 3/5", std::pair{3u, 5u}},
      {"  ap-7\tactive   2/9 extra words\n", std::pair{2u, 9u}},
      {"ap-7 active 3of5", std::nullopt},
      {"ap-70 active 1/2", std::nullopt},
      {"ap-7 active 3/5/7", std::nullopt},
      {"ap-7 active 4294967296/5", std::nullopt},
      {"ap-7 active 4294967295/0", std::pair{4294967295u, 0u}},
      {"ap-7 active /5", std::nullopt},
      {"ap-7 active -1/5", std::nullopt},
      {"ap-7 3/5", std::nullopt},
      {"ap-7 active x\nap-7 done 4/4\nap-7 done 1/1", std::pair{4u, 4u}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(slice_counts(c.listing, "ap-7"), c.want) << c.listing;
}

TEST_F(Autopilot, PollGivesTheProgressWithCountsOnlyFromASuccessfulListing) {
  vn::Json doc = vn::Json::parse(record_json(repo_, 100, "ap-7", "blocked"));
  doc["reason"] = vn::Json::parse(R"({"why":"tests fail"})");
  record("run.json", doc.dump());
  auto progress = poll_autopilot_run(root_ / "link", 50);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->dump(),
            R"({"id":"ap-7","status":"blocked","reason":{"why":"tests fail"},"done":3,"total":5})");
  EXPECT_EQ(vn::read_file(root_ / "cwd").value_or(""), repo_.string() + "\n");

  const std::string no_counts =
      R"({"id":"ap-7","status":"blocked","reason":{"why":"tests fail"},"done":null,"total":null})";
  env_.set("FAKE_EXIT", "1");
  EXPECT_EQ(poll_autopilot_run(repo_, 50)->dump(), no_counts);
  env_.set("FAKE_EXIT", "0").set("PATH", "relative-bin:/nonexistent");
  EXPECT_EQ(poll_autopilot_run(repo_, 50)->dump(), no_counts);
  env_.set("PATH", (root_ / "bin").string() + ":/usr/bin:/bin").set("FAKE_HANG", "1");
  EXPECT_EQ(poll_autopilot_run(repo_, 50, 1s)->dump(), no_counts);
  auto pid = vn::read_file(root_ / "pid");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(test::wait_for([&] { return test::process_gone(std::stoi(std::string(vn::trim(*pid)))); }, 10s))
      << "the hung listing's child outlived its limit";

  // A record without a reason gives null; one whose id is no text gives nothing.
  env_.set("FAKE_HANG", std::nullopt);
  record("run.json", record_json(repo_, 100, "ap-7"));
  EXPECT_EQ(poll_autopilot_run(repo_, 50)->dump(),
            R"({"id":"ap-7","status":"active","reason":null,"done":3,"total":5})");
  record("run.json", R"({"repo":")" + repo_.string() + R"(","started":100,"id":7})");
  EXPECT_FALSE(poll_autopilot_run(repo_, 50));
}

TEST_F(Autopilot, StateFolderFromTheEnvironment) {
  EXPECT_EQ(state_dir(), root_ / "state" / "autopilot");
  env_.set("SCAFFEX_STATE", "bad\xff").set("HOME", "/home/u");
  EXPECT_EQ(state_dir(), fs::path("/home/u/.local/state/devscaffex/autopilot"));
  env_.set("SCAFFEX_STATE", std::nullopt).set("HOME", std::nullopt);
  EXPECT_EQ(state_dir(), fs::path(".local/state/devscaffex/autopilot"));
}

class AutopilotWatch : public Autopilot {
 protected:
  void SetUp() override {
    Autopilot::SetUp();
    auto store = vn_core::store::Store::in_memory();
    ASSERT_TRUE(store);
    view_ = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
    auto project = store_().add_project(repo_, "p", "main");
    auto bot = store_().create_bot("Ada", "");
    session_ = *store_().create_session(*project, *bot, "s", "t", "main", "main", repo_, "Codex");
  }
  vn_core::store::Store& store_() { return view_->core.store; }
  int64_t run_message(std::string status, double started_at) {
    vn::Json body = vn::Json::object();
    body["engine"] = "Codex";
    body["status"] = std::move(status);
    body["autopilot"] = true;
    body["started_at"] = started_at;
    return *store_().add_message(session_, "bot", "delegated", body);
  }
  void set_status(int64_t message, std::string status) {
    auto m = *store_().message(message);
    m.body["status"] = std::move(status);
    ASSERT_TRUE(store_().update_message(message, m.body));
  }
  vn::Json progress(int64_t message) {
    auto body = store_().message(message)->body;
    return body.contains("autopilot_run") ? body["autopilot_run"] : vn::Json();
  }
  void watch(int64_t message) {
    vn_ui::Context cx(app_.app(), nullptr, view_.get());
    watch_autopilot_run(*view_, message, repo_, cx);
    ASSERT_TRUE(app_.run_until_idle());
  }
  void tick() {
    app_.advance(kWatchPeriod);
    ASSERT_TRUE(app_.run_until_idle());
  }

  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  int64_t session_ = 0;
};

TEST_F(AutopilotWatch, FollowsTheRunEvery15SecondsUntilItEnds) {
  const double start = static_cast<double>(agents::now_secs() - 5);
  record("run.json", record_json(repo_, start + 1, "ap-7"));
  const int64_t message = run_message("running", start);
  watch(message);
  EXPECT_EQ(scaffex_runs(), 1);
  EXPECT_EQ(progress(message).dump(), R"({"id":"ap-7","status":"active","reason":null,"done":3,"total":5})");

  app_.advance(kWatchPeriod - 1s);
  ASSERT_TRUE(app_.run_until_idle());
  EXPECT_EQ(scaffex_runs(), 1);
  env_.set("FAKE_LISTING", "ap-7 active 4/5\\n");
  set_status(message, "background");
  app_.advance(1s);
  ASSERT_TRUE(app_.run_until_idle());
  EXPECT_EQ(scaffex_runs(), 2);
  EXPECT_EQ(progress(message)["done"], 4);
  EXPECT_EQ(store_().message(message)->body["status"], "background");

  // The run ends: the next reading is the last.
  set_status(message, "done");
  tick();
  EXPECT_EQ(scaffex_runs(), 3);
  tick();
  tick();
  EXPECT_EQ(scaffex_runs(), 3);
}

TEST_F(AutopilotWatch, AStartingRunIsWatchedFor600SecondsAfterItsStart) {
  const int64_t now = agents::now_secs();
  record("run.json", record_json(repo_, static_cast<double>(now - 700), "ap-1"));
  const int64_t stale = run_message("starting", static_cast<double>(now - 700));
  watch(stale);
  tick();
  EXPECT_EQ(scaffex_runs(), 1);
  EXPECT_EQ(vn::json_string(progress(stale), "id"), "ap-1");

  // A run that has no record yet (the only one started before it) writes nothing.
  const int64_t fresh = run_message("starting", static_cast<double>(now));
  watch(fresh);
  EXPECT_TRUE(progress(fresh).is_null());
  record("fresh.json", record_json(repo_, static_cast<double>(now + 1), "ap-2"));
  tick();
  EXPECT_EQ(scaffex_runs(), 2);
  EXPECT_EQ(vn::json_string(progress(fresh), "id"), "ap-2");
  tick();
  EXPECT_EQ(scaffex_runs(), 3);
  set_status(fresh, "failed");
  tick();
  tick();
  EXPECT_EQ(scaffex_runs(), 4);
}

TEST_F(AutopilotWatch, ProgressGoesThroughTheRunsLiveCopyAndNeverOverTheFinalObject) {
  const double start = static_cast<double>(agents::now_secs() - 5);
  record("run.json", record_json(repo_, start + 1, "ap-7"));
  const int64_t message = run_message("running", start);
  // A tracked run with streamed text waiting in its live copy.
  view_->runs.main_runs[session_] = message;
  {
    vn_ui::Context cx(app_.app(), nullptr, view_.get());
    agents::apply_engine_event(*view_, session_, message, vn_engine::AcpEvent::MessageChunk{"working"}, cx);
  }
  watch(message);
  app_.advance(1s);
  ASSERT_TRUE(app_.run_until_idle());
  EXPECT_EQ(vn::json_string(progress(message), "id"), "ap-7") << "the live copy's flush undid the progress";
  EXPECT_EQ(store_().message(message)->body["text"], "working");

  // The run ends with its final object; a reading that comes back afterwards leaves it alone.
  view_->runs.main_runs.erase(session_);
  agents::release_run_record(*view_, message);
  const vn::Json final_object = vn::Json::parse(R"({"id":"ap-7","status":"done","reason":null,"done":5,"total":5})");
  auto m = *store_().message(message);
  m.body["status"] = "done";
  m.body["autopilot_run"] = final_object;
  ASSERT_TRUE(store_().update_message(message, m.body));
  tick();
  EXPECT_EQ(scaffex_runs(), 2);
  EXPECT_EQ(progress(message), final_object);
}

TEST(AutopilotBody, ActiveRunAndTheSummary) {
  struct Case {
    const char* body;
    std::optional<ActiveRun> want;
  };
  const Case cases[] = {
      {R"({"started_at":12.5,"autopilot_run":{"id":"ap-7","status":"active"}})", ActiveRun{"ap-7", 12.5}},
      {R"({"started_at":12,"autopilot_run":{"id":"ap-7","status":"active"}})", ActiveRun{"ap-7", 12}},
      {R"({"started_at":12,"autopilot_run":{"id":"ap-7","status":"blocked"}})", std::nullopt},
      {R"({"started_at":null,"autopilot_run":{"id":"ap-7","status":"active"}})", std::nullopt},
      {R"({"started_at":12,"autopilot_run":{"id":7,"status":"active"}})", std::nullopt},
      {R"({"started_at":12})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(active_autopilot_run(vn::Json::parse(c.body)), c.want) << c.body;

  const std::pair<const char*, const char*> summaries[] = {
      {R"({"id":"ap-7","status":"blocked","done":3,"total":5})", "autopilot ap-7 · 3/5 slices · blocked"},
      {R"({"id":"ap-7","status":"active","done":3,"total":5})", "autopilot ap-7 · 3/5 slices"},
      {R"({"id":"ap-7","status":"","done":0,"total":0})", "autopilot ap-7"},
      {R"({"id":"ap-7","status":"done","done":null,"total":5})", "autopilot ap-7 · done"},
      {R"({"id":"ap-7","status":"done","done":-1,"total":5})", "autopilot ap-7 · done"},
      {R"({"id":"ap-7","status":"done","done":1.5,"total":5})", "autopilot ap-7 · done"},
      {R"({"id":7,"status":3})", "autopilot "},
  };
  for (const auto& [progress, want] : summaries) {
    EXPECT_EQ(agents::context::autopilot_summary(vn::Json::parse(progress)), want) << progress;
  }
}

}  // namespace
}  // namespace vendrel::agents::autopilot
