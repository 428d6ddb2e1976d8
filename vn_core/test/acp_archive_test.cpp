// A downloaded agent's archive judged before it is unpacked: the members as the headers give
// them (archives written here with libarchive in the formats tar and zip programs write), and the
// members refused, links followed through each other.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "vn_base/fs.hpp"

#include "vn_core/acp_registry.hpp"

namespace vn_core::acp_registry {
namespace {

using namespace std::string_literals;

// One member to be written. `type` uses the letters of Member: 'd', 'l' and 'h' are handled apart,
// and any other letter is written as a regular file. `target` is read only for 'l' and 'h'.
struct Written {
  std::string name;
  char type = '-';
  std::string target;
};

// An archive of `members` in `format` (ARCHIVE_FORMAT_*), each owned by a user and group whose
// names hold " -> ", through `filter` (ARCHIVE_FILTER_*).
std::string written_archive(const std::vector<Written>& members, int format,
                            int filter = ARCHIVE_FILTER_NONE) {
  archive* a = archive_write_new();
  EXPECT_EQ(archive_write_set_format(a, format), ARCHIVE_OK);
  EXPECT_EQ(archive_write_add_filter(a, filter), ARCHIVE_OK);
  // libarchive writes straight into this fixed 1 MiB buffer and counts the bytes in `used`, so the
  // string must not be resized or moved until the archive is closed. An archive that outgrows it
  // makes a write fail, which the expectations below report.
  std::string out(1 << 20, '\0');
  size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_uname(e, "x -> /etc/passwd");
    archive_entry_set_gname(e, "g -> ok");
    // Directories get 0644 too, which has no search bit. An unpacker that put that mode on "bin/"
    // as it stands would leave "bin/agent" out of an ordinary user's reach.
    archive_entry_set_perm(e, 0644);
    std::string data;
    if (m.type == 'd') {
      archive_entry_set_filetype(e, AE_IFDIR);
    } else if (m.type == 'l') {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, m.target.c_str());
    } else if (m.type == 'h') {
      // A hard link is written as a regular file entry with a link name and no size or data, so
      // only the link name tells it from an empty file.
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_hardlink(e, m.target.c_str());
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      data = "data of " + m.name;
      // The size goes into the header, so it has to be set before the header is written. The
      // content is derived from the name, which lets the unpacking test tell whose bytes landed in
      // which file.
      archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    }
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.name << ": " << archive_error_string(a);
    if (!data.empty()) {
      EXPECT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
    }
    archive_entry_free(e);
  }
  // Closing flushes what the filter still holds and writes the end of the archive, so `used` is
  // final only after it and the trim to size must come last.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  out.resize(used);
  return out;
}

TEST(AcpArchive, HeadersGiveEachMemberItsNameTypeAndTarget) {
  // A name may hold " -> " and " link to ", and so may the owner's: none of it is a target.
  const std::vector<Member> members = {{"t/", 'd', ""},
                                       {"t/link", 'l', "/etc/passwd"},
                                       {"t/a -> b", '-', ""},
                                       {"t/x", 'l', "a -> b"},
                                       {"t/c link to d", '-', ""}};
  std::vector<Written> written;
  for (const auto& m : members) written.push_back({m.name, m.type, m.target});
  struct Case {
    const char* what;
    int format, filter;
    // Only this reaches the reader. The filter is not passed on, so the reader has to recognise
    // gzip, xz and bzip2 from the bytes.
    ArchiveFormat read_as;
  };
  const Case cases[] = {
      {"pax", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_NONE, ArchiveFormat::Tar},
      {"GNU tar, gzip", ARCHIVE_FORMAT_TAR_GNUTAR, ARCHIVE_FILTER_GZIP, ArchiveFormat::Tar},
      {"ustar, xz", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_XZ, ArchiveFormat::Tar},
      {"ustar, bzip2", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_BZIP2, ArchiveFormat::Tar},
      {"zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, ArchiveFormat::Zip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = archive_members_in(written_archive(written, c.format, c.filter), c.read_as);
    ASSERT_TRUE(got) << got.error();
    // The vectors are compared in order, so members must come back in archive order and with names
    // as written, the trailing slash of "t/" included.
    EXPECT_EQ(*got, members);
  }
  // A hard link in a tar archive names the member it links to.
  auto hard = archive_members_in(
      written_archive({{"a", '-', ""}, {"b", 'h', "a"}}, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED),
      ArchiveFormat::Tar);
  ASSERT_TRUE(hard) << hard.error();
  // Member "b" must come back as 'h' although its entry was written with the file type of a
  // regular file.
  EXPECT_EQ(*hard, (std::vector<Member>{{"a", '-', ""}, {"b", 'h', "a"}}));
}

TEST(AcpArchive, WhatCannotBeReadWholeIsAnError) {
  const std::string tar = written_archive({{"a", '-', ""}, {"b", '-', ""}}, ARCHIVE_FORMAT_TAR_USTAR);
  const std::string zip = written_archive({{"a", '-', ""}}, ARCHIVE_FORMAT_ZIP);
  // The last two cases are whole archives read under the other format: the caller's format is
  // binding and is not corrected from the bytes.
  const std::pair<std::string, ArchiveFormat> cases[] = {
      {"#!/bin/sh\necho not an archive\n", ArchiveFormat::Tar},
      {tar.substr(0, 700), ArchiveFormat::Tar},  // cut inside the second member's header
      {zip, ArchiveFormat::Tar},
      {tar, ArchiveFormat::Zip},
  };
  for (const auto& [bytes, format] : cases) {
    auto got = archive_members_in(bytes, format);
    ASSERT_FALSE(got) << bytes.size();
    // Only the start of the message is fixed; the detail after the colon may differ from case to
    // case.
    EXPECT_TRUE(got.error().message().starts_with("the archive could not be read: ")) << got.error();
  }
}

// Every path under `dir` as a member (sorted by name), a file's content beside it.
std::vector<std::pair<Member, std::string>> unpacked(const std::filesystem::path& dir) {
  std::vector<std::pair<Member, std::string>> out;
  // By default this iterator does not descend into links to directories, so a link such as "up" is
  // listed once and the tree behind it is not listed again under its name.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    Member m{.name = e.path().lexically_relative(dir).string(), .type = '-', .target = {}};
    std::string data;
    // The link test must come first, because is_directory() follows links: "up" leads to the
    // folder "lib" and would otherwise be recorded as 'd'.
    if (e.is_symlink()) {
      m.type = 'l';
      m.target = std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      m.type = 'd';
    } else {
      // An unreadable file yields a marker that matches no expected content, so the comparison
      // fails and shows which file it was.
      data = vn::read_file(e.path()).value_or("<unreadable>");
    }
    out.emplace_back(std::move(m), std::move(data));
  }
  // Directory iteration has no specified order, so sorting is what makes the result comparable
  // with a fixed list.
  std::ranges::sort(out, {}, [](const auto& p) { return p.first.name; });
  return out;
}

