/*
 * Checks the store of installed agents: the JSON list in installed.json, the download folders its
 * records point to, the command paths inside those folders and the file digest. The tests work on
 * real files below a temporary folder and compare both the returned values and what is left on
 * disk. Reading comes in two kinds that the tests hold against each other: load_installed_in
 * answers an empty list for a file it cannot use, while read_installed returns an error, and
 * adding or removing a record stops with that same error. Deleting is checked from both sides, for
 * what must go and for what must survive.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"
#include "vn_base/fs.hpp"
#include "vn_core/acp_registry.hpp"

namespace {

namespace fs = std::filesystem;
namespace reg = vn_core::acp_registry;
using reg::Installed;

// Gives each test its own temporary tree. SetUp only computes the engines path and does not create
// it, so a test can begin with no folder at all; write() and folder() create it when needed.
class InstalledEngines : public testing::Test {
 protected:
  void SetUp() override {
    auto t = vn::TempDir::create("vn-engines");
    ASSERT_TRUE(t);
    tmp_ = std::move(*t);
    // Two levels below the temporary root, so that tests can put an "outside" folder next to
    // "data" and can use "data" itself as the value of VN_DATA_DIR.
    engines = tmp_.path() / "data" / "engines";
  }
  // The fallback text makes a missing file show up as a plain mismatch in a comparison instead of
  // ending the test program.
  std::string file_text() const { return vn::read_file(engines / "installed.json").value_or("(unreadable)"); }
  void write(std::string_view text) {
    fs::create_directories(engines);
    // A failed ASSERT leaves only this helper, not the test that called it; the test is still
    // marked as failed.
    ASSERT_TRUE(vn::write_file_atomic(engines / "installed.json", text));
  }
  // Creates a download folder such as "agent/1.0" with one file in it, so it is not empty, and
  // returns its full path. EXPECT is used because ASSERT cannot be used in a function that returns
  // a value.
  fs::path folder(const std::string& rel) {
    fs::create_directories(engines / rel);
    EXPECT_TRUE(vn::write_file_atomic(engines / rel / "agent", "#!/bin/sh\n"));
    return engines / rel;
  }

  vn::TempDir tmp_;
  fs::path engines;
};

// A record without a download: env and dir keep their defaults, so removing it has no folder to
// delete. Equal ids give equal records, which lets tests build the expected value again.
Installed npx_record(std::string id) {
  return Installed{
      .id = id, .name = "Agent " + id, .version = "1.0", .command = "npx", .args = {"-y", "@x/" + id}};
}

TEST_F(InstalledEngines, FirstChangesCreateTheFile) {
  EXPECT_TRUE(reg::load_installed_in(engines).empty());
  ASSERT_TRUE(reg::read_installed(engines));
  EXPECT_TRUE(reg::read_installed(engines)->empty());
  // Neither way of reading may create the folder; a missing file simply counts as an empty list.
  EXPECT_FALSE(fs::exists(engines));

  // Removing an unknown id is a success: no record comes back, the folder part reports no error,
  // and the list is still written, here as "[]".
  auto removed = reg::remove_installed_in(engines, "nobody");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->first, std::nullopt);
  EXPECT_TRUE(removed->second);
  EXPECT_EQ(file_text(), "[]");

  // Start again without a folder, so that adding has to create it as well.
  fs::remove_all(tmp_.path() / "data");
  auto added = reg::add_installed_in(engines, npx_record("a"));
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, std::nullopt);
  EXPECT_EQ(reg::load_installed_in(engines), std::vector<Installed>{npx_record("a")});
  // Only the record is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(engines), {}), 1);

  // The data folder's own engines folder.
  ScopedEnv data("VN_DATA_DIR", (tmp_.path() / "data").string());
  // The variant without a path must find the same file through VN_DATA_DIR, in its "engines"
  // subfolder.
  EXPECT_EQ(reg::load_installed(), std::vector<Installed>{npx_record("a")});
}

TEST_F(InstalledEngines, PrettyLayoutAndRoundTrip) {
  ASSERT_TRUE(reg::save_installed_in(engines, {}));
  EXPECT_EQ(file_text(), "[]");

  // The first record holds what is easy to get wrong: quotes, a non-ASCII letter, an empty
  // version, and env keys given out of order. "A" is written before "b" because upper-case letters
  // come first in byte order.
  const std::vector<Installed> records = {
      Installed{.id = "bin-agent",
                .name = "Bin \"Agent\" ü",
                .version = "",
                .command = "/data/engines/bin-agent/current/bin/agent",
                .args = {"--acp"},
                .env = {{"b", "2"}, {"A", "1"}},
                .dir = fs::path("/data/engines/bin-agent/current")},
      npx_record("n"),
  };
  ASSERT_TRUE(reg::save_installed_in(engines, records));
  // The text is compared exactly, so key order, two-space indent, the missing final newline, and
  // the explicit "env": {} and "dir": null are all part of the format. Changing the writer means
  // changing this text.
  EXPECT_EQ(file_text(), R"([
  {
    "id": "bin-agent",
    "name": "Bin \"Agent\" ü",
    "version": "",
    "command": "/data/engines/bin-agent/current/bin/agent",
    "args": [
      "--acp"
    ],
    "env": {
      "A": "1",
      "b": "2"
    },
    "dir": "/data/engines/bin-agent/current"
  },
  {
    "id": "n",
    "name": "Agent n",
    "version": "1.0",
    "command": "npx",
    "args": [
      "-y",
      "@x/n"
    ],
    "env": {},
    "dir": null
  }
])");
  EXPECT_EQ(reg::read_installed(engines).value(), records);

  // A folder name that is not UTF-8 cannot be written, and nothing is.
  auto bad = records;
  // The byte e9 begins a three-byte sequence in UTF-8, and nothing follows it here, so the path
  // cannot become a JSON string.
  bad[0].dir = fs::path("/data/engines/caf\xe9");
  auto saved = reg::save_installed_in(engines, bad);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "path contains invalid UTF-8 characters");
  // The earlier list must survive the failed save in full, including the second record, which was
  // fine in itself.
  EXPECT_EQ(reg::read_installed(engines).value(), records);
}

TEST_F(InstalledEngines, LenientReadingOfGoodFiles) {
  struct Case {
    std::string text;
    std::vector<Installed> expected;
  };
  const Installed plain{.id = "a", .name = "A", .version = "1", .command = "npx", .args = {"x"}};
  // The same record with the two optional fields filled in; the cases below expect one or the
  // other.
  Installed full = plain;
  full.env = {{"K", "v"}};
  full.dir = fs::path("/e/a/1");
  // Accepted are trailing white space, absent or empty optional fields, unknown keys even when
  // repeated, and records written as arrays. An array lists the values in the order id, name,
  // version, command, args, env, dir and may stop after args, so both five and seven elements
  // work.
  const std::vector<Case> cases = {
      {"[]  \n", {}},
      {R"([{"id": "a", "name": "A", "version": "1", "command": "npx", "args": ["x"]}])", {plain}},
      {R"([{"id": "a", "name": "A", "version": "1", "command": "npx", "args": ["x"], "env": {}, "dir": null}])",
       {plain}},
      {R"([{"id": "a", "extra": 1, "extra": 2, "name": "A", "version": "1", "command": "npx", "args": ["x"]}])",
       {plain}},
      {R"([["a", "A", "1", "npx", ["x"]], ["a", "A", "1", "npx", ["x"], {"K": "v"}, "/e/a/1"]])",
       {plain, full}},
      {R"([{"id": "a", "name": "A", "version": "1", "command": "npx", "args": ["x"], "env": {"K": "v"},
            "dir": "/e/a/1"}])",
       {full}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    // On a good file the forgiving and the strict reader must agree.
    EXPECT_EQ(reg::load_installed_in(engines), c.expected);
    auto strict = reg::read_installed(engines);
    ASSERT_TRUE(strict) << strict.error().message();
    EXPECT_EQ(*strict, c.expected);
  }
  // An unknown key is gone after the next save.
  write(
      R"([{"id": "a", "name": "A", "version": "1", "command": "npx", "args": ["x"], "note": "hand-written"}])");
  // Adding rewrites the whole file from the parsed records, so anything the parser skipped does
  // not come back.
  ASSERT_TRUE(reg::add_installed_in(engines, npx_record("b")));
  EXPECT_EQ(file_text().find("hand-written"), std::string::npos);
  EXPECT_EQ(reg::read_installed(engines).value(), (std::vector<Installed>{plain, npx_record("b")}));
}

TEST_F(InstalledEngines, DamagedFilesAreNeverOverwritten) {
  const fs::path file = engines / "installed.json";
  // Each text is paired with a hint the error must contain: the field at fault, the wrong number
  // of array elements, or the line of the syntax error. A known key given twice is refused, unlike
  // a repeated unknown one. An empty file is damaged too, whereas a missing file is an empty list.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id": "a"})", "object"},
      {R"([{"id": "a", "name": "A", "version": "1", "command": "npx"}])", "args"},
      {R"([{"id": "a", "name": "A", "version": "1", "command": "npx", "args": "x"}])", "args"},
      {R"([{"id": "a", "id": "b", "name": "A", "version": "1", "command": "npx", "args": []}])", "id"},
      {R"([{"id": "a", "name": "A", "version": null, "command": "npx", "args": []}])", "version"},
      {R"([{"id": "a", "name": "A", "version": "1", "command": "npx", "args": [], "env": null}])", "env"},
      {R"([{"id": "a", "name": "A", "version": "1", "command": "npx", "args": [], "env": {"K": 1}}])", "env"},
      {R"([{"id": "a", "name": "A", "version": "1", "command": "npx", "args": [], "dir": 5}])", "dir"},
      {R"([["a", "A", "1", "npx"]])", "4"},
      {R"([["a", "A", "1", "npx", [], {}, null, "eighth"]])", "8"},
      {"[\n  {\"id\": \"a\",}\n]", "line 2"},
      {R"([] [])", "line 1"},
      {"", "line 1"},
  };
  for (const auto& [text, hint] : cases) {
    SCOPED_TRACE(text);
    write(text);
    // The forgiving reader hides the damage, so its empty answer must not be taken as the basis
    // for a save.
    EXPECT_TRUE(reg::load_installed_in(engines).empty());
    const std::string prefix = file.string() + " is damaged (";
    const std::string suffix = "); fix or delete it, nothing was changed";
    auto strict = reg::read_installed(engines);
    ASSERT_FALSE(strict);
    EXPECT_TRUE(strict.error().message().starts_with(prefix)) << strict.error().message();
    EXPECT_TRUE(strict.error().message().ends_with(suffix)) << strict.error().message();
    EXPECT_NE(strict.error().message().find(hint), std::string::npos) << strict.error().message();
    // Longer than prefix and suffix together means there is a reason between the brackets.
    EXPECT_GT(strict.error().message().size(), prefix.size() + suffix.size());

    auto added = reg::add_installed_in(engines, npx_record("new"));
    ASSERT_FALSE(added);
    // Both changes read strictly first and pass the error on unaltered, before anything is
    // written.
    EXPECT_EQ(added.error().message(), strict.error().message());
    auto removed = reg::remove_installed_in(engines, "a");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), strict.error().message());
    // Compared byte for byte, so that a hand-edited file can still be repaired by its owner.
    EXPECT_EQ(file_text(), text);
  }

  // Bytes that are not UTF-8, and a folder where the file should be, cannot be read at all.
  write("[\"caf\xe9\"]");
  auto latin = reg::read_installed(engines);
  ASSERT_FALSE(latin);
  EXPECT_TRUE(latin.error().message().starts_with("could not read " + file.string() + ": ")) << latin.error().message();
  EXPECT_FALSE(reg::add_installed_in(engines, npx_record("new")));
  // The helper gets these bytes back through vn::read_file, so it is read_installed that objects
  // to the encoding.
  EXPECT_EQ(file_text(), "[\"caf\xe9\"]");

  fs::remove(file);
  // A folder can be opened but not read as a file, which makes the system's own error text appear
  // after the path.
  fs::create_directory(file);
  auto folder = reg::read_installed(engines);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "could not read " + file.string() + ": Is a directory");
  EXPECT_TRUE(reg::load_installed_in(engines).empty());
  EXPECT_FALSE(reg::remove_installed_in(engines, "a"));
  EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(InstalledEngines, ReplacingAndRemovingRecordsAndTheirFolders) {
  // Both versions share the parent "agent"; the steps below depend on which of the two is deleted
  // first.
  const fs::path v1 = folder("agent/1.0");
  const fs::path v2 = folder("agent/2.0");
  Installed old_rec{.id = "agent",
                    .name = "Agent",
                    .version = "1.0",
                    .command = (v1 / "agent").string(),
                    .args = {},
                    .dir = v1};
  ASSERT_TRUE(reg::add_installed_in(engines, old_rec));
  ASSERT_TRUE(reg::add_installed_in(engines, npx_record("other")));

  // Re-installing into the same folder (written another way) keeps it; the record moves to the end.
  Installed same = old_rec;
  // As paths the two spellings compare unequal. If add_installed_in compared them as written, it
  // would take v1 for an outdated folder and delete the files just installed.
  same.dir = fs::path(v1.string() + "//");
  auto replaced = reg::add_installed_in(engines, same);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(*replaced, old_rec);
  EXPECT_TRUE(fs::exists(v1 / "agent"));
  // The record is stored with the folder spelled as it was given, trailing slashes included.
  EXPECT_EQ(reg::read_installed(engines).value(), (std::vector<Installed>{npx_record("other"), same}));

  // Another version's folder replaces it: the old folder goes, the shared parent stays.
  Installed newer = old_rec;
  newer.version = "2.0";
  newer.dir = v2;
  ASSERT_TRUE(reg::add_installed_in(engines, newer));
  EXPECT_FALSE(fs::exists(v1));
  EXPECT_TRUE(fs::exists(v2 / "agent"));

  // Removing it deletes its folder and the parent left empty.
  auto removed = reg::remove_installed_in(engines, "agent");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->first, newer);
  // The pair separates two outcomes: first is the record taken out, second is the result of
  // deleting its folder.
  EXPECT_TRUE(removed->second);
  EXPECT_FALSE(fs::exists(engines / "agent"));
  EXPECT_EQ(reg::read_installed(engines).value(), std::vector<Installed>{npx_record("other")});

  // A record whose folder lies outside keeps the folder, and says so.
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  Installed stray{.id = "stray", .name = "S", .version = "1", .command = "x", .args = {}, .dir = outside};
  ASSERT_TRUE(reg::add_installed_in(engines, stray));
  auto refused = reg::remove_installed_in(engines, "stray");
  // The outer result still succeeds although the folder stays; only the inner one carries the
  // refusal. A caller has to look at both.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->first, stray);
  ASSERT_FALSE(refused->second);
  EXPECT_EQ(refused->second.error().message(),
            "refusing to delete " + outside.string() + ": it is outside " + engines.string());
  EXPECT_TRUE(fs::exists(outside));

  // Two records with one id (edited by hand): only the first is touched.
  Installed twin1 = npx_record("twin"), twin2 = npx_record("twin");
  twin2.version = "2.0";
  // Saving does not check for repeated ids, which makes it possible to set up this state.
  ASSERT_TRUE(reg::save_installed_in(engines, {twin1, npx_record("other"), twin2}));
  auto first = reg::remove_installed_in(engines, "twin");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, twin1);
  EXPECT_EQ(reg::read_installed(engines).value(), (std::vector<Installed>{npx_record("other"), twin2}));
  Installed twin3 = npx_record("twin");
  twin3.version = "3.0";
  ASSERT_TRUE(reg::save_installed_in(engines, {twin1, twin2}));
  // The first match is replaced and the new record goes to the end: twin1, twin2 plus twin3
  // becomes twin2, twin3, and twin1 is returned.
  EXPECT_EQ(reg::add_installed_in(engines, twin3).value(), twin1);
  EXPECT_EQ(reg::read_installed(engines).value(), (std::vector<Installed>{twin2, twin3}));
}

// Each change reads the list, alters it and writes it back, so two overlapping changes could drop
// a record unless they are serialised. Eight threads add 12 records each and take out those with i
// = 0, 3, 6 and 9, so 64 of 96 must remain.
TEST_F(InstalledEngines, ConcurrentAddsLoseNothing) {
  constexpr int kThreads = 8, kEach = 12;
  // Holds the threads until all have started, to make their changes overlap.
  std::latch start(kThreads);
  std::vector<std::jthread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        if (!reg::add_installed_in(engines, npx_record(fmt::format("t{}-{}", t, i)))) ++failures;
        // A thread removes only an id it has just added itself, so a failure here cannot come from
        // another thread's removal.
        if (i % 3 == 0 && !reg::remove_installed_in(engines, fmt::format("t{}-{}", t, i))) ++failures;
      }
    });
  }
  // Destroying the jthreads joins them. This must come before the counter and the file are looked
  // at.
  threads.clear();
  EXPECT_EQ(failures, 0);
  auto records = reg::read_installed(engines);
  ASSERT_TRUE(records) << records.error().message();
  // The order of records depends on how the threads were scheduled, so ids are compared as sets.
  std::set<std::string> ids;
  for (const auto& r : *records) ids.insert(r.id);
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      if (i % 3 != 0) expected.insert(fmt::format("t{}-{}", t, i));
  EXPECT_EQ(ids, expected);
  // A set would hide a record written twice; the plain count does not.
  EXPECT_EQ(records->size(), expected.size());
}

TEST_F(InstalledEngines, RemoveDownloadStaysInsideTheEnginesFolder) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside / "keep");
  folder("id/1.0");
  // One link sits directly in the engines folder and one at the depth of a version folder. Their
  // names lie inside, but both lead out.
  fs::create_directory_symlink(outside, engines / "link-out");
  fs::create_directory_symlink(outside, engines / "id" / "linked-version");

  // Refused are places outside, whether reached directly, through ".." or through a link, and the
  // engines folder itself in three spellings. "id/.." is one of these, since it resolves to the
  // engines folder.
  const std::vector<fs::path> refused = {
      outside,
      engines / ".." / ".." / "outside",
      engines / "link-out",
      engines / "link-out" / "keep",
      engines / "id" / "linked-version",
      engines,
      fs::path(engines.string() + "/"),
      engines / "id" / "..",
  };
  for (const auto& dir : refused) {
    auto r = reg::remove_download(engines, dir);
    ASSERT_FALSE(r) << dir;
    // The message repeats the path as it was passed in, not the resolved one.
    EXPECT_EQ(r.error().message(), "refusing to delete " + dir.string() + ": it is outside " + engines.string());
  }
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::exists(engines / "id" / "1.0" / "agent"));

  // Gone already: nothing to do. The engines folder itself missing: likewise.
  EXPECT_TRUE(reg::remove_download(engines, engines / "id" / "9.9"));
  // The folder passed second does exist, but under another engines folder, so it has to stay.
  EXPECT_TRUE(reg::remove_download(tmp_.path() / "no-engines", engines / "id" / "1.0"));
  EXPECT_TRUE(fs::exists(engines / "id" / "1.0"));

  // A version folder goes; its parent stays while it holds another entry, then goes too.
  folder("id/2.0");
  EXPECT_TRUE(reg::remove_download(engines, engines / "id" / "1.0"));
  EXPECT_FALSE(fs::exists(engines / "id" / "1.0"));
  EXPECT_TRUE(fs::exists(engines / "id" / "2.0"));
  // Removes the link itself, not its target. While it was there, "id" would not have become empty.
  fs::remove(engines / "id" / "linked-version");
  // The trailing slash must not matter, neither for finding the folder nor for finding its parent.
  EXPECT_TRUE(reg::remove_download(engines, engines / "id" / "2.0/"));
  EXPECT_FALSE(fs::exists(engines / "id"));
  EXPECT_TRUE(fs::exists(engines));
  // A folder directly inside the engines folder never takes the engines folder with it.
  folder("flat");
  EXPECT_TRUE(reg::remove_download(engines, engines / "flat"));
  EXPECT_TRUE(fs::exists(engines));
  EXPECT_TRUE(fs::exists(outside / "keep"));

  // An unpacked archive may hold links that lead out (lib -> a system folder): deleting the
  // download removes the links, never what they point at.
  ASSERT_TRUE(vn::write_file_atomic(outside / "keep" / "data", "precious"));
  const fs::path unpacked = folder("linked/1.0");
  // A link to a folder, a link to a file, and a link one level deeper, so the recursive delete
  // meets links below the top level too.
  fs::create_directory_symlink(outside, unpacked / "lib");
  fs::create_symlink(outside / "keep" / "data", unpacked / "data");
  fs::create_directories(unpacked / "deep");
  fs::create_directory_symlink(outside / "keep", unpacked / "deep" / "up");
  EXPECT_TRUE(reg::remove_download(engines, unpacked));
  EXPECT_FALSE(fs::exists(engines / "linked"));
  EXPECT_EQ(vn::read_file(outside / "keep" / "data").value_or(""), "precious");
}

TEST_F(InstalledEngines, CommandInsideItsFolder) {
  const fs::path dir = folder("agent/1.0");
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside / "bin");
  fs::create_directories(dir / "lib");
  ASSERT_TRUE(vn::write_file_atomic(dir / "lib" / "main", "x"));
  // Links of each kind: two that lead out, one whose target is missing, and two relative ones that
  // stay inside. A relative target counts from the folder holding the link, so "bin" means "lib"
  // next to it.
  fs::create_directory_symlink(outside / "bin", dir / "bin-out");
  fs::create_symlink(outside / "bin" / "tool", dir / "tool-out");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_directory_symlink("lib", dir / "bin");
  fs::create_symlink("../lib/main", dir / "lib" / "self");

  // Leading "./" parts are dropped, however many, while one further in is kept. "..x" is an
  // ordinary name, and a path that does not exist yet is fine. Links are checked but not resolved
  // in the answer: "bin/main" stays "bin/main".
  const std::vector<std::pair<std::string, fs::path>> accepted = {
      {"./bin/agent", dir / "bin/agent"},
      {"././bin/agent", dir / "bin/agent"},
      {"bin/./x", dir / "bin/./x"},
      {"..x/run", dir / "..x/run"},
      {"", dir},
      {"./", dir},
      {"bin/main", dir / "bin/main"},
      {"lib/self", dir / "lib/self"},
      {"not/there/yet", dir / "not/there/yet"},
  };
  for (const auto& [command, expected] : accepted) {
    auto got = reg::command_in(dir, command);
    ASSERT_TRUE(got) << command << ": " << got.error().message();
    EXPECT_EQ(*got, expected) << command;
  }
  // Taking "./" off ".//etc/passwd" leaves an absolute path, and joining that to a folder would
  // discard the folder. "dangling" is refused although its missing target would lie inside, unlike
  // a missing path without a link.
  const std::vector<std::string> refused = {"/usr/bin/env", "../x",     "bin/../../x", ".//etc/passwd", "..",
                                            "bin-out/tool", "tool-out", "dangling",    "./bin-out"};
  for (const auto& command : refused) {
    auto got = reg::command_in(dir, command);
    ASSERT_FALSE(got) << command;
    EXPECT_EQ(got.error().message(), "the agent's command " + command + " is outside its folder");
  }
  // A NUL ends the path every system call sees early: "lib/main\0/x" would be recorded as one
  // path and run as another.
  using namespace std::string_literals;
  // The s suffix keeps the bytes after a NUL; a plain literal would be cut off there. A newline
  // and DEL (7f) are refused as well.
  for (const std::string& command : {"lib/main\0/x"s, "lib/main\0"s, "bin/agent\n"s, "lib/\x7f"s}) {
    auto got = reg::command_in(dir, command);
    ASSERT_FALSE(got) << command;
    EXPECT_EQ(got.error().message(), "the agent's command holds a control character");
  }
}

TEST_F(InstalledEngines, DigestErrors) {
  fs::create_directories(engines);
  ASSERT_TRUE(vn::write_file_atomic(engines / "empty", ""));
  // An empty file is not an error: it has the digest of zero bytes, given in lower-case hex.
  EXPECT_EQ(reg::sha256_file(engines / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Errors are the bare system texts without the path, so a caller has to add which file was
  // meant.
  EXPECT_EQ(reg::sha256_file(engines / "missing").error().message(), "No such file or directory");
  EXPECT_EQ(reg::sha256_file(engines).error().message(), "Is a directory");
}

}  // namespace
