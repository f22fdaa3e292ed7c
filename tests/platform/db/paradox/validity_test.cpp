// Validity checks of Paradox tables: TABLE.VAL files made by the fixture
// writer from the format's description, read by the engine and enforced on
// every post before a byte is written (required, minimum, maximum, picture,
// lookup table, defaults on inserts, referential integrity both ways), a
// .VAL the engine cannot use refusing every write while reads go on, the
// picture language on its own, and the header fields a commit moves so that
// the .VAL stays current.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/db/engine.h"
#include "platform/db/errors.h"
#include "platform/db/paradox/format.h"
#include "platform/db/paradox/header_stamps.h"
#include "platform/db/paradox/picture.h"
#include "tests/platform/db/paradox/fixture_tables.h"
#include "tests/platform/db/paradox/fixture_val.h"
#include "tests/platform/db/test_support.h"

namespace db::paradox {
namespace {

namespace fx = fixtures;
using ::testing::HasSubstr;
using db::testing::MessageOf;
using db::testing::TempDir;

// Clientes: Codigo (key), Nome, Preco, Cidade, Cep; Cidades, the lookup
// table of Cidade; Pedidos (Numero, Cliente), a detail of Clientes.
fx::Table Clientes() {
  fx::Table t;
  t.name = "Clientes";
  t.keyFields = 1;
  t.blockKiB = 2;
  t.fields = {{"Codigo", fx::kAlpha, 6}, {"Nome", fx::kAlpha, 20}, {"Preco", fx::kMoney, 8},
              {"Cidade", fx::kAlpha, 10}, {"Cep", fx::kAlpha, 9}};
  for (const char* code : {"C001", "C002", "C003"})
    t.records.push_back(fx::Record(t).Text(0, code).Text(1, std::string("Cliente ") + code).Set(2, fx::Double(10))
                            .Text(3, "Recife").Text(4, "50000-000").Bytes());
  return t;
}
fx::Table Cidades() {
  fx::Table t;
  t.name = "Cidades";
  t.keyFields = 1;
  t.fields = {{"Nome", fx::kAlpha, 10}};
  for (const char* city : {"Natal", "Olinda", "Recife"}) t.records.push_back(fx::Record(t).Text(0, city).Bytes());
  return t;
}
fx::Table Pedidos() {
  fx::Table t;
  t.name = "Pedidos";
  t.keyFields = 1;
  t.fields = {{"Numero", fx::kShort, 2}, {"Cliente", fx::kAlpha, 6}};
  t.records.push_back(fx::Record(t).Set(0, fx::Int(1, 2)).Text(1, "C001").Bytes());
  return t;
}

std::vector<uint8_t> Text(const std::string& s, size_t size) {
  std::vector<uint8_t> b(size, 0);
  std::copy(s.begin(), s.end(), b.begin());
  return b;
}

fx::ValFile ClientesChecks() {
  fx::ValFile v;
  v.table = "CLIENTES.DB";
  v.fields = Clientes().fields;
  fx::FieldChecks nome{1, true, {}, {}, Text("Sem nome", 20), "", ""};
  fx::FieldChecks preco{2, false, fx::Double(1.5), fx::Double(100), fx::Double(2.5), "", ""};
  fx::FieldChecks cidade{3, false, {}, {}, {}, "", "CIDADES.DB"};
  fx::FieldChecks cep{4, false, {}, {}, {}, "#####[-###]", ""};
  v.checks = {nome, preco, cidade, cep};
  return v;
}

class Validity : public ::testing::Test {
 protected:
  void SetUp() override {
    fx::Write(dir_.Path(), Clientes());
    fx::Write(dir_.Path(), Cidades());
    fx::Write(dir_.Path(), Pedidos());
    fx::WriteVal(dir_.Path(), "CLIENTES", ClientesChecks());
  }
  std::string File(const std::string& name) const { return dir_.Path() + "/" + name; }
  std::shared_ptr<engine::Connection> Connect() { return engine::Connect("paradox:" + dir_.Path()); }
  // Writes `value` to `field` of the record `code`.
  void Update(engine::Connection& conn, const std::string& code, int field, const Value& value) {
    auto c = conn.OpenTable("Clientes", {}, false);
    ASSERT_TRUE(c->FindKey({std::string(code)}));
    c->Lock();
    std::vector<Value> v(5);
    v[static_cast<size_t>(field)] = value;
    try {
      c->Update({field}, v.data());
    } catch (...) {
      c->Unlock();
      throw;
    }
  }
  TempDir dir_;
};

// Each check refuses the value that breaks it, naming table, field, record,
// value and check, and writes nothing; the value beside it that keeps the
// check is written.
TEST_F(Validity, APostThatBreaksACheckIsRefusedAndNothingIsWritten) {
  struct Case {
    const char* check;
    int field;
    Value refused, accepted;
    const char* message;
  };
  const Case cases[] = {
      {"required", 1, Value{}, std::string("Outro nome"), "a value is required"},
      {"minimum", 2, 1.4999, 1.5, "the value 1.4999 is below the minimum 1.5 that CLIENTES.VAL declares"},
      {"maximum", 2, 100.5, 100.0, "the value 100.5 is above the maximum 100"},
      {"picture", 4, std::string("5000-000"), std::string("50000"), "does not fit the picture '#####[-###]'"},
      {"picture, optional part", 4, std::string("50000-00"), std::string("50000-001"), "does not fit the picture"},
      {"lookup table", 3, std::string("Caruaru"), std::string("Olinda"), "is not in the lookup table Cidades"},
  };
  auto conn = Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check);
    const auto before = fx::ReadFile(File("Clientes.DB"));
    const std::string m = MessageOf<EDatabaseError>([&] { Update(*conn, "C002", c.field, c.refused); });
    EXPECT_THAT(m, HasSubstr("Table Clientes, field " + Clientes().fields[static_cast<size_t>(c.field)].name));
    EXPECT_THAT(m, HasSubstr("record Codigo='C002'"));
    EXPECT_THAT(m, HasSubstr(c.message));
    ASSERT_EQ(conn->SaveChanges(), 0);
    EXPECT_EQ(fx::ReadFile(File("Clientes.DB")), before) << "nothing written";
    Update(*conn, "C002", c.field, c.accepted);
    ASSERT_EQ(conn->SaveChanges(), 0);
    EXPECT_NE(fx::ReadFile(File("Clientes.DB")), before);
  }
  // Our commits leave the table state the .VAL records as it was: the
  // checks still hold after a new open.
  conn.reset();
  conn = Connect();
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { Update(*conn, "C001", 2, 0.5); }), HasSubstr("below the minimum"));
  // A value left as it was is not judged again; a blank is only judged by "required".
  Update(*conn, "C003", 3, Value{});
  ASSERT_EQ(conn->SaveChanges(), 0);
}

