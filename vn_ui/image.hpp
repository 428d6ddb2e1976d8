// Raster and SVG images: decoded off the main thread, cached with a memory bound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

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
// pixels; `tint` replaces the colour of every pixel, keeping its alpha (monochrome icons).
std::shared_ptr<const ImageData> decode_image(const ImageSource& source,
                                              std::optional<Size> size = std::nullopt,
                                              std::optional<Rgba> tint = std::nullopt,
                                              std::string* error = nullptr);

// The image cache of an App. `get` answers at once: the image when decoded, nullptr while it is
// decoded on the background pool (the windows redraw when it is ready) or when it failed.
class ImageCache {
 public:
  explicit ImageCache(App& app) : app_(app) {}
  std::shared_ptr<const ImageData> get(const ImageSource& source, std::optional<Size> size = std::nullopt,
                                       std::optional<Rgba> tint = std::nullopt);
  // True while some image is still being decoded.
  bool loading() const { return loading_ > 0; }
  // The error text of a failed image, if it failed.
  std::optional<std::string> error(const ImageSource& source, std::optional<Size> size = std::nullopt,
                                   std::optional<Rgba> tint = std::nullopt) const;
  void set_max_bytes(size_t n) { max_bytes_ = n; }
  size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::shared_ptr<const ImageData> image;
    std::optional<std::string> error;
    bool loading = true;
    size_t bytes = 0;
    std::weak_ptr<const std::string> source;  // the bytes, for a source given as bytes
    std::list<uint64_t>::iterator lru;
  };
  static uint64_t key_of(const ImageSource& s, std::optional<Size> size, std::optional<Rgba> tint);
  void evict();

  App& app_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::list<uint64_t> lru_;  // most recently used first
  size_t bytes_ = 0;
  size_t max_bytes_ = 256u << 20;
  static constexpr size_t kMaxEntries = 4096;
  int loading_ = 0;
};

}  // namespace vn_ui
