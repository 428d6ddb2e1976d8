#include "vn_ui/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>

#include "vn_base/hash.hpp"
#include "vn_ui/app.hpp"

namespace vn_ui {

namespace {

// Frees `err` after copying its message. A null `err` is allowed and gives the general message,
// for a decode that yields no picture and no reason.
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
  // A null pointer becomes an empty string, so `data_` is set for every bytes source; `key` tells
  // the two kinds apart by it.
  s.data_ = data ? std::move(data) : std::make_shared<const std::string>();
  return s;
}

// Bytes are keyed by the address of the string object, not by their content: two equal strings are
// two pictures. A file is keyed by its path alone; `ImageCache::picture` tells its versions apart
// by modification time.
uint64_t ImageSource::key() const {
  if (data_) return vn::hash_mix(0xb17e5, reinterpret_cast<uintptr_t>(data_.get()));
  return vn::hash_mix(0xf17e, std::hash<std::string>{}(path_.string()));
}

// Takes over the caller's reference to `pixbuf`, which the destructor drops. Null is allowed.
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

// Takes over `texture`. An earlier one is freed first, with the function that came with it, so a
// change of backend does not free it the wrong way.
void ImageData::set_backend_texture(void* texture, void (*free_fn)(void*)) const {
  if (texture_ && free_texture_) free_texture_(texture_);
  texture_ = texture;
  free_texture_ = free_fn;
}

// Coordinates outside the picture read its nearest edge: in a picture 10 pixels wide, x = -5 reads
// column 0 and x = 100 reads column 9.
Rgba ImageData::pixel(int x, int y) const {
  if (!pixbuf_ || width_ <= 0 || height_ <= 0) return {};
  x = std::clamp(x, 0, width_ - 1);
  y = std::clamp(y, 0, height_ - 1);
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf_);
  int stride = gdk_pixbuf_get_rowstride(pixbuf_);
  int n = gdk_pixbuf_get_n_channels(pixbuf_);
  // Rows are `stride` bytes apart, which may be more than width times channels because rows can be
  // padded.
  const guchar* p = px + y * stride + x * n;
  float a = gdk_pixbuf_get_has_alpha(pixbuf_) ? p[3] / 255.f : 1.f;
  return {p[0] / 255.f, p[1] / 255.f, p[2] / 255.f, a};
}

