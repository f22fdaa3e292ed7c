// The main form of the price re-save tool: an OK button that rewrites every
// list price of Estproma and every customer price of PrecoCli rounded to two
// decimals, and a progress bar that follows the record number.
#pragma once

#include "platform/db/datasource.h"
#include "platform/db/table.h"
#include "platform/ui/comctrls.h"
#include "platform/ui/forms.h"
#include "platform/ui/stdctrls.h"

class TForm1 : public ui::TForm {
 public:
  explicit TForm1(rtl::TComponent* owner);
  std::string ClassName() const override { return "TForm1"; }

  ui::TButton* Button1 = nullptr;
  ui::TProgressBar* ProgressBar1 = nullptr;
  db::TTable* Table1 = nullptr;
  db::TDataSource* DataSource1 = nullptr;

  // The re-save pass.
  void Button1Click(rtl::TObject* Sender);
};

extern TForm1* Form1;
