// Makes the demo database (see demo.h): defines the price tables and the
// branch configuration tables through the engine's create-table call and
// fills them row by row through TTable, then commits. The only engine-specific part is how a database comes into being
// and is replaced: an SQLite database is one file, built under a temporary
// name in a private folder beside its final place and moved there at the end.
#include "tools/dbtool/demo.h"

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

std::vector<TableDef> PriceTables() {
  return {
      {"Estproma",
       {{"Filial", TFieldType::ftInteger, 0, true},
        {"Cod_Reduz", TFieldType::ftInteger, 0, true},
        {"Descricao", TFieldType::ftString, 40, false},
        {"Lista1", TFieldType::ftCurrency, 0, false}},
       {"Filial", "Cod_Reduz"},
       {}},
      {"PrecoCli",
       {{"Filial", TFieldType::ftInteger, 0, true},
        {"Cod_Clifor", TFieldType::ftInteger, 0, true},
        {"Cod_Reduz", TFieldType::ftInteger, 0, true},
        {"Formula", TFieldType::ftInteger, 0, true},
        {"Preco", TFieldType::ftCurrency, 0, false}},
       {"Filial", "Cod_Clifor", "Cod_Reduz", "Formula"},
       // The products' prices of a branch, as the reduction pass asks for them.
       {{"PrecoCli_Produto", {"Filial", "Cod_Reduz"}, false}}},
      {"AliqBase",
       {{"Filial", TFieldType::ftInteger, 0, true},
        {"Cod_Reduz", TFieldType::ftInteger, 0, true},
        {"Regiaofisc", TFieldType::ftString, 4, false},
        {"Aliquota", TFieldType::ftFloat, 0, false}},
       {"Filial", "Cod_Reduz"},
       {}},
  };
}

// Every table the demo makes: the price tables, then the configuration ones.
std::vector<std::string> TableNames() {
  std::vector<std::string> names;
  for (const auto& def : PriceTables()) names.push_back(def.name);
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

DemoResult Fill(const DemoData& data, const std::function<void(const std::string&, int64_t)>& progress) {
  auto connection = db::Connect(kBuildAlias);
  const std::vector<ConfigTable> config = ConfigTables();
  for (const auto& def : PriceTables()) connection->CreateTable(def);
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
      t.Post();
      ++n;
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
      formula.SetAsInteger(r.formula);
      preco.SetAsCurrency(rtl::Currency::FromCount(r.preco));
      t.Post();
      ++n;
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
      t.Post();
      ++n;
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

// Removes the private build folder whatever happens.
class BuildFolder {
 public:
  explicit BuildFolder(const fs::path& beside) {
    std::string pattern = (beside.parent_path() / ("." + beside.filename().string() + ".dbtool-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
      throw std::runtime_error(fmt::format("Cannot make a folder beside {}: {}", beside.string(), std::strerror(errno)));
    path_ = pattern;
  }
  ~BuildFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  BuildFolder(const BuildFolder&) = delete;
  BuildFolder& operator=(const BuildFolder&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// SQLite keeps a database's recent changes and shared state in files beside
// it; a stale one left by a crashed program would be applied to the new
// database, so they go before it arrives.
void RemoveCompanions(const fs::path& db) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::error_code ignored;
    fs::remove(db.string() + suffix, ignored);
  }
}

DemoResult MakeSqlite(const db::engine::Url& url, const DemoData& data, bool force,
                      const std::function<void(const std::string&, int64_t)>& progress) {
  if (url.path.empty()) throw std::invalid_argument("the database URL names no file: " + url.text);
  if (url.options.count("mode") && url.options.at("mode") == "ro")
    throw std::invalid_argument("cannot make a database through a read-only URL: " + url.text);
  const fs::path target = fs::absolute(url.path);
  std::error_code ec;
  if (fs::exists(target, ec) && !force)
    throw std::runtime_error(fmt::format("The database {} already exists; use --force to replace it", target.string()));
  if (!fs::is_directory(target.parent_path(), ec))
    throw std::runtime_error(fmt::format("Cannot make the database {}: folder {} does not exist", target.string(),
                                         target.parent_path().string()));

  BuildFolder folder(target);
  const fs::path staged = folder.Path() / target.filename();
  // An empty file is an empty SQLite database; the engine opens only
  // databases that exist.
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error(fmt::format("Cannot create {}: {}", staged.string(), std::strerror(errno)));
  ::close(fd);

  std::string stagedUrl = "sqlite:" + staged.string();
  if (url.options.count("sync")) stagedUrl += "?sync=" + url.options.at("sync");
  db::SetAlias(kBuildAlias, stagedUrl);
  DemoResult result;
  try {
    result = Fill(data, progress);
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

  // Without --force, link() refuses to replace a database that appeared
  // meanwhile; with it, rename() replaces the old one in one step.
  if (force) {
    RemoveCompanions(target);
    if (::rename(staged.c_str(), target.c_str()) != 0)
      throw std::runtime_error(fmt::format("Cannot move the new database to {}: {}", target.string(), std::strerror(errno)));
  } else {
    if (!fs::exists(target, ec)) RemoveCompanions(target);
    if (::link(staged.c_str(), target.c_str()) != 0) {
      if (errno == EEXIST)
        throw std::runtime_error(fmt::format("The database {} already exists; use --force to replace it", target.string()));
      throw std::runtime_error(fmt::format("Cannot move the new database to {}: {}", target.string(), std::strerror(errno)));
    }
  }
  return result;
}

// Any other engine: the database must exist (a server's database, a folder of
// table files) and must not hold the demo's tables yet.
DemoResult MakeInPlace(const db::engine::Url& url, const DemoData& data, bool force,
                       const std::function<void(const std::string&, int64_t)>& progress) {
  db::SetAlias(kBuildAlias, url.text);
  auto connection = db::Connect(kBuildAlias);
  for (const auto& existing : connection->TableNames())
    for (const auto& name : TableNames())
      if (rtl::SameText(existing, name) || rtl::SameText(existing, name + ".DB"))   // file-based engines
        throw std::runtime_error(
            fmt::format("The database {} already holds table {}", url.text, existing) +
            (force ? "; --force replaces only an SQLite database, so drop the table first" : ""));
  connection.reset();
  DemoResult result = Fill(data, progress);
  db::CloseAll();
  db::SetAlias(kBuildAlias, "");
  return result;
}

}  // namespace

DemoResult MakeDemo(const std::string& urlText, const DemoSizes& sizes, bool force,
                    const std::function<void(const std::string& table, int64_t rows)>& progress) {
  const DemoData data(sizes);   // checks the sizes before anything is touched
  const auto url = db::engine::Url::Parse(urlText);
  if (url.scheme == "sqlite") return MakeSqlite(url, data, force, progress);
  return MakeInPlace(url, data, force, progress);
}

}  // namespace dbtool
