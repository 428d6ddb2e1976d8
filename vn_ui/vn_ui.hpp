// Everything a view needs: elements, styles, views, contexts, windows, text, images, input.
#pragma once

#include "vn_ui/app.hpp"
#include "vn_ui/clipboard.hpp"
#include "vn_ui/color.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/element.hpp"
#include "vn_ui/events.hpp"
#include "vn_ui/geometry.hpp"
#include "vn_ui/handles.hpp"
#include "vn_ui/image.hpp"
#include "vn_ui/input_handler.hpp"
#include "vn_ui/scene.hpp"
#include "vn_ui/style.hpp"
#include "vn_ui/text.hpp"
#include "vn_ui/view.hpp"
#include "vn_ui/window.hpp"
