// The preview switch, stop requests and the progress observer of a pass (see
// pass_control.h). The signal handler touches only a lock-free atomic and,
// at the second signal, the cleanup hook and _exit.
#include "platform/rtl/pass_control.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace rtl {

namespace {

bool gDryRun = false;
std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<void (*)()> gCleanup{nullptr};
int gDepth = 0;
struct sigaction gOldInt, gOldTerm;
ProgressObserver* gObserver = nullptr;
// The second stop's note: head '\0' tail '\0', in one of two buffers, so
// that a handler that interrupts SetSecondStopNote reads a whole note (the
// old one): the handler runs on the thread it interrupts, never beside it.
std::string gNotes[2];
std::atomic<const char*> gNote{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

void WriteAll(const char* text) {
  for (size_t n = std::strlen(text); n > 0;) {
    const ssize_t w = ::write(STDERR_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void OnStopSignal(int sig) { RequestStop(sig); }

}  // namespace

void SetDryRun(bool on) { gDryRun = on; }
bool DryRun() { return gDryRun; }

void RequestStop(int sig) {
  int expected = 0;
  if (gStopSignal.compare_exchange_strong(expected, sig)) return;
  // The second request: end now. Everything committed stays committed; the
  // open transaction, if any, is rolled back by the engine on the next open.
  if (auto* cleanup = gCleanup.load()) cleanup();
  if (const char* note = gNote.load()) {
    WriteAll(note);
    WriteAll(sig == SIGTERM ? "SIGTERM" : "Ctrl-C");
    WriteAll(note + std::strlen(note) + 1);
    WriteAll("\n");
  }
  _exit(128 + sig);
}

int StopRequested() { return gStopSignal.load(std::memory_order_relaxed); }
void ClearStopRequest() { gStopSignal.store(0); }
void SetEmergencyCleanup(void (*cleanup)()) { gCleanup.store(cleanup); }

void SetSecondStopNote(const std::string& head, const std::string& tail) {
  if (head.empty() && tail.empty()) {
    gNote.store(nullptr);
    return;
  }
  std::string& spare = gNote.load() == gNotes[0].c_str() ? gNotes[1] : gNotes[0];
  spare = head;
  spare += '\0';
  spare += tail;
  gNote.store(spare.c_str());
}

PassSignals::PassSignals() {
  if (gDepth++ > 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &gOldInt);
  sigaction(SIGTERM, &sa, &gOldTerm);
}

PassSignals::~PassSignals() {
  if (--gDepth > 0) return;
  sigaction(SIGINT, &gOldInt, nullptr);
  sigaction(SIGTERM, &gOldTerm, nullptr);
}

void SetProgressObserver(ProgressObserver* observer) { gObserver = observer; }
ProgressObserver* CurrentProgressObserver() { return gObserver; }

void ReportPass(const std::string& text) noexcept {
  if (gObserver) {
    gObserver->Report(text);
    return;
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace rtl
