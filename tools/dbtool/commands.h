// dbtool's commands as one table: each command's name, its help line, its
// arguments and options, and the function that runs it. main.cpp registers
// the table with the command-line parser and dispatches to the command
// chosen; the help text (and so the man page, made from it) is written from
// the same table, so that a command, an option or its help is declared once.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dbtool {

// The values of every command's arguments and options, as parsed.
struct Args {
  std::string url, table, source, destination, forget, pass;
  std::vector<std::string> key;
  int64_t rows = 1000;
  std::optional<int64_t> estproma, precoCli, aliqBase;
  uint64_t seed = 1;
  bool force = false;
  std::string layout = "key", schema = "demo";
};

struct Command {
  const char* name;
  const char* help;   // one sentence or a few: what it does, for --help
  // Declares the command's arguments and options on `command`, bound to `args`.
  void (*declare)(CLI::App& command, Args& args);
  // Runs the command and returns the exit status (0 done, 1 what it found
  // or left undone; see its help). Throws UsageError for arguments that
  // make no sense together, and the layer's exceptions for failures.
  int (*run)(const Args& args);
};

// Every command, in the order --help lists them.
const std::vector<Command>& Commands();

// The help of every command, as the man page shows it: for each, its usage
// line with arguments and options, its help, and each option's help.
std::string CommandsHelp(const CLI::App& app);

}  // namespace dbtool
