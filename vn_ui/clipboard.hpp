// The system clipboard: write text; read an image (as encoded bytes and MIME type) or text.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vn_ui {

struct ClipboardImage {
  std::string bytes;  // encoded as offered: PNG, JPEG, WebP, GIF, SVG, BMP or TIFF
  std::string mime;   // "image/png", "image/jpeg", "image/webp", "image/gif", "image/svg+xml", "image/bmp",
                      // "image/tiff"
  friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};

// What the clipboard held when it was read. An image is taken before text: when the clipboard
// offers both, `image` is set and `text` is not read.
struct ClipboardContent {
  std::optional<ClipboardImage> image;
  std::optional<std::string> text;
  bool empty() const { return !image && !text; }
};

// The clipboard is asynchronous (another program may own its content): `read` returns at once
// and calls `done` later on the main thread. A caller that acts on a key decides at once whether
// it handled the key and acts on the content when it arrives.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void write_text(std::string text) = 0;
  virtual void read(std::function<void(ClipboardContent)> done) = 0;
};

// The image MIME types read from the clipboard, in order of preference.
inline constexpr const char* kClipboardImageTypes[] = {
    "image/png", "image/jpeg", "image/webp", "image/gif", "image/svg+xml", "image/bmp", "image/tiff"};

}  // namespace vn_ui
