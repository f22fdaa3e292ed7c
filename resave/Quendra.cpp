// The price re-save tool's entry: it creates the main form, the two dialogs
// and the branch data module (Startup.h), then runs the application's
// message loop, which shows the main form and ends when the form closes. At
// exit the application destroys what it created, the last created first.
// A failure while creating them is shown in a message box and ends the
// program before the message loop.
#include "platform/db/session.h"
#include "platform/ui/application.h"
#include "resave/Startup.h"

using ui::Application;

int main(int argc, char** argv) {
  ui::RegisterControlClasses();
  db::RegisterDataClasses();
  Application->Initialize(argc, argv);
  CreateStartupComponents();
  Application->Run();
  return Application->ExitCode();
}
