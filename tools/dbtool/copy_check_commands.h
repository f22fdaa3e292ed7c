// The command lines of `dbtool copy SRC DST [--force]` and `dbtool check URL`
// (copy.h and check.h do the work): their options, their output and their
// exit status, kept here so that main.cpp only registers them.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

namespace dbtool {

class CopyCheckCommands {
 public:
  // Adds the two subcommands to `app`.
  explicit CopyCheckCommands(CLI::App& app);

  // Runs the one of the two that the command line chose and returns its exit
  // status (check: 1 when it found problems); nullopt when it chose neither.
  // Failures are thrown as by the commands (copy.h, check.h).
  std::optional<int> Run();

 private:
  CLI::App* copy_;
  CLI::App* check_;
  std::string source_, destination_, url_;
  bool force_ = false;
};

}  // namespace dbtool
