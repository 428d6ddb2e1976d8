// Unicode text helpers: UTF-8 in, UTF-8 out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vn {

// True for the code points of Unicode's White_Space property.
bool is_white_space(char32_t c);
// Removes White_Space characters at both ends (or one end).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// The text cut at every run of White_Space characters, empty pieces dropped.
std::vector<std::string_view> words(std::string_view text);

// Full Unicode case mapping ("ß" upper-cases to "SS").
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Decodes bytes as UTF-8, each maximal invalid sequence becoming one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The text with every character that steers or hides what is shown as a visible mark instead:
// C0 controls (line feed, carriage return and tab too) and DEL by their names ("\r" as "⟨CR⟩",
// ESC as "⟨ESC⟩"), and C1 controls, bidirectional controls (U+202A-U+202E, U+2066-U+2069, the
// directional marks), zero-width characters and the line and paragraph separators by their code
// points ("⟨U+202E⟩"). Bytes that are not UTF-8 become U+FFFD.
std::string visible_controls(std::string_view text);

// Counts code points of valid UTF-8.
size_t char_count(std::string_view text);
// The first `n` code points.
std::string_view take_chars(std::string_view text, size_t n);
// Byte offset of the code point boundary at or before `byte` (never splits a character).
size_t floor_char_boundary(std::string_view text, size_t byte);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`.
char32_t next_char(std::string_view text, size_t& pos);
void append_utf8(std::string& out, char32_t c);

// UTF-16 code-unit length of valid UTF-8 text, and conversions of offsets between the two.
size_t utf16_len(std::string_view text);
size_t utf16_to_byte_offset(std::string_view text, size_t utf16_offset);
size_t byte_to_utf16_offset(std::string_view text, size_t byte_offset);

}  // namespace vn