TEST(AcpArchive, UnpackingWritesExactlyTheMembersChecked) {
  const std::vector<Written> written = {{"bin/", 'd', ""},
                                        {"bin/agent", '-', ""},
                                        {"bin/latest", 'l', "agent"},
                                        {"lib/deep/readme", '-', ""},
                                        {"up", 'l', "lib/deep/.."}};
  // This is sorted by name, as unpacked() returns it, and directories have no trailing slash here.
  // "lib" and "lib/deep" have no member of their own; they appear because "lib/deep/readme" needs
  // them.
  const std::vector<std::pair<Member, std::string>> want = {
      {{"bin", 'd', ""}, ""},
      {{"bin/agent", '-', ""}, "data of bin/agent"},
      {{"bin/latest", 'l', "agent"}, ""},
      {{"lib", 'd', ""}, ""},
      {{"lib/deep", 'd', ""}, ""},
      {{"lib/deep/readme", '-', ""}, "data of lib/deep/readme"},
      {{"up", 'l', "lib/deep/.."}, ""},
  };
  for (const auto& [format, read_as] : {std::pair{ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ArchiveFormat::Tar},
                                        std::pair{ARCHIVE_FORMAT_ZIP, ArchiveFormat::Zip}}) {
    SCOPED_TRACE(format);
    const std::string bytes = written_archive(written, format);
    auto members = archive_members_in(bytes, read_as);
    ASSERT_TRUE(members) << members.error();
    auto tmp = vn::TempDir::create("vn-unpack");
    ASSERT_TRUE(tmp);
    ASSERT_TRUE(unpack_archive_in(bytes, read_as, *members, tmp->path()));
    EXPECT_EQ(unpacked(tmp->path()), want);
    // The umask can be read only by setting it, so the second call puts the old value back at
    // once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::lstat((tmp->path() / "bin" / "agent").c_str(), &st), 0);
    // The archive's 0644 is narrowed by the process umask: with 022 it stays 0644, with 077 it
    // becomes 0600.
    EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);

    // A list that is not the archive's, or not a safe one, unpacks nothing at odds with it.
    struct Refused {
      const char* what;
      std::vector<Member> list;
      std::string error;
      const char* absent;  // the member at odds with the list, never written
    };
    // An index is kept rather than an iterator because it is applied to copies of the list. If the
    // name were missing, find would return the end and the index would equal the size, which the
    // next assertion catches.
    const auto latest = std::ranges::find(*members, "bin/latest", &Member::name) - members->begin();
    ASSERT_LT(latest, std::ssize(*members));
    auto other_target = *members;
    other_target[latest].target = "elsewhere";
    auto shorter = *members;
    // The last member is "up", so the archive now holds one member more than the list, and the
    // mismatch shows only after the others have matched.
    shorter.pop_back();
    auto outward = *members;
    // From "bin", the first ".." reaches the top folder and the second leaves it. This list also
    // differs from the archive, yet the expected error is the unsafe link and even "bin" must be
    // absent: the list is judged before anything is written.
    outward[latest].target = "../..";
    const Refused refused[] = {
        {"another target", other_target, "the archive read otherwise than when it was checked: bin/latest",
         "bin/latest"},
        {"a member fewer", shorter, "the archive read otherwise than when it was checked: up", "up"},
        {"unsafe", outward, "the archive holds a link that points outside it: bin/latest -> ../..", "bin"},
    };
    for (const auto& r : refused) {
      SCOPED_TRACE(r.what);
      // Each refusal gets a new folder, so nothing written by an earlier case can be mistaken for
      // output of this one.
      auto fresh = vn::TempDir::create("vn-unpack");
      ASSERT_TRUE(fresh);
      auto got = unpack_archive_in(bytes, read_as, r.list, fresh->path());
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), r.error);
      // symlink_status looks at the path itself. A plain exists() follows links, so a wrongly
      // written "bin/latest" pointing to the missing "elsewhere" would pass as absent.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(fresh->path() / r.absent)));
    }
  }
}

