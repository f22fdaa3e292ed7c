// What the programs' --help (and so their man pages) say about a pass: how it
// is journaled, stopped, completed, undone and previewed, with the exit
// status of a stop and the settings of the journal (see pass.h).
#include "platform/db/pass.h"

namespace db {

std::string PassHelp(const std::string& tool, const std::string& alias, TPass::Repeats repeats) {
  return "Passes:\n"
         "The pass is journaled in the database: every value it changes, with the old one, is\n"
         "committed together with the change. Ctrl-C or SIGTERM stops it at the next record:\n"
         "what it changed is committed, the message says where it stopped and how to go on,\n"
         "and " + tool + " exits with status 130 (Ctrl-C) or 143 (SIGTERM); a second one ends\n"
         "it at once. A pass stopped so, or by a failure, a kill or a power cut, is completed\n"
         "by the next run of " + tool + ", which carries on where it stopped" +
         (repeats == TPass::Repeats::kHarmful ? " and never changes\na value twice.\n" : ".\n") +
         "`dbtool journal URL` lists the passes, `dbtool undo URL PASS` puts back what pass\n"
         "PASS changed (URL: the database's, as the alias " + alias + " gives it). --dry-run\n"
         "shows what a pass would change and changes nothing. DBJOURNAL and DBJOURNAL_KEEP\n"
         "(see Environment) set the journal.\n";
}

}  // namespace db
