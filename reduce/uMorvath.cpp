// The reduction pass of the main form. For every AliqBase row of tax region
// "1" whose product has customer prices in branch 1, each of those prices is
// lowered by 5 per cent, edited and posted one at a time and committed right
// after its post; then the list price of the Estproma row of the AliqBase
// row. Query1 (branch 1's customer prices in product order) finds a
// product's first price; TPrecoCli follows Query1 and TEstproma follows
// TAliqBase through their master links. A failure ends the pass where it
// happens; the pass adds to its message what it left, and the application
// shows it, leaving the form and the datasets open for another press, which
// completes the pass (see Button1Click).
#include "reduce/uMorvath.h"

#include <string_view>

#include "platform/db/pass.h"
#include "platform/db/save_changes.h"

extern const std::string_view kUMorvathForm;

TForm1* Form1 = nullptr;

TForm1::TForm1(rtl::TComponent* owner) : ui::TForm(owner) {
  PublishComponent("Label1", Label1);
  PublishComponent("DBText1", DBText1);
  PublishComponent("Button1", Button1);
  PublishComponent("TAliqBase", TAliqBase);
  PublishComponent("TPrecoCli", TPrecoCli);
  PublishComponent("Query1", Query1);
  PublishComponent("DataSource1", DataSource1);
  PublishComponent("DataSource2", DataSource2);
  PublishComponent("TEstproma", TEstproma);
  PublishMethod("Button1Click", [this](rtl::TObject* sender) { Button1Click(sender); });
  PublishMethod("TPrecoCliAfterPost",
                [this](rtl::TObject* sender) { TPrecoCliAfterPost(dynamic_cast<db::TDataSet*>(sender)); });
  InitFromDescription(kUMorvathForm, "uMorvath.form");
}

rtl::Currency PrecoReduzido(rtl::Currency preco) {
  // c × 19 / 20 with c = 20q + r, 0 <= r < 20: 19q is exact and no larger
  // than c, and 19r / 20 is a small fraction n + m / 20, so nothing here can
  // overflow, whatever the price.
  const int64_t c = preco.Count();
  int64_t q = c / 20, r = c % 20;
  if (r < 0) {
    r += 20;
    --q;
  }
  const int64_t n = 19 * r / 20, m = 19 * r % 20;
  int64_t result = 19 * q + n;
  if (m > 10 || (m == 10 && result % 2 != 0)) ++result;
  return rtl::Currency::FromCount(result);
}

namespace {

// Lowers field `campo` of the current row of `tabela` and posts the row. The
// price is read before the edit, so that one that cannot be read stops the
// pass with the row untouched in browse mode. Edit takes the row's lock and
// reads it anew: should another user have changed the price in between, the
// stored price is the one lowered, so that the change is not overwritten
// with a value computed from before it. A blank (NULL) price stays blank:
// read as a currency it would be 0, and writing 0 back would invent a price.
void ReduzCampo(db::TDataSet* tabela, const char* campo) {
  const rtl::Currency lido = tabela->FieldByName(campo).AsCurrency();
  rtl::Currency novo = PrecoReduzido(lido);
  tabela->Edit();
  db::TField& preco = tabela->FieldByName(campo);
  if (!preco.IsNull()) {
    if (preco.AsCurrency() != lido) novo = PrecoReduzido(preco.AsCurrency());
    preco.SetAsCurrency(novo);
  }
  tabela->Post();
}

}  // namespace

void TForm1::Button1Click(rtl::TObject* /*Sender*/) {
  // The pass is journaled: a pass that stopped part-way is completed by the
  // next press or run, never lowered a second time (pass.h).
  db::TPass passe(TAliqBase->DatabaseName(), "morvath", "products");
  try {
    TAliqBase->Open();
    TPrecoCli->Open();
    TEstproma->Open();
    Query1->Open();
    TAliqBase->First();
    const int64_t total = TAliqBase->RecordCount();
    int64_t feitos = 0;
    while (!TAliqBase->Eof()) {
      passe.Progress(++feitos, total, "Produto " + TAliqBase->FieldByName("Cod_Reduz").AsString());
      if (TAliqBase->FieldByName("Regiaofisc").AsString() != "1") {
        TAliqBase->Next();
        continue;
      }
      const int32_t produto = TAliqBase->FieldByName("Cod_Reduz").AsInteger();
      if (!Query1->Locate("Cod_Reduz", db::Value(int64_t{produto}))) {
        TAliqBase->Next();
        continue;
      }
      // The product's branch-1 customer prices: they follow one another in
      // the query, and TPrecoCli shows the one of the query's current row.
      while (!Query1->Eof() &&
             TPrecoCli->FieldByName("Cod_Reduz").AsInteger() == TAliqBase->FieldByName("Cod_Reduz").AsInteger()) {
        ReduzCampo(TPrecoCli, "Preco");
        Query1->Next();
      }
      // The list price, of the Estproma row with the AliqBase row's Filial
      // and Cod_Reduz. Without one there is no list price to lower: none is
      // made up (an edit would fail on the empty detail, an insert would add
      // a product to the branch).
      if (!TEstproma->IsEmpty()) ReduzCampo(TEstproma, "Lista1");
      TAliqBase->Next();
    }
    Query1->Close();
    TEstproma->Close();
    TAliqBase->Close();
    TPrecoCli->Close();
    passe.Finish();
  } catch (...) {
    passe.Rethrow();   // the message then says what the stopped pass left
  }
  Close();
}

void TForm1::TPrecoCliAfterPost(db::TDataSet* /*DataSet*/) {
  // The result is not examined: a failed commit raises at the next call on
  // the table, so it cannot go unseen.
  db::SaveChanges(TPrecoCli->Handle());
}
