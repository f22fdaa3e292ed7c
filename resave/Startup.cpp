// The start-up sequence of the price re-save tool (see Startup.h).
#include "resave/Startup.h"

#include "platform/ui/application.h"
#include "resave/Quendras.h"
#include "shared/uDMFilial.h"
#include "shared/uFoQtdCopias.h"
#include "shared/uFoTipoImpr.h"

void CreateStartupComponents() {
  ui::Application->CreateForm(Form1);
  ui::Application->CreateForm(foQtdCopias);
  ui::Application->CreateForm(foTipoImpr);
  ui::Application->CreateForm(DMFilial);
}