TEST_F(Validity, AnInsertGetsTheDefaultsAndTheChecks) {
  auto conn = Connect();
  auto c = conn->OpenTable("Clientes", {}, false);
  std::vector<Value> v = {std::string("C010"), Value{}, Value{}, std::string("Natal"), Value{}};
  c->Insert({0, 3}, v.data());
  EXPECT_EQ(c->Get(1), Value{std::string("Sem nome")});
  EXPECT_EQ(c->Get(2), Value{2.5});
  v = {std::string("C011"), std::string("Dado"), 7.0, Value{}, Value{}};
  c->Insert({0, 1, 2}, v.data());
  EXPECT_EQ(c->Get(1), Value{std::string("Dado")});
  EXPECT_EQ(c->Get(2), Value{7.0});
  v = {std::string("C012"), std::string("Baixo"), 0.25, Value{}, Value{}};
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { c->Insert({0, 1, 2}, v.data()); }),
              HasSubstr("record Codigo='C012': the value 0.25 is below the minimum 1.5"));
  c.reset();
  ASSERT_EQ(conn->SaveChanges(), 0);
  EXPECT_EQ(conn->OpenTable("Clientes", {}, false)->Count(), 5);
}

// A .VAL the engine cannot use: reads go on, every write to its table is
// refused naming the file and what is wrong, nothing is written, and the
// database check reports it.
TEST_F(Validity, AValThatCannotBeUsedRefusesEveryWrite) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    const char* message;
  };
  const Case cases[] = {
      {"truncated", [](auto& b) { b.resize(0x20); }, "CLIENTES.VAL is damaged: it is truncated"},
      {"footer beyond the end", [](auto& b) { b[0x0C] = 0x40; }, "CLIENTES.VAL is damaged: its footer offset"},
      {"entry for no field", [](auto& b) { b[0x35] = 9; }, "CLIENTES.VAL is damaged: an entry names field 9"},
      {"more entries than it holds", [](auto& b) { b[2] = 5; }, "CLIENTES.VAL is damaged"},
      {"unknown version", [](auto& b) { b[1] = 0x05; }, "CLIENTES.VAL is of an unknown version (0x05)"},
      {"table restructured since", [](auto& b) { b[0] = 3; }, "CLIENTES.VAL is out of date: it was written for the table's state 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto val = fx::ValBytes(ClientesChecks());
    c.spoil(val);
    fx::WriteFile(File("CLIENTES.VAL"), val);
    const auto before = fx::ReadFile(File("Clientes.DB"));
    auto conn = Connect();
    auto cur = conn->OpenTable("Clientes", {}, false);
    EXPECT_EQ(cur->Count(), 3);
    ASSERT_TRUE(cur->First());
    EXPECT_EQ(cur->Get(1), Value{std::string("Cliente C001")});
    std::vector<Value> v = {std::string("C020"), std::string("Novo"), 5.0, Value{}, Value{}};
    for (const std::string& m : {MessageOf<EDatabaseError>([&] { Update(*conn, "C001", 2, 50.0); }),
                                 MessageOf<EDatabaseError>([&] { cur->Insert({0, 1, 2}, v.data()); }),
                                 MessageOf<EDatabaseError>([&] { cur->Delete(); })}) {
      EXPECT_THAT(m, HasSubstr("Cannot modify table Clientes: "));
      EXPECT_THAT(m, HasSubstr(c.message));
      EXPECT_THAT(m, HasSubstr("reads go on"));
    }
    cur.reset();
    ASSERT_EQ(conn->SaveChanges(), 0);
    EXPECT_EQ(fx::ReadFile(File("Clientes.DB")), before);
    const auto problems = conn->Check({});
    EXPECT_THAT(problems, ::testing::Contains(HasSubstr(c.message)));
    EXPECT_THAT(problems, ::testing::Contains(HasSubstr("Table Clientes: the tools cannot work on this table: its writes are refused")));
    conn.reset();
  }
}

