// Attachments of the next composer message: files and pasted images copied into the session
// worktree's `.vn-attachments` folder (hidden from git through the common exclude file), kept as
// the session's drafts until the message is sent, and their two serialised forms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_base/json.hpp"

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}

namespace vendrel::composer::attachments {

struct Attachment {
  // The stored copy, inside the attachments folder.
  std::string path;
  // The image MIME type, when the copy is an image.
  std::optional<std::string> image;
  // The stored name without its time prefix (a pasted image: the whole stored name).
  std::string name;

  bool operator==(const Attachment&) const = default;
};

// The name of the folder inside a worktree.
inline constexpr std::string_view kFolderName = ".vn-attachments";

// `{worktree}/.vn-attachments`, made with its parents; its line goes once into the exclude file
// of the repository's common git folder (failures there are ignored). Reads no process: the git
// folder is found through the `.git` entries themselves. A link in the folder's place (one a
// branch committed, say) is refused: "{folder} is a symbolic link: attachments are kept only in a
// real folder of the worktree".
vn::Result<std::filesystem::path> prepare_folder(const std::filesystem::path& worktree);

// The attachments folder of a session (prepare_folder of its worktree); the store's error when
// the session cannot be read.
vn::Result<std::filesystem::path> attachments_dir(const view::AppView& view, int64_t session);

// The common git folder of the repository holding `worktree`, as `git rev-parse
// --git-common-dir` names it; nothing outside a repository.
std::optional<std::filesystem::path> common_git_dir(const std::filesystem::path& worktree);

// A file's name as stored: letters and digits of any script and "-", "." and "_" kept, every other
// character "-", then "-" trimmed from both ends; "file" when nothing is left.
std::string clean_name(std::string_view name);

// The image MIME type by the extension of the last path component: png, jpg/jpeg, gif, webp.
std::optional<std::string> mime_type(const std::filesystem::path& path);

// What image the bytes hold, by their signature.
struct ImageKind {
  std::string mime;
  std::string extension;
  bool operator==(const ImageKind&) const = default;
};
std::optional<ImageKind> sniff_image(std::string_view bytes);

// Copies the regular files among `paths` (others are skipped) into `folder` as "{ms}-{name}";
// a name already taken there gets a counter ("{ms}-{n}-{name}"), so nothing is overwritten. A
// name too long for the folder beside its prefix is shortened, keeping its extension. A failed
// copy does not stop the others: the error names every file that failed, "{source}: {system
// error}", joined by "; ". Copies are made 0600, and only in the folder itself: `folder` is
// opened without following a link in its place (each copy then fails with prepare_folder's
// refusal), and no link in it is written through. Runs anywhere.
struct Copied {
  std::vector<Attachment> added;
  std::optional<std::string> error;
};
Copied copy_files(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& paths,
                  int64_t unix_ms);

// Writes an image's bytes into `folder` as "pasted-{ms}.{ext}" (a counter before the extension when
// taken). Bytes that are no PNG, JPEG, GIF or WebP fail with "not an image: {what}".
vn::Result<Attachment> write_pasted_image(const std::filesystem::path& folder, std::string_view bytes,
                                          std::string_view what, int64_t unix_ms);

// Copies the files into the session's folder and appends them to its drafts; redraws.
vn::Status add_file_attachment(view::AppView& view, int64_t session,
                               const std::vector<std::filesystem::path>& paths, vn_ui::Context& cx);

// The same for the file picker and a drop: the copying runs on the background pool, the drafts
// grow on the main thread, and a failure becomes a system note of the session.
void add_files_in_background(view::AppView& view, int64_t session, std::vector<std::filesystem::path> paths,
                             vn_ui::Context& cx);

// Stores pasted image bytes as a draft of the session; `format` names what the bytes claimed to
// be, for the error of bytes that are no image. A BMP, TIFF or SVG picture is stored as PNG.
vn::Status save_pasted_image(view::AppView& view, int64_t session, std::string_view bytes,
                             std::string_view format, vn_ui::Context& cx);

// The `paste_image` action: the file's bytes stored as a pasted image of the selected session.
// Errors: "no session selected", the file system's text, "not an image: {path}".
vn::Status attach_image_file(view::AppView& view, std::string_view path, vn_ui::Context& cx);

// Opens the file picker ("Attach", several files) and adds what is picked.
void pick_attachments(view::AppView& view, int64_t session, vn_ui::Context& cx);

// Takes the draft at `index` out of the session's list and deletes its stored copy.
void remove_draft(view::AppView& view, int64_t session, size_t index, vn_ui::Context& cx);

// Takes (empties) the session's drafts.
std::vector<Attachment> take_drafts(view::AppView& view, int64_t session);

// [{"path", "name", "image"}...] for a message body.
vn::Json attachments_json(const std::vector<Attachment>& list);

// [{"type": "image", "mimeType", "data": Base64}...] of the readable image attachments.
vn::Json image_blocks(const std::vector<Attachment>& list);

}  // namespace vendrel::composer::attachments
