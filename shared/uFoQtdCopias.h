// The copies dialog: asks for the number of copies to print, 1 to 99, and
// stores it in settings::NumCopias when OK is pressed. A caller shows it
// modally and reads NumCopias when it returns mrOk; the window's close
// button returns mrCancel and stores nothing.
#pragma once

#include "platform/ui/forms.h"
#include "platform/ui/spin.h"
#include "platform/ui/stdctrls.h"

class TfoQtdCopias : public ui::TForm {
 public:
  explicit TfoQtdCopias(rtl::TComponent* owner);
  std::string ClassName() const override { return "TfoQtdCopias"; }

  ui::TLabel* Label1 = nullptr;
  ui::TSpinEdit* spnQtdCopias = nullptr;
  ui::TButton* Button1 = nullptr;

  // OK: stores the number of copies and ends the dialog with mrOk.
  void Button1Click(rtl::TObject* Sender);
};

extern TfoQtdCopias* foQtdCopias;
