#include "vendrel/composer/attachments.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <system_error>
#include <utility>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/bot_turn.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/encoding.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::composer::attachments {

namespace fs = std::filesystem;

namespace {

int64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms;
}

std::string trim_text(std::string text) {
  return std::string(vn::trim(text));
}

// The first line of a small file, trimmed; nothing when it cannot be read.
std::optional<std::string> read_line_of(const fs::path& file) {
  auto text = vn::read_file(file);
  if (!text) return std::nullopt;
  std::string line = text->substr(0, text->find('\n'));
  return trim_text(std::move(line));
}

// The extension of a path's last component (after its last dot); none for a name without a dot,
// a name whose only dot leads it, or no name at all.
std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The longest file name the folder takes, in bytes.
size_t name_limit(const fs::path& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : 255;
}

// `name` cut to at most `budget` bytes at a character boundary, keeping its extension (the last
// dot and what follows it) when that leaves room for a part of the stem.
std::string fit_name(const std::string& name, size_t budget) {
  if (name.size() <= budget) return name;
  std::string ext;
  if (auto e = extension_of(name); e && e->size() + 2 <= budget) ext = "." + *e;
  size_t keep = budget - ext.size();
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  std::string stem = name.substr(0, keep);
  while (stem.size() > 1 && stem.back() == '-') stem.pop_back();
  return stem + ext;
}

void add_exclude_line(const fs::path& common) {
  const fs::path exclude = common / "info" / "exclude";
  std::string old;
  if (auto text = vn::read_file(exclude)) {
    old = std::move(*text);
  } else if (!text.error().is_not_found()) {
    return;  // unreadable: never written over
  }
  size_t start = 0;
  while (start <= old.size()) {
    size_t end = old.find('\n', start);
    if (end == std::string::npos) end = old.size();
    if (vn::trim(std::string_view(old).substr(start, end - start)) == ".vn-attachments/") return;
    start = end + 1;
  }
  std::error_code ec;
  fs::create_directories(common / "info", ec);
  (void)vn::write_file_atomic(exclude, old + "\n.vn-attachments/\n");
}