namespace {

// Decodes to a pixbuf of `size` pixels (the picture's own size when not given).
GdkPixbuf* decode_pixbuf(const ImageSource& source, std::optional<Size> size, std::string* error) {
  GError* err = nullptr;
  GdkPixbuf* pb = nullptr;
  // At least one pixel a side: a width of 0.4 rounds to 0 and is raised to 1. The -1 without a
  // size is not used.
  int w = size ? std::max(1, static_cast<int>(std::lround(size->width))) : -1;
  int h = size ? std::max(1, static_cast<int>(std::lround(size->height))) : -1;
  // The picture is stretched to exactly `w` by `h` (FALSE: the aspect is not kept). Keeping
  // proportions is up to the caller, as `place` does.
  if (source.is_file()) {
    pb = size ? gdk_pixbuf_new_from_file_at_scale(source.path().c_str(), w, h, FALSE, &err)
              : gdk_pixbuf_new_from_file(source.path().c_str(), &err);
  } else {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (size) {
      // The loader takes a target size only while it emits "size-prepared", before it decodes. The
      // pair is on the heap and is deleted with the signal's closure.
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
    // The loader has to be closed before its last reference goes, after a failed write too. In
    // that case the write's error is the one kept, so the close gets no place for its own.
    if (ok)
      ok = gdk_pixbuf_loader_close(loader, &err);
    else
      gdk_pixbuf_loader_close(loader, nullptr);
    if (ok) {
      pb = gdk_pixbuf_loader_get_pixbuf(loader);
      // The pixbuf belongs to the loader; without a reference of our own it would go with the
      // unref below.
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
    // Returns a new pixbuf, so the old one is released. The tint loop in `decode_image` steps 4
    // bytes a pixel and `finish` declares an alpha channel: both rely on this conversion.
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    g_object_unref(pb);
    pb = with_alpha;
  }
  return pb;
}

// Takes `pb` into an ImageData whose pixels live in a GBytes, so that the texture a backend makes
// from it shares them instead of copying.
std::shared_ptr<const ImageData> finish(GdkPixbuf* pb) {
  GBytes* bytes = gdk_pixbuf_read_pixel_bytes(pb);
  // The new pixbuf holds its own reference to the bytes, so both local references can go. The
  // pixels count as read-only from here on: changes such as a tint come before `finish`.
  GdkPixbuf* shared = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, gdk_pixbuf_get_width(pb),
                                                gdk_pixbuf_get_height(pb), gdk_pixbuf_get_rowstride(pb));
  g_bytes_unref(bytes);
  g_object_unref(pb);
  return std::make_shared<const ImageData>(shared);
}

// The picture's size and whether it is drawn from vectors, read from its header where the format
// allows.
using Header = std::pair<Size, bool>;

// On failure returns nullopt with the reason in `error`. A header that reads well does not promise
// that the pixels decode; that error comes later, from the decode job.
std::optional<Header> read_header(const ImageSource& source, std::string* error) {
  if (source.is_file()) {
    int w = 0, h = 0;
    if (GdkPixbufFormat* format = gdk_pixbuf_get_file_info(source.path().c_str(), &w, &h);
        format && w > 0 && h > 0) {
      return Header{{static_cast<float>(w), static_cast<float>(h)},
                    gdk_pixbuf_format_is_scalable(format) != 0};
    }
  } else {
    // The loader tells the size before it decodes; it then decodes one pixel only.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // Can live on the stack: the signal fires inside the write and close calls below, not after
    // them.
    std::pair<int, int> size{0, 0};
    auto on_size = +[](GdkPixbufLoader* l, int w, int h, gpointer data) {
      *static_cast<std::pair<int, int>*>(data) = {w, h};
      // `w` and `h` are the picture's own size, noted before the loader is told to produce a
      // single pixel.
      gdk_pixbuf_loader_set_size(l, 1, 1);
    };
    g_signal_connect(loader, "size-prepared", reinterpret_cast<GCallback>(on_size), &size);
    const std::string& bytes = *source.data();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                nullptr)) {
      gdk_pixbuf_loader_close(loader, nullptr);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
    bool scalable = format && gdk_pixbuf_format_is_scalable(format);
    g_object_unref(loader);
    // The results of write and close are not looked at: once the size was announced it is good,
    // even if the data after the header is broken.
    if (size.first > 0 && size.second > 0) {
      return Header{{static_cast<float>(size.first), static_cast<float>(size.second)}, scalable};
    }
  }
  // No header to read: decode it all, for its size or for the reason it fails.
  GdkPixbuf* pb = decode_pixbuf(source, std::nullopt, error);
  if (!pb) return std::nullopt;
  Header h{{static_cast<float>(gdk_pixbuf_get_width(pb)), static_cast<float>(gdk_pixbuf_get_height(pb))},
           false};
  g_object_unref(pb);
  return h;
}

// -1 when the time cannot be read. This counts as a version like any other, so a missing file that
// appears later has another time and is tried anew.
int64_t modification_time(const std::filesystem::path& path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return -1;
  return static_cast<int64_t>(t.time_since_epoch().count());
}

}  // namespace

std::shared_ptr<const ImageData> decode_image(const ImageSource& source, std::optional<Size> size,
                                              std::optional<Rgba> tint, std::string* error) {
  GdkPixbuf* pb = decode_pixbuf(source, size, error);
  if (!pb) return nullptr;
  if (tint) {
    int stride = gdk_pixbuf_get_rowstride(pb);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    auto ch = [](float v) { return static_cast<guchar>(std::lround(std::clamp(v, 0.f, 1.f) * 255)); };
    for (int y = 0; y < gdk_pixbuf_get_height(pb); ++y) {
      guchar* row = px + y * stride;
      for (int x = 0; x < gdk_pixbuf_get_width(pb); ++x) {
        guchar* p = row + x * 4;
        // The tint replaces the colour and keeps the shape, which lies in the alpha: a pixel of
        // alpha 200 under a tint of alpha 0.5 ends with alpha 100.
        p[0] = ch(tint->r);
        p[1] = ch(tint->g);
        p[2] = ch(tint->b);
        p[3] = static_cast<guchar>(std::lround(p[3] * std::clamp(tint->a, 0.f, 1.f)));
      }
    }
  }
  return finish(pb);
}

// ---------------------------------------------------------------------------------------------
// The cache

