#include "vn_ui/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "vn_ui/app.hpp"

namespace vn_ui {

namespace {

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

std::string take_error(GError* err) {
  std::string msg = err && err->message ? err->message : "cannot decode the image";
  if (err) g_error_free(err);
  return msg;
}

}  // namespace

ImageSource ImageSource::file(std::filesystem::path path) {
  ImageSource s;
  s.path_ = std::move(path);
  return s;
}

ImageSource ImageSource::bytes(std::shared_ptr<const std::string> data) {
  ImageSource s;
  s.data_ = data ? std::move(data) : std::make_shared<const std::string>();
  return s;
}

uint64_t ImageSource::key() const {
  if (data_) return mix(0xb17e5, reinterpret_cast<uintptr_t>(data_.get()));
  return mix(0xf17e, std::hash<std::string>{}(path_.string()));
}

ImageData::ImageData(GdkPixbuf* pixbuf) : pixbuf_(pixbuf) {
  if (pixbuf_) {
    width_ = gdk_pixbuf_get_width(pixbuf_);
    height_ = gdk_pixbuf_get_height(pixbuf_);
  }
}

ImageData::~ImageData() {
  if (texture_ && free_texture_) free_texture_(texture_);
  if (pixbuf_) g_object_unref(pixbuf_);
}

void ImageData::set_backend_texture(void* texture, void (*free_fn)(void*)) const {
  if (texture_ && free_texture_) free_texture_(texture_);
  texture_ = texture;
  free_texture_ = free_fn;
}

Rgba ImageData::pixel(int x, int y) const {
  if (!pixbuf_ || width_ <= 0 || height_ <= 0) return {};
  x = std::clamp(x, 0, width_ - 1);
  y = std::clamp(y, 0, height_ - 1);
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf_);
  int stride = gdk_pixbuf_get_rowstride(pixbuf_);
  int n = gdk_pixbuf_get_n_channels(pixbuf_);
  const guchar* p = px + y * stride + x * n;
  float a = gdk_pixbuf_get_has_alpha(pixbuf_) ? p[3] / 255.f : 1.f;
  return {p[0] / 255.f, p[1] / 255.f, p[2] / 255.f, a};
}

std::shared_ptr<const ImageData> decode_image(const ImageSource& source, std::optional<Size> size,
                                              std::optional<Rgba> tint, std::string* error) {
  GError* err = nullptr;
  GdkPixbuf* pb = nullptr;
  int w = size ? std::max(1, static_cast<int>(std::lround(size->width))) : -1;
  int h = size ? std::max(1, static_cast<int>(std::lround(size->height))) : -1;
  if (source.is_file()) {
    pb = size ? gdk_pixbuf_new_from_file_at_scale(source.path().c_str(), w, h, FALSE, &err)
              : gdk_pixbuf_new_from_file(source.path().c_str(), &err);
  } else {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (size) {
      auto on_size = +[](GdkPixbufLoader* l, int, int, gpointer data) {
        auto* sz = static_cast<std::pair<int, int>*>(data);
        gdk_pixbuf_loader_set_size(l, sz->first, sz->second);
      };
      g_signal_connect_data(
          loader, "size-prepared", reinterpret_cast<GCallback>(on_size), new std::pair<int, int>(w, h),
          +[](gpointer data, GClosure*) { delete static_cast<std::pair<int, int>*>(data); },
          GConnectFlags(0));
    }
    const std::string& bytes = *source.data();
    bool ok =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &err);
    if (ok)
      ok = gdk_pixbuf_loader_close(loader, &err);
    else
      gdk_pixbuf_loader_close(loader, nullptr);
    if (ok) {
      pb = gdk_pixbuf_loader_get_pixbuf(loader);
      if (pb) g_object_ref(pb);
    }
    g_object_unref(loader);
  }
  if (!pb) {
    std::string msg = take_error(err);
    if (error) *error = msg;
    return nullptr;
  }
  if (err) g_error_free(err);
  // Straight RGBA with alpha, so painters and tests read one layout.
  if (!gdk_pixbuf_get_has_alpha(pb)) {
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    g_object_unref(pb);
    pb = with_alpha;
  }
  if (tint) {
    GdkPixbuf* copy = gdk_pixbuf_copy(pb);
    g_object_unref(pb);
    pb = copy;
    int stride = gdk_pixbuf_get_rowstride(pb);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    auto ch = [](float v) { return static_cast<guchar>(std::lround(std::clamp(v, 0.f, 1.f) * 255)); };
    for (int y = 0; y < gdk_pixbuf_get_height(pb); ++y) {
      guchar* row = px + y * stride;
      for (int x = 0; x < gdk_pixbuf_get_width(pb); ++x) {
        guchar* p = row + x * 4;
        p[0] = ch(tint->r);
        p[1] = ch(tint->g);
        p[2] = ch(tint->b);
        p[3] = static_cast<guchar>(std::lround(p[3] * std::clamp(tint->a, 0.f, 1.f)));
      }
    }
  }
  return std::make_shared<const ImageData>(pb);
}

uint64_t ImageCache::key_of(const ImageSource& s, std::optional<Size> size, std::optional<Rgba> tint) {
  uint64_t k = s.key();
  if (size) k = mix(mix(k, static_cast<uint64_t>(size->width)), static_cast<uint64_t>(size->height));
  if (tint) k = mix(k, (uint64_t{to_rgb_hex(*tint)} << 8) | static_cast<uint64_t>(tint->a * 255));
  return k;
}

std::shared_ptr<const ImageData> ImageCache::get(const ImageSource& source, std::optional<Size> size,
                                                 std::optional<Rgba> tint) {
  uint64_t key = key_of(source, size, tint);
  if (auto it = entries_.find(key); it != entries_.end()) {
    Entry& e = it->second;
    // Bytes are keyed by address: make sure it is still the same bytes object.
    bool stale = !source.is_file() && e.source.lock() != source.data();
    if (!stale) {
      lru_.splice(lru_.begin(), lru_, e.lru);
      return e.image;
    }
    bytes_ -= e.bytes;
    lru_.erase(e.lru);
    entries_.erase(it);
  }
  Entry& e = entries_[key];
  lru_.push_front(key);
  e.lru = lru_.begin();
  e.source = source.data();
  ++loading_;
  ImageSource src = source;
  App* app = &app_;
  app_.spawn_background([app, this, key, src, size, tint] {
    std::string error;
    auto image = decode_image(src, size, tint, &error);
    app->post([app, this, key, image = std::move(image), error = std::move(error)]() mutable {
      --loading_;
      auto it = entries_.find(key);
      if (it == entries_.end() || !it->second.loading) return;
      Entry& en = it->second;
      en.loading = false;
      if (image) {
        en.image = std::move(image);
        en.bytes = static_cast<size_t>(en.image->width()) * static_cast<size_t>(en.image->height()) * 4;
        bytes_ += en.bytes;
      } else {
        en.error = std::move(error);
      }
      evict();
      app->refresh_windows();
    });
  });
  return nullptr;
}

std::optional<std::string> ImageCache::error(const ImageSource& source, std::optional<Size> size,
                                             std::optional<Rgba> tint) const {
  auto it = entries_.find(key_of(source, size, tint));
  if (it == entries_.end()) return std::nullopt;
  return it->second.error;
}

void ImageCache::evict() {
  while ((bytes_ > max_bytes_ || entries_.size() > kMaxEntries) && lru_.size() > 1) {
    uint64_t key = lru_.back();
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (it->second.loading) break;
      bytes_ -= it->second.bytes;
      entries_.erase(it);
    }
    lru_.pop_back();
  }
}

}  // namespace vn_ui
