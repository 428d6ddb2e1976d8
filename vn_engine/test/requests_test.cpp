/*
 * Drives the host's answers to an engine's requests: reading and writing text files and asking for
 * permission. Most tests call `answer_engine_request` with a method name, parameters and a `Host`,
 * then compare the JSON result or the whole error text. `Tree` gives each file test its own
 * workspace on the real file system, with links that lead into and out of it. The last two tests
 * go through `FakeEngine` instead, sending whole JSON-RPC messages and reading the reply lines,
 * which covers ids, error replies and a request that waits.
 */
#include "vn_engine/requests.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "support/fake_engine.hpp"
#include "vn_base/fs.hpp"

namespace vn_engine {
namespace {

namespace fs = std::filesystem;
using testing::FakeEngine;
using testing::RecordingApprover;

// Reports a malformed literal and carries on with a default value, so the request that follows
// still runs.
vn::Json request_json(std::string_view text) {
  auto parsed = vn::parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : vn::Json();
}

// A temporary tree: <tmp>/w/s is the workspace, <tmp>/w/outside.txt lies next to it.
struct Tree {
  // The order of these members matters: each path is built from the one above it, and members are
  // initialised in the order they are declared.
  vn::TempDir dir = *vn::TempDir::create("vn-engine-test");
  // Made canonical because the tests compare resolved paths exactly; a temporary folder reached
  // through a link would otherwise never match.
  fs::path base = fs::canonical(dir.path());
  fs::path w = base / "w";
  fs::path ws = w / "s";

