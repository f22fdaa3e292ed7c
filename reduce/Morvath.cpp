// The price reduction tool: its entry creates the main form and runs the
// application's message loop, which shows the form and ends when it closes.
#include "platform/db/pass.h"
#include "platform/db/session.h"
#include "platform/ui/application.h"
#include "platform/ui/dbctrls/dbctrls.h"
#include "reduce/uMorvath.h"

using ui::Application;

namespace {

// What --help says; the alias's places are those of the user's environment.
ui::ProgramHelp Help() {
  return {"morvath (Reduz preço por cliente em 5,00%): when OK is pressed, lowers by 5 per cent the "
          "branch-1 customer prices (PrecoCli.Preco) and the list price (Estproma.Lista1) of every product "
          "of tax region 1 (AliqBase.Regiaofisc) that has customer prices in branch 1, keeping four "
          "decimals, and exits. Closing the window without OK changes nothing.",
          db::AliasLookupHelp("VELMOR") + "\n" + db::PassHelp("morvath", "VELMOR", db::TPass::Repeats::kHarmful),
          {{"DBALIAS_VELMOR", "the database URL (see above)"},
           {"DBALIASES", "an aliases file searched first (see above)"},
           {"XDG_CONFIG_HOME", "the folder of the user's aliases file (default ~/.config)"},
           {"DBJOURNAL", "off: the pass is not journaled (see Passes)"},
           {"DBJOURNAL_KEEP", "the passes the journal keeps (default 20)"}}};
}

}  // namespace

int main(int argc, char** argv) {
  ui::RegisterControlClasses();
  ui::RegisterDataControlClasses();
  db::RegisterDataClasses();
  Application->SetHelp(Help());
  Application->Initialize(argc, argv);
  Application->CreateForm(Form1);
  Application->Run();
  return Application->ExitCode();
}
