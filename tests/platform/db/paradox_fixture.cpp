// The Paradox engine's fixture for the conformance suite: a database is a
// folder of .DB/.PX files.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/db/paradox/paradox_engine.h"
#include "platform/db/sqlite/virtual_query.h"
#include "platform/db/paradox/table_file.h"
#include "platform/rtl/faulty_file_system.h"
#include "tests/platform/db/engine_fixture.h"
#include "tests/platform/db/paradox/fixture_val.h"

namespace db::testing {
namespace {

namespace fs = std::filesystem;

std::string FolderOf(const std::string& url) {
  std::string p = url.substr(url.find(':') + 1);
  return p.substr(0, p.find('?'));
}

std::string TableFileIn(const std::string& folder, const std::string& table, const char* ext) {
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string n = e.path().filename().string(), want = table + ext;
    if (n.size() == want.size() && std::equal(n.begin(), n.end(), want.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return e.path().string();
  }
  throw std::runtime_error("no table " + table + " in " + folder);
}

// The file system of every Paradox connection of the tests, through which a
// test makes commits fail. Never destroyed: connections may outlive the
// fixtures at exit.
rtl::FaultyFileSystem& Files() {
  static auto* const files = new rtl::FaultyFileSystem;
  return *files;
}

class ParadoxFixture : public EngineFixture {
 public:
  ParadoxFixture() {
    // The built-in engine's limits, with every file through Files().
    engine::RegisterEngine(
        "paradox",
        [](const engine::Url& url, const engine::Limits& limits) {
          return paradox::Open(url, limits, sqlite::VirtualQueries(), Files());
        },
        engine::DefaultLimits("paradox:."));
  }
  std::string Name() const override { return "Paradox"; }
  std::string NewDatabase(const std::string& folder) override {
    fs::create_directories(folder + "/tables");
    return "paradox:" + folder + "/tables";
  }
  std::string ReadOnly(const std::string& url) override { return url + "?mode=ro"; }

  // Writes the literal's bytes into the field of the record whose integer
  // key field equals `key`, bypassing the codec's checks.
  bool Poke(const std::string& url, const std::string& table, const std::string& keyField, int64_t key,
            const std::string& field, const std::string& literal) override {
    const std::string folder = FolderOf(url);
    const std::string db = TableFileIn(folder, table, ".db");
    paradox::TableFile t(db, db.substr(0, db.size() - 3) + ".PX", false, false);
    const auto& h = t.Head();
    auto idx = [&](const std::string& n) {
      for (size_t i = 0; i < h.fields.size(); ++i)
        if (h.fields[i].name == n) return i;
      throw std::runtime_error("no field " + n);
    };
    const auto& kf = h.fields[idx(keyField)];
    const auto& f = h.fields[idx(field)];
    for (int64_t p = 0; p < t.Count(); ++p) {
      std::vector<uint8_t> rec(t.Record(p), t.Record(p) + h.recordSize);
      if (paradox::DecodeInt(rec.data() + kf.offset, kf.size) != key) continue;
      const bool quoted = literal.size() >= 2 && literal.front() == '\'';
      const std::string text = quoted ? literal.substr(1, literal.size() - 2) : literal;
      if (f.type == paradox::PxType::Alpha) {
        std::fill(rec.begin() + f.offset, rec.begin() + f.offset + f.size, 0);
        std::copy(text.begin(), text.end(), rec.begin() + f.offset);
      } else if (f.type == paradox::PxType::Number || f.type == paradox::PxType::Currency) {
        if (quoted && text != "NaN") return false;   // a Paradox number field cannot hold text
        paradox::EncodeDouble(rec.data() + f.offset, quoted ? std::nan("") : std::strtod(text.c_str(), nullptr));
      } else {
        paradox::EncodeInt(rec.data() + f.offset, f.size, std::stoll(text));
      }
      t.Overwrite(p, rec.data());
      t.Commit();
      return true;
    }
    throw std::runtime_error("poke: no such key");
  }

  // A .VAL beside the table with that one check, written for the table's
  // present state.
  bool DeclareBounds(const std::string& url, const std::string& table, const std::string& field,
                     std::optional<double> minimum, std::optional<double> maximum) override {
    const std::string db = TableFileIn(FolderOf(url), table, ".db");
    paradox::fixtures::ValFile v = paradox::fixtures::ValFor(db);
    paradox::fixtures::FieldChecks check;
    check.field = -1;
    for (size_t i = 0; i < v.fields.size(); ++i)
      if (v.fields[i].name == field) check.field = static_cast<int>(i);
    if (check.field < 0) throw std::runtime_error("no field " + field);
    if (minimum) check.minimum = paradox::fixtures::Double(*minimum);
    if (maximum) check.maximum = paradox::fixtures::Double(*maximum);
    if (minimum || maximum) v.checks = {check};
    paradox::fixtures::WriteVal(FolderOf(url), fs::path(db).stem().string(), v);
    return true;
  }

  std::string Corrupt(const std::string& url) override {
    const std::string path = TableFileIn(FolderOf(url), "Estproma", ".db");
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.write("this is not a paradox header!!!!", 32);
    return path;
  }
  // A commit's first write is its table's journal: failing it fails the
  // commit before the table is touched.
  void FailNextCommits(int count) override {
    using Faulty = rtl::FaultyFileSystem;
    Files().Clear();
    if (count > 0) Files().Inject({Faulty::Call::kWrite, 1, count, Faulty::Effect::kFail, EIO, ".DB-journal-new"});
  }
  std::string FillDisk(int fitting) override {
    using Faulty = rtl::FaultyFileSystem;
    Files().Clear();
    Files().Inject({Faulty::Call::kWrite, 1, 1, Faulty::Effect::kFail, ENOSPC, ".DB-journal-new"});
    Files().Inject({Faulty::Call::kWrite, 2 + fitting, -1, Faulty::Effect::kFail, ENOSPC, ".DB-journal-new"});
    return "No space left on device";
  }
  void SetPageRows(int) override {}   // the engine does not page
};

}  // namespace

std::shared_ptr<EngineFixture> MakeParadoxFixture() { return std::make_shared<ParadoxFixture>(); }

}  // namespace db::testing