TEST(AcpArchive, UnsafeMembersAreRefusedWithTheirName) {
  struct Case {
    std::vector<Member> members;
    // Empty means the list is accepted; otherwise this is the whole message.
    std::optional<std::string> want;
  };
  // Targets are resolved from the folder holding the link: "a/out -> ./../b/../../x" goes a, top,
  // b, top, then outside. Links met on the way are followed: "d/e/deep -> ../l2/x" goes to d, then
  // l2 leads through l1 (d itself) and ".." to the top, so it ends at "x" inside and is accepted.
  // Names are compared by the path they mean, so "./l" repeats "l", but messages quote them as
  // given. Control characters appear as \x and two hex digits: "a\nb" becomes a\x0ab, where the
  // last b is the letter.
  const Case cases[] = {
      {{{"./", 'd', ""}, {"bin/", 'd', ""}, {"bin/agent", '-', ""}, {"bin/latest", 'l', "agent"}},
       std::nullopt},
      {{{"a/b/link", 'l', "../c"}, {"a/c", '-', ""}}, std::nullopt},
      {{{"../evil", '-', ""}}, "the archive holds a member that leads out of its folder: ../evil"},
      {{{"bin/../../evil", '-', ""}},
       "the archive holds a member that leads out of its folder: bin/../../evil"},
      {{{"/tmp/evil", '-', ""}}, "the archive holds a member with an absolute name: /tmp/evil"},
      {{{"out", 'l', "/etc"}}, "the archive holds a link that points outside it: out -> /etc"},
      {{{"a/out", 'l', "../../x"}}, "the archive holds a link that points outside it: a/out -> ../../x"},
      {{{"a/out", 'l', "./../b/../../x"}},
       "the archive holds a link that points outside it: a/out -> ./../b/../../x"},
      {{{"link", 'l', ""}, {"link/pwned", '-', ""}}, "the archive writes link/pwned through the link link"},
      {{{"d/link", 'l', "."}, {"./d/link/x/y", '-', ""}},
       "the archive writes ./d/link/x/y through the link d/link"},
      {{{"a", '-', ""}, {"b", 'h', "a"}}, "the archive holds a hard link: b"},
      {{{"dev", 'c', ""}}, "the archive holds a special file: dev"},
      {{{"fifo", 'p', ""}}, "the archive holds a special file: fifo"},
      // Each link looks inside on its own; followed through each other they leave the tree, in
      // either order.
      {{{"l1", 'l', "."}, {"l2", 'l', "l1/.."}},
       "the archive holds a link that points outside it: l2 -> l1/.."},
      {{{"l2", 'l', "l1/.."}, {"l1", 'l', "."}},
       "the archive holds a link that points outside it: l2 -> l1/.."},
      {{{"a/up", 'l', ".."}, {"a/b", 'l', "up/.."}},
       "the archive holds a link that points outside it: a/b -> up/.."},
      // A ".." after a link leaves the folder the link led to.
      {{{"d/", 'd', ""}, {"d/l1", 'l', "."}, {"d/l2", 'l', "l1/.."}, {"d/e/deep", 'l', "../l2/x"}},
       std::nullopt},
      {{{"a", 'l', "b"}, {"b", 'l', "a/c"}}, "the archive holds links that lead in a circle: b -> a/c"},
      {{{"l", 'l', "a"}, {"./l", 'l', "b"}}, "the archive holds the link ./l twice"},
      {{{"./", 'l', "x"}}, "the archive holds a link in place of its own folder: ./"},
      {{{"bin/agent\x01", '-', ""}},
       "the archive holds a member whose name has a control character: bin/agent\\x01"},
      {{{"l", 'l', "a\nb"}}, "the archive holds a link whose target has a control character: l -> a\\x0ab"},
      {{{"x\x7f", 'd', ""}}, "the archive holds a member whose name has a control character: x\\x7f"},
  };
  for (const auto& c : cases) {
    // The last member's name labels the case in a failure. Some cases share one, so the message
    // compared below is needed to tell them apart.
    SCOPED_TRACE(c.members.back().name);
    EXPECT_EQ(unsafe_member(c.members), c.want);
  }
}

}  // namespace
}  // namespace vn_core::acp_registry
