// The dialog that registers a project with the companion tool: opened for a newly added project
// that `scaffex where` does not know, or from the setup page. It lives on the main thread; the
// tool runs in background jobs (agents/scaffex_link.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_base/json.hpp"
#include "vn_ui/element.hpp"
#include "vn_ui/handles.hpp"

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}
namespace vendrel::view::input {
class TextField;
}

namespace vendrel::settings::scaffex_link {

// The dialog that registers one project; held by the root view while it shows.
struct ProjectLinkDialog {
  std::filesystem::path folder;
  // The layers the installed tool offers, in byte order.
  std::vector<std::string> available_layers;
  // Whether `scaffex` was on PATH when the dialog opened.
  bool tool_found = false;
  // Whether Setup could install it: this install carries its kit.
  bool kit_found = false;
  // A refusal of the key or the layers, or why the registration failed.
  std::optional<std::string> notice;
  std::shared_ptr<view::input::TextField> key_input;     // "link.key"
  std::shared_ptr<view::input::TextField> layers_input;  // "link.layers"
  int64_t project_id = 0;
  // A registration job runs; further requests are ignored until it ends.
  bool registering = false;
  // What held the keyboard focus before the dialog opened: it gets it back when the dialog closes.
  vn_ui::FocusHandle return_focus;
};

// The root view's project-link dialog; empty while none shows.
std::shared_ptr<ProjectLinkDialog>& link_dialog(view::AppView& view);
const std::shared_ptr<ProjectLinkDialog>& link_dialog(const view::AppView& view);

// Whether the dialog opened, on the main thread; not called when the view is gone by then.
using LinkOpened = std::function<void(view::AppView&, bool opened, vn_ui::Context&)>;
// The end of a registration: its success text or its error.
using LinkRegistered = std::function<void(view::AppView&, const vn::Result<std::string>&, vn_ui::Context&)>;

// Opens the dialog for the project: the proposal is worked out in the background, then the fields
// "link.key" and "link.layers" are made with it and the dialog replaces any open one. A project
// that is not in the store (or a store that cannot be read) opens nothing.
void open_project_link(view::AppView& view, int64_t project_id, vn_ui::Context& cx, LinkOpened then = {});

// Checks the dialog's key and layers and starts the registration. Refused (the error returned,
// `then` never called): no dialog, a registration under way, a bad key or layer (the dialog shows
// its notice). Otherwise `then` gets the registration's outcome when it has been applied.
vn::Status register_project(view::AppView& view, vn_ui::Context& cx, LinkRegistered then = {});

// Closes the dialog and drops its "link." fields; with `remember`, an open dialog's project is not
// offered again ("scaffex:skip:{id}" = "1"; a store error is dropped).
void close_project_link(view::AppView& view, bool remember, vn_ui::Context& cx);

// Runs register_job in the background and applies its outcome on the main thread: the folder's
// cached answers are dropped (also when the view is gone); a failure goes to the dialog of the
// same project (or the setup page's notice when it is not showing); a success goes to the setup
// page's notice, closes the project's dialog and starts the setup checks again.
void apply_register_result(view::AppView& view, std::filesystem::path folder, std::string key,
                           std::string layers, int64_t project_id, vn_ui::Context& cx,
                           LinkRegistered then = {});

// Asks `scaffex where` about a newly added project in the background; when the folder is not
// registered, opens the dialog for it. A key or no answer does nothing.
void apply_where_result(view::AppView& view, int64_t project_id, std::filesystem::path folder,
                        vn_ui::Context& cx);

// The dialog over the window while it is open.
std::optional<vn_ui::Element> render_project_link(view::AppView& view, vn_ui::Context& cx);

// The dialog for the state document: null, or {"project", "folder", "available", "notice",
// "registering"}.
vn::Json link_state_json(const view::AppView& view);

}  // namespace vendrel::settings::scaffex_link
