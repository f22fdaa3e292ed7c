// The terminal backend's hold on the terminal (see tty.h): raw mode and the
// alternate screen, put back at the end and on a fatal signal; the signals
// (Ctrl-C, a window resize) turned into flags that the loop looks at between
// handlers; the terminal's size; and reading input bytes, which
// tty_input.cpp decodes into events.
#include "platform/ui/backends/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/rtl/pass_control.h"
#include "platform/rtl/text.h"

namespace ui {

namespace {


// Signals: the handlers only raise flags and wake the poll; the loop acts on
// them between handlers, which is what holds Ctrl-C until a pass has ended.
volatile sig_atomic_t gInterrupt = 0;
volatile sig_atomic_t gResize = 0;
int gWake[2] = {-1, -1};
// What a fatal signal needs to put the terminal back.
int gRestoreFd = -1;
int gRestoreInFd = -1;
bool gRestoreTermios = false;
termios gSavedTermios{};
const char kLeaveScreen[] = "\033[?1000l\033[?1006l\033[0m\033[?25h\033[?1049l";

struct sigaction gOldInt, gOldWinch, gOldTerm, gOldHup, gOldQuit;

void OnInterrupt(int) {
  gInterrupt = 1;
  if (gWake[1] >= 0) {
    const char b = 'i';
    [[maybe_unused]] ssize_t n = write(gWake[1], &b, 1);
  }
}

void OnResize(int) {
  gResize = 1;
  if (gWake[1] >= 0) {
    const char b = 'w';
    [[maybe_unused]] ssize_t n = write(gWake[1], &b, 1);
  }
}

void OnFatal(int sig) {
  if (gRestoreFd >= 0) {
    [[maybe_unused]] ssize_t n = write(gRestoreFd, kLeaveScreen, sizeof kLeaveScreen - 1);
  }
  if (gRestoreTermios) tcsetattr(gRestoreInFd, TCSANOW, &gSavedTermios);
  signal(sig, SIG_DFL);
  raise(sig);
}

// The second Ctrl-C of a pass ends the process at once: the terminal is put
// back first (write and tcsetattr are async-signal-safe).
void EmergencyRestore() {
  if (gRestoreFd >= 0) {
    [[maybe_unused]] ssize_t n = write(gRestoreFd, kLeaveScreen, sizeof kLeaveScreen - 1);
  }
  if (gRestoreTermios) tcsetattr(gRestoreInFd, TCSANOW, &gSavedTermios);
}

bool LocaleIsUtf8() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      const std::string s = rtl::LowerCase(v);
      return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
    }
  }
  return false;
}


void InstallHandler(int sig, void (*handler)(int), struct sigaction* old) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: poll returns EINTR and the loop looks at the flags
  sigaction(sig, &sa, old);
}

}  // namespace

bool TtyBackend::ColorWanted(int outFd) {
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor && *noColor) return false;
  return isatty(outFd) == 1;
}

TtyBackend::Options TtyBackend::ForStandardStreams() {
  Options o;
  o.color = ColorWanted(STDOUT_FILENO);
  o.utf8 = LocaleIsUtf8();
  return o;
}

// ---------------------------------------------------------------------------
// Terminal modes

void TtyBackend::Start() {
  if (started_ || shutDown_) return;
  started_ = true;
  if (isatty(opt_.inFd) == 1 && tcgetattr(opt_.inFd, &savedTermios_) == 0) {
    termios raw = savedTermios_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | BRKINT | ISTRIP);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(opt_.inFd, TCSANOW, &raw) == 0) rawMode_ = true;
  }
  mouse_ = rawMode_ && isatty(opt_.outFd) == 1;
  if (opt_.handleSignals) {
    if (gWake[0] < 0 && pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) gWake[0] = gWake[1] = -1;
    gInterrupt = 0;
    gResize = 0;
    gRestoreFd = opt_.outFd;
    gRestoreInFd = opt_.inFd;
    gSavedTermios = savedTermios_;
    gRestoreTermios = rawMode_;
    InstallHandler(SIGINT, OnInterrupt, &gOldInt);
    InstallHandler(SIGWINCH, OnResize, &gOldWinch);
    InstallHandler(SIGTERM, OnFatal, &gOldTerm);
    InstallHandler(SIGHUP, OnFatal, &gOldHup);
    InstallHandler(SIGQUIT, OnFatal, &gOldQuit);
    rtl::SetEmergencyCleanup(&EmergencyRestore);
  }
  Write(std::string("\033[?1049h\033[?25l") + (mouse_ ? "\033[?1000h\033[?1006h" : ""));
  dirty_ = true;
}

void TtyBackend::Restore() {
  Write(kLeaveScreen);
  if (rawMode_) tcsetattr(opt_.inFd, TCSANOW, &savedTermios_);
  rawMode_ = false;
  if (opt_.handleSignals) {
    sigaction(SIGINT, &gOldInt, nullptr);
    sigaction(SIGWINCH, &gOldWinch, nullptr);
    sigaction(SIGTERM, &gOldTerm, nullptr);
    sigaction(SIGHUP, &gOldHup, nullptr);
    sigaction(SIGQUIT, &gOldQuit, nullptr);
    gRestoreFd = -1;
    gRestoreTermios = false;
    rtl::SetEmergencyCleanup(nullptr);
  }
}