struct ImageCache::Decode {
  Picture* picture = nullptr;
  // Jobs carry this id, not a pointer: a result that comes after its entry was dropped finds no id
  // in the inbox and is ignored.
  uint64_t id = 0;
  // The size the whole picture is decoded to, before the crop is cut out.
  Size pixels;
  Bounds crop;  // in decoded pixels; empty: the whole picture
  std::shared_ptr<const ImageData> image;
  bool loading = true;
  size_t bytes = 0;
  uint64_t last_used = 0;
  // Its own place in the cache's `lru_` list, so that it can be moved or erased without a search.
  std::list<Decode*>::iterator lru;
  // The part of the picture the pixels show, as fractions of its width and height.
  Bounds region() const {
    if (crop.empty()) return bounds(0, 0, 1, 1);
    // For example, a picture decoded to 200x100 and cropped to (50, 0, 100, 100) shows the region
    // (0.25, 0, 0.5, 1).
    return bounds(crop.left() / pixels.width, crop.top() / pixels.height, crop.size.width / pixels.width,
                  crop.size.height / pixels.height);
  }
};

// One version of a source: a changed file gets a new Picture beside the old one, whose pixels
// stand in until the new ones are there. `size` and `error` are both unset until the header is
// read.
struct ImageCache::Picture {
  uint64_t id = 0;
  uint64_t key = 0;  // the source's
  bool is_file = true;
  int64_t mtime = 0;                       // files
  std::weak_ptr<const std::string> bytes;  // bytes: the very object (not kept alive)
  std::optional<Size> size;
  bool scalable = false;
  bool info_loading = false;
  std::optional<std::string> error;
  uint64_t last_used = 0;
  std::vector<std::unique_ptr<Decode>> decodes;
};

// What a job brings back. `info` tells a header result from a decode, and so which of the inbox's
// maps `id` is looked up in.
struct ImageCache::Done {
  bool info = false;
  uint64_t id = 0;
  std::optional<std::pair<Size, bool>> header;  // size, scalable
  std::shared_ptr<const ImageData> image;
  std::string error;
};

// Results of finished jobs, handed to the main thread in batches: one task for all the results
// that are waiting when it runs.
struct ImageCache::Inbox {
  // Guards `items` and `posted`, which background threads touch. The maps and `cache` belong to
  // the main thread and need no lock.
  std::mutex mu;
  std::vector<Done> items;
  bool posted = false;
  ImageCache* cache = nullptr;
  std::unordered_map<uint64_t, Decode*> decodes;    // loading, by id
  std::unordered_map<uint64_t, Picture*> pictures;  // header loading, by id

  // Called on a job's thread. The cache holds the inbox's lasting reference, so once the cache is
  // gone the weak pointer fails and the result is dropped.
  static void deliver(const std::weak_ptr<Inbox>& weak, App* app, Done done) {
    auto in = weak.lock();
    if (!in) return;
    {
      std::lock_guard lock(in->mu);
      in->items.push_back(std::move(done));
      // A task is already on its way and will take this result too: three jobs that finish before
      // it runs cost one post.
      if (in->posted) return;
      in->posted = true;
    }
    app->post([weak] {
      auto in = weak.lock();
      if (!in) return;
      std::vector<Done> items;
      {
        std::lock_guard lock(in->mu);
        items.swap(in->items);
        // Cleared under the same lock as the swap: a result that arrives after it posts a new
        // task, and none is left lying in `items`.
        in->posted = false;
      }
      in->cache->receive(std::move(items));
    });
  }
};

ImageCache::ImageCache(App& app) : app_(app), inbox_(std::make_shared<Inbox>()) {
  inbox_->cache = this;
}

ImageCache::~ImageCache() = default;

