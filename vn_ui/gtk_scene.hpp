// The GTK backend's drawing of a frame: a scene's primitives as GSK render nodes.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>

#include "vn_ui/scene.hpp"

namespace vn_ui {

// The bytes of layer images one call of append_scene makes at most (see there).
inline constexpr size_t kLayerImageBytesPerFrame = size_t{512} << 10;

// Appends the scene's primitives to `snapshot`, in painting order; pushes and pops pair up. A
// layer's group painted at one place a third time is drawn into an image of `scale` device pixels
// a unit, kept with the layer and drawn again in later frames while the group moves by whole
// device pixels. A call makes at most kLayerImageBytesPerFrame of images (and at least one, whatever
// its size): groups past that are drawn straight, and get their images in later calls.
void append_scene(const Scene& scene, GtkSnapshot* snapshot, float scale = 1);

// The scene as one render node (a new reference; nullptr for an empty scene). For benchmarks
// and tests that draw it without a window (`gsk_render_node_draw` is what the cairo renderer does).
GskRenderNode* scene_node(const Scene& scene, float scale = 1);

}  // namespace vn_ui
