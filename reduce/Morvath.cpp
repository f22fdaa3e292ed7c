// The price reduction tool: its entry creates the main form and runs the
// application's message loop, which shows the form and ends when it closes.
#include "platform/db/session.h"
#include "platform/ui/application.h"
#include "platform/ui/dbctrls/dbctrls.h"
#include "reduce/uMorvath.h"

using ui::Application;

int main(int argc, char** argv) {
  ui::RegisterControlClasses();
  ui::RegisterDataControlClasses();
  db::RegisterDataClasses();
  Application->Initialize(argc, argv);
  Application->CreateForm(Form1);
  Application->Run();
  return Application->ExitCode();
}
