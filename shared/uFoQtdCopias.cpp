// The copies dialog's OK handler. The spin edit has already clamped its
// value into 1..99 when the focus left it for the button, and a text that
// is not a number reads as 1, so what is stored lies in 1..99.
#include "shared/uFoQtdCopias.h"

#include <string_view>

#include "shared/settings.h"

extern const std::string_view kFoQtdCopiasForm;

TfoQtdCopias* foQtdCopias = nullptr;

TfoQtdCopias::TfoQtdCopias(rtl::TComponent* owner) : ui::TForm(owner) {
  PublishComponent("Label1", Label1);
  PublishComponent("spnQtdCopias", spnQtdCopias);
  PublishComponent("Button1", Button1);
  PublishMethod("Button1Click", [this](rtl::TObject* sender) { Button1Click(sender); });
  InitFromDescription(kFoQtdCopiasForm, "uFoQtdCopias.form");
}

void TfoQtdCopias::Button1Click(rtl::TObject* /*Sender*/) {
  settings::NumCopias = spnQtdCopias->Value();
  SetModalResult(ui::mrOk);
}
