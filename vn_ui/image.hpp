// Raster and SVG images: decoded off the main thread, cached with a memory bound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vn_ui/color.hpp"
#include "vn_ui/geometry.hpp"

struct _GdkPixbuf;

namespace vn_ui {

class App;

// Where an image comes from: a file (PNG, JPEG, WebP, GIF (first frame), SVG, BMP, TIFF) or
// encoded bytes in one of those formats.
class ImageSource {
 public:
  static ImageSource file(std::filesystem::path path);
  static ImageSource bytes(std::shared_ptr<const std::string> data);
  static ImageSource bytes(std::string data) {
    return bytes(std::make_shared<const std::string>(std::move(data)));
  }

  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<const std::string>& data() const { return data_; }
  bool is_file() const { return data_ == nullptr; }
  // Identity for caching: the path, or the bytes' address (bytes shared across frames hit).
  uint64_t key() const;

 private:
  std::filesystem::path path_;
  std::shared_ptr<const std::string> data_;
};

// How an image fills its box: stretched, whole inside it, or covering it (clipped).
enum class ObjectFit : uint8_t { Fill, Contain, Cover };

// A decoded image in straight RGBA. The GTK backend keeps its texture beside it.
class ImageData {
 public:
  ImageData(_GdkPixbuf* pixbuf);
  ~ImageData();
  ImageData(const ImageData&) = delete;
  ImageData& operator=(const ImageData&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  _GdkPixbuf* pixbuf() const { return pixbuf_; }
  // The pixel at (x, y) as a colour (tests and hit checks).
  Rgba pixel(int x, int y) const;
  // Backend data (a GPU texture) made on first paint and freed with the image.
  void* backend_texture() const { return texture_; }
  void set_backend_texture(void* texture, void (*free_fn)(void*)) const;

 private:
  _GdkPixbuf* pixbuf_;
  int width_ = 0, height_ = 0;
  mutable void* texture_ = nullptr;
  mutable void (*free_texture_)(void*) = nullptr;
};

// Decodes an image now, on the calling thread. `size` scales SVGs (and rasters) to that many
// pixels; `tint` replaces the colour of every pixel, keeping its alpha (monochrome icons; the
// cache leaves that to the painter, so a colour change needs no decode).
std::shared_ptr<const ImageData> decode_image(const ImageSource& source,
                                              std::optional<Size> size = std::nullopt,
                                              std::optional<Rgba> tint = std::nullopt,
                                              std::string* error = nullptr);

// Where an image is drawn: the decoded pixels and the rectangle (logical pixels, window
// coordinates) they go to. `dest` may overflow the box (a cover fit); clip it to the box.
struct PlacedImage {
  std::shared_ptr<const ImageData> image;
  Bounds dest;
};

// The image cache of an App. Everything answers at once: what is decoded, or nothing while the
// background pool reads the image (the windows draw again when it is ready).
//
// Images are decoded at the size they are drawn, in device pixels: a 4000 x 3000 screenshot
// shown as a 220 x 140 thumbnail holds 220 x 140 pixels (440 x 280 at scale 2), never more than
// the picture's own. Files are keyed by path and modification time: a changed file is read again,
// and the picture it had stands in until the new one is ready, as an earlier size of a picture
// stands in while a resized one decodes. Decodes that finish together are shown by one repaint.
//
// Memory: pictures not drawn in the last two painted frames are dropped, least recently used first, while
// the decoded pixels of all pictures exceed `max_bytes()` (16 MiB by default: some 130
// thumbnails of 220 x 140 at scale 1, within the workbench's 80 MB idle budget). Pictures on
// screen stay whatever their size.
class ImageCache {
 public:
  static constexpr size_t kDefaultMaxBytes = size_t{16} << 20;

  explicit ImageCache(App& app);
  ~ImageCache();
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  // The picture's own size in pixels, once its header has been read.
  std::optional<Size> intrinsic_size(const ImageSource& source);
  // The picture decoded at `pixels` (its own size when not given; a raster picture is never
  // decoded larger than it is).
  std::shared_ptr<const ImageData> get(const ImageSource& source, std::optional<Size> pixels = std::nullopt);
  // The picture fitted into `box` (logical pixels) as `fit` says, decoded for `scale` device
  // pixels per logical pixel. A cover fit keeps only the part inside the box.
  PlacedImage place(const ImageSource& source, Bounds box, ObjectFit fit, float scale);

  // True while some image is being read.
  bool loading() const { return loading_ > 0; }
  // Why the picture cannot be shown, once that is known.
  std::optional<std::string> error(const ImageSource& source);

  void set_max_bytes(size_t n) { max_bytes_ = n; }
  size_t max_bytes() const { return max_bytes_; }
  // Decoded pixels held, in bytes.
  size_t bytes() const { return bytes_; }
  // Pictures decoded since the cache was made (each size and crop counts).
  uint64_t decodes() const { return decodes_; }
  // After each painted frame: what was not drawn in it or the frame before may go.
  void end_frame();

 private:
  // One picture as its source had it: a file at one modification time, or one bytes object.
  struct Picture;
  // One decode of a picture: a pixel size and the part of the picture kept.
  struct Decode;
  struct Inbox;
  struct Done;

  // The picture for `source` now (the file's modification time read at most once a frame).
  Picture* picture(const ImageSource& source);
  std::shared_ptr<const ImageData> request(Picture& pic, const ImageSource& source, Size pixels, Bounds crop,
                                           Bounds* region);
  void receive(std::vector<Done> done);
  void evict();
  void forget(Picture& pic);

  App& app_;
  std::shared_ptr<Inbox> inbox_;
  // Versions of each source (a file at several modification times), by source key.
  std::unordered_map<uint64_t, std::vector<std::unique_ptr<Picture>>> pictures_;
  // Modification times read in this frame, by path key.
  std::unordered_map<uint64_t, int64_t> mtimes_;
  std::list<Decode*> lru_;  // most recently used first
  size_t bytes_ = 0;
  size_t max_bytes_ = kDefaultMaxBytes;
  uint64_t frame_ = 2;
  uint64_t decodes_ = 0;
  uint64_t next_id_ = 1;
  int loading_ = 0;
  static constexpr size_t kMaxDecodes = 4096;
  // Frames a picture stays after it was last drawn (two windows paint in turn).
  static constexpr uint64_t kKeepFrames = 2;
};

}  // namespace vn_ui
