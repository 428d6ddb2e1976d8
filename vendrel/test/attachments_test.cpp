// Attachments: the stored names (cleaning, same-millisecond copies and pastes never overwriting
// each other, names too long for the folder), a batch with a file that cannot be read, the MIME rule and the image sniffing, the folder hidden from git once per
// repository, the drafts of a session, and the two serialised forms.
#include "vendrel/composer/attachments.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "support/test_env.hpp"
#include "vendrel/agents/bot_turn.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/encoding.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::composer::attachments {
namespace {

namespace fs = std::filesystem;

// The eight signature bytes are real and the rest is filler: enough for recognition by signature,
// but not a picture that could be decoded.
const std::string kAttachedPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-png";

// An unreadable file gives a marker text instead of ending the test, so the comparison that
// follows fails and shows why.
std::string read(const fs::path& p) {
  auto text = vn::read_file(p);
  return text ? *text : "<unreadable>";
}

// The identity is passed with `-c`, so commits work on a machine without git configuration. A
// failing command is recorded and the test goes on. The output is trimmed, so a clean `status
// --porcelain` compares equal to an empty string.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{
      "git", "-C", dir.string(), "-c", "user.name=T", "-c", "user.email=t@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = vn::process::run(vn::process::Command(argv));
  EXPECT_TRUE(out && out->status.success()) << fmt::format("git {}", fmt::join(args, " "));
  return out ? std::string(vn::trim(out->out)) : std::string();
}

