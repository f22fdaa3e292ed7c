// The re-save pass of the main form. Every record is edited and posted one
// at a time, also when its price does not change; each table is committed
// with the save-changes call after its last post. A failure ends the pass
// where it happens; the pass adds to its message what it left, and the
// application shows it, leaving the form open for another press.
#include "resave/Quendras.h"

#include <string>
#include <string_view>

#include "platform/db/pass.h"
#include "platform/db/save_changes.h"
#include "shared/helpers.h"

extern const std::string_view kQuendrasForm;

TForm1* Form1 = nullptr;

TForm1::TForm1(rtl::TComponent* owner) : ui::TForm(owner) {
  PublishComponent("Button1", Button1);
  PublishComponent("ProgressBar1", ProgressBar1);
  PublishComponent("Table1", Table1);
  PublishComponent("DataSource1", DataSource1);
  PublishMethod("Button1Click", [this](rtl::TObject* sender) { Button1Click(sender); });
  InitFromDescription(kQuendrasForm, "Quendras.form");
}

namespace {

// Opens `tabela` through `table`, rewrites field `campo` of each record
// rounded to two decimals with the bar on the record number, and commits the
// table. A blank (NULL) price stays blank: read as a currency it would be 0,
// and writing that back would turn "no price" into a price of 0.00.
void RegravaTabela(db::TPass& passe, db::TTable* table, ui::TProgressBar* bar, const char* tabela,
                   const char* campo) {
  table->Close();
  table->SetTableName(tabela);
  table->Open();
  const int total = table->RecordCount();
  const std::string rotulo(tabela);   // the progress label, made once for every record
  bar->SetMax(total);
  while (!table->Eof()) {
    bar->SetPosition(table->RecNo());
    passe.Progress(bar->Position(), total, rotulo);
    table->Edit();
    db::TField& preco = table->FieldByName(campo);
    if (!preco.IsNull())
      preco.SetAsCurrency(rtl::Currency::FromDouble(Arredonda(2, preco.AsCurrency().ToDouble())));
    table->Post();
    table->Next();
  }
  db::SaveChanges(table->Handle());
}

}  // namespace

void TForm1::Button1Click(rtl::TObject* /*Sender*/) {
  ProgressBar1->SetPosition(0);
  // Journaled: a pass that stopped part-way is completed by the next press
  // or run, without rewriting what it committed (pass.h). Rounding twice
  // gives what rounding once does.
  db::TPass passe(Table1->DatabaseName(), "quendra", "rows", db::TPass::Repeats::kHarmless);
  try {
    RegravaTabela(passe, Table1, ProgressBar1, "Estproma", "Lista1");
    Table1->Close();
    ProgressBar1->SetPosition(0);
    RegravaTabela(passe, Table1, ProgressBar1, "PrecoCli", "Preco");
    Table1->Close();
    passe.Finish();
  } catch (...) {
    passe.Rethrow();   // the message then says what the stopped pass left
  }
  Close();
}
