// What a long batch pass shares with the rest of the program, across layers
// that do not know each other: the data-access layer runs the pass, the
// window-system layer shows its progress and turns Ctrl-C into a stop.
//
//   - The preview switch (`--dry-run`): set once from the platform options,
//     read by the data-access layer when a pass begins.
//   - Stop requests. While a pass runs (PassSignals alive), the first SIGINT
//     or SIGTERM only records a request, which the pass honours at its next
//     record boundary by throwing EPassStopped; a second one ends the
//     process at once with 130 or 143 (everything committed stays: commits
//     are atomic, and the journal commits with them), after writing the
//     pass's note of what it saved on standard error. Outside a pass the
//     signals keep their usual effect.
//   - A progress observer: the pass reports its place (done of total, and a
//     label such as the product in hand); the window-system layer shows it
//     (Qt repaints, headless and tty write a line on a terminal's stderr).
//
// Everything here runs on the one user-interface thread, except the signal
// handler, which only stores into a lock-free atomic and, on the second
// signal, writes the note and calls _exit.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/exceptions.h"

namespace rtl {

// The preview switch.
void SetDryRun(bool on);
bool DryRun();

// The stop of a pass by Ctrl-C or SIGTERM: the message says where the pass
// stopped and that the next run completes it. ExitStatus() is 130 for
// SIGINT, 143 for SIGTERM (128 + the signal's number).
class EPassStopped : public Exception {
 public:
  EPassStopped(const std::string& message, int exitStatus) : Exception(message), exitStatus_(exitStatus) {}
  int ExitStatus() const { return exitStatus_; }

 private:
  int exitStatus_;
};

// Installs the stop handlers for SIGINT and SIGTERM for its lifetime and puts
// the previous ones back after; nests (only the outermost installs).
class PassSignals {
 public:
  PassSignals();
  ~PassSignals();
  PassSignals(const PassSignals&) = delete;
  PassSignals& operator=(const PassSignals&) = delete;
};

// The signal of the first stop request while a pass runs, 0 when none.
int StopRequested();
// Clears the request (a new pass starts with none).
void ClearStopRequest();
// For tests and the terminal front-end: records a request as the signal
// handler does (a second call ends the process).
void RequestStop(int signal);
// What must run before the process ends at a second signal (the terminal
// front-end puts the terminal back); async-signal-safe, null for nothing.
void SetEmergencyCleanup(void (*cleanup)());
// The line written on standard error when a second signal ends the process:
// `head`, the signal's name ("Ctrl-C" or "SIGTERM"), `tail` and a line end
// (the pass keeps it saying what it has saved). Empty `head` and `tail`: no
// line. Safe against a signal that arrives while it is being replaced.
void SetSecondStopNote(const std::string& head, const std::string& tail);

// What shows a pass's progress. Calls come from the pass, at most every few
// tens of milliseconds; none of them may throw.
class ProgressObserver {
 public:
  virtual ~ProgressObserver() = default;
  // `done` of `total` units (rows, products); `label` names the one in hand
  // ("" when none).
  virtual void Progress(int64_t done, int64_t total, const std::string& unit, const std::string& label) noexcept = 0;
  // A stop request arrived: say that the pass stops at the next record.
  virtual void Stopping() noexcept = 0;
  // The pass ended (finished, stopped or failed): clear the progress line.
  virtual void Ended() noexcept = 0;
  // The pass's summary, for standard output (a terminal front-end writes it
  // once the terminal is put back).
  virtual void Report(const std::string& text) noexcept = 0;
};

// Hands the summary to the observer, or writes it to standard output when
// there is none.
void ReportPass(const std::string& text) noexcept;

// The observer (null for none); not owned.
void SetProgressObserver(ProgressObserver* observer);
ProgressObserver* CurrentProgressObserver();

}  // namespace rtl