// A character that is not kept turns into a dash, and dashes at both ends are cut: "--a b--" gives
// "a-b". When nothing remains, as for "!!!@@#", the name is "file", so a stored name is never
// empty.
TEST(AttachmentNames, CleaningKeepsLettersDigitsOfAnyScriptAndDashDotUnderscore) {
  const std::pair<std::string, std::string> cases[] = {
      {"Screen Shot 2024.png", "Screen-Shot-2024.png"},
      {"!!!@@#", "file"},
      {"", "file"},
      {"--a b--", "a-b"},
      {"été_1.tar.gz", "été_1.tar.gz"},
      {"日本語 ファイル.md", "日本語-ファイル.md"},
      {"a/b\\c", "a-b-c"},
      // Bytes that are no UTF-8 are read as replacement characters, neither letter nor digit.
      {"\xff\xfe.txt", ".txt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_name(in), out) << in;
}

TEST(AttachmentNames, MimeByExtensionAndImageBySignature) {
  // Only the last extension counts, in any letter case: "archive.png.zip" is judged by zip. A name
  // that is nothing but ".png" has no extension, and neither has "png".
  const std::pair<std::string, std::optional<std::string>> by_name[] = {
      {"photo.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"dir/x.Png", "image/png"},
      {"anim.gif", "image/gif"},   {"w.webp", "image/webp"}, {"logo.svg", std::nullopt},
      {".png", std::nullopt},      {"png", std::nullopt},    {"archive.png.zip", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& [name, mime] : by_name) EXPECT_EQ(mime_type(name), mime) << name;

  // Lengths are given where a literal holds zero bytes, which would otherwise end the string
  // early. RIFF is a container shared by several formats, so the four letters at offset 8 must
  // also be WEBP; the WAVE sample differs just there. A PNG signature cut after four bytes is not
  // enough.
  const std::pair<std::string, std::optional<std::string>> by_bytes[] = {
      {kAttachedPng, "image/png"},
      {std::string("\xFF\xD8\xFF\xE0rest", 8), "image/jpeg"},
      {"GIF87a....", "image/gif"},
      {"GIF89a....", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
      {"\x89PNG", std::nullopt},
      {"hello, world", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, mime] : by_bytes) {
    auto kind = sniff_image(bytes);
    EXPECT_EQ(kind ? std::optional(kind->mime) : std::nullopt, mime) << vn::base64_encode(bytes);
  }
}

TEST(AttachmentCopies, SameMillisecondAndSameCleanedNameNeverOverwrite) {
  vn::TempDir tmp = *vn::TempDir::create();
  const fs::path folder = tmp.path() / "store";
  fs::create_directories(folder);
  test::write_file(tmp.path() / "one" / "a b.txt", "first");
  test::write_file(tmp.path() / "two" / "a-b.txt", "second");
  test::write_file(tmp.path() / "Screen Shot 2024.png", kAttachedPng);
  fs::create_directories(tmp.path() / "a folder");

  // Five sources go in and three attachments come out: the directory and the missing file are
  // passed over without an error. "a b.txt" and "a-b.txt" both clean to "a-b.txt", so with one
  // shared time stamp they compete for the same stored name.
  Copied copied =
      copy_files(folder,
                 {tmp.path() / "one" / "a b.txt", tmp.path() / "a folder", tmp.path() / "missing.txt",
                  tmp.path() / "two" / "a-b.txt", tmp.path() / "Screen Shot 2024.png"},
                 1700000000123);
  ASSERT_FALSE(copied.error) << *copied.error;
  // On a collision a counter goes between stamp and name, so the second file becomes
  // 1700000000123-1-a-b.txt. The `name` field carries neither stamp nor counter, which is why two
  // attachments here have the same one.
  const std::vector<Attachment> expected = {
      {(folder / "1700000000123-a-b.txt").string(), std::nullopt, "a-b.txt"},
      {(folder / "1700000000123-1-a-b.txt").string(), std::nullopt, "a-b.txt"},
      {(folder / "1700000000123-Screen-Shot-2024.png").string(), "image/png", "Screen-Shot-2024.png"},
  };
  EXPECT_EQ(copied.added, expected);
  EXPECT_EQ(read(expected[0].path), "first");
  EXPECT_EQ(read(expected[1].path), "second");

  // The same batch again in the same millisecond: new names, the old copies untouched.
  Copied again = copy_files(folder, {tmp.path() / "one" / "a b.txt"}, 1700000000123);
  // The plain name and the one with counter 1 are already on disk from the first batch, so the
  // next free counter is 2.
  ASSERT_EQ(again.added.size(), 1u);
  EXPECT_EQ(again.added[0].path, (folder / "1700000000123-2-a-b.txt").string());
  EXPECT_EQ(read(expected[1].path), "second");

  // Pasting twice in one millisecond keeps both; the type comes from the bytes.
  auto p1 = write_pasted_image(folder, kAttachedPng, "image/png", 5);
  // The caller says image/png, but these bytes are a JPEG, so the file is pasted-5.jpg and does
  // not collide with pasted-5.png. The third paste does collide and gets the counter, which for
  // pastes shows in `name` too.
  auto p2 = write_pasted_image(folder, std::string("\xFF\xD8\xFF\xE0", 4), "image/png", 5);
  auto p3 = write_pasted_image(folder, kAttachedPng, "image/png", 5);
  ASSERT_TRUE(p1 && p2 && p3);
  EXPECT_EQ(*p1, (Attachment{(folder / "pasted-5.png").string(), "image/png", "pasted-5.png"}));
  EXPECT_EQ(*p2, (Attachment{(folder / "pasted-5.jpg").string(), "image/jpeg", "pasted-5.jpg"}));
  EXPECT_EQ(*p3, (Attachment{(folder / "pasted-5-1.png").string(), "image/png", "pasted-5-1.png"}));
  // The third argument serves as the label in the error message. The bytes are judged before
  // anything is written, so a refused paste leaves no file.
  auto text = write_pasted_image(folder, "plain text", "/tmp/notes.png", 6);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().full(), "not an image: /tmp/notes.png");
  EXPECT_FALSE(fs::exists(folder / "pasted-6.png"));
}

TEST(AttachmentCopies, AFailedCopyNamesTheSourceAndKeepsWhatCameBefore) {
  vn::TempDir tmp = *vn::TempDir::create();
  test::write_file(tmp.path() / "a.txt", "a");
  // The source exists and the target folder is what is missing, yet the message begins with the
  // source path: the user has to learn which file was not attached.
  Copied copied = copy_files(tmp.path() / "no-such-folder", {tmp.path() / "a.txt"}, 1);
  ASSERT_TRUE(copied.error);
  EXPECT_EQ(*copied.error, (tmp.path() / "a.txt").string() + ": No such file or directory");
  EXPECT_TRUE(copied.added.empty());
}

// A file over the attachment limit is refused by name, at the limit it is taken; the others go on.
// A pasted image over the limit is refused the same way, and the paste_image action refuses a
// file over the limit before reading it.
TEST(AttachmentCopies, AFileOverTheLimitIsRefusedWithAClearMessage) {
  vn::TempDir tmp = *vn::TempDir::create();
  const fs::path folder = tmp.path() / "store";
  fs::create_directories(folder);
  test::write_file(tmp.path() / "a.txt", "a");
  for (const auto& [name, size] : {std::pair{"at-limit.png", agents::kMaxAttachmentBytes},
                                   std::pair{"huge.png", agents::kMaxAttachmentBytes + 1}}) {
    test::write_file(tmp.path() / name, "");
    fs::resize_file(tmp.path() / name, size);  // sparse: no 20 MiB written
  }
  // The oversized file comes first, so the two later entries show that a refusal does not stop the
  // batch. The limit itself is inclusive: the file of exactly `kMaxAttachmentBytes` is copied in
  // full.
  Copied copied =
      copy_files(folder, {tmp.path() / "huge.png", tmp.path() / "a.txt", tmp.path() / "at-limit.png"}, 9);
  ASSERT_TRUE(copied.error);
  EXPECT_EQ(*copied.error,
            (tmp.path() / "huge.png").string() + ": larger than 20 MiB, the most an attachment may have");
  ASSERT_EQ(copied.added.size(), 2u);
  EXPECT_EQ(copied.added[0].name, "a.txt");
  EXPECT_EQ(copied.added[1].name, "at-limit.png");
  EXPECT_EQ(fs::file_size(copied.added[1].path), agents::kMaxAttachmentBytes);

  // `resize` keeps the PNG signature and fills up with zero bytes, so the data still passes as an
  // image and only its size can be the reason for the refusal.
  std::string big = kAttachedPng;
  big.resize(agents::kMaxAttachmentBytes + 1);
  auto pasted = write_pasted_image(folder, big, "image/png", 10);
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error().full(), "image/png: larger than 20 MiB, the most an attachment may have");
  EXPECT_FALSE(fs::exists(folder / "pasted-10.png"));

  vn_ui::TestApp app;
  auto view =
      std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(), std::chrono::steady_clock::now());
  // No session was added to the store; an id is set only to get past the check for a selected
  // session. That the size error comes back shows the limit is tested before the session is looked
  // up.
  view->core.selected = 1;
  vn_ui::Context cx(app.app(), nullptr, view.get());
  auto attached = attach_image_file(*view, (tmp.path() / "huge.png").string(), cx);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().full(),
            (tmp.path() / "huge.png").string() + ": larger than 20 MiB, the most an attachment may have");
}

TEST(AttachmentCopies, NamesTooLongForTheFolderAreShortenedKeepingExtensionAndUniqueness) {
  vn::TempDir tmp = *vn::TempDir::create();
  const fs::path folder = tmp.path() / "store";
  fs::create_directories(folder);
  // This name alone fits the 255-byte limit of a file name, but the stamp and its dash add 14
  // bytes: 250 + 14 = 264, so it has to be shortened.
  const std::string long_ascii = std::string(246, 'n') + ".txt";  // 250 bytes
  // Accented letters take two bytes each, so a cut made at an arbitrary byte could split one and
  // leave invalid UTF-8. At most 255 - 14 - 3 = 238 bytes are left for the letters.
  std::string long_accents;
  for (int i = 0; i < 123; ++i) long_accents += "\u00e9";
  long_accents += ".md";  // 249 bytes of two-byte letters and an extension
  ASSERT_EQ(long_ascii.size(), 250u);
  // Written in place: a temporary name beside these would itself be too long.
  fs::create_directories(tmp.path() / "one");
  fs::create_directories(tmp.path() / "two");
  std::ofstream(tmp.path() / "one" / long_ascii) << "first";
  std::ofstream(tmp.path() / "two" / long_ascii) << "second";
  std::ofstream(tmp.path() / long_accents) << "third";

  Copied copied = copy_files(
      folder, {tmp.path() / "one" / long_ascii, tmp.path() / "two" / long_ascii, tmp.path() / long_accents},
      1700000000123);
  ASSERT_FALSE(copied.error) << *copied.error;
  ASSERT_EQ(copied.added.size(), 3u);
  // The second file collides with the first only after shortening, and its counter makes the
  // prefix 16 bytes long. Its name must therefore be cut further, to at most 255 - 16 - 4 = 235
  // letters. The third has a different name and needs no counter.
  const std::string prefixes[] = {"1700000000123-", "1700000000123-1-", "1700000000123-"};
  const std::string contents[] = {"first", "second", "third"};
  for (size_t i = 0; i < 3; ++i) {
    const Attachment& a = copied.added[i];
    const std::string stored = fs::path(a.path).filename().string();
    EXPECT_LE(stored.size(), 255u) << stored;
    // `name` is the shortened name, not the original one, so prefix and `name` together give
    // exactly the name on disk.
    EXPECT_EQ(stored, prefixes[i] + a.name);
    EXPECT_TRUE(g_utf8_validate(a.name.data(), static_cast<gssize>(a.name.size()), nullptr)) << a.name;
    EXPECT_EQ(read(a.path), contents[i]);
  }
  // Kept: the extension and as much of the name as fits.
  EXPECT_EQ(copied.added[0].name, std::string(255 - 14 - 4, 'n') + ".txt");
  EXPECT_TRUE(copied.added[1].name.ends_with(".txt")) << copied.added[1].name;
  EXPECT_TRUE(copied.added[2].name.ends_with("\u00e9.md")) << copied.added[2].name;
  EXPECT_EQ(mime_type(copied.added[2].path), std::nullopt);
}

// Runs `f` on a thread whose effective capabilities lack those that let root read any file
// (capabilities belong to a thread), so that a file's mode holds there for every user.
void without_read_override(const std::function<void()>& f) {
  // Written by the thread and read here after the join, so no lock is needed. The join also lets
  // `f` capture the caller's locals by reference.
  bool dropped = false;
  std::thread([&] {
    // Pid 0 means the calling thread. Version 3 spreads the capabilities over two 32-bit words,
    // hence the array of two.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) == 0) {
      // `cap / 32` picks the word and `cap % 32` the bit. These two are numbers 1 and 2, so bits 1
      // and 2 of word 0 are cleared. Only the effective set changes; the other sets are written
      // back as they were read.
      for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
      dropped = ::syscall(SYS_capset, &header, data) == 0;
    }
    // With the capabilities still in place, root could read the file and the expectations in the
    // caller would fail for a misleading reason, so `f` is not run at all.
    if (dropped) f();
  }).join();
  ASSERT_TRUE(dropped) << "could not drop the thread's capabilities";
}

