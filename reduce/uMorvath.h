// The main form of the price reduction tool: an OK button that lowers by 5
// per cent the branch-1 customer prices (PrecoCli.Preco) and the list price
// (Estproma.Lista1) of every AliqBase row of tax region "1" whose product has
// customer prices in branch 1, and a data-aware label that shows the product
// code of the AliqBase row in hand.
#pragma once

#include "platform/db/datasource.h"
#include "platform/db/query.h"
#include "platform/db/table.h"
#include "platform/rtl/currency.h"
#include "platform/ui/dbctrls/dbctrls.h"
#include "platform/ui/forms.h"
#include "platform/ui/stdctrls.h"

class TForm1 : public ui::TForm {
 public:
  explicit TForm1(rtl::TComponent* owner);
  std::string ClassName() const override { return "TForm1"; }

  ui::TLabel* Label1 = nullptr;
  ui::TDBText* DBText1 = nullptr;
  ui::TButton* Button1 = nullptr;
  db::TTable* TAliqBase = nullptr;
  db::TTable* TPrecoCli = nullptr;
  db::TQuery* Query1 = nullptr;
  db::TDataSource* DataSource1 = nullptr;
  db::TDataSource* DataSource2 = nullptr;
  db::TTable* TEstproma = nullptr;

  // The reduction pass.
  void Button1Click(rtl::TObject* Sender);
  // Commits PrecoCli after each post of a customer price.
  void TPrecoCliAfterPost(db::TDataSet* DataSet);
};

extern TForm1* Form1;

// A price lowered by 5 per cent: its count of ten-thousandths c becomes
// c × 19 / 20 rounded to the nearest integer, ties to the even one, computed
// exactly (10.0000 → 9.5000, 2.3450 → 2.2278, 0.0010 stays 0.0010). Never
// overflows: the result is no larger in magnitude than the price.
rtl::Currency PrecoReduzido(rtl::Currency preco);