ImageCache::Picture* ImageCache::picture(const ImageSource& source) {
  const uint64_t key = source.key();
  int64_t mtime = 0;
  if (source.is_file()) {
    // The file's time is read once a frame (`end_frame` clears the map), so all requests in a
    // frame see the same version.
    auto [it, fresh] = mtimes_.try_emplace(key);
    if (fresh) it->second = modification_time(source.path());
    mtime = it->second;
  }
  auto& versions = pictures_[key];
  Picture* pic = nullptr;
  for (auto& p : versions) {
    // Bytes have to be the very same living object. A new string at a reused address has the same
    // key, but the old weak pointer no longer locks to it.
    if (source.is_file() ? p->mtime == mtime : p->bytes.lock() == source.data()) pic = p.get();
  }
  if (!pic) {
    // Bytes at the address of bytes that are gone are another picture altogether.
    if (!source.is_file()) {
      while (!versions.empty()) forget(*versions.back());
    }
    auto p = std::make_unique<Picture>();
    p->id = next_id_++;
    p->key = key;
    p->is_file = source.is_file();
    p->mtime = mtime;
    p->bytes = source.data();
    pic = p.get();
    pictures_[key].push_back(std::move(p));
  }
  pic->last_used = frame_;
  // The header is read once per version: after a failure `error` stays set and no new job starts
  // until the file's time changes or the picture is forgotten.
  if (!pic->size && !pic->error && !pic->info_loading) {
    pic->info_loading = true;
    inbox_->pictures[pic->id] = pic;
    ++loading_;
    App* app = &app_;
    std::weak_ptr<Inbox> weak = inbox_;
    // `src` is a copy that keeps the bytes alive for the job, while the Picture holds them weakly.
    app_.spawn_background([app, weak, id = pic->id, src = source] {
      Done d;
      d.info = true;
      d.id = id;
      d.header = read_header(src, &d.error);
      Inbox::deliver(weak, app, std::move(d));
    });
  }
  return pic;
}

// Destroys `pic`; the caller must not use it afterwards. Its ids leave the inbox first, so results
// of running jobs find nothing. `loading_` is left alone, since `receive` counts those jobs down
// when they report.
void ImageCache::forget(Picture& pic) {
  for (auto& d : pic.decodes) {
    inbox_->decodes.erase(d->id);
    lru_.erase(d->lru);
    bytes_ -= d->bytes;
  }
  inbox_->pictures.erase(pic.id);
  auto& versions = pictures_[pic.key];
  std::erase_if(versions, [&](const auto& p) { return p.get() == &pic; });
}

std::shared_ptr<const ImageData> ImageCache::request(Picture& pic, const ImageSource& source, Size pixels,
                                                     Bounds crop, Bounds* region) {
  Decode* found = nullptr;
  for (auto& d : pic.decodes) {
    if (d->pixels == pixels && d->crop == crop) found = d.get();
  }
  if (!found) {
    auto d = std::make_unique<Decode>();
    d->picture = &pic;
    d->id = next_id_++;
    d->pixels = pixels;
    d->crop = crop;
    lru_.push_front(d.get());
    d->lru = lru_.begin();
    found = d.get();
    inbox_->decodes[d->id] = found;
    pic.decodes.push_back(std::move(d));
    ++loading_;
    ++decodes_;
    App* app = &app_;
    std::weak_ptr<Inbox> weak = inbox_;
    app_.spawn_background([app, weak, id = found->id, src = source, pixels, crop] {
      Done done;
      done.id = id;
      if (GdkPixbuf* pb = decode_pixbuf(src, pixels, &done.error)) {
        if (!crop.empty()) {
          int x = static_cast<int>(crop.left()), y = static_cast<int>(crop.top());
          // The crop is cut to what the decoder really produced, should that be smaller than
          // asked.
          int w = std::min(static_cast<int>(crop.size.width), gdk_pixbuf_get_width(pb) - x);
          int h = std::min(static_cast<int>(crop.size.height), gdk_pixbuf_get_height(pb) - y);
          GdkPixbuf* sub = gdk_pixbuf_new_subpixbuf(pb, x, y, std::max(1, w), std::max(1, h));
          // A sub-pixbuf shares the whole picture's memory and keeps it alive; the copy lets the
          // part outside the crop go.
          GdkPixbuf* kept = gdk_pixbuf_copy(sub);
          g_object_unref(sub);
          g_object_unref(pb);
          pb = kept;
        }
        done.image = finish(pb);
      }
      Inbox::deliver(weak, app, std::move(done));
    });
  } else {
    // `splice` moves the entry to the front without invalidating the iterators that the decodes
    // keep.
    lru_.splice(lru_.begin(), lru_, found->lru);
  }
  found->last_used = frame_;
  if (found->image) {
    if (region) *region = found->region();
    return found->image;
  }
  if (found->loading) {
    // Meanwhile the latest decode of this picture, or of an earlier version of the file, stands in.
    Decode* best = nullptr;
    for (auto& p : pictures_[pic.key]) {
      for (auto& d : p->decodes) {
        if (d->image && (!best || d->last_used > best->last_used)) best = d.get();
      }
    }
    if (best) {
      best->last_used = frame_;
      if (region) *region = best->region();
      return best->image;
    }
  }
  return nullptr;
}