TEST(AttachmentCopies, AFileThatCannotBeReadLeavesTheRestOfTheBatchAttached) {
  vn::TempDir tmp = *vn::TempDir::create();
  const fs::path folder = tmp.path() / "store";
  fs::create_directories(folder);
  test::write_file(tmp.path() / "a.txt", "a");
  test::write_file(tmp.path() / "secret.txt", "s");
  test::write_file(tmp.path() / "b.png", kAttachedPng);
  // Without any mode bits even the owner is refused, provided the thread cannot override file
  // modes.
  fs::permissions(tmp.path() / "secret.txt", fs::perms::none);

  Copied copied;
  without_read_override([&] {
    // The unreadable file stands in the middle, so one copy comes before the failure and one after
    // it. Both must appear in the result, in the order of the sources.
    copied = copy_files(folder, {tmp.path() / "a.txt", tmp.path() / "secret.txt", tmp.path() / "b.png"}, 7);
  });
  const std::vector<Attachment> expected = {
      {(folder / "7-a.txt").string(), std::nullopt, "a.txt"},
      {(folder / "7-b.png").string(), "image/png", "b.png"},
  };
  EXPECT_EQ(copied.added, expected);
  ASSERT_TRUE(copied.error);
  EXPECT_EQ(*copied.error, (tmp.path() / "secret.txt").string() + ": Permission denied");
  // Nothing is left of the failed copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);

  // Two failures are both named.
  Copied both = copy_files(tmp.path() / "gone", {tmp.path() / "a.txt", tmp.path() / "b.png"}, 8);
  EXPECT_TRUE(both.added.empty());
  // The messages are joined with "; " in the order of the sources, each with its own path in
  // front.
  EXPECT_EQ(both.error, fmt::format("{0}/a.txt: No such file or directory; {0}/b.png: No such file or directory",
                                    tmp.path().string()));
}

