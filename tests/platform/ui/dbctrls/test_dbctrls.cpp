// TDBText, the data-aware label, on a real SQLite table: it shows its
// field's display text and follows its dataset (open, moves, locate, edits,
// a master's moves, close), stays empty where there is nothing to show
// without disturbing the dataset's other listeners, shows text literally,
// survives its data source and dataset going away, is read from form
// descriptions, and is drawn by the terminal and Qt backends as its
// field's value, as it is.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "platform/db/datasource.h"
#include "platform/db/session.h"
#include "platform/db/table.h"
#include "platform/rtl/exceptions.h"
#include "platform/ui/backends/tty.h"
#include "platform/ui/dbctrls/dbctrls.h"
#include "tests/platform/ui/ui_test_support.h"

#if VELMOR_WITH_QT
#include <QApplication>
#include <QLabel>

#include "platform/ui/backends/qt.h"
#endif

namespace {

using ui_test::TTestForm;

// Products (Filial, Cod_Reduz, Descricao) and a table of branches (Filial)
// to be their master.
class DBTextTest : public ::testing::Test {
 protected:
  std::string dir;
  std::unique_ptr<ui_test::ScopedApplication> scope;
  std::unique_ptr<TTestForm> form;

  void SetUp() override {
    char pattern[] = "/tmp/dbtext-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    const std::string path = dir + "/test.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* sql =
        "CREATE TABLE Produto (Filial INTEGER, Cod_Reduz INTEGER, Descricao VARCHAR(20), "
        "PRIMARY KEY (Filial, Cod_Reduz));"
        "INSERT INTO Produto VALUES (1, 7, 'Sal'), (1, 42, 'Arroz & Feijão'), (2, 5, NULL), (2, 9, 'Óleo');"
        "CREATE TABLE Filial (Filial INTEGER PRIMARY KEY);"
        "INSERT INTO Filial VALUES (1), (2), (3);";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    db::CloseAll();
    db::SetAlias("TESTE", "sqlite:" + path);
    scope = std::make_unique<ui_test::ScopedApplication>();
    db::RegisterDataClasses();
    ui::RegisterDataControlClasses();
  }
  void TearDown() override {
    form.reset();
    scope.reset();
    db::CloseAll();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void Build(const std::string& inner) {
    form = std::make_unique<TTestForm>(&scope->app(), "object Form1: TTestForm\n" + inner + "end\n");
  }
  template <class T>
  T* Get(const char* name) {
    auto* c = dynamic_cast<T*>(form->FindComponent(name));
    if (!c) throw std::runtime_error(std::string("no component ") + name);
    return c;
  }
  static constexpr const char* kProducts = R"(  object Produtos: TTable
    DatabaseName = 'Teste'
    TableName = 'produto.db'
  end
  object DSProdutos: TDataSource
    DataSet = Produtos
  end
)";
};

TEST_F(DBTextTest, ShowsTheFieldOfTheCurrentRecordAndFollowsTheDataset) {
  Build(std::string(kProducts) + R"(  object Codigo: TDBText
    Left = 64
    Top = 144
    Width = 65
    Height = 17
    DataSource = DSProdutos
    DataField = 'COD_REDUZ'
  end
)");
  auto* table = Get<db::TTable>("Produtos");
  auto* text = Get<ui::TDBText>("Codigo");
  EXPECT_EQ(text->ClassName(), "TDBText");
  EXPECT_EQ(text->DataSource(), Get<db::TDataSource>("DSProdutos"));
  EXPECT_FALSE(text->AutoSize()) << "keeps its designed size";
  EXPECT_EQ(text->Width(), 65);
  EXPECT_EQ(text->Caption(), "") << "closed";
  EXPECT_EQ(text->Field(), nullptr);

  table->Open();
  EXPECT_EQ(text->Caption(), "7");
  EXPECT_EQ(text->Field(), &table->FieldByName("Cod_Reduz"));
  table->Next();
  EXPECT_EQ(text->Caption(), "42");
  ASSERT_TRUE(table->Locate("Cod_Reduz", db::Value(int64_t{9})));
  EXPECT_EQ(text->Caption(), "9");
  EXPECT_FALSE(table->Locate("Cod_Reduz", db::Value(int64_t{1000})));
  EXPECT_EQ(text->Caption(), "9") << "a failed locate keeps the record";
  table->First();
  EXPECT_EQ(text->Caption(), "7");

  // An edit shows as it is written, and a cancel puts the stored value back.
  table->Edit();
  table->FieldByName("Cod_Reduz").SetAsInteger(8);
  EXPECT_EQ(text->Caption(), "8");
  table->Cancel();
  EXPECT_EQ(text->Caption(), "7");

  table->Close();
  EXPECT_EQ(text->Caption(), "") << "empty again once closed";
  table->Open();
  EXPECT_EQ(text->Caption(), "7") << "and back when it opens anew, with new field objects";
}

TEST_F(DBTextTest, FollowsADetailTableAsItsMasterMoves) {
  Build(std::string(kProducts) + R"(  object Filiais: TTable
    DatabaseName = 'Teste'
    TableName = 'Filial'
  end
  object DSFiliais: TDataSource
    DataSet = Filiais
  end
  object Nome: TDBText
    DataSource = DSProdutos
    DataField = 'Descricao'
  end
)");
  auto* products = Get<db::TTable>("Produtos");
  products->SetIndexFieldNames("Filial;Cod_Reduz");
  products->SetMasterSource(Get<db::TDataSource>("DSFiliais"));
  products->SetMasterFields("Filial");
  auto* branches = Get<db::TTable>("Filiais");
  auto* text = Get<ui::TDBText>("Nome");
  branches->Open();
  products->Open();
  EXPECT_EQ(text->PlainCaption(), "Sal");
  branches->Next();
  EXPECT_EQ(text->PlainCaption(), "") << "branch 2's first product has no name (NULL)";
  products->Next();
  EXPECT_EQ(text->PlainCaption(), "Óleo");
  branches->Next();
  EXPECT_EQ(text->PlainCaption(), "") << "branch 3 has no product";
  EXPECT_NE(text->Field(), nullptr);
}

// A label never raises from a notification: with a field name the dataset
// does not have, or no record, it is empty, and the labels after it still
// follow the dataset.
TEST_F(DBTextTest, NothingToShowIsEmptyAndDisturbsNoOneElse) {
  Build(std::string(kProducts) + R"(  object Errado: TDBText
    DataSource = DSProdutos
    DataField = 'NaoExiste'
  end
  object Vazio: TDBText
    DataSource = DSProdutos
  end
  object Codigo: TDBText
    DataSource = DSProdutos
    DataField = 'Cod_Reduz'
  end
)");
  auto* table = Get<db::TTable>("Produtos");
  auto* wrong = Get<ui::TDBText>("Errado");
  auto* none = Get<ui::TDBText>("Vazio");
  auto* code = Get<ui::TDBText>("Codigo");
  ASSERT_NO_THROW(table->Open());
  EXPECT_TRUE(table->Active());
  EXPECT_EQ(wrong->Caption(), "");
  EXPECT_EQ(wrong->Field(), nullptr);
  EXPECT_EQ(none->Caption(), "");
  EXPECT_EQ(code->Caption(), "7");
  ASSERT_NO_THROW(table->Next());
  EXPECT_EQ(code->Caption(), "42");

  wrong->SetDataField("Descricao");
  EXPECT_EQ(wrong->PlainCaption(), "Arroz & Feijão") << "a field named at run time shows at once";
  EXPECT_EQ(wrong->Caption(), "Arroz && Feijão") << "shown literally: '&' is no accelerator here";

  code->SetDataSource(nullptr);
  EXPECT_EQ(code->Caption(), "");
}

TEST_F(DBTextTest, ItsDataSourceOrDatasetGoingAwayEmptiesIt) {
  Build(std::string(kProducts) + R"(  object Codigo: TDBText
    DataSource = DSProdutos
    DataField = 'Cod_Reduz'
  end
)");
  auto* table = Get<db::TTable>("Produtos");
  auto* text = Get<ui::TDBText>("Codigo");
  table->Open();
  EXPECT_EQ(text->Caption(), "7");
  delete table;
  EXPECT_EQ(text->Caption(), "");
  EXPECT_NE(text->DataSource(), nullptr);
  delete Get<db::TDataSource>("DSProdutos");
  EXPECT_EQ(text->DataSource(), nullptr);
  EXPECT_EQ(text->Caption(), "");
}

TEST_F(DBTextTest, DescriptionErrorsNameTheProperty) {
  EXPECT_THROW(
      {
        try {
          Build(std::string(kProducts) + "  object Codigo: TDBText\n    DataSource = Produtos\n  end\n");
        } catch (const rtl::EComponentError& e) {
          EXPECT_NE(std::string(e.what()).find("DataSource"), std::string::npos) << e.what();
          throw;
        }
      },
      rtl::EComponentError);
  EXPECT_THROW(Build("  object Codigo: TDBText\n    DataSource = Ninguem\n  end\n"), rtl::EComponentError);
  EXPECT_THROW(Build("  object Codigo: TDBText\n    DataField = 12\n  end\n"), rtl::EComponentError);
}

// The label beside the value, as the reduction's form has them.
constexpr const char* kLabelAndValue = R"(  object Label1: TLabel
    Left = 8
    Top = 145
    Width = 47
    Height = 16
    Caption = 'Produto'
  end
  object Descricao: TDBText
    Left = 64
    Top = 144
    Width = 120
    Height = 17
    DataField = 'Descricao'
    DataSource = DSProdutos
  end
)";

