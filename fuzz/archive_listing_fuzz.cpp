// fuzz-libs: vn_core PkgConfig::LIBARCHIVE
// A downloaded agent's archive read from its headers and judged before it is unpacked. Reading
// never crashes; an archive of members written here reads back as written, whatever its names,
// link targets and owners hold; and no accepted list of members leaves the tree: unpacked as the
// installer unpacks it (the reader that listed it writing exactly those members) into a tree
// inside a scratch folder, nothing lands beside the tree and no link leads out of it (each link
// opened with the kernel's own check, RESOLVE_BENEATH).
//
// Input: one byte for the mode (b % 4), then
//   0, 1: the bytes of a tar or a zip archive;
//   2, 3: members, one a line: a type byte ('-' file, 'd' folder, 'l' link, 'h' hard link), then
//         the name, a tab, the link's target, a tab, the owner's name; written as a pax tar or
//         a zip archive first.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vn_core/acp_registry.hpp"

namespace {

namespace fs = std::filesystem;
namespace reg = vn_core::acp_registry;

struct Written {
  char type = '-';
  std::string name, target, owner;
};

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(at, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::vector<Written> members_of(std::string_view text) {
  std::vector<Written> out;
  for (std::string_view line : split(text, '\n')) {
    if (line.empty() || out.size() == 64) continue;
    const auto fields = split(line.substr(1), '\t');
    Written w{.type = line[0], .name = std::string(fields[0]), .target = {}, .owner = {}};
    if (fields.size() > 1) w.target = fields[1];
    if (fields.size() > 2) w.owner = fields[2];
    // The archive's writer takes C strings: a NUL ends the text it sees.
    for (std::string* s : {&w.name, &w.target, &w.owner}) s->resize(std::string_view(s->c_str()).size());
    if (w.name.empty() || ((w.type == 'l' || w.type == 'h') && w.target.empty())) continue;
    out.push_back(std::move(w));
  }
  return out;
}

// The members written as an archive; empty when the writer refused one of them.
std::string archive_of(const std::vector<Written>& members, bool zip) {
  archive* a = archive_write_new();
  archive_write_set_format(a, zip ? ARCHIVE_FORMAT_ZIP : ARCHIVE_FORMAT_TAR_PAX_RESTRICTED);
  std::string out(1 << 20, '\0');
  size_t used = 0;
  bool ok = archive_write_open_memory(a, out.data(), out.size(), &used) == ARCHIVE_OK;
  for (const auto& m : members) {
    if (!ok) break;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_uname(e, m.owner.c_str());
    archive_entry_set_gname(e, m.owner.c_str());
    archive_entry_set_perm(e, 0644);
    archive_entry_set_filetype(e, m.type == 'd' ? AE_IFDIR : m.type == 'l' ? AE_IFLNK : AE_IFREG);
    if (m.type == 'l') archive_entry_set_symlink(e, m.target.c_str());
    if (m.type == 'h') archive_entry_set_hardlink(e, m.target.c_str());
    ok = archive_write_header(a, e) == ARCHIVE_OK;
    archive_entry_free(e);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  if (!ok) return {};
  out.resize(used);
  return out;
}

// What the reader must give back for a written member: its type as the reader names it (a type it
// does not know is a file; a file whose name ends in "/" is a folder, and in a zip archive any
// member's is, as tar and unzip read them), the target of links only.
reg::Member expected_member(const Written& w, bool zip) {
  reg::Member m{.name = w.name, .type = w.type, .target = w.target};
  if (m.type != 'd' && m.type != 'l' && m.type != 'h') m.type = '-';
  if (m.name.ends_with('/') && (m.type == '-' || zip)) m.type = 'd';
  if (m.type != 'l' && m.type != 'h') m.target.clear();
  return m;
}

// A folder's name may come back with a "/" added or taken away. In a zip archive the reader may
// read a backslash as "/" (in a name without "/", as far as it can decode the name); the installer
// unpacks the names as the reader gives them, so only the reader's reading is judged.
bool same_member(const reg::Member& read, const reg::Member& written, bool zip) {
  std::string a = read.name, b = written.name;
  if (zip) {
    std::ranges::replace(a, '\\', '/');
    std::ranges::replace(b, '\\', '/');
  }
  // A name ending in a backslash read as "/" is a folder's.
  const bool folder = zip && read.type == 'd' && written.name.ends_with('\\');
  if (!folder && (read.type != written.type || read.target != written.target)) return false;
  if (a == b) return true;
  if (read.type != 'd') return false;
  while (a.ends_with('/')) a.pop_back();
  while (b.ends_with('/')) b.pop_back();
  return a == b;
}

int open_beneath(int dir, const std::string& path, uint64_t flags, uint64_t mode = 0) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
}

// Unpacks the accepted members of the archive `bytes` into scratch/tree as the installer does,
// and traps where something lands beside the tree or a link leads out of it.
void check_unpacked(std::string_view bytes, reg::ArchiveFormat format, const std::vector<reg::Member>& members) {
  std::string scratch_name = (fs::temp_directory_path() / "vn-fuzz-archive-XXXXXX").string();
  if (!::mkdtemp(scratch_name.data())) return;
  const fs::path scratch(scratch_name);
  const int root = ::open(scratch.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0 || ::mkdirat(root, "tree", 0700) != 0) __builtin_trap();
  // A failure (data that cannot be read, a name taken by a folder and a file) is an answer too.
  (void)reg::unpack_archive_in(bytes, format, members, scratch / "tree");
  // Nothing beside the tree.
  for (const auto& entry : fs::directory_iterator(scratch)) {
    if (entry.path().filename() != "tree") __builtin_trap();
  }
  // Every link, followed by the kernel, stays beneath the tree (a dangling or circling one
  // cannot be followed to its end and is let be).
  const int tree = open_beneath(root, "tree", O_PATH | O_DIRECTORY);
  if (tree < 0) __builtin_trap();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(scratch / "tree", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink()) continue;
    // (Lexically: fs::relative would follow the link.)
    const std::string inside = it->path().lexically_relative(scratch / "tree").string();
    const int fd = open_beneath(tree, inside, O_PATH);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno == EXDEV) {
      __builtin_trap();
    }
  }
  ::close(tree);
  ::close(root);
  fs::remove_all(scratch, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 4;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool zip = mode == 1 || mode == 3;
  const auto format = zip ? reg::ArchiveFormat::Zip : reg::ArchiveFormat::Tar;

  std::vector<reg::Member> members;
  std::string bytes;
  if (mode < 2) {
    auto read = reg::archive_members_in(rest, format);
    if (!read) {
      if (read.error().message().empty()) __builtin_trap();
      return 0;
    }
    members = std::move(*read);
    bytes = rest;
  } else {
    auto written = members_of(rest);
    // A zip archive holds no hard links.
    if (zip) std::erase_if(written, [](const Written& w) { return w.type == 'h'; });
    if (written.empty()) return 0;
    bytes = archive_of(written, zip);
    if (bytes.empty()) return 0;
    auto read = reg::archive_members_in(bytes, format);
    if (!read || read->size() != written.size()) __builtin_trap();
    for (size_t i = 0; i < written.size(); ++i) {
      if (!same_member((*read)[i], expected_member(written[i], zip), zip)) __builtin_trap();
    }
    members = std::move(*read);
  }
  if (!reg::unsafe_member(members)) check_unpacked(bytes, format, members);
  return 0;
}
