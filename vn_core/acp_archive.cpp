// A downloaded agent's archive, read from its headers and judged before anything is unpacked.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>

#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/shared_library.hpp"
#include "vn_core/acp_registry.hpp"

namespace vn_core::acp_registry {
namespace {

namespace fs = std::filesystem;

std::unexpected<vn::Error> archive_failure(std::string text) {
  return std::unexpected(vn::Error(std::move(text)));
}

// The library the headers above belong to, loaded the first time an archive is read: linked in,
// it and the libraries it needs (the compressors, the XML and Unicode libraries) cost every start
// of the workbench their loading, for an engine installed now and then.
constexpr const char* kLibArchive = "libarchive.so.13";

// The functions of libarchive used here.
struct LibArchive {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_format_zip_seekable) format_zip_seekable = nullptr;
  decltype(&::archive_read_support_format_tar) format_tar = nullptr;
  decltype(&::archive_read_support_filter_gzip) filter_gzip = nullptr;
  decltype(&::archive_read_support_filter_bzip2) filter_bzip2 = nullptr;
  decltype(&::archive_read_support_filter_xz) filter_xz = nullptr;
  decltype(&::archive_read_support_filter_lzma) filter_lzma = nullptr;
  decltype(&::archive_read_support_filter_lzip) filter_lzip = nullptr;
  decltype(&::archive_read_support_filter_zstd) filter_zstd = nullptr;
  decltype(&::archive_read_support_filter_compress) filter_compress = nullptr;
  decltype(&::archive_read_open_filename) open_filename = nullptr;
  decltype(&::archive_read_open_memory) open_memory = nullptr;
  decltype(&::archive_read_next_header) next_header = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8 = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
  decltype(&::archive_entry_symlink_utf8) entry_symlink_utf8 = nullptr;
  decltype(&::archive_entry_perm) entry_perm = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
  decltype(&::archive_read_data_block) read_data_block = nullptr;
};

vn::Result<LibArchive> load_libarchive() {
  void* lib = VN_TRY(vn::open_library(kLibArchive));
  LibArchive l;
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_read_new", l.read_new));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_read_free", l.read_free));
  VN_TRY(
      vn::bind_function(lib, kLibArchive, "archive_read_support_format_zip_seekable", l.format_zip_seekable));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_read_support_format_tar", l.format_tar));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_read_support_filter_gzip", l.filter_gzip));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_read_support_filter_bzip2", l.filter_bzip2));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_read_support_filter_xz", l.filter_xz));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_read_support_filter_lzma", l.filter_lzma));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_read_support_filter_lzip", l.filter_lzip));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_read_support_filter_zstd", l.filter_zstd));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_read_support_filter_compress", l.filter_compress));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_read_open_filename", l.open_filename));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_read_open_memory", l.open_memory));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_read_next_header", l.next_header));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_error_string", l.error_string));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_entry_pathname", l.entry_pathname));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_entry_pathname_utf8", l.entry_pathname_utf8));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_entry_hardlink", l.entry_hardlink));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_entry_filetype", l.entry_filetype));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_entry_symlink", l.entry_symlink));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_entry_symlink_utf8", l.entry_symlink_utf8));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_entry_perm", l.entry_perm));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_entry_size", l.entry_size));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_entry_size_is_set", l.entry_size_is_set));
  VN_TRY(vn::bind_function(lib, kLibArchive, "archive_read_data_block", l.read_data_block));
  return l;
}

// Loaded once, by whichever thread reads an archive first.
const vn::Result<LibArchive>& libarchive() {
  static const vn::Result<LibArchive> loaded = load_libarchive();
  return loaded;
}

