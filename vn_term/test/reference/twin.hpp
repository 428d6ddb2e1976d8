// The model and the reference model side by side: both get the same output and resizes, and
// first_difference() says where what they show parts, if anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/channel.hpp"
#include "vn_term/event.hpp"
#include "vn_term/terminal.hpp"
#include "vn_term/test/reference/reference_model.hpp"

namespace vn_term::reference {

// Output bytes with a readable form of everything that is not printable ASCII.
std::string escaped(std::string_view bytes);

// A cell as the pane shows it: a blank ('\0' or ' ' without a mark) keeps only what is drawn on a
// blank (the background, and the foreground only under reverse, underline or strike-through).
terminal::Cell shown(terminal::Cell c);

// Output on which the reference falls short or the two read garbage each in a way of its own, so
// that comparing them there tells nothing (the model's behaviour there has tests of its own, and
// the hostile-output tests and the model's fuzz target hold it to staying sound):
// - A control sequence argument of ten digits or more overflows in the reference (a cursor moved
//   by 10^20 lines moves by a wrapped-around count); the model takes it as the largest count.
// - A control sequence with intermediate bytes and the final byte "m" is not SGR, but the
//   reference conceals the text after one with an argument 8.
// - A control sequence or an escape broken off by an ESC: after some (an escape with intermediate
//   bytes, one cut short by another ESC) the reference takes up the first again, or swallows the
//   text after a string that follows.
// - Malformed UTF-8: on some of it the reference's decoder prints characters made of memory it
//   never wrote (code points past U+10FFFF, different from run to run). The model's decoder is
//   compared with libvterm's own in the parser's tests.
// - Malformed control sequences (a parameter byte after an intermediate, a private marker after
//   the parameters, an 8-bit byte inside one, or inside an escape sequence), DCS strings
//   broken off by anything but their terminator, OSC strings ended by ESC, a control and "\".
// - A DCS string holding a BEL: the reference takes the BEL for its end, and crashes on some
//   status requests ended that way.
// - A restore of the cursor (DECRC, modes 1048 and 1049 reset) in output that changes the
//   character sets: the reference does not restore the sets the save kept. The column mode
//   (private mode 3): the reference ignores it.
// - A DCS request cut across writes is lost by the reference: first_difference() accepts a DCS
//   answer only the model gave.
// - A single shift before a byte 0x80 and up (right before it, or with sequences between).
// - Mode 47: the reference does not know it; the model (as xterm) shows the alternate screen as
//   it was left.
// - A DCS string holding any C0 control: the reference runs them, the model (as xterm) drops them.
// - A colour with colons and a colour space (38:2:CS:R:G:B): the reference takes the space for red.
// - ICH or DCH in output that holds wide characters: the reference leaves halves of them alone;
//   insert mode there: the reference makes room for one column of a wide glyph. Also with
//   combining marks: in insert mode the reference makes room for a mark that follows no glyph.
// - Left and right margins set with arguments (DECSLRM while mode 69 is on): the reference
//   wraps text at the screen's edge and returns the carriage to column 0, not to the margins.
// - Wide characters while autowrap is off: the reference wraps a wide glyph that does not fit
//   before the edge, the model (as xterm) drops it.
// - A line feed inside a control sequence, or origin mode together with left and right margins:
//   there the reference's fix for a line feed that ends the wait to wrap cannot be applied.
// - A scroll region in a sequence of more than 64 parameter bytes, which the reference does not
//   check for fewer than two rows.
// - REP: the reference repeats the last glyph after controls and sequences too, and only up to
//   the right edge; the model repeats only right after text, wrapping as text does.
bool reference_falls_short(std::string_view bytes);
// Whether the bytes are well-formed UTF-8 (a sequence left unfinished at the end is).
bool utf8_valid(std::string_view bytes);
// Whether the output saves or restores the cursor (DECSC, CSI s and modes 1048 and 1049 set;
// DECRC, CSI u and those modes reset). A cursor saved before a resize and restored after it is restored
// from past the end of the reference's rows (its position differs from run to run); the model
// restores it inside the screen.
bool saves_cursor(std::string_view bytes);
bool restores_cursor(std::string_view bytes);
// Whether the output ends inside a DCS string: a resize there makes the reference print the rest
// of the string as text.
bool ends_inside_dcs(std::string_view bytes);

class Twin {
 public:
  Twin(uint16_t cols, uint16_t rows);

  void process(std::string_view bytes);
  void resize(uint16_t cols, uint16_t rows);
  // Whether the output took the two apart where the reference is known to fall short (see
  // Model::parted(), and a combining mark in a write of its own after a glyph in the last column,
  // which the reference drops); from there on nothing is compared.
  bool parted() const { return parted_ || reference_.parted(); }
  // Empty while both show the same (or once they are parted): screens and scrollback (cells as shown, wrap flags), cursor,
  // modes, history and dropped lines, colour overrides, and the replies and events of the output
  // since the last call. Without `scrollback`, the scrollback's lines are not compared (only how
  // many there are).
  std::string first_difference(bool scrollback = true);

  terminal::Model& model() { return model_; }
  Model& reference() { return reference_; }

 private:
  std::pair<vn::Sender<event::TermEvent>, vn::Receiver<event::TermEvent>> model_events_, reference_events_;
  terminal::Model model_;
  Model reference_;
  std::string held_;  // the start of a character the reference gets with the next write
  bool parted_ = false;
};

}  // namespace vn_term::reference