void TtyBackend::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (started_) Restore();
  for (const std::string& line : heldErrors_) {
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = write(opt_.errFd, text.data(), text.size());
  }
  heldErrors_.clear();
  if (!heldReport_.empty()) {
    [[maybe_unused]] ssize_t n = write(opt_.outFd, heldReport_.data(), heldReport_.size());
    heldReport_.clear();
  }
}

// A Ctrl-C read during a pass: it stops the pass, and a second one ends the
// process.
void TtyBackend::PassPollInterrupt() {
  // A Ctrl-C read before the pass began (with the key that started it) and
  // not yet handled stops it too.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->kind == Event::Kind::Interrupt) {
      it = pending_.erase(it);
      rtl::RequestStop(SIGINT);
    } else {
      ++it;
    }
  }
  for (size_t at; (at = input_.find('\x03')) != std::string::npos;) {
    input_.erase(at, 1);
    rtl::RequestStop(SIGINT);
  }
  // Also from a pipe: a script's Ctrl-C byte stops the pass as a person's would.
  if (inputEnded_) return;
  pollfd fd{opt_.inFd, POLLIN, 0};
  while (poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN)) {
    char buf[256];
    const ssize_t got = read(opt_.inFd, buf, sizeof buf);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == 0x03) rtl::RequestStop(SIGINT);   // the second one ends the process
      else input_ += buf[i];                          // kept for after the pass
    }
  }
}

void TtyBackend::WriteError(const std::string& line) {
  if (started_ && !shutDown_ && isatty(opt_.errFd) == 1) {
    heldErrors_.push_back(line);
    return;
  }
  const std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = write(opt_.errFd, text.data(), text.size());
}

void TtyBackend::Beep() {
  if (started_ && !shutDown_) Write("\a");
}

void TtyBackend::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(opt_.outFd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void TtyBackend::QuerySize() {
  int cols = opt_.columns, rows = opt_.rows;
  if (cols <= 0 || rows <= 0) {
    winsize ws{};
    if (ioctl(opt_.outFd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      cols = ws.ws_col;
      rows = ws.ws_row;
    } else {
      const char* c = std::getenv("COLUMNS");
      const char* l = std::getenv("LINES");
      cols = c ? std::atoi(c) : 0;
      rows = l ? std::atoi(l) : 0;
      if (cols <= 0) cols = 80;
      if (rows <= 0) rows = 24;
    }
  }
  cols_ = std::max(cols, 20);
  rows_ = std::max(rows, 6);
}

// ---------------------------------------------------------------------------
// Input

bool TtyBackend::NextEvent(int timeoutMs, Event& e, bool& got) {
  got = false;
  if (pending_.empty() && !ReadEvents(timeoutMs)) return false;
  if (pending_.empty()) return true;
  e = pending_.front();
  pending_.pop_front();
  got = true;
  return true;
}

bool TtyBackend::ReadEvents(int timeoutMs) {
  std::deque<Event>& events = pending_;
  if (gInterrupt) {
    gInterrupt = 0;
    events.push_back(Event{Event::Kind::Interrupt});
    return true;
  }
  if (inputEnded_ && input_.empty()) return false;
  pollfd fds[2] = {{opt_.inFd, POLLIN, 0}, {gWake[0], POLLIN, 0}};
  const nfds_t n = (opt_.handleSignals && gWake[0] >= 0) ? 2 : 1;
  if (!inputEnded_) {
    const int r = poll(fds, n, input_.empty() ? timeoutMs : 0);
    if (r > 0 && n == 2 && (fds[1].revents & POLLIN)) {
      char buf[64];
      while (read(gWake[0], buf, sizeof buf) > 0) {
      }
    }
    if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      const ssize_t got = read(opt_.inFd, buf, sizeof buf);
      if (got > 0) input_.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) inputEnded_ = true;
    }
  }
  if (gInterrupt) {
    gInterrupt = 0;
    events.push_back(Event{Event::Kind::Interrupt});
  }
  if (gResize) {
    gResize = 0;
    events.push_back(Event{Event::Kind::Resize});
  }
  DecodeInput(inputEnded_);
  if (!input_.empty() && input_[0] == '\033' && !inputEnded_) {
    // A lone Escape, or the start of a sequence still on its way.
    pollfd more{opt_.inFd, POLLIN, 0};
    if (poll(&more, 1, 30) > 0) {
      char buf[256];
      const ssize_t got = read(opt_.inFd, buf, sizeof buf);
      if (got > 0) input_.append(buf, static_cast<size_t>(got));
      else inputEnded_ = true;
    }
    DecodeInput(true);
  }
  return !(inputEnded_ && events.empty() && input_.empty());
}

void TtyBackend::DecodeInput(bool final) {
  std::vector<Event> events;
  input_.erase(0, DecodeTtyInput(input_, final, events));
  pending_.insert(pending_.end(), events.begin(), events.end());
}

void TtyBackend::RaiseInterrupt() { gInterrupt = 1; }

}  // namespace ui