struct ArchiveReadFree {
  void operator()(archive* a) const { libarchive()->read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadFree>;

// Only once libarchive() is loaded.
ArchiveReader archive_reader(const LibArchive& l, ArchiveFormat format) {
  ArchiveReader a(l.read_new());
  if (!a) return a;
  if (format == ArchiveFormat::Zip) {
    // The central directory, which unzip goes by, not the local headers a streaming reader sees.
    l.format_zip_seekable(a.get());
    return a;
  }
  l.format_tar(a.get());
  l.filter_gzip(a.get());
  l.filter_bzip2(a.get());
  l.filter_xz(a.get());
  l.filter_lzma(a.get());
  l.filter_lzip(a.get());
  l.filter_zstd(a.get());
  l.filter_compress(a.get());
  return a;
}

std::string archive_error_of(const LibArchive& l, archive* a) {
  const char* why = l.error_string(a);
  return why ? std::string(why) : std::string("unknown error");
}

// A reader of the format, opened by `open(l, a)` (a file or bytes in memory).
template <typename Open>
vn::Result<ArchiveReader> opened_reader(ArchiveFormat format, Open&& open) {
  const auto& l = libarchive();
  if (!l) return archive_failure(fmt::format("the archive could not be read: {:#}", l.error()));
  ArchiveReader a = archive_reader(*l, format);
  if (!a) return archive_failure("the archive could not be read: out of memory");
  if (open(*l, a.get()) != ARCHIVE_OK)
    return archive_failure(fmt::format("the archive could not be read: {}", archive_error_of(*l, a.get())));
  return a;
}

vn::Result<ArchiveReader> file_reader(const fs::path& file, ArchiveFormat format) {
  return opened_reader(format, [&](const LibArchive& l, archive* a) {
    return l.open_filename(a, file.c_str(), 64 * 1024);
  });
}

vn::Result<ArchiveReader> memory_reader(std::string_view bytes, ArchiveFormat format) {
  return opened_reader(format, [&](const LibArchive& l, archive* a) {
    return l.open_memory(a, bytes.data(), bytes.size());
  });
}

// The member an entry's header gives.
vn::Result<Member> member_of(const LibArchive& l, archive_entry* entry) {
  const char* name = l.entry_pathname(entry);
  if (!name) name = l.entry_pathname_utf8(entry);
  if (!name) return archive_failure("the archive holds a member whose name cannot be read");
  Member m{.name = name, .type = '?', .target = {}};
  if (const char* hard = l.entry_hardlink(entry)) {
    m.type = 'h';
    m.target = hard;
    return m;
  }
  switch (l.entry_filetype(entry)) {
    case AE_IFREG:
      m.type = '-';
      break;
    case AE_IFDIR:
      m.type = 'd';
      break;
    case AE_IFLNK: {
      m.type = 'l';
      const char* target = l.entry_symlink(entry);
      if (!target) target = l.entry_symlink_utf8(entry);
      if (!target)
        return archive_failure(fmt::format("the archive holds a link whose target cannot be read: {}", m.name));
      m.target = target;
      break;
    }
    case AE_IFCHR:
      m.type = 'c';
      break;
    case AE_IFBLK:
      m.type = 'b';
      break;
    case AE_IFIFO:
      m.type = 'p';
      break;
    case AE_IFSOCK:
      m.type = 's';
      break;
    default:
      break;
  }
  return m;
}

// The next entry's header, nothing at the end of the archive.
vn::Result<archive_entry*> next_entry(const LibArchive& l, archive* a) {
  archive_entry* entry = nullptr;
  const int r = l.next_header(a, &entry);
  if (r == ARCHIVE_EOF) return nullptr;
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
    return archive_failure(fmt::format("the archive could not be read: {}", archive_error_of(l, a)));
  return entry;
}

// Every member's header; the data is skipped.
vn::Result<std::vector<Member>> read_members(const LibArchive& l, archive* a) {
  std::vector<Member> out;
  while (archive_entry* entry = VN_TRY(next_entry(l, a))) out.push_back(VN_TRY(member_of(l, entry)));
  return out;
}

// The name's parts, "." and empty parts dropped.
std::vector<std::string> name_parts(std::string_view name) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

std::string joined_parts(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// The text with each control byte written as \xNN, fit for a message.
std::string shown_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  return out;
}

// As many links as Linux follows in one path before it gives up (ELOOP).
constexpr int kMaxLinksFollowed = 40;

enum class Leads { Inside, Outside, InCircles };

// Where `target`, read from the folder `from` of the tree, leads once each of the archive's links
// on its way is followed as the system would follow it: a ".." after a link leaves the folder the
// link led to, not the link's own.
Leads resolve_target(std::vector<std::string> from, std::string_view target,
                     const std::map<std::string, std::string>& links) {
  if (target.starts_with('/')) return Leads::Outside;
  const auto first = name_parts(target);
  std::deque<std::string> rest(first.begin(), first.end());
  int followed = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == "..") {
      if (from.empty()) return Leads::Outside;
      from.pop_back();
      continue;
    }
    from.push_back(std::move(part));
    const auto link = links.find(joined_parts(from, from.size()));
    if (link == links.end()) continue;
    if (++followed > kMaxLinksFollowed) return Leads::InCircles;
    from.pop_back();
    if (link->second.starts_with('/')) return Leads::Outside;
    const auto more = name_parts(link->second);
    rest.insert(rest.begin(), more.begin(), more.end());
  }
  return Leads::Inside;
}

