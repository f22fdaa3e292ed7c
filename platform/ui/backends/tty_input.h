// Input decoding for the terminal backend: the bytes a terminal in raw mode
// sends (characters, control bytes, the escape sequences of keys and of SGR
// mouse reports) turned into key, character and mouse events. A pure
// function of the bytes: reading them, waiting for the rest of a sequence
// and acting on the events are the backend's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

struct TtyInputEvent {
  enum class Kind {
    Key,           // key and shift: a virtual key (vk::...)
    Char,          // text: one typed UTF-8 character
    MousePress,    // row, col: the left button, 0-based cells
    MouseRelease,
    Interrupt,     // Ctrl-C
    Resize,        // the window changed size (a signal, never a byte)
    Redraw,        // Ctrl-L
  };
  TtyInputEvent() = default;
  explicit TtyInputEvent(Kind k) : kind(k) {}
  Kind kind = Kind::Redraw;
  uint16_t key = 0;
  unsigned shift = 0;  // ssShift, ssAlt, ssCtrl
  std::string text;
  int row = 0, col = 0;
  friend bool operator==(const TtyInputEvent&, const TtyInputEvent&) = default;
};

// Decodes the events at the start of `bytes` into `events` (appended) and
// returns how many bytes they took. While more may come (`final` false), a
// sequence cut short at the end stays undecoded: the caller keeps those
// bytes and calls again with them and what follows. With `final` true
// everything is taken: an escape sequence cut short is an Escape key and
// its bytes after the escape are read on their own, a UTF-8 character cut
// short is dropped. Bytes that mean nothing here (other control bytes,
// unknown sequences, mouse buttons other than the left one) are taken and
// make no event.
size_t DecodeTtyInput(std::string_view bytes, bool final, std::vector<TtyInputEvent>& events);

}  // namespace ui