TEST(AttachmentFolder, HiddenOnceInTheCommonExcludeForEveryWorktree) {
  vn::TempDir tmp = *vn::TempDir::create();
  const fs::path repo = tmp.path() / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  test::write_file(repo / "README", "hi\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "first"});
  // One worktree lies inside the repository and one outside it, so finding the common git folder
  // cannot rely on the worktree being below the project.
  git(repo, {"worktree", "add", "-q", "-b", "feat", (repo / ".worktrees" / "feat").string()});
  git(repo, {"worktree", "add", "-q", "-b", "other", (tmp.path() / "elsewhere").string()});

  // "feat" is visited twice: preparing a folder again has to succeed and must not add a second
  // line to the exclude file.
  for (const fs::path& wt :
       {repo, repo / ".worktrees" / "feat", tmp.path() / "elsewhere", repo / ".worktrees" / "feat"}) {
    // The folder found without running git is the one git names.
    fs::path named = git(wt, {"rev-parse", "--git-common-dir"});
    // git may print this path relative to the directory it ran in, such as ".git" for the main
    // worktree, so it is joined to `wt` before `canonical` resolves it.
    if (named.is_relative()) named = wt / named;
    ASSERT_EQ(common_git_dir(wt), fs::canonical(named)) << wt;
    auto folder = prepare_folder(wt);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_TRUE(fs::is_directory(wt / ".vn-attachments"));
  }
  // Linked worktrees share the `info/exclude` of the common git folder, so the one line written
  // there has to serve all three.
  const std::string exclude = read(repo / ".git" / "info" / "exclude");
  size_t count = 0;
  for (size_t at = exclude.find(".vn-attachments/"); at != std::string::npos;
       at = exclude.find(".vn-attachments/", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << exclude;
  // git itself now ignores a stored attachment.
  test::write_file(repo / ".worktrees" / "feat" / ".vn-attachments" / "1-a.txt", "x");
  EXPECT_EQ(git(repo / ".worktrees" / "feat", {"status", "--porcelain"}), "");

  // Outside any repository there is no exclude to write, and the folder is still made.
  const fs::path plain = tmp.path() / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(common_git_dir(plain), std::nullopt);
  EXPECT_TRUE(prepare_folder(plain));

  // A worktree that is gone, with its project's folder, is said to be gone and made again by
  // nothing: the project can still be moved back to its place.
  const fs::path moved = tmp.path() / "moved";
  // The move takes the inner worktree along, so its old path and the project folder above it both
  // disappear.
  fs::rename(repo, moved);
  auto gone = prepare_folder(repo / ".worktrees" / "feat");
  ASSERT_FALSE(gone);
  EXPECT_EQ(fmt::format("{:#}", gone.error()),
            fmt::format("The worktree {} is gone.", (repo / ".worktrees" / "feat").string()));
  // Creating the attachment folder together with its missing parents would bring back an empty
  // project folder in the old place, and the real one could then no longer simply be moved back.
  EXPECT_FALSE(fs::exists(repo)) << "the project's folder was made again";
}

// A branch that commits `.vn-attachments` as a link to a folder outside its worktree gets no
// copy through it, and a copy is never more readable than its source.
TEST(AttachmentFolder, ACommittedLinkIsNotFollowedAndCopiesAre0600) {
  vn::TempDir tmp = *vn::TempDir::create();
  const fs::path repo = tmp.path() / "repo", wt = tmp.path() / "wt", outside = tmp.path() / "outside";
  fs::create_directories(repo);
  fs::create_directories(outside);
  git(repo, {"init", "-q", "-b", "main"});
  test::write_file(repo / "README", "hi\n");
  // The target is relative and `repo` and `wt` are siblings, so the link leads to `outside` from
  // either of them once git has checked it out in the worktree.
  fs::create_symlink("../outside", repo / ".vn-attachments");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "attachments elsewhere"});
  git(repo, {"worktree", "add", "-q", "-b", "feat", wt.string()});
  ASSERT_TRUE(fs::is_symlink(wt / ".vn-attachments"));

  const fs::path secret = tmp.path() / "secret.txt", open = tmp.path() / "open.txt";
  test::write_file(secret, "private");
  test::write_file(open, "public");
  ::chmod(secret.c_str(), 0600);
  ::chmod(open.c_str(), 0644);

  const fs::path folder = wt / ".vn-attachments";
  const std::string refusal =
      fmt::format("{} is a symbolic link: attachments are kept only in a real folder of the worktree", folder.string());
  auto prepared = prepare_folder(wt);
  ASSERT_FALSE(prepared) << *prepared;
  EXPECT_EQ(fmt::format("{:#}", prepared.error()), refusal);
  // `copy_files` and `write_pasted_image` get the folder directly here, after `prepare_folder`
  // refused it. Both must make the same check themselves, since a caller may reach them without a
  // successful preparation.
  Copied copied = copy_files(folder, {secret}, 1000);
  EXPECT_TRUE(copied.added.empty());
  EXPECT_EQ(copied.error, secret.string() + ": " + refusal);
  auto pasted = write_pasted_image(folder, kAttachedPng, "clipboard", 1000);
  ASSERT_FALSE(pasted);
  EXPECT_EQ(fmt::format("{:#}", pasted.error()), refusal);
  EXPECT_TRUE(fs::is_empty(outside));

  // In a real folder every copy is 0600, from a 0600 source and a 0644 one alike.
  const mode_t old = ::umask(022);
  // The root of `repo` holds the committed link, so a subdirectory without one is used. Under
  // umask 022 a file created in the usual way would be 0644; mode 0600 can only come from the
  // copying code.
  fs::create_directories(repo / "sub");
  auto plain = prepare_folder(repo / "sub");
  ASSERT_TRUE(plain) << plain.error();
  Copied ok = copy_files(*plain, {secret, open}, 1000);
  auto image = write_pasted_image(*plain, kAttachedPng, "clipboard", 1000);
  ::umask(old);
  // The umask belongs to the whole process, so it is put back before the first ASSERT that could
  // leave the test early.
  ASSERT_EQ(ok.added.size(), 2u) << ok.error.value_or("");
  ASSERT_TRUE(image) << image.error();
  for (const std::string& path : {ok.added[0].path, ok.added[1].path, image->path}) {
    // `lstat` looks at the entry itself, so a link would not be mistaken for its target. The mask
    // 07777 takes in the set-id and sticky bits as well as the permissions.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  }
  EXPECT_EQ(read(ok.added[0].path), "private");
}

TEST(AttachmentForms, MessageAndEngineForms) {
  vn::TempDir tmp = *vn::TempDir::create();
  test::write_file(tmp.path() / "a.png", kAttachedPng);
  test::write_file(tmp.path() / "b.txt", "text");
  const std::vector<Attachment> list = {
      {(tmp.path() / "a.png").string(), "image/png", "a.png"},
      {(tmp.path() / "b.txt").string(), std::nullopt, "b.txt"},
      {(tmp.path() / "gone.png").string(), "image/png", "gone.png"},
  };
  // The message form does not open the files: "gone.png" is listed with its type although it does
  // not exist. An attachment that is no image has null in `image`, not a missing key.
  EXPECT_EQ(vn::dump_json(attachments_json(list)),
            fmt::format(R"([{{"path":"{0}/a.png","name":"a.png","image":"image/png"}},)"
                        R"({{"path":"{0}/b.txt","name":"b.txt","image":null}},)"
                        R"({{"path":"{0}/gone.png","name":"gone.png","image":"image/png"}}])",
                        tmp.path().string()));
  // Of the three entries only "a.png" yields a block: "b.txt" is no image, and "gone.png" cannot
  // be read and is left out without an error.
  EXPECT_EQ(
      image_blocks(list),
      vn::Json::array({{{"type", "image"}, {"mimeType", "image/png"}, {"data", vn::base64_encode(kAttachedPng)}}}));
}

// Gives each test a view over an in-memory store with one session, whose worktree is a real
// directory so that copies reach the disk. No session is selected at first; tests that need a
// selection set it themselves.
class Drafts : public ::testing::Test {
 protected:
  void SetUp() override {
    view_ = std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(),
                                            std::chrono::steady_clock::now());
    auto& store = view_->core.store;
    fs::create_directories(tmp_.path() / "wt");
    // Project and bot come first because the session is created from both. The worktree path given
    // to the session is where its attachment folder will be made.
    auto project = store.add_project(tmp_.path() / "wt", "p", "");
    auto bot = store.create_bot("Ada", "");
    session_ = *store.create_session(*project, *bot, "s", "t", "", "", tmp_.path() / "wt", "");
  }
  vn_ui::Context cx() { return vn_ui::Context(app_.app(), nullptr, view_.get()); }

  vn::TempDir tmp_ = *vn::TempDir::create();
  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  int64_t session_ = 0;
};

TEST_F(Drafts, AddRemoveTakeAndThePasteAction) {
  auto c = cx();
  test::write_file(tmp_.path() / "x.txt", "x");
  test::write_file(tmp_.path() / "y.txt", "y");
  ASSERT_TRUE(add_file_attachment(*view_, session_, {tmp_.path() / "x.txt", tmp_.path() / "y.txt"}, c));
  auto& list = view_->panels.attachment_drafts[session_];
  ASSERT_EQ(list.size(), 2u);
  // A copy of the path, because `remove_draft` takes the entry out of the list and the path is
  // still needed to look for the file.
  const std::string first = list[0]->path;
  EXPECT_TRUE(first.starts_with((tmp_.path() / "wt" / ".vn-attachments").string())) << first;

  // Removing a draft also deletes its stored copy. The entries behind it move up, so "y.txt" is
  // now at index 0.
  remove_draft(*view_, session_, 0, c);
  EXPECT_FALSE(fs::exists(first));
  ASSERT_EQ(view_->panels.attachment_drafts[session_].size(), 1u);
  EXPECT_EQ(view_->panels.attachment_drafts[session_][0]->name, "y.txt");
  remove_draft(*view_, session_, 5, c);  // out of range: nothing happens
  EXPECT_EQ(view_->panels.attachment_drafts[session_].size(), 1u);

  // The paste action needs a selected session and image bytes.
  test::write_file(tmp_.path() / "shot.png", kAttachedPng);
  test::write_file(tmp_.path() / "notes.png", "not a picture");
  auto none = attach_image_file(*view_, (tmp_.path() / "shot.png").string(), c);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full(), "no session selected");
  view_->core.selected = session_;
  EXPECT_TRUE(attach_image_file(*view_, (tmp_.path() / "shot.png").string(), c));
  // The .png extension does not help: the content decides, just as for pasted bytes.
  auto fake = attach_image_file(*view_, (tmp_.path() / "notes.png").string(), c);
  ASSERT_FALSE(fake);
  EXPECT_EQ(fake.error().full(), "not an image: " + (tmp_.path() / "notes.png").string());
  auto missing = attach_image_file(*view_, (tmp_.path() / "missing.png").string(), c);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "No such file or directory");

  // Taking the drafts empties the session's list and erases its map entry, so a second call
  // returns nothing and a draft cannot be sent twice. Left by now are "y.txt" at index 0 and the
  // picture at index 1; the refused files added nothing.
  auto taken = take_drafts(*view_, session_);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].image, std::optional<std::string>("image/png"));
  EXPECT_FALSE(view_->panels.attachment_drafts.contains(session_));
  EXPECT_TRUE(take_drafts(*view_, session_).empty());
}

