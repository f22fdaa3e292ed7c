// The engine-neutral walk of a database check (table_check.h) over a small
// fake engine whose tables can be given the faults a damaged engine shows:
// a wrong count, a walk that never ends, keys out of order or twice, a row
// that its seek misses, values its field cannot hold, a table that cannot be
// opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "platform/db/errors.h"
#include "platform/db/table_check.h"

namespace db::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using TF = TFieldType;

Value I(int64_t v) { return Value{v}; }
Value S(const char* v) { return Value{std::string(v)}; }

struct FakeTable {
  std::vector<FieldDef> fields{{"Filial", TF::ftInteger, 0, true}, {"Cod", TF::ftInteger, 0, true},
                               {"Nome", TF::ftString, 5, false}, {"Preco", TF::ftCurrency, 0, false}};
  std::vector<int> key{0, 1};
  std::vector<std::vector<Value>> rows;   // in visiting order
  int64_t countDelta = 0;
  bool endless = false;                   // Next never ends: the chain loops
  int unseekable = -1;                    // a row that FindKey misses
  bool unopenable = false;
};

class FakeCursor : public Cursor {
 public:
  FakeCursor(Connection& owner, const FakeTable& t, std::string name) : owner_(owner), t_(t), name_(std::move(name)) {}
  Connection& Owner() const override { return owner_; }
  const std::string& Name() const override { return name_; }
  const std::vector<FieldDef>& Fields() const override { return t_.fields; }
  const std::vector<int>& OrderFields() const override { return t_.key; }
  const std::vector<int>& KeyFields() const override { return t_.key; }
  bool ReadOnly() const override { return true; }
  void SetRange(const std::vector<Value>&, bool) override { pos_ = -1; }
  bool First() override { return Go(0); }
  bool Last() override { return Go(static_cast<int64_t>(t_.rows.size()) - 1); }
  bool Next() override {
    if (pos_ < 0) return false;
    if (t_.endless && pos_ + 1 == static_cast<int64_t>(t_.rows.size())) return Go(0);
    return pos_ + 1 < static_cast<int64_t>(t_.rows.size()) && Go(pos_ + 1);
  }
  bool Prior() override { return pos_ > 0 && Go(pos_ - 1); }
  bool HasRow() const override { return pos_ >= 0; }
  int64_t RecNo() override { return pos_ + 1; }
  int64_t Count() override { return static_cast<int64_t>(t_.rows.size()) + t_.countDelta; }
  bool FindKey(const std::vector<Value>& leading) override {
    for (size_t r = 0; r < t_.rows.size(); ++r) {
      bool match = static_cast<int>(r) != t_.unseekable;
      for (size_t i = 0; i < leading.size() && match; ++i) match = t_.rows[r][static_cast<size_t>(t_.key[i])] == leading[i];
      if (match) return Go(static_cast<int64_t>(r));
    }
    return false;
  }
  bool Locate(int, const Value&) override { return false; }
  const Value& Get(int field) const override {
    return pos_ >= 0 ? t_.rows[static_cast<size_t>(pos_)][static_cast<size_t>(field)] : null_;
  }
  std::string DescribeKey() const override {
    return "Filial=" + ValueForMessage(Get(0)) + ", Cod=" + ValueForMessage(Get(1));
  }
  void Lock() override { throw EDatabaseError("read-only"); }
  void Unlock() override {}
  void Update(const std::vector<int>&, const Value*) override { throw EDatabaseError("read-only"); }
  void Insert(const std::vector<int>&, const Value*) override { throw EDatabaseError("read-only"); }
  void Delete() override { throw EDatabaseError("read-only"); }

 private:
  bool Go(int64_t p) {
    if (p < 0 || p >= static_cast<int64_t>(t_.rows.size())) return false;
    pos_ = p;
    return true;
  }
  Connection& owner_;
  const FakeTable& t_;
  std::string name_;
  int64_t pos_ = -1;
  Value null_;
};

class FakeConnection : public Connection {
 public:
  std::map<std::string, FakeTable> tables;
  const std::string& UrlText() const override { return url_; }
  bool ReadOnly() const override { return true; }
  std::unique_ptr<Cursor> OpenTable(const std::string& name, const std::vector<std::string>&, bool) override {
    const FakeTable& t = tables.at(name);
    if (t.unopenable) throw EDatabaseError("File " + name + ".DB: unknown field type 0x1f");
    return std::make_unique<FakeCursor>(*this, t, name);
  }
  std::unique_ptr<Cursor> OpenQuery(const std::string&) override { throw EDatabaseError("no SQL"); }
  int SaveChanges() noexcept override { return 0; }
  void Commit() override {}
  void Tick() override {}
  void Idle() override {}
  void CreateTable(const TableDef&) override { throw EDatabaseError("read-only"); }
  std::vector<std::string> TableNames() override {
    std::vector<std::string> names;
    for (const auto& [name, t] : tables) names.push_back(name);
    return names;
  }
  void Close() override {}

