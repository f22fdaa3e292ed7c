// Scripts of user input: what `--press CAPTION` and `--script FILE` give the
// application, one action after another, applied to the form in front (the
// topmost modal form, else the main form) as a person's input would be.
//
// A script file holds one action a line; blank lines and lines starting
// with "#" are skipped; words are separated by blanks, and names and key
// names are compared without regard to case:
//
//   press CAPTION       press the button (or radio button) with that caption
//                       or, failing that, that name; the caption is the rest
//                       of the line, accelerator marks left out
//   click NAME          click the control NAME (a list opens or closes)
//   type NAME TEXT      give NAME the focus, as a click would, and type TEXT
//                       (the rest of the line after one blank) key by key
//   key NAME KEY        give NAME the focus and press KEY: Enter, Tab,
//                       Escape, Space, Back, Delete, Insert, Home, End,
//                       PageUp, PageDown, Left, Right, Up, Down, F4, with
//                       "Shift+", "Ctrl+" or "Alt+" before it if wanted
//   choose NAME INDEX   choose entry INDEX (from 0) of the list NAME
//   close               the title bar's close button of the form in front
//
// Giving a control the focus runs the exit check of the control that had it
// (a masked edit refusing its text, a spin edit clamping its value); when
// that check refuses, the action goes no further. Errors name the line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/controls.h"

namespace ui {

struct ScriptAction {
  enum class Kind { Press, Click, Type, Key, Choose, Close, Call };
  Kind kind = Kind::Close;
  // Every member has an initializer, so that an action names only what it uses.
  std::string target{};  // the caption of a press, the control's name otherwise
  std::string text{};    // what Type types
  uint16_t key = 0;
  TShiftState shift = 0;
  int index = 0;
  std::function<void()> call{};  // Call: code that tests run at that point
  // Where the action came from, for its errors: "--press OK", or
  // "steps.txt, line 3: press OK".
  std::string where{};
};

// The actions of a script's text. Throws rtl::Exception naming `source` and
// the line for an unknown action, a missing or extra word, an unknown key
// or an index that is not a number.
std::vector<ScriptAction> ParseScript(std::string_view text, const std::string& source);

// Reads and parses the script file at `path`; a file that cannot be read
// throws rtl::EFOpenError "Cannot open file <path>".
std::vector<ScriptAction> LoadScript(const std::string& path);

// The key that a script names ("Enter", "shift+tab"); false for a name
// that is not a key.
bool ParseKeyName(const std::string& name, uint16_t& key, TShiftState& shift);

}  // namespace ui
