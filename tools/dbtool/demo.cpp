// Makes the demo database (see demo.h): defines the price tables and the
// branch configuration tables through the engine's create-table call and
// fills them row by row through TTable, then commits. The only engine-specific part is how a database comes into being
// and is replaced: an SQLite database is one file, built under a temporary
// name in a private folder beside its final place and moved there at the end.
#include "tools/dbtool/demo.h"
#include "tools/dbtool/staged_database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/db/engine.h"
#include "platform/db/errors.h"
#include "platform/db/field.h"
#include "platform/db/save_changes.h"
#include "platform/db/session.h"
#include "platform/db/table.h"
#include "platform/rtl/text.h"
#include "tools/dbtool/demo_config.h"

namespace dbtool {
namespace {

namespace fs = std::filesystem;
using db::TFieldType;
using db::engine::FieldDef;
using db::engine::TableDef;

// The alias under which dbtool reaches the database it builds.
constexpr const char* kBuildAlias = "DBTOOL_DEMO";

std::vector<TableDef> PriceTables(DemoSchema schema) {
  const bool wide = schema == DemoSchema::kWide;
  TableDef estproma{"Estproma",
                    {{"Filial", TFieldType::ftInteger, 0, true},
                     {"Cod_Reduz", TFieldType::ftInteger, 0, true},
                     {"Descricao", TFieldType::ftString, 40, false},
                     {"Lista1", TFieldType::ftCurrency, 0, false}},
                    {"Filial", "Cod_Reduz"},
                    {}};
  TableDef precoCli{"PrecoCli",
                    {{"Filial", TFieldType::ftInteger, 0, true},
                     {"Cod_Clifor", TFieldType::ftInteger, 0, true},
                     {"Cod_Reduz", TFieldType::ftInteger, 0, true},
                     {"Formula", wide ? TFieldType::ftString : TFieldType::ftInteger, wide ? 10 : 0, true},
                     {"Preco", TFieldType::ftCurrency, 0, false}},
                    {"Filial", "Cod_Clifor", "Cod_Reduz", "Formula"},
                    // The products' prices of a branch, as the reduction pass asks for them.
                    {{"PrecoCli_Produto", {"Filial", "Cod_Reduz"}, false}}};
  TableDef aliqBase{"AliqBase",
                    {{"Filial", TFieldType::ftInteger, 0, true},
                     {"Cod_Reduz", TFieldType::ftInteger, 0, true},
                     {"Regiaofisc", TFieldType::ftString, 4, false},
                     {"Aliquota", TFieldType::ftFloat, 0, false}},
                    {"Filial", "Cod_Reduz"},
                    {}};
  if (wide) {
    const std::vector<FieldDef> moreEstproma = {
        {"Unidade", TFieldType::ftString, 2, false},      {"Cod_Barras", TFieldType::ftString, 13, false},
        {"Lista2", TFieldType::ftCurrency, 0, false},     {"Lista3", TFieldType::ftCurrency, 0, false},
        {"Custo", TFieldType::ftCurrency, 0, false},      {"Estoque", TFieldType::ftFloat, 0, false},
        {"Estoque_Min", TFieldType::ftFloat, 0, false},   {"Cod_Grupo", TFieldType::ftInteger, 0, false},
        {"Observacao", TFieldType::ftString, 60, false}};
    estproma.fields.insert(estproma.fields.end(), moreEstproma.begin(), moreEstproma.end());
    const std::vector<FieldDef> morePrecoCli = {{"Desconto", TFieldType::ftFloat, 0, false},
                                                {"Cod_Vendedor", TFieldType::ftInteger, 0, false},
                                                {"Usuario", TFieldType::ftString, 10, false}};
    precoCli.fields.insert(precoCli.fields.end(), morePrecoCli.begin(), morePrecoCli.end());
    const std::vector<FieldDef> moreAliqBase = {{"Aliq_Reduzida", TFieldType::ftFloat, 0, false},
                                                {"Cst", TFieldType::ftString, 3, false}};
    aliqBase.fields.insert(aliqBase.fields.end(), moreAliqBase.begin(), moreAliqBase.end());
  }
  return {estproma, precoCli, aliqBase};
}

// The wide schema's extra columns, made from what the row already holds.
void FillWideEstproma(db::TTable& t, const EstpromaRow& r) {
  static constexpr const char* kUnits[] = {"UN", "CX", "KG", "LT", "PC", "MT"};
  const auto code = static_cast<uint32_t>(r.codReduz);
  t.FieldByName("Unidade").SetAsString(kUnits[code % 6]);
  t.FieldByName("Cod_Barras").SetAsString(fmt::format("789{:010}", (code * 2654435761ULL) % 10'000'000'000ULL));
  t.FieldByName("Lista2").SetAsCurrency(rtl::Currency::FromCount(r.lista1 * 110 / 100));
  t.FieldByName("Lista3").SetAsCurrency(rtl::Currency::FromCount(r.lista1 * 125 / 100));
  t.FieldByName("Custo").SetAsCurrency(rtl::Currency::FromCount(r.lista1 * 70 / 100));
  t.FieldByName("Estoque").SetAsFloat(static_cast<double>((code * 7919 + static_cast<uint32_t>(r.filial)) % 100'000) / 10);
  t.FieldByName("Estoque_Min").SetAsFloat(static_cast<double>(code % 50));
  t.FieldByName("Cod_Grupo").SetAsInteger(static_cast<int32_t>(1 + code % 40));
  db::TField& observacao = t.FieldByName("Observacao");
  if (code % 4 == 0)
    observacao.SetAsString("REVISAR PREÇO NA PRÓXIMA TABELA DO FORNECEDOR");
  else
    observacao.Clear();
}

void FillWidePrecoCli(db::TTable& t, const PrecoCliRow& r) {
  static constexpr const char* kUsers[] = {"ADMIN", "MARIA", "JOSE", "CAIXA01"};
  const auto customer = static_cast<uint32_t>(r.codClifor);
  t.FieldByName("Desconto").SetAsFloat(static_cast<double>(customer % 7) * 0.5);
  t.FieldByName("Cod_Vendedor").SetAsInteger(static_cast<int32_t>(1 + customer % 25));
  t.FieldByName("Usuario").SetAsString(kUsers[(customer + static_cast<uint32_t>(r.codReduz)) % 4]);
}

void FillWideAliqBase(db::TTable& t, const AliqBaseRow& r) {
  static constexpr const char* kCst[] = {"000", "020", "040", "060"};
  t.FieldByName("Aliq_Reduzida").SetAsFloat(r.aliquota / 2);
  t.FieldByName("Cst").SetAsString(kCst[static_cast<uint32_t>(r.codReduz) % 4]);
}

// Every table the demo makes: the price tables, then the configuration ones.
std::vector<std::string> TableNames() {
  std::vector<std::string> names;
  for (const auto& def : PriceTables(DemoSchema::kDemo)) names.push_back(def.name);
  for (const auto& t : ConfigTables()) names.push_back(t.def.name);
  return names;
}

// Opens `table`, calls `fill` with it to append the rows, commits and closes.
template <class Fill>
int64_t FillTable(const std::string& name, Fill fill) {
  db::TTable table(nullptr);
  table.SetDatabaseName(kBuildAlias);
  table.SetTableName(name);
  table.Open();
  const int64_t rows = fill(table);
  if (const int rc = db::SaveChanges(table.Handle()); rc != 0)
    throw db::EDatabaseError(fmt::format("Cannot commit the rows of table {} (engine error {})", name, rc), rc);
  table.Close();
  return rows;
}

// What the caller hears while the tables fill (see MakeDemo).
struct Progress {
  const std::function<void(const std::string&, int64_t)>& filled;
  const RowProgress& rows;
  // Called for every row put in; tells `rows` every so often.
  void Row(const std::string& table, int64_t done, int64_t total) const {
    StagedDatabase::CheckStop();
    if (rows && (done % kRowProgressStep == 0 || done == total)) rows(table, done, total);
  }
  static constexpr int64_t kRowProgressStep = 1024;
};

DemoResult Fill(const DemoData& data, DemoSchema schema, const Progress& reporter) {
  const auto& progress = reporter.filled;
  const bool wide = schema == DemoSchema::kWide;
  auto connection = db::Connect(kBuildAlias);
  const std::vector<ConfigTable> config = ConfigTables();
  for (const auto& def : PriceTables(schema)) connection->CreateTable(def);
  for (const auto& t : config) connection->CreateTable(t.def);

  DemoResult result;
  result.estproma = FillTable("Estproma", [&](db::TTable& t) {
    db::TField& filial = t.FieldByName("Filial");
    db::TField& codReduz = t.FieldByName("Cod_Reduz");
    db::TField& descricao = t.FieldByName("Descricao");
    db::TField& lista1 = t.FieldByName("Lista1");
    int64_t n = 0;
    data.Estproma([&](const EstpromaRow& r) {
      t.Append();
      filial.SetAsInteger(r.filial);
      codReduz.SetAsInteger(r.codReduz);
      descricao.SetAsString(r.descricao);
      lista1.SetAsCurrency(rtl::Currency::FromCount(r.lista1));
      if (wide) FillWideEstproma(t, r);
      t.Post();
      reporter.Row("Estproma", ++n, data.Sizes().estproma);
    });
    return n;
  });
  if (progress) progress("Estproma", result.estproma);

  result.precoCli = FillTable("PrecoCli", [&](db::TTable& t) {
    db::TField& filial = t.FieldByName("Filial");
    db::TField& codClifor = t.FieldByName("Cod_Clifor");
    db::TField& codReduz = t.FieldByName("Cod_Reduz");
    db::TField& formula = t.FieldByName("Formula");
    db::TField& preco = t.FieldByName("Preco");
    int64_t n = 0;
    data.PrecoCli([&](const PrecoCliRow& r) {
      t.Append();
      filial.SetAsInteger(r.filial);
      codClifor.SetAsInteger(r.codClifor);
      codReduz.SetAsInteger(r.codReduz);
      if (wide)
        formula.SetAsString(FormulaText(r.formula));
      else
        formula.SetAsInteger(r.formula);
      preco.SetAsCurrency(rtl::Currency::FromCount(r.preco));
      if (wide) FillWidePrecoCli(t, r);
      t.Post();
      reporter.Row("PrecoCli", ++n, data.Sizes().precoCli);
    });
    return n;
  });
  if (progress) progress("PrecoCli", result.precoCli);

  result.aliqBase = FillTable("AliqBase", [&](db::TTable& t) {
    db::TField& filial = t.FieldByName("Filial");
    db::TField& codReduz = t.FieldByName("Cod_Reduz");
    db::TField& regiaofisc = t.FieldByName("Regiaofisc");
    db::TField& aliquota = t.FieldByName("Aliquota");
    int64_t n = 0;
    data.AliqBase([&](const AliqBaseRow& r) {
      t.Append();
      filial.SetAsInteger(r.filial);
      codReduz.SetAsInteger(r.codReduz);
      if (r.regiaofisc)
        regiaofisc.SetAsString(*r.regiaofisc);
      else
        regiaofisc.Clear();
      aliquota.SetAsFloat(r.aliquota);
      if (wide) FillWideAliqBase(t, r);
      t.Post();
      reporter.Row("AliqBase", ++n, data.Sizes().aliqBase);
    });
    return n;
  });
  if (progress) progress("AliqBase", result.aliqBase);

  for (const ConfigTable& c : config) {
    const int64_t rows = FillTable(c.def.name, [&](db::TTable& t) {
      std::vector<db::TField*> fields;
      for (const auto& f : c.def.fields) fields.push_back(&t.FieldByName(f.name));
      for (const auto& row : c.rows) {
        t.Append();
        for (size_t i = 0; i < fields.size(); ++i) fields[i]->SetValue(row[i]);
        t.Post();
      }
      return static_cast<int64_t>(c.rows.size());
    });
    result.config.emplace_back(c.def.name, rows);
    if (progress) progress(c.def.name, rows);
  }
  return result;
}



DemoResult MakeSqlite(const db::engine::Url& url, const DemoData& data, DemoSchema schema, bool force,
                      const Progress& progress) {
  if (url.path.empty()) throw std::invalid_argument("the database URL names no file: " + url.text);
  if (url.options.count("mode") && url.options.at("mode") == "ro")
    throw std::invalid_argument("cannot make a database through a read-only URL: " + url.text);
  const fs::path target = fs::absolute(url.path);
  StagedDatabase staging(target, force);
  const fs::path& staged = staging.Staged();

  std::string stagedUrl = "sqlite:" + staged.string();
  if (url.options.count("sync")) stagedUrl += "?sync=" + url.options.at("sync");
  db::SetAlias(kBuildAlias, stagedUrl);
  DemoResult result;
  try {
    result = Fill(data, schema, progress);
    db::CloseAll();
  } catch (...) {
    try {
      db::CloseAll();
    } catch (...) {
    }
    db::SetAlias(kBuildAlias, "");
    throw;
  }
  db::SetAlias(kBuildAlias, "");

  staging.MoveIntoPlace("the new database");
  return result;
}

// Any other engine: the database must exist (a server's database; a folder
// of table files is made, as mkdir -p would) and must not hold the demo's
// tables yet, unless `force`, when those tables are dropped first.
DemoResult MakeInPlace(const db::engine::Url& url, const DemoData& data, DemoSchema schema, bool force,
                       const Progress& progress) {
  if (url.scheme == "paradox" && !url.path.empty()) {
    std::error_code error;
    std::filesystem::create_directories(url.path, error);
    if (error) throw std::runtime_error("Cannot make the folder " + url.path + ": " + error.message());
  }
  db::SetAlias(kBuildAlias, url.text);
  auto connection = db::Connect(kBuildAlias);
  std::vector<std::string> clashes;
  for (const auto& existing : connection->TableNames())
    for (const auto& name : TableNames())
      if (rtl::SameText(existing, name) || rtl::SameText(existing, name + ".DB"))   // file-based engines
        clashes.push_back(existing);
  if (!clashes.empty() && !force)
    throw std::runtime_error(fmt::format("The database {} already holds table {}{}; use --force to replace the "
                                         "demo's tables",
                                         url.text, clashes[0],
                                         clashes.size() > 1 ? fmt::format(" and {} more", clashes.size() - 1) : ""));
  for (const auto& name : clashes) connection->DropTable(name);
  connection.reset();
  DemoResult result = Fill(data, schema, progress);
  db::CloseAll();
  db::SetAlias(kBuildAlias, "");
  return result;
}

}  // namespace

DemoResult MakeDemo(const std::string& urlText, const DemoSizes& sizes, bool force,
                    const std::function<void(const std::string& table, int64_t rows)>& filled,
                    const DemoLayout& layout, const RowProgress& rowProgress) {
  const DemoData data(sizes, layout.order);   // checks the sizes before anything is touched
  const auto url = db::engine::Url::Parse(urlText);
  const Progress progress{filled, rowProgress};
  if (url.scheme == "sqlite") return MakeSqlite(url, data, layout.schema, force, progress);
  return MakeInPlace(url, data, layout.schema, force, progress);
}

}  // namespace dbtool
