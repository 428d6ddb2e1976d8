// A downloaded agent's archive judged before it is unpacked: the members as the headers give
// them (archives written here with libarchive in the formats tar and zip programs write), and the
// members refused, links followed through each other.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "vn_core/acp_registry.hpp"

namespace vn_core::acp_registry {
namespace {

using namespace std::string_literals;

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
  std::string out(1 << 20, '\0');
  size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_uname(e, "x -> /etc/passwd");
    archive_entry_set_gname(e, "g -> ok");
    archive_entry_set_perm(e, 0644);
    std::string data;
    if (m.type == 'd') {
      archive_entry_set_filetype(e, AE_IFDIR);
    } else if (m.type == 'l') {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, m.target.c_str());
    } else if (m.type == 'h') {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_hardlink(e, m.target.c_str());
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      data = "data of " + m.name;
      archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    }
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.name << ": " << archive_error_string(a);
    if (!data.empty()) {
      EXPECT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
    }
    archive_entry_free(e);
  }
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
    EXPECT_EQ(*got, members);
  }
  // A hard link in a tar archive names the member it links to.
  auto hard = archive_members_in(
      written_archive({{"a", '-', ""}, {"b", 'h', "a"}}, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED),
      ArchiveFormat::Tar);
  ASSERT_TRUE(hard) << hard.error();
  EXPECT_EQ(*hard, (std::vector<Member>{{"a", '-', ""}, {"b", 'h', "a"}}));
}

TEST(AcpArchive, WhatCannotBeReadWholeIsAnError) {
  const std::string tar = written_archive({{"a", '-', ""}, {"b", '-', ""}}, ARCHIVE_FORMAT_TAR_USTAR);
  const std::string zip = written_archive({{"a", '-', ""}}, ARCHIVE_FORMAT_ZIP);
  const std::pair<std::string, ArchiveFormat> cases[] = {
      {"#!/bin/sh\necho not an archive\n", ArchiveFormat::Tar},
      {tar.substr(0, 700), ArchiveFormat::Tar},  // cut inside the second member's header
      {zip, ArchiveFormat::Tar},
      {tar, ArchiveFormat::Zip},
  };
  for (const auto& [bytes, format] : cases) {
    auto got = archive_members_in(bytes, format);
    ASSERT_FALSE(got) << bytes.size();
    EXPECT_TRUE(got.error().message().starts_with("the archive could not be read: ")) << got.error();
  }
}

TEST(AcpArchive, UnsafeMembersAreRefusedWithTheirName) {
  struct Case {
    std::vector<Member> members;
    std::optional<std::string> want;
  };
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
    SCOPED_TRACE(c.members.back().name);
    EXPECT_EQ(unsafe_member(c.members), c.want);
  }
}

}  // namespace
}  // namespace vn_core::acp_registry