// The attachments folder `folder`, opened from the folder above it (`parent`, open already)
// without following a link: a committed `.vn-attachments` link would otherwise take the copies
// wherever it points.
vn::Result<vn::Fd> open_folder_in(int parent, const fs::path& folder) {
  auto fd = vn::open_beneath(parent, folder.filename(), O_PATH | O_DIRECTORY);
  if (fd) return fd;
  struct stat st {};
  if (::fstatat(parent, folder.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return vn::fail("{} is a symbolic link: attachments are kept only in a real folder of the worktree",
                    folder.string());
  return std::unexpected(std::move(fd.error()).context(folder.string()));
}

vn::Result<vn::Fd> open_folder(const fs::path& folder) {
  vn::Fd parent(::open(folder.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return std::unexpected(vn::last_os_error().context(folder.parent_path().string()));
  return open_folder_in(parent.get(), folder);
}

// Creates a new file in the folder open at `dir` under the first free name `make(n)` gives for
// n = 0, 1, 2, ...: the file is created exclusively, so a name taken by another copy (or another
// thread) is never written over, and no link there is followed. The file is made 0600: a copy is
// never more readable than its source, whatever that was.
vn::Result<std::pair<fs::path, vn::Fd>> create_free(int dir, const fs::path& folder,
                                                    const std::function<std::string(int)>& make) {
  for (int n = 0; n < 10000; ++n) {
    std::string name = make(n);
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{folder / name, vn::Fd(fd)};
    if (errno != EEXIST) return std::unexpected(vn::errno_error(errno));
  }
  return vn::fail("no free name in {}", folder.string());
}

// Deletes a stored copy, reaching it through no link.
void remove_stored(const fs::path& path) {
  if (auto dir = open_folder(path.parent_path())) ::unlinkat(dir->get(), path.filename().c_str(), 0);
}

// A stored copy's bytes, read through no link.
vn::Result<std::string> read_stored(const fs::path& path) {
  vn::Fd dir = VN_TRY(open_folder(path.parent_path()));
  vn::Fd fd = VN_TRY(vn::open_beneath(dir.get(), path.filename(), O_RDONLY));
  return vn::read_to_end(fd.get());
}

vn::Status write_all_to(const vn::Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(vn::errno_error(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Copies `from` into the already created `fd`.
vn::Status copy_into(const fs::path& from, const vn::Fd& fd) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(vn::errno_error(errno));
  vn::Fd src(in);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(src.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(vn::errno_error(errno));
    }
    if (n == 0) return {};
    if (auto st = write_all_to(fd, std::string_view(buf, static_cast<size_t>(n))); !st) return st;
  }
}

// Re-encodes an image the clipboard offered only as BMP, TIFF or SVG as PNG; nothing when the
// bytes do not decode.
std::optional<std::string> encode_png(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  std::optional<std::string> out;
  bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  if (written && closed) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
      gchar* buffer = nullptr;
      gsize size = 0;
      if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) {
        out.emplace(buffer, size);
        g_free(buffer);
      }
    }
  }
  g_object_unref(loader);
  return out;
}

void append_drafts(view::AppView& view, int64_t session, std::vector<Attachment> added) {
  if (added.empty()) return;
  auto& list = view.panels.attachment_drafts[session];
  for (auto& a : added) list.push_back(std::make_shared<Attachment>(std::move(a)));
}

}  // namespace

std::optional<fs::path> common_git_dir(const fs::path& worktree) {
  std::error_code ec;
  fs::path dir = fs::absolute(worktree, ec);
  if (ec) return std::nullopt;
  for (; !dir.empty(); dir = dir.parent_path()) {
    const fs::path dot_git = dir / ".git";
    if (fs::is_directory(dot_git, ec)) return dot_git;
    if (fs::is_regular_file(dot_git, ec)) {
      // A linked worktree: "gitdir: {its folder}", whose `commondir` names the shared folder.
      auto line = read_line_of(dot_git);
      if (!line || !line->starts_with("gitdir:")) return std::nullopt;
      fs::path gitdir = trim_text(line->substr(7));
      if (gitdir.is_relative()) gitdir = dir / gitdir;
      fs::path found = gitdir;
      if (auto common = read_line_of(gitdir / "commondir")) {
        fs::path c = *common;
        found = c.is_relative() ? gitdir / c : c;
      }
      found = found.lexically_normal();
      // "a/b/" names the folder "a/b".
      return found.has_filename() ? found : found.parent_path();
    }
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

vn::Result<fs::path> prepare_folder(const fs::path& worktree) {
  const fs::path folder = worktree / kFolderName;
  // The folder is made and opened from the worktree itself: a link in its place is not followed.
  // A worktree that is gone is not made again (with its project's folder, when that went too).
  vn::Fd top(::open(worktree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top && errno == ENOENT) return vn::fail("The worktree {} is gone.", worktree.string());
  if (!top || (::mkdirat(top.get(), folder.filename().c_str(), 0700) != 0 && errno != EEXIST))
    return vn::fail("create {}: {}", folder.string(), vn::errno_text(errno));
  VN_TRY(open_folder_in(top.get(), folder));
  if (auto common = common_git_dir(worktree)) add_exclude_line(*common);
  return folder;
}

vn::Result<fs::path> attachments_dir(const view::AppView& view, int64_t session) {
  auto row = view.core.store.session(session);
  if (!row) return std::unexpected(row.error());
  return prepare_folder(row->worktree);
}

std::string clean_name(std::string_view name) {
  const std::string text = vn::lossy_utf8(name);
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = vn::next_char(text, pos);
    if (c == '-' || c == '.' || c == '_' || g_unichar_isalnum(static_cast<gunichar>(c))) {
      vn::append_utf8(out, c);
    } else {
      out += '-';
    }
  }
  size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "file";
  size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::optional<std::string> mime_type(const fs::path& path) {
  auto ext = extension_of(path);
  if (!ext) return std::nullopt;
  const std::string e = vn::to_lower(*ext);
  if (e == "png") return "image/png";
  if (e == "jpg" || e == "jpeg") return "image/jpeg";
  if (e == "gif") return "image/gif";
  if (e == "webp") return "image/webp";
  return std::nullopt;
}

std::optional<ImageKind> sniff_image(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return ImageKind{"image/png", "png"};
  if (b.starts_with("\xFF\xD8\xFF")) return ImageKind{"image/jpeg", "jpg"};
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return ImageKind{"image/gif", "gif"};
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP")
    return ImageKind{"image/webp", "webp"};
  return std::nullopt;
}

Copied copy_files(const fs::path& folder, const std::vector<fs::path>& paths, int64_t unix_ms) {
  Copied out;
  // A folder that cannot be opened (or is a link) fails each copy with its reason.
  const auto dir = open_folder(folder);
  const size_t limit = name_limit(folder);
  for (const auto& source : paths) {
    std::error_code ec;
    if (!fs::is_regular_file(source, ec) || ec) continue;
    if (const auto size = fs::file_size(source, ec); !ec && size > agents::kMaxAttachmentBytes) {
      std::string failure = agents::too_large_text(source.string());
      out.error = out.error ? fmt::format("{}; {}", *out.error, failure) : std::move(failure);
      continue;
    }
    const std::string cleaned = clean_name(source.filename().string());
    // The time prefix (and a counter) must fit beside the name: a long name is shortened.
    std::string name;
    auto made = !dir ? std::unexpected(dir.error())
                     : create_free(dir->get(), folder, [&](int n) {
                         const std::string prefix =
                             n == 0 ? fmt::format("{}-", unix_ms) : fmt::format("{}-{}-", unix_ms, n);
                         name = fit_name(cleaned, limit > prefix.size() ? limit - prefix.size() : 1);
                         return prefix + name;
                       });
    vn::Status copied = made ? copy_into(source, made->second) : vn::Status(std::unexpected(made.error()));
    if (!copied) {
      if (made) ::unlinkat(dir->get(), made->first.filename().c_str(), 0);
      // The other files are copied all the same; the error names each one that failed.
      std::string failure = fmt::format("{}: {}", source.string(), copied.error().cause());
      out.error = out.error ? fmt::format("{}; {}", *out.error, failure) : std::move(failure);
      continue;
    }
    out.added.push_back(Attachment{made->first.string(), mime_type(made->first), name});
  }
  return out;
}

vn::Result<Attachment> write_pasted_image(const fs::path& folder, std::string_view bytes,
                                          std::string_view what, int64_t unix_ms) {
  if (bytes.size() > agents::kMaxAttachmentBytes) return vn::fail("{}", agents::too_large_text(what));
  auto kind = sniff_image(bytes);
  if (!kind) return vn::fail("not an image: {}", what);
  vn::Fd dir = VN_TRY(open_folder(folder));
  auto made = create_free(dir.get(), folder, [&](int n) {
    return n == 0 ? fmt::format("pasted-{}.{}", unix_ms, kind->extension)
                  : fmt::format("pasted-{}-{}.{}", unix_ms, n, kind->extension);
  });
  if (!made) return std::unexpected(made.error());
  if (auto st = write_all_to(made->second, bytes); !st) {
    ::unlinkat(dir.get(), made->first.filename().c_str(), 0);
    return std::unexpected(st.error());
  }
  return Attachment{made->first.string(), kind->mime, made->first.filename().string()};
}

vn::Status add_file_attachment(view::AppView& view, int64_t session, const std::vector<fs::path>& paths,
                               vn_ui::Context& cx) {
  auto folder = attachments_dir(view, session);
  if (!folder) return std::unexpected(folder.error());
  Copied copied = copy_files(*folder, paths, now_ms());
  append_drafts(view, session, std::move(copied.added));
  cx.notify();
  if (copied.error) return vn::fail("{}", *copied.error);
  return {};
}

void add_files_in_background(view::AppView& view, int64_t session, std::vector<fs::path> paths,
                             vn_ui::Context& cx) {
  auto row = view.core.store.session(session);
  if (!row) {
    agents::add_system_message(view, session, fmt::format("{:#}", row.error()), cx);
    cx.notify();
    return;
  }
  struct Done {
    Copied copied;
    std::optional<std::string> folder_error;
  };
  cx.spawn_background(
      [worktree = row->worktree, paths = std::move(paths)] {
        auto folder = prepare_folder(worktree);
        if (!folder) return Done{{}, folder.error().full()};
        return Done{copy_files(*folder, paths, now_ms()), std::nullopt};
      },
      cx.on_main(&view, [session](view::AppView& v, Done done, vn_ui::Context& mcx) {
        append_drafts(v, session, std::move(done.copied.added));
        if (auto error = done.folder_error ? done.folder_error : done.copied.error) {
          agents::add_system_message(v, session, *error, mcx);
        }
        mcx.notify();
      }));
}

vn::Status save_pasted_image(view::AppView& view, int64_t session, std::string_view bytes,
                             std::string_view format, vn_ui::Context& cx) {
  auto folder = attachments_dir(view, session);
  if (!folder) return std::unexpected(folder.error());
  // The clipboard may offer a picture only in a form no model takes; it is stored as PNG.
  std::optional<std::string> png;
  if (!sniff_image(bytes) && (format == "image/bmp" || format == "image/tiff" || format == "image/svg+xml")) {
    png = encode_png(bytes);
  }
  auto saved = write_pasted_image(*folder, png ? std::string_view(*png) : bytes, format, now_ms());
  if (!saved) return std::unexpected(saved.error());
  append_drafts(view, session, {std::move(*saved)});
  cx.notify();
  return {};
}

vn::Status attach_image_file(view::AppView& view, std::string_view path, vn_ui::Context& cx) {
  if (!view.core.selected) return vn::fail("no session selected");
  std::error_code ec;
  if (const auto size = fs::file_size(fs::path(path), ec); !ec && size > agents::kMaxAttachmentBytes)
    return vn::fail("{}", agents::too_large_text(path));
  auto bytes = vn::read_file(fs::path(path));
  if (!bytes) return std::unexpected(bytes.error());
  return save_pasted_image(view, *view.core.selected, *bytes, path, cx);
}

void pick_attachments(view::AppView& view, int64_t session, vn_ui::Context& cx) {
  if (!cx.has_window()) return;
  vn_ui::PathPromptOptions options;
  options.files = true;
  options.directories = false;
  options.multiple = true;
  options.prompt = "Attach";
  auto done = cx.on_main(
      &view, [session](view::AppView& v, std::optional<std::vector<fs::path>> picked, vn_ui::Context& mcx) {
        if (picked && !picked->empty()) add_files_in_background(v, session, std::move(*picked), mcx);
      });
  cx.window().prompt_for_paths(options,
                               [done = std::move(done)](std::optional<std::vector<fs::path>> picked) mutable {
                                 done(std::move(picked));
                               });
}

void remove_draft(view::AppView& view, int64_t session, size_t index, vn_ui::Context& cx) {
  auto it = view.panels.attachment_drafts.find(session);
  if (it == view.panels.attachment_drafts.end() || index >= it->second.size()) return;
  std::shared_ptr<Attachment> gone = it->second[index];
  it->second.erase(it->second.begin() + static_cast<ptrdiff_t>(index));
  if (it->second.empty()) view.panels.attachment_drafts.erase(it);
  if (gone) remove_stored(gone->path);
  cx.notify();
}

std::vector<Attachment> take_drafts(view::AppView& view, int64_t session) {
  std::vector<Attachment> out;
  auto node = view.panels.attachment_drafts.extract(session);
  if (node.empty()) return out;
  for (const auto& a : node.mapped()) {
    if (a) out.push_back(*a);
  }
  return out;
}

vn::Json attachments_json(const std::vector<Attachment>& list) {
  vn::Json out = vn::Json::array();
  for (const auto& a : list) {
    vn::Json item = vn::Json::object();
    item["path"] = a.path;
    item["name"] = a.name;
    item["image"] = a.image ? vn::Json(*a.image) : vn::Json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

vn::Json image_blocks(const std::vector<Attachment>& list) {
  vn::Json out = vn::Json::array();
  for (const auto& a : list) {
    if (!a.image) continue;
    auto bytes = read_stored(a.path);
    if (!bytes) continue;
    vn::Json block = vn::Json::object();
    block["type"] = "image";
    block["mimeType"] = *a.image;
    block["data"] = vn::base64_encode(*bytes);
    out.push_back(std::move(block));
  }
  return out;
}

}  // namespace vendrel::composer::attachments
