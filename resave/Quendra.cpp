// The price re-save tool's entry: it creates the main form, the two dialogs
// and the branch data module (Startup.h), then runs the application's
// message loop, which shows the main form and ends when the form closes. At
// exit the application destroys what it created, the last created first.
// A failure while creating them is shown in a message box and ends the
// program before the message loop.
#include "platform/db/pass.h"
#include "platform/db/session.h"
#include "platform/ui/application.h"
#include "resave/Startup.h"

using ui::Application;

namespace {

// What --help says; the alias's places are those of the user's environment.
ui::ProgramHelp Help() {
  return {"quendra (Regrava preços com 2 casas decimais): when OK is pressed, rewrites every list price "
          "(Estproma.Lista1) and then every customer price (PrecoCli.Preco) of the VELMOR database "
          "rounded to two decimals, and exits. Closing the window without OK changes nothing.",
          db::AliasLookupHelp("VELMOR") + "\n" + db::PassHelp("quendra", "VELMOR", db::TPass::Repeats::kHarmless),
          {{"DBALIAS_VELMOR", "the database URL (see above)"},
           {"DBALIASES", "an aliases file searched first (see above)"},
           {"XDG_CONFIG_HOME", "the folder of the user's aliases file (default ~/.config)"},
           {"DBJOURNAL", "off: the pass is not journaled (see Passes)"},
           {"DBJOURNAL_KEEP", "the passes the journal keeps (default 20)"},
           {"DRIVE_C", "the folder of drive C:, where the print-type dialog finds Printers.txt"},
           {"", "(default: the home folder)"}}};
}

}  // namespace

int main(int argc, char** argv) {
  ui::RegisterControlClasses();
  db::RegisterDataClasses();
  Application->SetHelp(Help());
  Application->Initialize(argc, argv);
  CreateStartupComponents();
  Application->Run();
  return Application->ExitCode();
}