std::optional<Size> ImageCache::intrinsic_size(const ImageSource& source) {
  Picture* pic = picture(source);
  if (pic->size || pic->error) return pic->size;
  // While a changed file's header is read, an earlier version's size is given, so that the layout
  // does not collapse for a few frames.
  if (source.is_file()) {
    for (auto& p : pictures_[source.key()]) {
      if (p->size) return p->size;
    }
  }
  return std::nullopt;
}

std::shared_ptr<const ImageData> ImageCache::get(const ImageSource& source, std::optional<Size> pixels) {
  Picture* pic = picture(source);
  if (!pic->size) return nullptr;
  Size px = pixels ? *pixels : *pic->size;
  // Each side is limited on its own: a 64x64 picture asked for at 128x32 is decoded to 64x32.
  // Vector pictures may grow past their own size.
  if (!pic->scalable) px = {std::min(px.width, pic->size->width), std::min(px.height, pic->size->height)};
  px = {std::max(1.f, std::round(px.width)), std::max(1.f, std::round(px.height))};
  return request(*pic, source, px, {}, nullptr);
}

PlacedImage ImageCache::place(const ImageSource& source, Bounds box, ObjectFit fit, float scale) {
  if (box.empty()) return {};
  scale = scale > 0 ? scale : 1;
  Picture* pic = picture(source);
  // The picture's rectangle in the window for a picture of size `own`.
  auto fitted = [&](Size own) {
    if (fit == ObjectFit::Fill || own.width <= 0 || own.height <= 0) return box;
    float sx = box.size.width / own.width, sy = box.size.height / own.height;
    // For a 400x200 picture in a 100x100 box, `sx` is 0.25 and `sy` 0.5. Cover takes 0.5: 200x100,
    // starting 50 left of the box. The other fits take 0.25: 100x50, starting 25 below its top.
    float s = fit == ObjectFit::Cover ? std::max(sx, sy) : std::min(sx, sy);
    Size d{own.width * s, own.height * s};
    return Bounds{{box.left() + (box.size.width - d.width) / 2, box.top() + (box.size.height - d.height) / 2},
                  d};
  };
  auto at = [](Bounds whole, Bounds region) {
    return Bounds{
        {whole.left() + region.left() * whole.size.width, whole.top() + region.top() * whole.size.height},
        {region.size.width * whole.size.width, region.size.height * whole.size.height}};
  };
  if (!pic->size) {
    // Its header is being read (the file changed): an earlier version's pixels stand in. A file
    // that cannot be read any more shows nothing.
    if (!source.is_file() || pic->error) return {};
    for (auto& p : pictures_[source.key()]) {
      if (!p->size) continue;
      for (auto& d : p->decodes) {
        if (!d->image) continue;
        d->last_used = frame_;
        // Fitted with the earlier version's own size, as the new one may have other proportions.
        return {d->image, at(fitted(*p->size), d->region())};
      }
    }
    return {};
  }
  const Size own = *pic->size;
  const Bounds whole = fitted(own);
  Size px{whole.size.width * scale, whole.size.height * scale};
  if (!pic->scalable) {
    // Never more pixels than the picture has.
    if (fit == ObjectFit::Fill) {
      px = {std::min(px.width, own.width), std::min(px.height, own.height)};
    } else {
      // One factor for both sides keeps the proportions, and the width is enough to find it
      // because `whole` has the picture's aspect: 400x200 shown on 800x400 pixels gives 0.5.
      float k = std::min(1.f, own.width / px.width);
      px = {px.width * k, px.height * k};
    }
  }
  px = {std::max(1.f, std::round(px.width)), std::max(1.f, std::round(px.height))};
  // Only the part inside the box is kept (a cover fit overflows it).
  Bounds shown = box.intersect(whole);
  if (shown.empty()) return {};
  Bounds crop;
  // Differences under half a unit are rounding, not overflow, and do not start a cropped decode.
  if (shown.size.width < whole.size.width - 0.5f || shown.size.height < whole.size.height - 0.5f) {
    // Exactly the box's pixels: the part's edges round to whole pixels.
    float w = std::clamp(std::round(shown.size.width / whole.size.width * px.width), 1.f, px.width);
    float h = std::clamp(std::round(shown.size.height / whole.size.height * px.height), 1.f, px.height);
    // The 400x200 picture covering a 100x100 box at scale 1 has `px` 200x100 and `w` 100, so `l`
    // is 50 / 200 * 200 = 50. The upper limit keeps the crop inside the decoded picture.
    float l = std::clamp(std::round((shown.left() - whole.left()) / whole.size.width * px.width), 0.f,
                         px.width - w);
    float t = std::clamp(std::round((shown.top() - whole.top()) / whole.size.height * px.height), 0.f,
                         px.height - h);
    crop = bounds(l, t, w, h);
  }
  Bounds region;
  auto image = request(*pic, source, px, crop, &region);
  if (!image) return {};
  // With that crop the region is (0.25, 0, 0.5, 1), which `at` maps back to the box: left -50 +
  // 0.25 * 200 = 0, width 100.
  return {std::move(image), at(whole, region)};
}