 protected:
  void RaiseFailure() override {}

 private:
  std::string url_ = "fake:";
};

FakeTable Healthy() {
  FakeTable t;
  for (int f = 1; f <= 2; ++f)
    for (int c = 1; c <= 30; ++c) t.rows.push_back({I(f), I(c), S("ab"), Value{rtl::Currency::FromCount(c * 100)}});
  return t;
}

TEST(TableCheck, EachFaultOfAnEngineIsReportedNamingTableAndRow) {
  struct Case {
    const char* what;
    std::function<void(FakeTable&)> damage;
    const char* expected;
  } cases[] = {
      {"healthy", [](FakeTable&) {}, nullptr},
      {"count too high", [](FakeTable& t) { t.countDelta = 2; }, "Table T: its count is 62 but walking gives 60 rows"},
      {"count too low", [](FakeTable& t) { t.countDelta = -1; }, "Table T: walking gives more rows than its count of 59"},
      {"endless chain", [](FakeTable& t) { t.endless = true; }, "Table T: walking gives more rows than its count of 60"},
      {"same key twice", [](FakeTable& t) { t.rows[5][1] = I(5); },
       "Table T: row Filial=1, Cod=5 has the same primary key as the row before it"},
      {"out of order", [](FakeTable& t) { std::swap(t.rows[40], t.rows[10]); },
       "Table T: row Filial=1, Cod=12 comes after a row with a greater key"},
      {"seek misses", [](FakeTable& t) { t.unseekable = 7; },
       "Table T: row Filial=1, Cod=8 is not found by a seek on its primary key"},
      {"empty required", [](FakeTable& t) { t.rows[3][0] = Value{}; }, "field Filial is empty but required"},
      {"text in integer", [](FakeTable& t) { t.rows[3][1] = S("x"); },
       "Table T: row Filial=1, Cod='x': field Cod holds 'x', not a whole number"},
      {"text too long", [](FakeTable& t) { t.rows[0][2] = S("ação!!"); },
       "field Nome holds a text of 6 characters, longer than its size 5"},
      {"no currency", [](FakeTable& t) { t.rows[0][3] = Value{1e300}; }, "field Preco holds 1.0000000000000001e+300, which is no currency value"},
      {"unopenable", [](FakeTable& t) { t.unopenable = true; }, "Table T: cannot read its definition: File T.DB: unknown field type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeConnection db;
    db.tables["T"] = Healthy();
    db.tables["U"] = Healthy();   // checked after T whatever T's state
    c.damage(db.tables["T"]);
    int64_t heard = 0;
    const auto problems = CheckTablesThroughCursors(db, [&](const std::string&, int64_t done, int64_t) { heard = done; });
    if (!c.expected) {
      EXPECT_THAT(problems, ElementsAre());
      EXPECT_EQ(heard, 60) << "progress hears of the end of each walk";
      continue;
    }
    ASSERT_FALSE(problems.empty());
    EXPECT_THAT(problems[0], HasSubstr(c.expected));
    for (const auto& p : problems) EXPECT_THAT(p, HasSubstr("Table T:")) << "table U is sound";
  }
}

TEST(TableCheck, ManyProblemsInOneTableAreCountedNotAllListed) {
  FakeConnection db;
  db.tables["T"] = Healthy();
  for (auto& row : db.tables["T"].rows) row[2] = S("too long");
  const auto problems = CheckTablesThroughCursors(db, {});
  ASSERT_EQ(problems.size(), 21u);
  EXPECT_EQ(problems.back(), "Table T: 40 more problems not listed");
}

TEST(TableCheck, KeyValuesCompareAcrossRepresentations) {
  const Value c = Value{rtl::Currency::FromCount(15000)};
  EXPECT_EQ(CompareKeyValues(c, Value{1.5}), 0);
  EXPECT_EQ(CompareKeyValues(I(2), Value{1.5}), 1);
  EXPECT_EQ(CompareKeyValues(Value{}, I(-5)), -1);
  EXPECT_EQ(CompareKeyValues(S("a"), S("a")), 0);
  EXPECT_EQ(CompareKeyValues(S("a"), S("b")), std::nullopt) << "text order is the engine's own";
  EXPECT_EQ(CompareKeyValues(S("1"), I(1)), std::nullopt);
}

}  // namespace
}  // namespace db::engine
