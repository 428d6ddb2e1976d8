/*
 * Exercises file helpers against real temporary folders: atomic writes, cleanup, the check of
 * parent folders, and opening files beneath a folder descriptor. The parent check gets a tree of
 * links in which some routes cross a folder that anyone can write. The tests of opening beneath a
 * folder build a fresh Beneath tree each time and run against two openers through one parameter,
 * so both must give the same results and the same error texts.
 */
#include "vn_base/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

TEST(Fs, AtomicWriteReplacesAndSetsMode) {
  auto dir = vn::TempDir::create();
  ASSERT_TRUE(dir);
  auto p = dir->path() / "token";
  ASSERT_TRUE(vn::write_file_atomic(p, "one", 0600));
  ASSERT_TRUE(vn::write_file_atomic(p, "two", 0600));
  EXPECT_EQ(vn::read_file(p).value(), "two");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(vn::write_file_atomic(dir->path() / "pub", "x", 0644));
  ASSERT_EQ(::stat((dir->path() / "pub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only the two files: no temporary left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir->path()), {}), 2);
}

TEST(Fs, ErrorsAndTempDirCleanup) {
  // Declared outside the block so that the path outlives the TempDir, whose end is what should
  // remove the folder.
  std::filesystem::path kept;
  {
    auto dir = vn::TempDir::create("vn-test");
    ASSERT_TRUE(dir);
    kept = dir->path();
    struct stat st{};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto missing = vn::read_file(kept / "nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
    auto bad = vn::write_file_atomic(kept / "no-dir" / "f", "x");
    ASSERT_FALSE(bad);
    // Only the system's words are looked for, so the context wrapped around them may change
    // without breaking this test.
    EXPECT_NE(fmt::format("{:#}", bad.error()).find("No such file or directory"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// The folders above one of the user's own are judged where the path really leads: through every
// link on the way (a link to a link included) and with ".." taken after the link before it, as the
// kernel walks it, not as the path reads.
TEST(Fs, OwnParentsAreJudgedAsTheKernelResolvesThePath) {
  namespace fs = std::filesystem;
  auto tmp = vn::TempDir::create("vn-parents");
  ASSERT_TRUE(tmp) << tmp.error();
  const fs::path t = tmp->path();
  const fs::path home = t / "home", real = t / "real", open = t / "open", sticky = t / "sticky";
  // Folders made here get their mode through the umask, so the open modes are set afterwards with
  // chmod, which ignores it.
  for (const auto& f : {home / "sub", real / "state", open / "x", sticky / "vendrel"}) fs::create_directories(f);
  ::chmod(open.c_str(), 0777);
  ::chmod(sticky.c_str(), 01777);
  // home/L -> open/N -> real: a second link, in a folder anyone can write, on the way to real.
  fs::create_symlink(real, open / "N");
  fs::create_symlink(open / "N", home / "L");
  // home/up -> open/x: home/up/.. is open, not home.
  fs::create_symlink(open / "x", home / "up");
  // A relative target is resolved from the folder that holds the link: mine2 leads to home/mine,
  // and that to t/real.
  fs::create_symlink("../real", home / "mine");
  fs::create_symlink("mine", home / "mine2");
  fs::create_symlink(sticky, home / "tmp");
  struct Case {
    const char* what;
    fs::path folder;
    bool accepted;
  };
  // In home/up/../vendrel, up leads to open/x and ".." then to open, so the folder judged is
  // open/vendrel; read as plain text it would be home/vendrel and pass. In the same way
  // home/mine/../home goes to real, up to t, and down to home, which is accepted.
  const std::vector<Case> cases = {
      {"plain folders of the user's own", home / "sub" / "state", true},
      {"a folder not made yet", home / "sub" / "new", true},
      {"a relative link of the user's to a folder of theirs", home / "mine" / "state", true},
      {"a link to a link, both of the user's own folders", home / "mine2" / "state", true},
      {"'..' after a folder", home / "sub" / ".." / "sub", true},
      {"'..' after a link to a folder of the user's", home / "mine" / ".." / "home", true},
      {"a folder anyone can write, with the sticky bit", home / "tmp" / "vendrel", true},
      {"the second link of two lies in a folder anyone can write", home / "L" / "state", false},
      {"'..' after a link leads into a folder anyone can write", home / "up" / ".." / "vendrel", false},
      {"the folder itself a link through that folder", home / "L", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = vn::check_own_parents(c.folder);
    EXPECT_EQ(bool(checked), c.accepted) << (checked ? std::string("accepted") : checked.error().full());
    if (!checked) {
      // Each refused case crosses the folder open, so one message fits them all, and it must name
      // that folder rather than the link that led there.
      EXPECT_NE(checked.error().full().find(open.native() + " is open to other users"), std::string::npos)
          << checked.error().full();
    }
  }
}

}  // namespace

namespace beneath {

namespace fs = std::filesystem;

// <tmp>/top/in is the folder opened; <tmp>/top/secret and <tmp>/top/out lie beside it.
struct Beneath {
  // The order of these members matters: top and in are built from tmp's path, so tmp must be
  // initialised first. Destruction runs the other way, closing dir before the tree is removed.
  vn::TempDir tmp = *vn::TempDir::create("vn-beneath");
  fs::path top = tmp.path() / "top";
  fs::path in = top / "in";
  vn::Fd dir;

  Beneath() {
    fs::create_directories(in / "sub");
    fs::create_directories(top / "out");
    write(in / "sub" / "f.txt", "inside");
    write(top / "secret", "outside");
    fs::create_symlink(top / "secret", in / "abs-out");
    fs::create_symlink("../secret", in / "rel-out");
    fs::create_symlink("sub/f.txt", in / "rel-in");
    fs::create_symlink("sub", in / "dir-in");
    fs::create_symlink(top / "out", in / "dir-out");
    // /proc/self/root leads to the process's own root, so this link reaches top by a detour
    // through /proc; following it would make magic/secret the file outside.
    fs::create_symlink("/proc/self/root" + top.string(), in / "magic");
    // O_PATH gives a descriptor that can serve as the starting point of a lookup but cannot itself
    // be read.
    dir = vn::Fd(::open(in.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  // ASSERT_TRUE returns from the function it stands in, which compiles only where the return type
  // is void; a constructor cannot hold it, hence this helper.
  static void write(const fs::path& p, std::string_view text) { ASSERT_TRUE(vn::write_file_atomic(p, text)); }
};

// Reads at most 64 bytes from offset 0 without moving the file position, enough for the short
// texts written by Beneath. A failed read and an empty file both give an empty string.
std::string read_fd(const vn::Fd& fd) {
  std::string out(64, '\0');
  const ssize_t n = ::pread(fd.get(), out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

using Opener = vn::Result<vn::Fd> (*)(int, const fs::path&, int, mode_t);

// Both ways of opening, the kernel's one-step resolution and the walk that stands in for it.
class OpenBeneath : public ::testing::TestWithParam<Opener> {};

TEST_P(OpenBeneath, OpensBeneathTheFolderThroughNoLink) {
  Beneath b;
  ASSERT_TRUE(b.dir);
  const Opener open = GetParam();
  // Errors about leaving the folder name the whole path, while errors about links name the link
  // met: magic/secret reports only magic. In sub/../../secret the first ".." returns to the folder
  // and the second climbs above it, so it is refused although it starts inside.
  struct Case {
    std::string path;
    std::string want;  // the content read, or the error
  } cases[] = {
      {"sub/f.txt", "inside"},
      {"./sub//f.txt", "inside"},
      {"../secret", "../secret leads out of its folder"},
      {"sub/../../secret", "sub/../../secret leads out of its folder"},
      {(b.top / "secret").string(), (b.top / "secret").string() + " leads out of its folder"},
      {"abs-out", "abs-out is a symbolic link"},
      {"rel-out", "rel-out is a symbolic link"},
      {"magic/secret", "magic is a symbolic link"},
      {"dir-out/x", "dir-out is a symbolic link"},
      // Links that stay inside are refused as well: no level is ever a link.
      {"rel-in", "rel-in is a symbolic link"},
      {"dir-in/f.txt", "dir-in is a symbolic link"},
      {"sub/none.txt", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = open(b.dir.get(), c.path, O_RDONLY, 0);
    // Content and error share one string, so an open that wrongly succeeds shows in the failure
    // message what it read.
    EXPECT_EQ(got ? read_fd(*got) : fmt::format("{:#}", got.error()), c.want);
  }
  // The folder itself.
  for (const char* self : {"", "."}) {
    auto got = open(b.dir.get(), self, O_RDONLY | O_DIRECTORY, 0);
    ASSERT_TRUE(got) << got.error();
    struct stat st {}, want {};
    ASSERT_EQ(::fstat(got->get(), &st), 0);
    ASSERT_EQ(::stat(b.in.c_str(), &want), 0);
    // Equal inode numbers show that the descriptor refers to the folder itself and not to
    // something inside it.
    EXPECT_EQ(st.st_ino, want.st_ino);
  }
  // A link opened with O_PATH is refused too, rather than opened as the link itself.
  auto path_only = open(b.dir.get(), "rel-out", O_PATH, 0);
  ASSERT_FALSE(path_only);
  EXPECT_EQ(fmt::format("{:#}", path_only.error()), "rel-out is a symbolic link");
}

TEST_P(OpenBeneath, CreatesBeneathTheFolderWithTheModeAskedAndNeverThroughALink) {
  Beneath b;
  ASSERT_TRUE(b.dir);
  const Opener open = GetParam();
  // The umask belongs to the whole process, so it is put back before any assertion can leave the
  // test. 022 takes no bit from 0600, so the file must have exactly the mode asked.
  const mode_t old = ::umask(022);
  auto made = open(b.dir.get(), "sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ::umask(old);
  ASSERT_TRUE(made) << made.error();
  struct stat st {};
  ASSERT_EQ(::fstat(made->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_regular_file(b.in / "sub" / "new.txt"));
  // O_EXCL is left out on purpose: with it, an existing link as the last part would fail anyway,
  // and the refusal would prove nothing about links. Followed, dir-out would put a new file in
  // top/out, and the other two would open top/secret for writing.
  for (const char* through : {"dir-out/new.txt", "abs-out", "rel-out"}) {
    SCOPED_TRACE(through);
    EXPECT_FALSE(open(b.dir.get(), through, O_WRONLY | O_CREAT, 0600));
  }
  EXPECT_TRUE(fs::is_empty(b.top / "out"));
  EXPECT_EQ(vn::read_file(b.top / "secret").value_or(""), "outside");
}

INSTANTIATE_TEST_SUITE_P(Fs, OpenBeneath, ::testing::Values(&vn::open_beneath, &vn::open_beneath_walk),
                         [](const ::testing::TestParamInfo<Opener>& info) {
                           // Gives each run a readable suffix in place of an index, so a failure
                           // tells which opener broke.
                           return info.param == &vn::open_beneath ? "Openat2" : "Walk";
                         });

}  // namespace beneath