TEST_F(DBTextTest, TheTerminalDrawsTheFieldsValueAsItIs) {
  int in[2] = {-1, -1};
  ASSERT_EQ(pipe(in), 0);
  ui_test::CapturedFd out, err;
  ui::TtyBackend::Options o;
  o.inFd = in[0];
  o.outFd = out.fd();
  o.errFd = err.fd();
  o.handleSignals = false;
  o.columns = 80;
  o.rows = 24;
  auto backend = std::make_unique<ui::TtyBackend>(o);
  ui::TtyBackend* tty = backend.get();
  scope.reset();
  scope = std::make_unique<ui_test::ScopedApplication>(std::move(backend));
  Build(std::string(kProducts) + kLabelAndValue);
  auto* table = Get<db::TTable>("Produtos");
  table->Open();
  table->Next();
  form->Show();
  tty->Flush();
  EXPECT_NE(ui_test::FindOnScreen(tty->ScreenText(), "Produto Arroz & Feijão").first, -1) << tty->ScreenText();
  table->Next();  // a NULL name: nothing where the value was
  tty->Flush();
  EXPECT_EQ(ui_test::FindOnScreen(tty->ScreenText(), "Arroz").first, -1) << tty->ScreenText();
  form.reset();
  scope.reset();
  close(in[0]);
  close(in[1]);
}

#if VELMOR_WITH_QT
TEST_F(DBTextTest, QtShowsTheFieldsValueAsPlainTextNeverAsMarkup) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  scope.reset();
  scope = std::make_unique<ui_test::ScopedApplication>(ui::MakeQtBackend("test"));
  Build(std::string(kProducts) + kLabelAndValue);
  auto* table = Get<db::TTable>("Produtos");
  table->Open();
  table->Next();
  form->Show();
  QLabel* shown = nullptr;
  for (QWidget* w : QApplication::allWidgets())
    if (w->objectName() == "Descricao") shown = qobject_cast<QLabel*>(w);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->text().toStdString(), "Arroz & Feijão");
  EXPECT_EQ(shown->textFormat(), Qt::PlainText);
  // A value that looks like markup is shown as the text it is.
  table->Edit();
  table->FieldByName("Descricao").SetAsString("<b>Sal</b>");
  EXPECT_EQ(shown->text().toStdString(), "<b>Sal</b>");
  table->Cancel();
  EXPECT_EQ(shown->text().toStdString(), "Arroz & Feijão");
  form.reset();
  scope.reset();
}
#endif

}  // namespace