// Referential integrity: a detail must name an existing master; a master
// with details keeps its key and its place, under either update rule.
TEST_F(Validity, ReferentialIntegrityIsKeptBothWays) {
  for (bool cascade : {false, true}) {
    SCOPED_TRACE(cascade ? "cascade" : "prohibit");
    fx::ValFile v;
    v.table = "PEDIDOS.DB";
    v.fields = Pedidos().fields;
    v.rules = {{"PedCli", "CLIENTES.DB", {1}, {0}, cascade}};
    fx::WriteVal(dir_.Path(), "PEDIDOS", v);
    auto conn = Connect();
    auto pedidos = conn->OpenTable("Pedidos", {}, false);
    std::vector<Value> row = {int64_t{2}, std::string("C999")};
    EXPECT_THAT(MessageOf<EDatabaseError>([&] { pedidos->Insert({0, 1}, row.data()); }),
                HasSubstr("Table Pedidos, field Cliente, record Numero=2: the value 'C999' names no record of its master table Clientes"));
    row[1] = std::string("C002");
    pedidos->Insert({0, 1}, row.data());

    auto clientes = conn->OpenTable("Clientes", {}, false);
    ASSERT_TRUE(clientes->FindKey({std::string("C001")}));
    const std::string deleted = MessageOf<EDatabaseError>([&] { clientes->Delete(); });
    EXPECT_THAT(deleted, HasSubstr("Table Clientes, record Codigo='C001': table Pedidos holds details of this record"));
    EXPECT_THAT(deleted, HasSubstr("it cannot be deleted"));
    EXPECT_EQ(deleted.find("cascades") != std::string::npos, cascade);
    EXPECT_THAT(MessageOf<EDatabaseError>([&] { Update(*conn, "C002", 0, std::string("C102")); }),
                HasSubstr("its key cannot be changed"));
    // Without details a master goes, and its key may change.
    ASSERT_TRUE(clientes->FindKey({std::string("C003")}));
    clientes->Delete();
    clientes.reset();
    pedidos.reset();
    ASSERT_EQ(conn->SaveChanges(), 0);
    EXPECT_EQ(conn->OpenTable("Clientes", {}, false)->Count(), 2);
    EXPECT_EQ(conn->OpenTable("Pedidos", {}, false)->Count(), 2);
    conn.reset();
    fx::Write(dir_.Path(), Clientes());
    fx::Write(dir_.Path(), Pedidos());
  }
}

