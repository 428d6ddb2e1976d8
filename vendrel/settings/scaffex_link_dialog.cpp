// The project-link dialog: opened with a proposal worked out in the background, checked and
// registered through a background job, closed with or without remembering the choice, and drawn
// over the window.
#include <fmt/format.h>

#include "vendrel/agents/scaffex_link.hpp"
#include "vendrel/settings/scaffex_link_dialog.hpp"
#include "vendrel/settings/setup_page.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::settings::scaffex_link {

using agents::scaffex_link::LinkProposal;
using agents::scaffex_link::propose_link;
using agents::scaffex_link::check_key;
using agents::scaffex_link::check_layers;
using agents::scaffex_link::register_job;
using agents::scaffex_link::WhereAnswer;
using agents::scaffex_link::where_job;
using agents::scaffex_link::forget_registrations;

namespace {

namespace fs = std::filesystem;
using vn_ui::div;
using vn_ui::Element;
namespace color = view::color;

// Enter in either field puts its text back and submits the dialog, which reads both.
view::input::FieldHandlers submit_handlers(std::string id) {
  view::input::FieldHandlers handlers;
  // The text has to be back in the field before register_project runs, because that reads both
  // fields' own text and not the string passed in here.
  handlers.on_submit = [id = std::move(id)](view::AppView& v, std::string text, vn_ui::Context& cx) {
    if (auto field = view::find_field(v, id)) field->set_text(std::move(text), cx);
    (void)register_project(v, cx);
  };
  return handlers;
}

// A missing field reads as empty text, so the checks in register_project treat it like a field
// left blank.
std::string field_text(const std::shared_ptr<view::input::TextField>& field) {
  return field ? field->text : std::string();
}

// Serves both the "Not now" button and the backdrop's handler. Passing true stores the choice, so
// either way of leaving is remembered.
void skip(view::AppView& v, vn_ui::Context& cx) {
  close_project_link(v, true, cx);
}

void submit(view::AppView& v, vn_ui::Context& cx) {
  // A refusal is shown in the dialog itself.
  (void)register_project(v, cx);
}

// Looks the field up by id at each drawing; when the list no longer has it, the title stands
// alone.
Element labelled_field(const view::AppView& v, std::string_view title, std::string_view id) {
  auto column = div().flex_col().gap(6).child(div().font_medium().child(std::string(title)));
  if (auto field = view::find_field(v, id)) column.child(field);
  return column;
}

}  // namespace

// The window has a single slot for this dialog, and null means that none is open. The reference
// lets callers replace the dialog or move it out.
std::shared_ptr<ProjectLinkDialog>& link_dialog(view::AppView& v) {
  return v.dialogs.project_link;
}

const std::shared_ptr<ProjectLinkDialog>& link_dialog(const view::AppView& v) {
  return v.dialogs.project_link;
}

// Works in two stages: the project's folder is looked up at once, then the proposal is made in the
// background and the dialog is built from it on the main thread. `then` therefore runs before this
// returns when it gets false, but only after the proposal has arrived when it gets true.
void open_project_link(view::AppView& v, int64_t project_id, vn_ui::Context& cx, LinkOpened then) {
  std::optional<fs::path> folder;
  if (auto projects = v.core.store.projects()) {
    for (const auto& p : *projects) {
      if (p.id == project_id) folder = p.path;
    }
  }
  // Reached for an unknown project id and also when the store gives no project list. A dialog that
  // is already open stays as it is.
  if (!folder) {
    if (then) then(v, false, cx);
    return;
  }
  // git and the project's files are read off the window's thread.
  cx.spawn_background([folder = *folder] { return propose_link(folder); },
                      cx.on_main(&v, [folder = *folder, project_id, then = std::move(then)](
                                         view::AppView& view, LinkProposal proposal, vn_ui::Context& mcx) {
                        // The dialog is filled in completely before it goes into the slot, so
                        // drawing never meets one with missing fields.
                        auto dialog = std::make_shared<ProjectLinkDialog>();
                        dialog->folder = folder;
                        dialog->available_layers = std::move(proposal.available_layers);
                        dialog->tool_found = proposal.tool_found;
                        dialog->kit_found = proposal.kit_found;
                        dialog->project_id = project_id;
                        dialog->key_input = view::input::TextField::create(
                            view, "link.key", "client/name", false, mcx, submit_handlers("link.key"));
                        dialog->layers_input =
                            view::input::TextField::create(view, "link.layers", "layers, comma separated",
                                                           false, mcx, submit_handlers("link.layers"));
                        dialog->key_input->set_text(std::move(proposal.key), mcx);
                        dialog->layers_input->set_text(std::move(proposal.layers), mcx);
                        // When a dialog is already open, its return_focus is passed along by
                        // pointer. This must come before the slot is overwritten below, since that
                        // may free the old dialog and leave the pointer dangling.
                        dialog->return_focus = view::focus_dialog_field(
                            link_dialog(view) ? &link_dialog(view)->return_focus : nullptr,
                            dialog->key_input->focus_handle, mcx);
                        link_dialog(view) = std::move(dialog);
                        mcx.notify();
                        if (then) then(view, true, mcx);
                      }));
}