// The folder in the tree open at `tree` that holds the member named by `parts`, each level made
// when missing and opened without following a link.
vn::Result<vn::Fd> member_folder(int tree, const std::vector<std::string>& parts) {
  vn::Fd at = VN_TRY(vn::open_beneath(tree, ".", O_PATH | O_DIRECTORY));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (::mkdirat(at.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return vn::fail(vn::last_os_error());
    at = VN_TRY(vn::open_beneath(at.get(), parts[i], O_PATH | O_DIRECTORY));
  }
  return at;
}

// The current entry's data into `fd`, holes and all.
vn::Status write_data(const LibArchive& l, archive* a, archive_entry* entry, int fd) {
  while (true) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = l.read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return vn::fail("{}", archive_error_of(l, a));
    const char* p = static_cast<const char*>(block);
    while (size > 0) {
      const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return vn::fail(vn::last_os_error());
      p += n;
      size -= static_cast<size_t>(n);
      offset += n;
    }
  }
  // A hole at the end is no block: the size says where the file ends.
  struct stat st {};
  if (l.entry_size_is_set(entry) && ::fstat(fd, &st) == 0 && st.st_size < l.entry_size(entry) &&
      ::ftruncate(fd, static_cast<off_t>(l.entry_size(entry))) != 0)
    return vn::fail(vn::last_os_error());
  return {};
}

// Writes one checked member into the tree: folders and files with their modes less set-id bits
// and write access for others, links as their targets read. A later member of a name replaces
// an earlier one, as tar does; nothing is written through a link.
vn::Status write_member(const LibArchive& l, archive* a, archive_entry* entry, const Member& m, int tree,
                        const std::vector<std::string>& parts) {
  vn::Fd at = VN_TRY(member_folder(tree, parts));
  const char* last = parts.back().c_str();
  const mode_t perm = l.entry_perm(entry) & 0755;
  if (m.type == 'd') {
    if (::mkdirat(at.get(), last, perm | 0700) != 0 && errno != EEXIST) return vn::fail(vn::last_os_error());
    VN_TRY(vn::open_beneath(at.get(), parts.back(), O_PATH | O_DIRECTORY));
    return {};
  }
  if (m.type != '-' && m.type != 'l') return vn::fail("neither a file, a folder nor a link");
  if (::unlinkat(at.get(), last, 0) != 0 && errno != ENOENT) return vn::fail(vn::last_os_error());
  if (m.type == 'l') {
    if (::symlinkat(m.target.c_str(), at.get(), last) != 0) return vn::fail(vn::last_os_error());
    return {};
  }
  vn::Fd fd(::openat(at.get(), last, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!fd) return vn::fail(vn::last_os_error());
  return write_data(l, a, entry, fd.get());
}

// Reads the archive again and writes each entry into `tree` once it is known to be the member
// of that place in the checked list.
vn::Status unpack_checked(const LibArchive& l, archive* a, const std::vector<Member>& members,
                          const fs::path& tree) {
  if (auto unsafe = unsafe_member(members)) return archive_failure(*unsafe);
  vn::Fd root(::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root)
    return archive_failure(
        fmt::format("the archive could not be unpacked: {}: {}", tree.string(), vn::errno_text(errno)));
  size_t i = 0;
  while (archive_entry* entry = VN_TRY(next_entry(l, a))) {
    const Member m = VN_TRY(member_of(l, entry));
    if (i >= members.size() || m != members[i])
      return archive_failure(
          fmt::format("the archive read otherwise than when it was checked: {}", shown_name(m.name)));
    ++i;
    const auto parts = name_parts(m.name);
    if (parts.empty()) continue;  // the tree itself ("./")
    if (auto wrote = write_member(l, a, entry, m, root.get(), parts); !wrote)
      return archive_failure(
          fmt::format("the archive could not be unpacked: {}: {:#}", shown_name(m.name), wrote.error()));
  }
  if (i != members.size())
    return archive_failure("the archive read otherwise than when it was checked: it ended early");
  return {};
}

}  // namespace

