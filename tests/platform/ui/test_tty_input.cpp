// Input decoding for the terminal backend, as a pure function: the bytes of
// characters, control keys, xterm's key sequences with their modifiers and
// SGR mouse reports, and what becomes of a sequence cut short, both while
// more bytes may come and at the end of input.
#include "platform/ui/backends/tty_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/controls.h"

namespace {

using Kind = ui::TtyInputEvent::Kind;

// The events as one line of words, so that a table can say what it expects:
// "key:38" (a virtual key), "key:38+1" (with shift state 1), "char:é",
// "press:4,9" (row, column), "release:4,9", "interrupt", "redraw".
std::string Describe(const std::vector<ui::TtyInputEvent>& events) {
  std::string out;
  for (const ui::TtyInputEvent& e : events) {
    if (!out.empty()) out += ' ';
    switch (e.kind) {
      case Kind::Key:
        out += "key:" + std::to_string(e.key);
        if (e.shift) out += "+" + std::to_string(e.shift);
        break;
      case Kind::Char: out += "char:" + e.text; break;
      case Kind::MousePress: out += "press:" + std::to_string(e.row) + "," + std::to_string(e.col); break;
      case Kind::MouseRelease: out += "release:" + std::to_string(e.row) + "," + std::to_string(e.col); break;
      case Kind::Interrupt: out += "interrupt"; break;
      case Kind::Resize: out += "resize"; break;
      case Kind::Redraw: out += "redraw"; break;
    }
  }
  return out;
}

std::string K(uint16_t key, unsigned shift = 0) {
  return "key:" + std::to_string(key) + (shift ? "+" + std::to_string(shift) : "");
}

struct Case {
  const char* name;
  std::string bytes;
  bool final;
  std::string events;
  size_t used;  // bytes taken
};

TEST(TtyInput, DecodesKeysCharactersAndMouseReports) {
  using namespace ui;
  const Case cases[] = {
      {"letter", "a", false, "char:a", 1},
      {"two-byte character", "é", false, "char:é", 2},
      {"four-byte character", "😀", false, "char:😀", 4},
      {"space is a key", " ", false, K(vk::Space), 1},
      {"CR LF is one Enter", "\r\n", false, K(vk::Return), 2},
      {"LF alone", "\n", false, K(vk::Return), 1},
      {"tab", "\t", false, K(vk::Tab), 1},
      {"DEL and BS are Backspace", "\x7f\x08", false, K(vk::Back) + " " + K(vk::Back), 2},
      {"Ctrl-C", "\x03", false, "interrupt", 1},
      {"Ctrl-L", "\x0c", false, "redraw", 1},
      {"other control bytes mean nothing", "\x01\x1a", false, "", 2},
      {"arrows, CSI", "\033[A\033[B\033[C\033[D", false,
       K(vk::Up) + " " + K(vk::Down) + " " + K(vk::Right) + " " + K(vk::Left), 12},
      {"arrows, SS3", "\033OA\033OD", false, K(vk::Up) + " " + K(vk::Left), 6},
      {"Shift+Right", "\033[1;2C", false, K(vk::Right, ssShift), 6},
      {"Alt+Down", "\033[1;3B", false, K(vk::Down, ssAlt), 6},
      {"Ctrl+Shift+Home", "\033[1;6H", false, K(vk::Home, ssShift | ssCtrl), 6},
      {"Shift+Tab", "\033[Z", false, K(vk::Tab, ssShift), 3},
      {"Home and End, both forms", "\033[1~\033[7~\033[4~\033[8~\033OH\033OF", false,
       K(vk::Home) + " " + K(vk::Home) + " " + K(vk::End) + " " + K(vk::End) + " " + K(vk::Home) + " " +
           K(vk::End),
       22},
      {"Insert, Delete, PageUp, PageDown", "\033[2~\033[3~\033[5~\033[6~", false,
       K(vk::Insert) + " " + K(vk::Delete) + " " + K(vk::PageUp) + " " + K(vk::PageDown), 16},
      {"F4, three forms", "\033OS\033[14~\033[1;2S", false,
       K(vk::F4) + " " + K(vk::F4) + " " + K(vk::F4, ssShift), 14},
      {"unknown sequence is taken", "\033[99~x", false, "char:x", 6},
      {"left button press and release", "\033[<0;10;5M\033[<0;10;5m", false, "press:4,9 release:4,9", 20},
      {"other buttons and the wheel mean nothing", "\033[<2;1;1M\033[<64;3;3M", false, "", 19},
      {"Escape before another character", "\033x", false, K(vk::Escape) + " char:x", 2},
      {"a run of everything", "ab\033[B\r", false, "char:a char:b " + K(vk::Down) + " " + K(vk::Return), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ui::TtyInputEvent> events;
    EXPECT_EQ(ui::DecodeTtyInput(c.bytes, c.final, events), c.used);
    EXPECT_EQ(Describe(events), c.events);
  }
}

// While more bytes may come, a sequence cut short waits for them; at the
// end of input it is decoded as far as it goes.
TEST(TtyInput, ASequenceCutShortWaitsUntilTheEndOfInput) {
  using namespace ui;
  const Case cases[] = {
      {"lone escape, more may come", "\033", false, "", 0},
      {"lone escape at the end is Escape", "\033", true, K(vk::Escape), 1},
      {"CSI cut short waits", "a\033[1;", false, "char:a", 1},
      {"CSI cut short at the end: Escape, then its bytes", "\033[1;", true,
       K(vk::Escape) + " char:[ char:1 char:;", 4},
      {"SS3 cut short waits", "\033O", false, "", 0},
      {"SS3 cut short at the end", "\033O", true, K(vk::Escape) + " char:O", 2},
      {"mouse report cut short waits", "\033[<0;10", false, "", 0},
      {"character cut short waits", "x\xc3", false, "char:x", 1},
      {"character cut short at the end is dropped", "x\xe2\x82", true, "char:x", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ui::TtyInputEvent> events;
    EXPECT_EQ(ui::DecodeTtyInput(c.bytes, c.final, events), c.used);
    EXPECT_EQ(Describe(events), c.events);
  }
  // What waited decodes whole once the rest has come, as if read at once.
  std::vector<ui::TtyInputEvent> events;
  std::string input = "\033[1;";
  input.erase(0, ui::DecodeTtyInput(input, false, events));
  input += "5D";
  EXPECT_EQ(ui::DecodeTtyInput(input, false, events), input.size());
  EXPECT_EQ(Describe(events), K(vk::Left, ssCtrl));
}

}  // namespace