// Success means only that the job was started; whether the project got registered is told later
// through `then`. When this function itself fails, `then` is not called, so the caller has to use
// the returned status.
vn::Status register_project(view::AppView& v, vn_ui::Context& cx, LinkRegistered then) {
  auto dialog = link_dialog(v);
  if (!dialog) return vn::fail("no link dialog");
  // The flag stays set until the result arrives, so a second Enter or click cannot start another
  // job from the same dialog.
  if (dialog->registering) return vn::fail("a registration is under way");
  const std::string key(vn::trim(field_text(dialog->key_input)));
  std::string layers(vn::trim(field_text(dialog->layers_input)));
  // Spaces go from the middle as well as the ends: " core, web " is trimmed to "core, web" and
  // becomes "core,web", the form that is both checked and registered.
  std::erase(layers, ' ');
  auto refusal = check_key(key);
  // Layers are checked only once the key has passed, so the notice gives one reason at a time, the
  // key's first.
  if (!refusal) refusal = check_layers(layers, dialog->available_layers);
  if (refusal) {
    // The notice takes a copy because the text is moved into the returned error below; swapping
    // the two would leave the notice without its text.
    dialog->notice = *refusal;
    cx.notify();
    return vn::fail(vn::Error(std::move(*refusal)));
  }
  // Set before the job starts, so the next drawing shows "Registering…", and an old refusal
  // disappears while the new attempt runs.
  dialog->registering = true;
  dialog->notice.reset();
  cx.notify();
  apply_register_result(v, dialog->folder, key, std::move(layers), dialog->project_id, cx, std::move(then));
  return {};
}

void close_project_link(view::AppView& v, bool remember, vn_ui::Context& cx) {
  // The slot is emptied first while this local pointer keeps the dialog alive, as its project id
  // and return focus are still needed below. Without an open dialog the fields are still dropped,
  // but nothing is stored and focus is not moved.
  auto dialog = std::move(link_dialog(v));
  link_dialog(v).reset();
  // For project 7 this writes the key "scaffex:skip:7" with the value "1".
  if (dialog && remember) {
    // The dialog closes all the same when the choice cannot be stored.
    (void)v.core.store.set_kv(fmt::format("scaffex:skip:{}", dialog->project_id), "1");
  }
  // The view's list holds the fields too, so emptying the slot alone would leave them there. They
  // are picked by prefix, which means any other field with an id starting "link." would go as
  // well.
  std::erase_if(v.core.fields, [](const view::FieldEntry& f) { return f.id.starts_with("link."); });
  if (dialog) view::return_dialog_focus(dialog->return_focus, cx);
  cx.notify();
}

// Runs the registration in the background and brings its result back to the main thread. The
// arguments are taken by value because the job may outlast the dialog they came from.
void apply_register_result(view::AppView& v, fs::path folder, std::string key, std::string layers,
                           int64_t project_id, vn_ui::Context& cx, LinkRegistered then) {
  auto done = cx.on_main(&v, [project_id, then = std::move(then)](
                                 view::AppView& view, vn::Result<std::string> result, vn_ui::Context& mcx) {
    auto dialog = link_dialog(view);
    // The user may have closed the dialog or opened one for another project while the job ran.
    // Comparing project ids keeps this result from changing a dialog it does not belong to.
    const bool same = dialog && dialog->project_id == project_id;
    if (!result) {
      const std::string text = fmt::format("{:#}", result.error());
      // With its dialog still open, a failure is shown there and the flag is cleared so that the
      // user can try again; otherwise the text goes to the setup notice.
      if (same) {
        dialog->registering = false;
        dialog->notice = text;
      } else {
        view.notices.setup_notice = text;
      }
    } else {
      view.notices.setup_notice = vendrel::view::Notice::ok(*result);
      // Passing false stores no skip mark, since the project was registered and not declined.
      if (same) close_project_link(view, false, mcx);
      settings::setup::check_setup_after_change(view, mcx);
    }
    mcx.notify();
    // Called for success and failure alike, once the dialog and notices already reflect the
    // result.
    if (then) then(view, result, mcx);
  });
  cx.spawn_background(
      [folder = std::move(folder), key = std::move(key), layers = std::move(layers)] {
        // The result is held so that the cache is cleared after the job. Cleared beforehand, a
        // lookup made during the job could store the old answer again.
        auto result = register_job(folder, key, layers);
        // Whatever the outcome, and even when the window is gone by now: the folder's cached
        // answers may no longer hold.
        forget_registrations(folder);
        return result;
      },
      [done = std::move(done)](vn::Result<std::string> result) mutable { done(std::move(result)); });
}

