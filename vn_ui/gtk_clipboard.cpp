/*
 * Reads and writes the desktop clipboard through GDK's asynchronous calls. A read picks one format
 * from those on offer, starts the matching GDK call and returns; a heap-allocated request then
 * travels through the callbacks as their user data until it is finished and freed. A failed read
 * ends as empty content, not as an error.
 */
#include "vn_ui/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace vn_ui {

namespace {

class GdkClipboardImpl : public Clipboard {
 public:
  void write_text(std::string text) override {
    if (GdkClipboard* cb = clipboard()) gdk_clipboard_set_text(cb, text.c_str());
  }

  // With no display or no usable format, `done` runs before this returns; otherwise it runs later
  // from the main loop. Callers must cope with both.
  void read(std::function<void(ClipboardContent)> done) override {
    GdkClipboard* cb = clipboard();
    if (!cb) {
      done({});
      return;
    }
    GdkContentFormats* formats = gdk_clipboard_get_formats(cb);
    // Owned by whichever callback is pending. Each path from here must reach finish exactly once,
    // or the request leaks or is freed twice.
    auto* req = new Request{std::move(done), nullptr};
    // The order of this list is the preference: the first type on offer wins, and its bytes are
    // passed on without re-encoding.
    for (const char* mime : kClipboardImageTypes) {
      if (gdk_content_formats_contain_mime_type(formats, mime)) {
        const char* types[] = {mime, nullptr};
        gdk_clipboard_read_async(cb, types, G_PRIORITY_DEFAULT, nullptr, on_stream, req);
        return;
      }
    }
    // An image held only as a GDK texture has no encoded bytes to stream, so on_texture encodes it
    // as PNG.
    if (gdk_content_formats_contain_gtype(formats, GDK_TYPE_TEXTURE)) {
      gdk_clipboard_read_texture_async(cb, nullptr, on_texture, req);
      return;
    }
    if (gdk_content_formats_contain_gtype(formats, G_TYPE_STRING) ||
        gdk_content_formats_contain_mime_type(formats, "text/plain;charset=utf-8") ||
        gdk_content_formats_contain_mime_type(formats, "text/plain")) {
      gdk_clipboard_read_text_async(cb, nullptr, on_text, req);
      return;
    }
    finish(req, {});
  }

 private:
  struct Request {
    std::function<void(ClipboardContent)> done;
    GOutputStream* sink;
    std::string mime;
  };

  static GdkClipboard* clipboard() {
    GdkDisplay* d = gdk_display_get_default();
    return d ? gdk_display_get_clipboard(d) : nullptr;
  }

  static void finish(Request* req, ClipboardContent content) {
    // Takes ownership first, so the request is freed once `done` has returned.
    std::unique_ptr<Request> r(req);
    if (r->sink) g_object_unref(r->sink);
    if (r->done) r->done(std::move(content));
  }

  static void on_text(GObject* source, GAsyncResult* res, gpointer data) {
    auto* req = static_cast<Request*>(data);
    char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), res, nullptr);
    ClipboardContent c;
    if (text) {
      c.text = text;
      g_free(text);
    }
    finish(req, std::move(c));
  }

  static void on_texture(GObject* source, GAsyncResult* res, gpointer data) {
    auto* req = static_cast<Request*>(data);
    GdkTexture* tex = gdk_clipboard_read_texture_finish(GDK_CLIPBOARD(source), res, nullptr);
    ClipboardContent c;
    if (tex) {
      GBytes* png = gdk_texture_save_to_png_bytes(tex);
      gsize len = 0;
      const char* p = static_cast<const char*>(g_bytes_get_data(png, &len));
      c.image = ClipboardImage{std::string(p, len), "image/png"};
      g_bytes_unref(png);
      g_object_unref(tex);
    }
    finish(req, std::move(c));
  }

  static void on_stream(GObject* source, GAsyncResult* res, gpointer data) {
    auto* req = static_cast<Request*>(data);
    const char* mime = nullptr;
    GInputStream* in = gdk_clipboard_read_finish(GDK_CLIPBOARD(source), res, &mime, nullptr);
    if (!in) {
      finish(req, {});
      return;
    }
    // GDK keeps ownership of the type string, so it is copied for on_spliced, which runs later.
    req->mime = mime ? mime : "";
    req->sink = g_memory_output_stream_new_resizable();
    g_output_stream_splice_async(
        req->sink, in,
        GOutputStreamSpliceFlags(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
        G_PRIORITY_DEFAULT, nullptr, on_spliced, req);
    // The running splice holds its own reference to the stream; this drops only ours.
    g_object_unref(in);
  }

  static void on_spliced(GObject* source, GAsyncResult* res, gpointer data) {
    auto* req = static_cast<Request*>(data);
    gssize n = g_output_stream_splice_finish(G_OUTPUT_STREAM(source), res, nullptr);
    ClipboardContent c;
    // A failed splice gives -1. Zero bytes still make an image, with empty data, and the buffer
    // may then be null, which std::string must not be given. The bytes are copied because finish
    // releases the sink that owns them.
    if (n >= 0) {
      auto* mem = G_MEMORY_OUTPUT_STREAM(req->sink);
      const char* p = static_cast<const char*>(g_memory_output_stream_get_data(mem));
      gsize len = g_memory_output_stream_get_data_size(mem);
      c.image = ClipboardImage{std::string(p ? p : "", len), req->mime};
    }
    finish(req, std::move(c));
  }
};

}  // namespace

std::unique_ptr<Clipboard> make_gdk_clipboard() {
  return std::make_unique<GdkClipboardImpl>();
}

}  // namespace vn_ui
