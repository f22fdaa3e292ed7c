// The command-line options that every program of the platform takes:
//
//   --platform headless|tty|qt   the window system (default: qt when a display
//                                is available, else tty when standard input
//                                is a terminal, else headless)
//   --press CAPTION              once the main form is shown, press the button
//                                with that caption or name (repeatable, in
//                                order); then close the form
//   --script FILE                the user actions of FILE (see script.h), run
//                                on the form in front after the presses
//   --show-form NAME             show that form modally before the main form
//   --window-state STATE         show the main form normal, minimized or
//                                maximized (tty, which cannot, says so on
//                                standard error)
//   --help, --version            print to standard output and exit 0
//
// A usage error (unknown option, a value that is not allowed, an argument
// the program does not take; a script that cannot be read or parsed, a form
// or control that is not there) prints a message to standard error and
// gives exit status 2.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/application.h"

namespace ui {

struct ParsedOptions {
  PlatformOptions options;
  // -1: run the program; otherwise exit at once with this status, after
  // printing `out` to standard output and `err` to standard error.
  int exitCode = -1;
  std::string out;
  std::string err;
  // Said on standard error when the program runs all the same (an option
  // that has no effect on the chosen window system).
  std::string notes;
};

// What the default platform depends on, so that tests can set it.
struct PlatformEnvironment {
  std::function<const char*(const char*)> getenv;  // null: ::getenv
  bool stdinIsTerminal = false;
  bool haveQt = false;
};
// The environment of this process.
PlatformEnvironment CurrentPlatformEnvironment();
// The platform used when --platform is not given.
std::string DefaultPlatform(const PlatformEnvironment& env);

// Parses the options. --help prints `help` (see ProgramHelp) around the
// options, the window systems' environment variables and the exit status.
ParsedOptions ParsePlatformOptions(const std::string& program, const std::string& version,
                                   int argc, const char* const* argv,
                                   const PlatformEnvironment& env, const ProgramHelp& help = {});

}  // namespace ui
