// The UI actions: what a control line "action NAME ARGUMENTS" does to the window. The
// dispatcher itself is AppView::run_ui_action; these are the ways it reads its text.
#pragma once

#include <string_view>
#include <vector>

namespace vendrel::actions {

// An action's name and its arguments.
struct Split {
  std::string_view name;
  std::string_view args;
  bool operator==(const Split&) const = default;
};

// The name runs up to the first space character (a tab does not split); the arguments are the
// rest with white space trimmed at both ends. Without a space the whole text is the name.
Split split_action(std::string_view text);

struct FirstRest {
  std::string_view first;
  std::string_view rest;
  bool operator==(const FirstRest&) const = default;
};

// The arguments cut at their first space: `first` before it, `rest` after it (further spaces
// kept). Without a space `first` is everything and `rest` is empty.
FirstRest first_rest(std::string_view args);

// The arguments cut at every run of white space, empty pieces dropped.
std::vector<std::string_view> words(std::string_view args);

}  // namespace vendrel::actions