vn::Status unpack_archive(const fs::path& file, ArchiveFormat format, const std::vector<Member>& members,
                          const fs::path& tree) {
  ArchiveReader a = VN_TRY(file_reader(file, format));
  return unpack_checked(*libarchive(), a.get(), members, tree);
}

vn::Status unpack_archive_in(std::string_view bytes, ArchiveFormat format, const std::vector<Member>& members,
                             const fs::path& tree) {
  ArchiveReader a = VN_TRY(memory_reader(bytes, format));
  return unpack_checked(*libarchive(), a.get(), members, tree);
}

bool has_control_byte(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

vn::Result<std::vector<Member>> archive_members(const fs::path& file, ArchiveFormat format) {
  ArchiveReader a = VN_TRY(file_reader(file, format));
  return read_members(*libarchive(), a.get());
}

vn::Result<std::vector<Member>> archive_members_in(std::string_view bytes, ArchiveFormat format) {
  ArchiveReader a = VN_TRY(memory_reader(bytes, format));
  return read_members(*libarchive(), a.get());
}

std::optional<std::string> unsafe_member(const std::vector<Member>& members) {
  // Each link by its name in the tree, with its target.
  std::map<std::string, std::string> links;
  const auto leads = [&](const Member& link) -> std::optional<std::string> {
    auto folder = name_parts(link.name);
    folder.pop_back();
    switch (resolve_target(std::move(folder), link.target, links)) {
      case Leads::Inside:
        return std::nullopt;
      case Leads::Outside:
        return fmt::format("the archive holds a link that points outside it: {} -> {}", link.name,
                           link.target);
      case Leads::InCircles:
        return fmt::format("the archive holds links that lead in a circle: {} -> {}", link.name, link.target);
    }
    return std::nullopt;
  };
  for (const auto& m : members) {
    if (has_control_byte(m.name))
      return fmt::format("the archive holds a member whose name has a control character: {}",
                         shown_name(m.name));
    if (m.name.starts_with('/'))
      return fmt::format("the archive holds a member with an absolute name: {}", m.name);
    const auto parts = name_parts(m.name);
    if (std::ranges::find(parts, "..") != parts.end())
      return fmt::format("the archive holds a member that leads out of its folder: {}", m.name);
    if (m.type == 'h') return fmt::format("the archive holds a hard link: {}", m.name);
    if (m.type != '-' && m.type != 'd' && m.type != 'l')
      return fmt::format("the archive holds a special file: {}", m.name);
    if (m.type != 'l') continue;
    if (parts.empty()) return fmt::format("the archive holds a link in place of its own folder: {}", m.name);
    if (has_control_byte(m.target))
      return fmt::format("the archive holds a link whose target has a control character: {} -> {}", m.name,
                         shown_name(m.target));
    // A second member of the same name would replace the link while it is unpacked; which target
    // holds in the end is not worth guessing.
    if (!links.emplace(joined_parts(parts, parts.size()), m.target).second)
      return fmt::format("the archive holds the link {} twice", m.name);
    // Read from the link's folder, with the links before it followed, the target stays in the tree.
    if (auto out = leads(m)) return out;
  }
  // Nothing may be written through a link the archive made.
  for (const auto& m : members) {
    const auto parts = name_parts(m.name);
    for (size_t n = 1; n < parts.size(); ++n) {
      const std::string prefix = joined_parts(parts, n);
      if (links.contains(prefix))
        return fmt::format("the archive writes {} through the link {}", m.name, prefix);
    }
  }
  // And with every link followed, not only those before it: a link unpacked later can change where
  // an earlier one leads ("l2 -> l1/.." before "l1 -> .").
  for (const auto& m : members) {
    if (m.type != 'l') continue;
    if (auto out = leads(m)) return out;
  }
  return std::nullopt;
}

}  // namespace vn_core::acp_registry
