// Input decoding for the terminal backend (see tty_input.h): xterm's key
// sequences ("ESC [ A", "ESC O A", "ESC [ 3 ~", with ";m" modifiers) and
// its SGR mouse reports ("ESC [ < b ; x ; y M").
#include "platform/ui/backends/tty_input.h"

#include <cstdio>
#include <cstdlib>

#include "platform/ui/controls.h"

namespace ui {

// Turns raw terminal bytes into events in one pass, looking at the first untaken byte to choose
// between escape sequence, control byte and character. The position `at` moves on only once a
// whole item has been taken, so returning it early leaves a partial sequence with the caller while
// the events before it are already in `events`. DecodeInput in the backend erases the returned
// count from its buffer and queues the events; ReadEvents passes `final` as true after a short
// wait, which is how a lone Escape gets through.
size_t DecodeTtyInput(std::string_view bytes, bool final, std::vector<TtyInputEvent>& events) {
  using Kind = TtyInputEvent::Kind;
  auto key = [&](uint16_t k, unsigned shift = 0) {
    TtyInputEvent e(Kind::Key);
    e.key = k;
    e.shift = shift;
    events.push_back(e);
  };
  auto plain = [&](Kind kind) { events.emplace_back(kind); };
  size_t at = 0;
  while (at < bytes.size()) {
    const std::string_view in = bytes.substr(at);
    const unsigned char c = static_cast<unsigned char>(in[0]);
    if (c == 0x1b) {
      if (in.size() == 1) {
        if (!final) return at;
        key(vk::Escape);
        at += 1;
        continue;
      }
      if (in[1] == '[') {
        // Parameters run up to the first byte in 0x40..0x7e, which names the sequence: in "ESC [ 3
        // ~" the scan stops at j = 3, leaving params "3" and fin '~'.
        size_t j = 2;
        while (j < in.size() && !(in[j] >= 0x40 && in[j] <= 0x7e)) ++j;
        if (j >= in.size()) {
          if (!final) return at;
          // Only the escape byte is taken, so the '[' and what follows come out as typed
          // characters on the next rounds.
          key(vk::Escape);
          at += 1;
          continue;
        }
        const std::string params(in.substr(2, j - 2));
        const char fin = in[j];
        at += j + 1;
        if (!params.empty() && params[0] == '<' && (fin == 'M' || fin == 'm')) {
          int b = 0, x = 0, y = 0;
          // Both tests pass only for b == 0, so a left click with a modifier, or a wheel step
          // (64), makes no event. Reports count cells from 1, hence the subtraction.
          if (std::sscanf(params.c_str() + 1, "%d;%d;%d", &b, &x, &y) == 3 && (b & ~3) == 0 && (b & 3) == 0) {
            TtyInputEvent e(fin == 'M' ? Kind::MousePress : Kind::MouseRelease);
            e.row = y - 1;
            e.col = x - 1;
            events.push_back(e);
          }
          continue;
        }
        const int num = params.empty() ? 0 : std::atoi(params.c_str());
        // "1;3B": the number after ";" is 1 + the modifiers (1 Shift, 2 Alt, 4 Ctrl).
        unsigned shift = 0;
        if (const size_t semi = params.find(';'); semi != std::string::npos) {
          // For "1;6A" m is 5, which is 1 + 4: Shift and Ctrl. An empty number gives -1 and no
          // modifiers.
          const int m = std::atoi(params.c_str() + semi + 1) - 1;
          if (m > 0) shift = ((m & 1) ? ssShift : 0) | ((m & 2) ? ssAlt : 0) | ((m & 4) ? ssCtrl : 0);
        }
        switch (fin) {
          case 'A': key(vk::Up, shift); break;
          case 'B': key(vk::Down, shift); break;
          case 'C': key(vk::Right, shift); break;
          case 'D': key(vk::Left, shift); break;
          case 'H': key(vk::Home, shift); break;
          case 'F': key(vk::End, shift); break;
          case 'Z': key(vk::Tab, ssShift); break;
          case '~':
            if (num == 1 || num == 7) key(vk::Home);
            else if (num == 2) key(vk::Insert);
            else if (num == 3) key(vk::Delete);
            else if (num == 4 || num == 8) key(vk::End);
            else if (num == 5) key(vk::PageUp);
            else if (num == 6) key(vk::PageDown);
            else if (num == 14) key(vk::F4, shift);
            break;
          case 'S': key(vk::F4, shift); break;
          default: break;
        }
        continue;
      }
      if (in[1] == 'O') {
        if (in.size() < 3) {
          if (!final) return at;
          key(vk::Escape);
          at += 1;
          continue;
        }
        const char fin = in[2];
        at += 3;
        switch (fin) {
          case 'A': key(vk::Up); break;
          case 'B': key(vk::Down); break;
          case 'C': key(vk::Right); break;
          case 'D': key(vk::Left); break;
          case 'H': key(vk::Home); break;
          case 'F': key(vk::End); break;
          case 'S': key(vk::F4); break;
          default: break;
        }
        continue;
      }
      // Any other byte after the escape is left for the next round, so Alt+x arrives as Escape and
      // then "x".
      key(vk::Escape);
      at += 1;
      continue;
    }
    if (c == '\r' || c == '\n') {
      key(vk::Return);
      at += (c == '\r' && in.size() > 1 && in[1] == '\n') ? 2 : 1;
      continue;
    }
    if (c == '\t') { key(vk::Tab); at += 1; continue; }
    if (c == 0x7f || c == 0x08) { key(vk::Back); at += 1; continue; }
    if (c == 0x03) { plain(Kind::Interrupt); at += 1; continue; }
    if (c == 0x0c) { plain(Kind::Redraw); at += 1; continue; }
    if (c == ' ') { key(vk::Space); at += 1; continue; }
    // Must follow the tests above, which pick out the control bytes that have a meaning.
    if (c < 0x20) { at += 1; continue; }
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte
    // counts as one.
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (in.size() < len) return final ? bytes.size() : at;
    TtyInputEvent e(Kind::Char);
    e.text = std::string(in.substr(0, len));
    events.push_back(e);
    at += len;
  }
  return at;
}

}  // namespace ui