// Opens the dialog only on a definite "not registered"; any other kind of answer changes nothing.
// Only the project id is carried over, and open_project_link looks the folder up again from it.
void apply_where_result(view::AppView& v, int64_t project_id, fs::path folder, vn_ui::Context& cx) {
  cx.spawn_background(
      [folder = std::move(folder)] { return where_job(folder); },
      cx.on_main(&v, [project_id](view::AppView& view, WhereAnswer answer, vn_ui::Context& mcx) {
        if (answer.kind == WhereAnswer::Kind::NotRegistered) open_project_link(view, project_id, mcx);
      }));
}

std::optional<Element> render_project_link(view::AppView& v, vn_ui::Context& cx) {
  // A copy of the pointer, not a reference to the slot, so the dialog lives until the drawing is
  // built.
  const auto dialog = link_dialog(v);
  if (!dialog) return std::nullopt;
  auto body =
      div()
          .flex_col()
          .gap(14)
          .p(20)
          .child(div()
                     .id("link-title")
                     .font_semibold()
                     .text_size(15)
                     .child("Register this project with scaffex"))
          .child(div()
                     .id("link-folder")
                     .text_size(14)
                     .text_color(color::kDim)
                     .child(fmt::format(
                         "{}: engines then get its context, checks and rules, and code changes run as "
                         "autopilot runs.",
                         vn::lossy_utf8(dialog->folder.native()))))
          .child(labelled_field(v, "Project (client/name)", "link.key"))
          .child(labelled_field(v, "Layers", "link.layers"))
          .child(div()
                     .id("link-available")
                     .text_xs()
                     .text_color(color::kLabel)
                     .child(dialog->available_layers.empty()
                                ? std::string("No layers are available: leave Layers empty.")
                                : fmt::format("Available: {}", fmt::join(dialog->available_layers, ", "))));
  if (!dialog->tool_found) {
    // Said before Register is pressed, not after; Setup is named only where it can install it.
    body.child(div()
                   .id("link-missing")
                   .text_size(14)
                   .text_color(color::kAmber)
                   .child(dialog->kit_found
                              ? "scaffex is not installed, so this project cannot be registered yet: install it "
                                "from Settings \u2192 Setup, then register."
                              : "scaffex is not installed, so this project cannot be registered yet. Setup "
                                "cannot install it here: put scaffex on the PATH, then register."));
  }
  if (dialog->notice) {
    body.child(div().id("link-notice").text_size(14).text_color(color::kError).child(*dialog->notice));
  }
  // The Register button keeps its handler while a job runs and only its label changes; a press at
  // that time is turned away by register_project.
  body.child(div()
                 .flex_row()
                 .justify_end()
                 .gap(8)
                 .child(view::dialog_button("link-skip", "Not now", false).on_click(cx.handler(&v, &skip)))
                 .child(view::dialog_button("link-register",
                                            dialog->registering ? "Registering\u2026" : "Register", true)
                            .on_click(cx.handler(&v, &submit))));
  // Escape is the dialog's "Not now".
  return view::dialog_backdrop("link-backdrop", view::dialog_card("link-dialog", 600).child(std::move(body)),
                               cx.handler(&v, &skip));
}

// Gives JSON null without a dialog. The texts typed into the two fields are not part of the state.
vn::Json link_state_json(const view::AppView& v) {
  const auto& dialog = link_dialog(v);
  if (!dialog) return nullptr;
  vn::Json doc = vn::Json::object();
  doc["project"] = dialog->project_id;
  // A native path is plain bytes and need not be valid UTF-8, which JSON text has to be, so it is
  // converted first.
  doc["folder"] = vn::lossy_utf8(dialog->folder.native());
  doc["available"] = dialog->available_layers;
  doc["notice"] = dialog->notice ? vn::Json(*dialog->notice) : vn::Json();
  doc["registering"] = dialog->registering;
  return doc;
}

}  // namespace vendrel::settings::scaffex_link