// Asking also starts the header read if need be. Nullopt means no failure is known so far, which
// includes a picture still loading.
std::optional<std::string> ImageCache::error(const ImageSource& source) {
  return picture(source)->error;
}

void ImageCache::receive(std::vector<Done> done) {
  bool sized = false, decoded = false;
  for (Done& d : done) {
    // Each job delivers one result, so this is counted before the lookups, also for pictures
    // forgotten meanwhile.
    --loading_;
    if (d.info) {
      auto it = inbox_->pictures.find(d.id);
      if (it == inbox_->pictures.end()) continue;
      Picture* pic = it->second;
      inbox_->pictures.erase(it);
      pic->info_loading = false;
      if (d.header) {
        pic->size = d.header->first;
        pic->scalable = d.header->second;
        sized = true;
      } else {
        pic->error = std::move(d.error);
        // A failure brings no new size, so it asks for a repaint and not a layout.
        decoded = true;
      }
      continue;
    }
    auto it = inbox_->decodes.find(d.id);
    if (it == inbox_->decodes.end()) continue;
    Decode* dec = it->second;
    inbox_->decodes.erase(it);
    dec->loading = false;
    decoded = true;
    if (d.image) {
      dec->image = std::move(d.image);
      // Four bytes a pixel, as `decode_pixbuf` gives RGBA; row padding is not counted.
      dec->bytes = static_cast<size_t>(dec->image->width()) * static_cast<size_t>(dec->image->height()) * 4;
      bytes_ += dec->bytes;
    } else {
      dec->picture->error = std::move(d.error);
    }
  }
  evict();
  // A size may change the layout; pixels only need painting again.
  if (sized) {
    app_.refresh_windows();
  } else if (decoded) {
    app_.repaint_windows();
  }
}

void ImageCache::evict() {
  // Walks from the least recently used end to the front until both limits hold. It may stop above
  // them when what is left is loading or was drawn lately.
  for (auto it = lru_.end(); it != lru_.begin() && (bytes_ > max_bytes_ || lru_.size() > kMaxDecodes);) {
    --it;
    Decode* d = *it;
    // What is being decoded or was drawn in the last frames stays.
    if (d->loading || frame_ - d->last_used <= kKeepFrames) continue;
    bytes_ -= d->bytes;
    it = lru_.erase(it);
    // Destroys `d`, so its byte count and list entry are dealt with first. Whoever still holds the
    // image keeps it alive through the shared pointer.
    std::erase_if(d->picture->decodes, [d](const auto& p) { return p.get() == d; });
  }
}

void ImageCache::end_frame() {
  ++frame_;
  // Makes the next frame read the files' times again and so notice changed files.
  mtimes_.clear();
  evict();
  // Pictures nothing asked for lately and with no pixels left are forgotten.
  for (auto it = pictures_.begin(); it != pictures_.end();) {
    // A picture whose header is loading stays because the inbox points at it; one whose pixels are
    // loading has a decode and stays for that.
    std::erase_if(it->second, [&](const auto& p) {
      return p->decodes.empty() && !p->info_loading && frame_ - p->last_used > kKeepFrames;
    });
    if (it->second.empty()) {
      it = pictures_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vn_ui