// A 1 by 1 BMP (24 bits, one red pixel): what some programs put on the clipboard.
std::string tiny_bmp() {
  std::string b = "BM";
  // BMP numbers are little-endian, lowest byte first: `u32(58)` appends 3a 00 00 00.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto u16 = [&](uint16_t v) {
    b += static_cast<char>(v & 0xff);
    b += static_cast<char>(v >> 8);
  };
  // The file header has 14 bytes, counting "BM", and the next header 40, so the pixels begin at
  // 54. Four pixel bytes follow, which makes 58 in all.
  u32(58), u32(0), u32(54);                  // file size, reserved, pixel offset
  u32(40), u32(1), u32(1), u16(1), u16(24);  // header size, width, height, planes, bits
  // No compression, four bytes of pixel data, the resolution across and down, and no palette.
  u32(0), u32(4), u32(2835), u32(2835), u32(0), u32(0);
  // Rows are padded to a multiple of four bytes, so the three colour bytes need one more. The
  // length is explicit because the first byte is zero and would otherwise end the string at once.
  b += std::string("\x00\x00\xff\x00", 4);  // blue, green, red, row padding
  return b;
}

TEST_F(Drafts, APastedPictureInAFormModelsDoNotTakeIsStoredAsPng) {
  auto c = cx();
  // BMP is not among the types `sniff_image` is shown to know, so this works only if the picture
  // is decoded and encoded again. That needs valid pixel data, unlike the signature-only samples
  // above.
  ASSERT_TRUE(save_pasted_image(*view_, session_, tiny_bmp(), "image/bmp", c));
  ASSERT_EQ(view_->panels.attachment_drafts[session_].size(), 1u);
  const Attachment a = *view_->panels.attachment_drafts[session_][0];
  EXPECT_EQ(a.image, std::optional<std::string>("image/png"));
  EXPECT_TRUE(a.name.ends_with(".png")) << a.name;
  // The stored bytes are examined too, since a BMP that was merely renamed would pass the checks
  // on name and type.
  EXPECT_EQ(sniff_image(read(a.path)), (ImageKind{"image/png", "png"}));
  // Bytes that claim to be a BMP and are none stay refused.
  auto bad = save_pasted_image(*view_, session_, "BMnonsense", "image/bmp", c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "not an image: image/bmp");
}

TEST_F(Drafts, AnUnreadableSessionIsTheStoresError) {
  auto c = cx();
  // The file list is empty, so the error can only come from looking up the session, which happens
  // even when there is nothing to copy.
  auto r = add_file_attachment(*view_, 999, {}, c);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("session 999"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace vendrel::composer::attachments