// Dropping a table takes its checks with it: a new table of the same name
// must not meet them.
TEST_F(Validity, ADroppedTableTakesItsValWithIt) {
  auto conn = Connect();
  conn->DropTable("Clientes");
  EXPECT_FALSE(std::filesystem::exists(File("CLIENTES.VAL")));
  EXPECT_TRUE(std::filesystem::exists(File("Cidades.DB")));
}

TEST(Picture, MatchesAsTheLanguageSays) {
  struct Case {
    std::string picture, value;
    bool fits;
  };
  const Case cases[] = {
      {"#&#&#&", "1A2B3C", true}, {"#&#&#&", "1A2B3", false}, {"#&#&#&", "1A2B3CD", false},
      {"#####[-####]", "12345", true}, {"#####[-####]", "12345-6789", true}, {"#####[-####]", "12345-67", false},
      {"*!", "", true}, {"*!", "qualquer coisa", true},
      {"{Yes,No}", "Yes", true}, {"{Yes,No}", "no", true}, {"{Yes,No}", "Maybe", false},
      {"*3#", "123", true}, {"*3#", "12", false}, {"*3#", "1234", false},
      {";#;*#", "#*5", true}, {";#", "1", false},
      {"*{ab,c}", "abcab", true}, {"*{ab,c}", "abca", false},
      {"(###)###-####", "(408)555-1234", true}, {"(###)###-####", "408-555-1234", false},
      {"?@~", "a%Z", true}, {"?", "1", false},
      // Repeats nested deep over a long value: answered without a search.
      {"*[*[*[*[*[*[*[*[*#]]]]]]]]x", std::string(250, '7') + "y", false},
      {"*[*[*[*[*[*[*[*[*#]]]]]]]]y", std::string(250, '7') + "y", true},
      {"*99#", std::string(99, '1'), true}, {"*99#", std::string(98, '1'), false},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto p = Picture::Parse(c.picture, why);
    ASSERT_TRUE(p) << c.picture << ": " << why;
    EXPECT_EQ(p->Matches(c.value), c.fits) << c.picture << " / " << c.value;
  }
  const std::vector<std::string> malformed = {"[abc", "{a,b", "*", ";", "ab;", "{*}", std::string(17, '[') + std::string(17, ']')};
  for (const std::string& bad : malformed) {
    std::string why;
    EXPECT_FALSE(Picture::Parse(bad, why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
}

// A commit moves the change counts and the update time in the form the
// table keeps it, and never the structure count a .VAL records.
TEST(HeaderStamps, ACommitMovesWhatParadoxMovesAndNothingElse) {
  std::tm local{};
  local.tm_year = 2027 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 3;
  local.tm_hour = 18;
  local.tm_min = 45;
  local.tm_sec = 31;
  const std::time_t now = 1799001931;   // 2027-01-03 18:45:31 UTC
  const uint32_t dos = ((2027 - 1980) << 9 | 1 << 5 | 3) << 16 | (18 << 11 | 45 << 5 | 15);
  struct Case {
    const char* what;
    uint8_t version;
    uint32_t storedTime, expectedTime;
  };
  const Case cases[] = {
      {"4.x: a DOS date and time", 0x09, 0x12345678, dos},
      {"5.x keeping Unix seconds", 0x0B, 1600000000, static_cast<uint32_t>(now)},
      {"7.x with a value in no known form", 0x0C, 77, 77},
      {"3.x: no such field", 0x03, 0xAABBCCDD, 0xAABBCCDD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> h(0x800, 0);
    h[0x2D] = 0xFF;
    h[0x2E] = 4;
    h[0x14] = h[0x2A] = 0;
    PutLe32(h.data() + 0x60, c.storedTime);
    PutLe16(h.data() + 0x70, 9);
    std::vector<uint8_t> want = h;
    StampCommit(h, c.version, now, local);
    want[0x2D] = 0;   // a byte count, wrapping
    if (c.version >= 5) PutLe16(want.data() + 0x70, 10);
    PutLe32(want.data() + 0x60, c.expectedTime);
    EXPECT_EQ(h, want);
  }
}

}  // namespace
}  // namespace db::paradox
