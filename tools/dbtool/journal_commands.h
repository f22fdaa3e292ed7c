// The command lines of `dbtool journal URL [--forget PASS|all]` and
// `dbtool undo URL PASS [--force]` (journal.h does the work): their options
// and exit status, kept here so that main.cpp only registers them.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

namespace dbtool {

class JournalCommands {
 public:
  // Adds the two subcommands to `app`.
  explicit JournalCommands(CLI::App& app);

  // Runs the one of the two that the command line chose and returns its exit
  // status (undo: 1 when it left rows alone); nullopt when it chose neither.
  // Throws as the commands do (journal.h).
  std::optional<int> Run();

 private:
  CLI::App* journal_;
  CLI::App* undo_;
  std::string url_, forget_, pass_;
  bool force_ = false;
};

}  // namespace dbtool