  Tree() {
    fs::create_directories(ws / "sub");
    write(w / "outside.txt", "secret\n");
    // The single "\r\n" tells the two kinds of read apart: a whole read returns it untouched, a
    // slice of lines returns "b" without the "\r".
    write(ws / "five.txt", "a\nb\r\nc\nd\ne\n");
    fs::create_symlink(w / "outside.txt", ws / "link-out");
    // The target does not exist, so a write that followed this link would create a file outside
    // the workspace.
    fs::create_symlink(w / "not-yet.txt", ws / "dangling-out");
    // A relative target is looked up from the link's own folder, so this one stays inside.
    fs::create_symlink("five.txt", ws / "link-in");
    // Points at the workspace's parent, so a path through it can leave the workspace or come back
    // in through "s".
    fs::create_symlink(w, ws / "dir-out");
  }
  // A function of its own because ASSERT needs a function returning void and cannot stand in a
  // constructor. A failure ends only this call, not the test that made it.
  static void write(const fs::path& p, std::string_view text) { ASSERT_TRUE(vn::write_file_atomic(p, text)); }
  // Requests answered by a direct call return their result to the caller, so the file tests need
  // neither an event channel nor the engine's input.
  Host host(std::shared_ptr<Approver> approver = nullptr) const {
    return Host{.root = ws, .events = {}, .input = nullptr, .approver = std::move(approver)};
  }
};

TEST(EngineWorkspacePath, ConfinesPathsToTheWorkspace) {
  Tree t;
  // An absolute path is accepted if it lies inside, and an empty one means the workspace itself.
  // Folders that do not exist still count for "..": "missing/dir/../../five.txt" goes down two and
  // up two, ending at five.txt, while "missing/../../outside.txt" goes down one and up two, ending
  // beside the workspace.
  struct Case {
    std::string path;
    std::optional<fs::path> resolved;  // none: refused
  } cases[] = {
      {"five.txt", t.ws / "five.txt"},
      {"sub/new.txt", t.ws / "sub" / "new.txt"},
      {(t.ws / "five.txt").string(), t.ws / "five.txt"},
      {"", t.ws},
      {"sub/../five.txt", t.ws / "five.txt"},
      {"missing/dir/../../five.txt", t.ws / "five.txt"},
      {"link-in", t.ws / "five.txt"},
      {"../outside.txt", std::nullopt},
      {(t.w / "outside.txt").string(), std::nullopt},
      {"/", std::nullopt},
      {"missing/../../outside.txt", std::nullopt},
      // Symbolic links are followed before the check, the last component's too.
      {"link-out", std::nullopt},
      {"dangling-out", std::nullopt},
      {"dir-out/outside.txt", std::nullopt},
      {"dir-out/s/five.txt", t.ws / "five.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = resolve_workspace_path(t.ws, c.path);
    if (c.resolved) {
      // Ends the test on a refusal, since the next line needs a value. The streamed error is
      // evaluated only when the assertion fails, which is just when there is an error to show.
      ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
      EXPECT_EQ(*got, *c.resolved);
    } else {
      EXPECT_FALSE(got) << got->string();
    }
  }
}

TEST(EngineWorkspacePath, RefusalNamesTheResolvedPathAndTheWorkspace) {
  Tree t;
  const std::pair<const char*, fs::path> cases[] = {
      {"../outside.txt", t.w / "outside.txt"},
      {"link-out", t.w / "outside.txt"},
      {"dangling-out", t.w / "not-yet.txt"},
  };
  // The message names where the path leads, not the path as asked: "link-out" is reported as
  // outside.txt, and "dangling-out" as a target that does not even exist.
  for (const auto& [path, target] : cases) {
    auto got = resolve_workspace_path(t.ws, path);
    ASSERT_FALSE(got);
    EXPECT_EQ(fmt::format("{:#}", got.error()),
              fmt::format("{} is outside the workspace {}", target.string(), t.ws.string()));
  }
  // A sibling folder whose name merely starts with the workspace's is outside too.
  fs::create_directories(t.w / "s2");
  // The resolved path ends in "/w/s2/x" and the workspace in "/w/s", so comparing them as plain
  // strings would let it through; whole path components have to match.
  auto sibling = resolve_workspace_path(t.ws, "../s2/x");
  EXPECT_FALSE(sibling);
}

TEST(EngineFileRequests, ReadsSlicesOfLines) {
  Tree t;
  Host host = t.host();
  struct Case {
    const char* params;
    std::string content;
  } cases[] = {
      {R"({"path":"five.txt"})", "a\nb\r\nc\nd\ne\n"},
      {R"({"path":"five.txt","line":3,"limit":2})", "c\nd"},
      {R"({"path":"five.txt","line":0})", "a\nb\nc\nd\ne"},
      {R"({"path":"five.txt","line":1,"limit":1})", "a"},
      {R"({"path":"five.txt","limit":0})", ""},
      {R"({"path":"five.txt","line":5})", "e"},
      {R"({"path":"five.txt","line":9})", ""},
      {R"({"path":"five.txt","line":"3"})", "a\nb\r\nc\nd\ne\n"},
      {R"({"path":"five.txt","line":2.0,"limit":-1})", "a\nb\r\nc\nd\ne\n"},
      {R"({"path":"five.txt","line":2,"limit":1e1})", "b\nc\nd\ne"},
      {R"({"path":"link-in","limit":1})", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto got = answer_engine_request("fs/read_text_file", request_json(c.params), host);
    ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
    EXPECT_EQ(*got, (vn::Json{{"content", c.content}}));
  }
}

TEST(EngineFileRequests, ReadFailuresNameThePath) {
  Tree t;
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the file is refused although it starts as
  // plain text.
  Tree::write(t.ws / "bad.txt", "ok \xff\xfe");
  ASSERT_EQ(::mkfifo((t.ws / "fifo").c_str(), 0600), 0);
  Host host = t.host();
  // Parameters without a path, `{}` and even the array `[1]`, act as an empty path. That resolves
  // to the workspace folder, hence "Is a directory" and not an error about the parameters.
  struct Case {
    const char* params;
    std::string error;
  } cases[] = {
      {R"({"path":"nope.txt"})",
       fmt::format("read {}: No such file or directory", (t.ws / "nope.txt").string())},
      {R"({})", fmt::format("read {}: Is a directory", t.ws.string())},
      {R"([1])", fmt::format("read {}: Is a directory", t.ws.string())},
      {R"({"path":"bad.txt"})", fmt::format("read {}: not valid UTF-8 text", (t.ws / "bad.txt").string())},
      // A named pipe is refused rather than waited on.
      {R"({"path":"fifo"})", fmt::format("read {}: not a regular file", (t.ws / "fifo").string())},
      {R"({"path":"link-out"})",
       fmt::format("{} is outside the workspace {}", (t.w / "outside.txt").string(), t.ws.string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto got = answer_engine_request("fs/read_text_file", request_json(c.params), host);
    ASSERT_FALSE(got);
    EXPECT_EQ(fmt::format("{:#}", got.error()), c.error);
  }
}

// A sparse file of `size` bytes: it takes no room on disk, however large it reads.
void sparse_file(const fs::path& path, off_t size) {
  // O_TRUNC matters because the caller reuses one name for several sizes: the file drops to
  // nothing before it grows again.
  vn::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  // Growing a file this way leaves a hole, which reads as NUL bytes.
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
}

TEST(EngineFileRequests, AReadStopsAtTheSizeCap) {
  Tree t;
  Host host = t.host();
  const off_t cap = static_cast<off_t>(kMaxTextFileBytes);
  // The cap is inclusive: a file of exactly `kMaxTextFileBytes` is read, and one byte more is
  // refused.
  struct Case {
    const char* what;
    off_t size;
    bool read;
  } cases[] = {
      {"at the cap", cap, true},
      {"one byte past it", cap + 1, false},
      {"48 MiB", off_t{48} * 1024 * 1024, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sparse_file(t.ws / "big.bin", c.size);
    // A slice of lines is refused all the same: the whole file would be read to find them.
    for (const char* params : {R"({"path":"big.bin"})", R"({"path":"big.bin","line":1,"limit":1})"}) {
      auto got = answer_engine_request("fs/read_text_file", request_json(params), host);
      if (c.read) {
        ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
        // One line of NUL bytes: the slice is the whole file too.
        EXPECT_EQ((*got)["content"].get_ref<const std::string&>().size(), kMaxTextFileBytes);
      } else {
        ASSERT_FALSE(got);
        // The error gives the file's real size beside the cap, so for the last row it reports
        // 50331648 bytes.
        EXPECT_EQ(fmt::format("{:#}", got.error()),
                  fmt::format("read {}: the file is {} bytes; at most {} bytes are read",
                              (t.ws / "big.bin").string(), c.size, kMaxTextFileBytes));
      }
    }
  }
}

// A named pipe or a folder in the workspace is never written to, and never waited on.
TEST(EngineFileRequests, AWriteGoesToRegularFilesOnly) {
  Tree t;
  Host host = t.host();
  // Nobody reads this pipe, so a plain blocking open for writing would wait here for ever.
  ASSERT_EQ(::mkfifo((t.ws / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((t.ws / "read-fifo").c_str(), 0600), 0);
  // Someone reads this one: the open would succeed, and the write then wait for that reader.
  vn::Fd reader(::open((t.ws / "read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // The descriptor stays open until the test ends, which keeps a reader on the pipe during each
  // write request.
  ASSERT_TRUE(reader);
  struct Case {
    const char* params;
    std::string error;
  } cases[] = {
      {R"({"path":"fifo","content":"x"})",
       fmt::format("write {}: not a regular file", (t.ws / "fifo").string())},
      {R"({"path":"read-fifo","content":"x"})",
       fmt::format("write {}: not a regular file", (t.ws / "read-fifo").string())},
      {R"({"path":"sub","content":"x"})", fmt::format("write {}: Is a directory", (t.ws / "sub").string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto got = answer_engine_request("fs/write_text_file", request_json(c.params), host);
    ASSERT_FALSE(got);
    EXPECT_EQ(fmt::format("{:#}", got.error()), c.error);
  }
  // The reader got nothing (no writer left: end of file, or none ever: would block).
  char byte;
  EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "the reader got data";
  // Still a pipe, so the refusal did not come after putting a regular file in its place.
  EXPECT_TRUE(fs::is_fifo(t.ws / "fifo"));
}

TEST(EngineFileRequests, WritesInsideTheWorkspaceOnly) {
  Tree t;
  Host host = t.host();
  ::chmod((t.ws / "five.txt").c_str(), 0755);

  auto wrote =
      answer_engine_request("fs/write_text_file", request_json(R"({"path":"sub/new.txt","content":"hello"})"), host);
  ASSERT_TRUE(wrote) << fmt::format("{:#}", wrote.error());
  // A successful write answers with a JSON null, not with an object.
  EXPECT_TRUE(wrote->is_null());
  EXPECT_EQ(vn::read_file(t.ws / "sub" / "new.txt").value_or(""), "hello");

  // Replacing keeps the file itself (and its mode); a link inside the workspace writes its target.
  ASSERT_TRUE(
      answer_engine_request("fs/write_text_file", request_json(R"({"path":"link-in","content":"short"})"), host));
  // The old text was 11 bytes and the new one is 5, so a write that did not cut the file would
  // leave 6 old bytes behind.
  EXPECT_EQ(vn::read_file(t.ws / "five.txt").value_or(""), "short");
  // Writing a new file and renaming it over the requested path would have replaced the link
  // itself.
  EXPECT_TRUE(fs::is_symlink(t.ws / "link-in"));
  struct stat st {};
  ASSERT_EQ(::stat((t.ws / "five.txt").c_str(), &st), 0);
  // A freshly created replacement would not carry over this unusual mode; the mask drops the file
  // type bits.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // No content member writes an empty file.
  ASSERT_TRUE(answer_engine_request("fs/write_text_file", request_json(R"({"path":"sub/new.txt"})"), host));
  // The fallback is "x" so that a failed read cannot pass for an empty file.
  EXPECT_EQ(vn::read_file(t.ws / "sub" / "new.txt").value_or("x"), "");

  // Missing parent folders are not created. The three paths that lead outside are refused with the
  // same message a read gives, before anything is written.
  struct Refused {
    const char* params;
    std::string error;
  } refused[] = {
      {R"({"path":"missing/new.txt","content":"x"})",
       fmt::format("write {}: No such file or directory", (t.ws / "missing" / "new.txt").string())},
      {R"({"path":"../outside.txt","content":"x"})",
       fmt::format("{} is outside the workspace {}", (t.w / "outside.txt").string(), t.ws.string())},
      {R"({"path":"link-out","content":"x"})",
       fmt::format("{} is outside the workspace {}", (t.w / "outside.txt").string(), t.ws.string())},
      {R"({"path":"dangling-out","content":"x"})",
       fmt::format("{} is outside the workspace {}", (t.w / "not-yet.txt").string(), t.ws.string())},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.params);
    auto got = answer_engine_request("fs/write_text_file", request_json(c.params), host);
    ASSERT_FALSE(got);
    EXPECT_EQ(fmt::format("{:#}", got.error()), c.error);
  }
  // Nothing leaked out through the links.
  EXPECT_EQ(vn::read_file(t.w / "outside.txt").value_or(""), "secret\n");
  // An open with O_CREAT through the dangling link would have made this file.
  EXPECT_FALSE(fs::exists(t.w / "not-yet.txt"));
}

// A folder of the workspace swapped for a link to an outside folder and back, as fast as the
// kernel allows, while reads and writes go through it: every request lands inside the workspace
// or is refused; none reads the outside file or writes beside it.
TEST(EngineFileRequests, AFolderSwappedForALinkNeverLetsARequestOut) {
  Tree t;
  Host host = t.host();
  // Holds a file of the same name as the workspace's folder "d", so "d/f.txt" exists whichever of
  // the two is in place, and only the content tells which one was read.
  const fs::path out = t.w / "private";
  fs::create_directories(out);
  ::chmod(out.c_str(), 0700);
  vn::Fd secret(::open((out / "f.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(secret);
  ASSERT_TRUE(vn::write_all(secret.get(), "outside secret"));
  // Closes the file before the race starts.
  secret.reset();
  fs::create_directories(t.ws / "d");
  Tree::write(t.ws / "d" / "f.txt", "inside");
  fs::create_symlink(out, t.ws / "swap");

  // Exchanges the folder "d" and the link "swap" until told to stop.
  std::atomic<bool> stop = false;
  // Counts the exchanges that succeeded, so that the test can tell a real race from one that never
  // took place.
  std::atomic<long> swaps = 0;
  // The loop watches `stop` alone, not the thread's own stop token. A fatal assertion between here
  // and the join would return early and leave the destructor waiting for a loop that nobody ends,
  // so only counters are used there.
  std::jthread racer([&] {
    while (!stop) {
      // The exchange is atomic: both names exist at every moment, and a request finds either the
      // folder or the link, never a gap.
      if (::renameat2(AT_FDCWD, (t.ws / "d").c_str(), AT_FDCWD, (t.ws / "swap").c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });
  constexpr int kRequests = 400;
  int read_escapes = 0, write_escapes = 0, reads_inside = 0, writes_inside = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto read = answer_engine_request("fs/read_text_file", request_json(R"({"path":"d/f.txt"})"), host);
    // A refused read adds to neither counter, since a refusal is a correct answer while "d" is the
    // link.
    if (read && (*read)["content"] == "outside secret") ++read_escapes;
    if (read && (*read)["content"] == "inside") ++reads_inside;
    auto wrote = answer_engine_request("fs/write_text_file",
                                       request_json(R"({"path":"d/new.txt","content":"from the engine"})"), host);
    // Looks in the outside folder itself and not at the reply, so an escape counts even if the
    // request reported an error. The file is then removed so that the next round starts afresh.
    if (fs::exists(out / "new.txt")) {
      ++write_escapes;
      fs::remove(out / "new.txt");
    }
    if (wrote) ++writes_inside;
  }
  stop = true;
  // Joined before the checks, so the count of swaps is final and nothing is renamed while the tree
  // is taken down.
  racer.join();
  // Without a single swap, the zeros below would prove nothing.
  EXPECT_GT(swaps.load(), 0);
  // How many reads landed inside depends on timing, so that number is only shown and never
  // required.
  EXPECT_EQ(read_escapes, 0) << "of " << kRequests << " reads; " << reads_inside << " read inside";
  EXPECT_EQ(write_escapes, 0) << "of " << kRequests << " writes; " << writes_inside << " written inside";
  EXPECT_EQ(vn::read_file(out / "f.txt").value_or(""), "outside secret");
}

TEST(EnginePermissions, OutcomeFollowsTheDecision) {
  // Each "always" option is listed before its "once" counterpart, so picking "b" or "ro" shows
  // that the kind decides and not the position.
  const char* both_allows =
      R"([{"optionId":"a","kind":"allow_always","name":"Always"},{"optionId":"b","kind":"allow_once","name":"Once"},
          {"optionId":"r","kind":"reject_always"},{"optionId":"ro","kind":"reject_once"}])";
  // A decision looks for its own kind first, then for the other kind on the same side, and never
  // crosses over: Reject with only an allow option ends as "cancelled". The first option of the
  // wanted kind is final: when its id is the number 5 the outcome is "cancelled", although "b"
  // comes next. Entries that are not objects or have no text kind are passed over.
  struct Case {
    const char* name;
    Decision decision;
    const char* options;
    const char* outcome;
  } cases[] = {
      // A one-time approval never becomes a standing one while a one-time option exists.
      {"allow once prefers allow_once", Decision::AllowOnce, both_allows,
       R"({"outcome":"selected","optionId":"b"})"},
      {"allow always prefers allow_always", Decision::AllowAlways, both_allows,
       R"({"outcome":"selected","optionId":"a"})"},
      {"reject prefers reject_once", Decision::Reject, both_allows,
       R"({"outcome":"selected","optionId":"ro"})"},
      {"allow once falls back to allow_always", Decision::AllowOnce,
       R"([{"optionId":"a","kind":"allow_always"}])", R"({"outcome":"selected","optionId":"a"})"},
      {"allow always falls back to allow_once", Decision::AllowAlways,
       R"([{"optionId":"b","kind":"allow_once"}])", R"({"outcome":"selected","optionId":"b"})"},
      {"reject falls back to reject_always", Decision::Reject,
       R"([{"optionId":"a","kind":"allow_once"},{"optionId":"r","kind":"reject_always"}])",
       R"({"outcome":"selected","optionId":"r"})"},
      {"reject with only allows", Decision::Reject, R"([{"optionId":"a","kind":"allow_once"}])",
       R"({"outcome":"cancelled"})"},
      {"no options", Decision::AllowOnce, R"([])", R"({"outcome":"cancelled"})"},
      {"first match without a text id", Decision::AllowOnce,
       R"([{"optionId":5,"kind":"allow_once"},{"optionId":"b","kind":"allow_once"}])",
       R"({"outcome":"cancelled"})"},
      {"junk options skipped", Decision::AllowOnce, R"([3,{"kind":7},{"optionId":"b","kind":"allow_once"}])",
       R"({"outcome":"selected","optionId":"b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vn::dump_json(permission_outcome(c.decision, request_json(c.options))), c.outcome);
  }
}

TEST(EnginePermissions, ApproverSeesTheToolCall) {
  auto approver = std::make_shared<RecordingApprover>(Decision::AllowOnce);
  // The root is only a placeholder here, since these requests ask for a decision and open no file.
  Host host{.root = "/", .approver = approver};
  auto got = answer_engine_request("session/request_permission", request_json(R"({
      "sessionId":"s","toolCall":{"toolCallId":"t9","title":"Run tests","kind":"execute",
        "rawInput":{"command":["npm","test"]},"content":[{"type":"diff","path":"/w/a","oldText":"1","newText":"2"}]},
      "options":[{"optionId":"ok","kind":"allow_once","name":"Allow"}]})"),
                                   host);
  ASSERT_TRUE(got);
  // The outcome object is wrapped in a member of the same name, so "outcome" appears at two
  // levels.
  EXPECT_EQ(vn::dump_json(*got), R"({"outcome":{"outcome":"selected","optionId":"ok"}})");
  // Without a toolCall or options the approver is still asked, with the defaults.
  auto bare = answer_engine_request("session/request_permission", request_json(R"({"sessionId":"s"})"), host);
  ASSERT_TRUE(bare);
  EXPECT_EQ(vn::dump_json(*bare), R"({"outcome":{"outcome":"cancelled"}})");

  // What rules for reads, fetches and tools are made of: the paths, the address, the tool and the
  // skill it loads.
  for (const char* tool_call : {
           R"({"toolCallId":"t10","name":"Read","title":"Read a.txt","kind":"read",
               "rawInput":{"file_path":"/w/a.txt"},"locations":[{"path":"/w/a.txt","line":1},{"line":2}]})",
           R"({"toolCallId":"t11","title":"Fetch https://x.example/","kind":"fetch",
               "rawInput":{"url":"https://x.example/","path":7},"_meta":{"claudeCode":{"toolName":"WebFetch"}}})",
           R"({"toolCallId":"t12","name":"Skill","title":"Load skill: lint","kind":"other",
               "rawInput":{"skill":"lint"}})",
       }) {
    // The doubled braces are fmt's escape for single ones. With no options to choose from the
    // reply does not matter here; only what the approver receives is checked below.
    ASSERT_TRUE(answer_engine_request(
        "session/request_permission",
        request_json(fmt::format(R"({{"sessionId":"s","toolCall":{},"options":[]}})", tool_call)), host));
  }

  auto seen = approver->seen();
  // Two requests above and three from the loop, in the order they were made. The check is fatal
  // because the lines below index up to 4.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], (PermissionRequest{"t9", "Run tests", "execute", {{"/w/a", "1", "2"}}, "npm test"}));
  // The defaults for a request that describes nothing: an empty id, the title "agent action" and
  // the kind "other".
  EXPECT_EQ(seen[1], (PermissionRequest{"", "agent action", "other", {}, std::nullopt}));
  // The path appears twice, once from `file_path` and once from the first location: repeats are
  // kept. The location that has only a line adds nothing.
  EXPECT_EQ(
      seen[2],
      (PermissionRequest{
          "t10", "Read a.txt", "read", {}, std::nullopt, {"/w/a.txt", "/w/a.txt"}, std::nullopt, "Read"}));
  // The `path` of 7 is not text, so there are no paths, only the address. With no `name` in the
  // tool call, the tool comes from `_meta`.
  EXPECT_EQ(seen[3], (PermissionRequest{"t11",
                                        "Fetch https://x.example/",
                                        "fetch",
                                        {},
                                        std::nullopt,
                                        {},
                                        "https://x.example/",
                                        "WebFetch"}));
  EXPECT_EQ(seen[4].tool, "Skill");
  EXPECT_EQ(seen[4].skill, "lint");
  EXPECT_EQ(seen[3].skill, std::nullopt);
}

TEST(EngineRequests, RepliesGoBackOverTheEnginesInput) {
  Tree t;
  // The approver always rejects, so the permission reply further down must choose the reject
  // option.
  auto approver = std::make_shared<RecordingApprover>(Decision::Reject);
  FakeEngine engine(t.ws, approver);
  // A method that the host does not support still gets a reply, with JSON-RPC's internal error
  // code, so the engine is not left waiting. The id goes back as it came, here a string and below
  // numbers.
  engine.send(request_json(R"({"jsonrpc":"2.0","id":"req-1","method":"terminal/create","params":{"command":"ls"}})"));
  EXPECT_EQ(
      engine.read_line(),
      R"({"jsonrpc":"2.0","id":"req-1","error":{"code":-32603,"message":"method not supported: terminal/create"}})");
  engine.send(request_json(
      R"({"jsonrpc":"2.0","id":4,"method":"fs/read_text_file","params":{"path":"five.txt","limit":1}})"));
  EXPECT_EQ(engine.read_line(), R"({"jsonrpc":"2.0","id":4,"result":{"content":"a"}})");
  engine.send(request_json(
      R"({"jsonrpc":"2.0","id":5,"method":"fs/write_text_file","params":{"path":"sub/x","content":"1"}})"));
  // A null result is still written out, since a JSON-RPC response needs a result or an error.
  EXPECT_EQ(engine.read_line(), R"({"jsonrpc":"2.0","id":5,"result":null})");
  engine.send(request_json(R"({"jsonrpc":"2.0","id":6,"method":"session/request_permission",
                       "params":{"toolCall":{"toolCallId":"t"},"options":[{"optionId":"no","kind":"reject_once"}]}})"));
  EXPECT_EQ(engine.read_line(),
            R"({"jsonrpc":"2.0","id":6,"result":{"outcome":{"outcome":"selected","optionId":"no"}}})");
}

// Blocks every decision until released, to show that other requests do not wait for it.
class RequestGateApprover : public Approver {
 public:
  Decision decide(const PermissionRequest&) override {
    std::unique_lock lock(mu_);
    // The condition is tested under the lock, so a call that comes after `open` returns at once
    // and a spurious wakeup goes back to waiting.
    cv_.wait(lock, [&] { return open_; });
    return Decision::AllowOnce;
  }
  void open() {
    std::lock_guard lock(mu_);
    // Never set back, so the gate stays open for later decisions too.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by `mu_`.
  bool open_ = false;
};

TEST(EngineRequests, AWaitingPermissionDoesNotHoldUpOtherTraffic) {
  Tree t;
  auto gate = std::make_shared<RequestGateApprover>();
  FakeEngine engine(t.ws, gate);
  // Sent first, so answering it on the thread that reads the engine's messages would block the two
  // messages that follow.
  engine.send(request_json(R"({"jsonrpc":"2.0","id":1,"method":"session/request_permission",
                       "params":{"options":[{"optionId":"y","kind":"allow_once"}]}})"));
  engine.send(
      request_json(R"({"jsonrpc":"2.0","id":2,"method":"fs/read_text_file","params":{"path":"five.txt","line":5}})"));
  engine.send(request_json(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s",
                       "update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"still here"}}}})"));
  // The reply to id 2 has to come before that to id 1, as the gate is still shut. These checks do
  // not end the test when they fail, so the gate below is opened in any case and the waiting
  // decision can finish.
  EXPECT_EQ(engine.read_line(), R"({"jsonrpc":"2.0","id":2,"result":{"content":"e"}})");
  EXPECT_EQ(engine.next_event(), AcpEvent(AcpEvent::MessageChunk{"still here"}));
  gate->open();
  // The held request is answered late but under its own id, which is how the engine can match
  // replies that arrive out of order.
  EXPECT_EQ(engine.read_line(),
            R"({"jsonrpc":"2.0","id":1,"result":{"outcome":{"outcome":"selected","optionId":"y"}}})");
}

}  // namespace
}  // namespace vn_engine
