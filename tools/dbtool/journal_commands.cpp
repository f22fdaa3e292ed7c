// dbtool's journal and undo commands (see journal_commands.h). Results go to
// standard output.
#include "tools/dbtool/journal_commands.h"

#include <cstdio>

#include "platform/db/session.h"
#include "tools/dbtool/journal.h"

namespace dbtool {

namespace {
constexpr const char* kAlias = "DBTOOL";
}

JournalCommands::JournalCommands(CLI::App& app) {
  constexpr const char* kUrl = "database URL: sqlite:PATH, ... (with ?options)";
  journal_ = app.add_subcommand(
      "journal",
      "List the passes that the programs journaled in the database: pass, tool, when (UTC), state (running, "
      "stopped, finished, undone) and the changes it committed");
  journal_->add_option("URL", url_, kUrl)->required();
  journal_->add_option("--forget", forget_,
                       "forget pass PASS (it can then be neither completed nor undone); 'all' removes the whole "
                       "journal, also one that cannot be read")
      ->type_name("PASS");
  undo_ = app.add_subcommand(
      "undo",
      "Put back the old values of what pass PASS changed, the last change first; a row someone changed since is "
      "listed and left alone (exit status 1). Of an unfinished pass, what it committed. The undo is journaled "
      "like a pass");
  undo_->add_option("URL", url_, kUrl)->required();
  undo_->add_option("PASS", pass_, "the pass's number, as `dbtool journal URL` lists it")->required();
  undo_->add_flag("--force", force_, "put back the rows changed since the pass too");
}

std::optional<int> JournalCommands::Run() {
  if (journal_->parsed()) {
    db::SetAlias(kAlias, url_);
    if (forget_.empty()) ListJournal(kAlias, stdout);
    else ForgetInJournal(kAlias, forget_, stdout);
    return 0;
  }
  if (undo_->parsed()) {
    db::SetAlias(kAlias, url_);
    return UndoInJournal(kAlias, pass_, force_, stdout);
  }
  return std::nullopt;
}

}  // namespace dbtool
