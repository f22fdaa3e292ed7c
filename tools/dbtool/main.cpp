// dbtool: makes, shows, locks, copies and checks the tables of a database
// through the data-access layer, for demos, tests and users who want to look
// inside or move a database to another engine, and lists and undoes the
// passes the programs journaled. The commands are one table (commands.h);
// here they are registered, parsed and dispatched, and failures become exit
// statuses.
// Exit status: 0 done, 1 failed (the reason on standard error), 2 usage error,
// 130 / 143 when Ctrl-C or SIGTERM stopped the making of an SQLite database
// (demo, copy), which then leaves nothing behind.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/db/session.h"
#include "platform/rtl/pass_control.h"
#include "platform/rtl/text.h"
#include "tools/dbtool/commands.h"
#include "tools/dbtool/usage_error.h"

namespace {

int Fail(int status, const std::string& message) {
  std::fflush(stdout);
  fmt::print(stderr, "dbtool: {}\n", message);
  return status;
}

// The usage error of a command line that names no command dbtool has: the
// word given is named, with the command it most likely meant.
std::string UnknownCommand(const CLI::App& app, const std::string& word) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  const std::string nearest = rtl::Nearest(word, names);
  return "unknown command '" + word + "'" + (nearest.empty() ? "" : "; did you mean '" + nearest + "'?") +
         " (commands: " + list + ")";
}

// "; did you mean '--force'?" for an option that `command` does not have but
// nearly does, "" otherwise.
std::string NearestOption(const CLI::App& command, const std::vector<std::string>& unexpected) {
  std::vector<std::string> names;
  for (const CLI::Option* o : command.get_options())
    if (o->nonpositional()) names.push_back(o->get_name());
  for (const auto& word : unexpected)
    if (word.rfind("--", 0) == 0)
      if (const std::string nearest = rtl::Nearest(word.substr(0, word.find('=')), names); !nearest.empty())
        return "; did you mean '" + nearest + "'?";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Makes, shows, locks, copies and checks the tables of a database through the data-access layer, "
               "and lists and undoes the passes the programs journaled in it.",
               "dbtool");
  app.require_subcommand(1, 1);
  app.set_version_flag("--version", std::string("dbtool ") + VELMOR_VERSION, "Print the version and exit");
  app.set_help_all_flag("--help-all", "Print the help of every command, with its options, and exit");
  app.footer("Exit status: 0 done, 1 failed (or, for check and undo, found what they report), 2 usage error, "
             "130/143 stopped by Ctrl-C/SIGTERM. 'dbtool COMMAND --help' tells more.");

  dbtool::Args args;
  std::vector<std::pair<CLI::App*, const dbtool::Command*>> commands;
  for (const dbtool::Command& c : dbtool::Commands()) {
    CLI::App* sub = app.add_subcommand(c.name, c.help);
    c.declare(*sub, args);
    commands.push_back({sub, &c});
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp&) {
    // Every command with its options, from the same table: what the man page shows.
    fmt::print("{}\nUsage: dbtool COMMAND ARGUMENTS [OPTIONS]\n\n{}{}\n", app.get_description(),
               dbtool::CommandsHelp(app), app.get_footer());
    return 0;
  } catch (const CLI::CallForVersion&) {
    fmt::print("dbtool {}\n", VELMOR_VERSION);
    return 0;
  } catch (const CLI::ParseError& e) {
    // The command the error is about heads it; a first word that is no
    // option and no command is named.
    std::string message = e.what();
    const CLI::App* command = nullptr;
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->parsed()) command = sub;
      if (argc > 1 && sub->check_name(argv[1])) known = true;
    }
    if (command) message = command->get_name() + ": " + message + NearestOption(*command, command->remaining());
    else if (argc > 1 && argv[1][0] != '-' && !known) message = UnknownCommand(app, argv[1]);
    return Fail(2, message + "\nRun 'dbtool --help' for more information.");
  }

  try {
    int status = 0;
    for (const auto& [sub, c] : commands)
      if (sub->parsed()) status = c->run(args);
    db::CloseAll();
    return status;
  } catch (const dbtool::UsageError& e) {
    return Fail(2, e.what());
  } catch (const rtl::EPassStopped& e) {
    db::CloseAll();
    return Fail(e.ExitStatus(), e.what());
  } catch (const std::exception& e) {
    return Fail(1, e.what());
  }
}
