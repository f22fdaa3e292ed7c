// The SQLite engine and the files it is given: what is refused before SQLite
// opens anything (FIFOs, devices, folders, storage it cannot write), that a
// connection which only reads leaves the file as it found it, WAL databases
// on read-only storage, the snapshot a whole-table reader holds, the order of
// unique indexes that hold NULLs, and the declared column types whose values
// a field would change by writing them.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/db/errors.h"
#include "platform/db/session.h"
#include "platform/db/sqlite/testing.h"
#include "platform/db/table.h"
#include "platform/rtl/exceptions.h"
#include "tests/platform/db/test_support.h"

namespace db::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Raw SQL on a database, beside the layer (another program, as it were).
class Raw {
 public:
  explicit Raw(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Raw() { sqlite3_close(db_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  void Exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    const std::string m = err ? err : "";
    sqlite3_free(err);
    if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + m);
  }
  // The first column of the rows of `sql`, as text, joined by ','.
  std::string Column(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    std::string out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      out += (out.empty() ? "" : ",") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class SqliteFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    sqlite::testing::SimulateReadOnlyStorage(false);
    sqlite::testing::SetPageRows(0);
    CloseAll();
    SetAlias("FILE", "");
  }
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
  // A database of one table, Prices(Code INTEGER PRIMARY KEY, Price CURRENCY)
  // with `rows` rows, in rollback-journal mode.
  std::string MakeDatabase(const std::string& name, int rows) {
    const std::string path = Path(name);
    Raw raw(path);
    raw.Exec("CREATE TABLE Prices (Code INTEGER PRIMARY KEY, Price CURRENCY)");
    raw.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
             ") INSERT INTO Prices SELECT i, i + 0.5 FROM n");
    return path;
  }
  std::unique_ptr<TTable> Open(const std::string& url, const std::string& table = "Prices") {
    SetAlias("FILE", url);
    auto t = std::make_unique<TTable>(nullptr);
    t->SetDatabaseName("FILE");
    t->SetTableName(table);
    t->Open();
    return t;
  }
  TempDir dir_;
};

// ---------------------------------------------------------------------------
// Files that are no database files

TEST_F(SqliteFileTest, FilesThatAreNotRegularFilesAreRefusedBeforeSqliteOpensThem) {
  const std::string fifo = Path("fifo.db");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Should an open block in the FIFO, a writer joins it to set it free, and
  // the test fails.
  std::atomic<bool> done{false}, blocked{false};
  std::thread watchdog([&] {
    while (!done) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);   // succeeds only with a reader in there
      if (fd >= 0) {
        blocked = true;
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  struct Case {
    std::string url, message;
  };
  const bool devNullJournal = fs::exists("/dev/null-journal");
  const Case cases[] = {
      {"sqlite:" + fifo + "?mode=ro", fifo + " is a FIFO (named pipe), not a database file"},
      {"sqlite:" + fifo, fifo + " is a FIFO (named pipe), not a database file"},
      {"sqlite:/dev/null", "/dev/null is a character device, not a database file"},
      {"sqlite:/dev/null?mode=ro", "/dev/null is a character device, not a database file"},
      {"sqlite:" + dir_.Path(), dir_.Path() + " is a folder, not a database file"},
  };
  for (const Case& c : cases) {
    SetAlias("FILE", c.url);
    EXPECT_THAT(MessageOf<EDatabaseError>([] { Connect("FILE"); }), HasSubstr(c.message)) << c.url;
    CloseAll();
  }
  done = true;
  watchdog.join();
  EXPECT_FALSE(blocked) << "an open blocked in the FIFO";
  if (!devNullJournal) {
    EXPECT_FALSE(fs::exists("/dev/null-journal"));
  }
}

// ---------------------------------------------------------------------------
// Reading leaves the file alone

TEST_F(SqliteFileTest, AConnectionThatOnlyReadsLeavesTheFileAsItFoundIt) {
  const std::string path = MakeDatabase("rollback.db", 600);
  const std::string before = Bytes(path);
  ASSERT_EQ(before[18], 1) << "made in rollback-journal mode";
  sqlite::testing::SetPageRows(16);
  for (const std::string& url : {"sqlite:" + path, "sqlite:" + path + "?mode=ro"}) {
    SCOPED_TRACE(url);
    auto t = Open(url);
    ASSERT_TRUE(Connect("FILE")->BeginSnapshot());
    int rows = 0;
    for (; !t->Eof(); t->Next()) ++rows;
    EXPECT_EQ(rows, 600);
    t->Close();
    Connect("FILE")->EndSnapshot();
    // An edit that is cancelled writes nothing either.
    t->Open();
    if (url.find("mode=ro") == std::string::npos) {
      t->Edit();
      t->Cancel();
    }
    t->Close();
    CloseAll();
    EXPECT_TRUE(Bytes(path) == before) << "the database file changed";
    EXPECT_FALSE(fs::exists(path + "-wal"));
  }
  // The first write switches the database to WAL.
  auto t = Open("sqlite:" + path);
  t->Edit();
  t->FieldByName("Price").SetAsCurrency(rtl::Currency::FromCount(99'0000));
  t->Post();
  t->Close();
  CloseAll();
  EXPECT_EQ(Bytes(path)[18], 2);
  EXPECT_EQ(Raw(path).Column("SELECT Price FROM Prices WHERE Code = 1"), "99");
}

TEST_F(SqliteFileTest, AnEmptyFileStaysEmptyUntilSomethingIsWrittenToIt) {
  const std::string path = Path("empty.db");
  { std::ofstream(path).flush(); }
  for (const std::string& url : {"sqlite:" + path, "sqlite:" + path + "?mode=ro"}) {
    EXPECT_THAT(MessageOf<EDatabaseError>([&] { Open(url, "Estproma"); }), HasSubstr("does not exist in database " + path + " (the file is empty)")) << url;
    CloseAll();
    EXPECT_EQ(fs::file_size(path), 0u) << url;
    EXPECT_FALSE(fs::exists(path + "-wal")) << url;
  }
}

// ---------------------------------------------------------------------------
// Read-only storage

// Mounts `from` again at `to`, read-only, for as long as it lives.
class ReadOnlyMount {
 public:
  ReadOnlyMount(const std::string& from, const std::string& to) : to_(to) {
    fs::create_directory(to);
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    mounted_ = true;
    if (::mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return;
    readOnly_ = true;
  }
  ~ReadOnlyMount() {
    if (mounted_) ::umount2(to_.c_str(), MNT_DETACH);
  }
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
  bool ReadOnly() const { return readOnly_; }

 private:
  std::string to_;
  bool mounted_ = false, readOnly_ = false;
};

TEST_F(SqliteFileTest, AWalDatabaseOnReadOnlyStorageReadsWithModeRo) {
  fs::create_directory(Path("src"));
  const std::string src = MakeDatabase("src/wal.db", 300);
  Raw(src).Exec("PRAGMA journal_mode=WAL");   // the last connection to close leaves no -wal or -shm
  ASSERT_FALSE(fs::exists(src + "-shm"));
  ReadOnlyMount mount(Path("src"), Path("ro"));
  if (!mount.ReadOnly()) GTEST_SKIP() << "no read-only bind mount here (needs CAP_SYS_ADMIN)";
  const std::string path = Path("ro/wal.db");

  auto t = Open("sqlite:" + path + "?mode=ro");
  EXPECT_EQ(t->RecordCount(), 300);
  t->Last();
  EXPECT_EQ(t->FieldByName("Price").AsCurrency().Count(), 300'5000);
  t->Close();
  CloseAll();

  const std::string m = MessageOf<EDatabaseError>([&] { Open("sqlite:" + path); });
  EXPECT_THAT(m, HasSubstr(path + " is on read-only storage"));
  EXPECT_THAT(m, HasSubstr("add ?mode=ro"));
  EXPECT_THAT(m, ::testing::Not(HasSubstr("attempt to write")));
}

// Where no read-only mount can be made, the same check with storage that
// the engine is told is read-only.
TEST_F(SqliteFileTest, WithoutModeRoReadOnlyStorageIsAMessageThatSaysWhatToDo) {
  const std::string path = MakeDatabase("db.db", 3);
  sqlite::testing::SimulateReadOnlyStorage(true);
  const std::string m = MessageOf<EDatabaseError>([&] { Open("sqlite:" + path); });
  EXPECT_THAT(m, HasSubstr(path + " is on read-only storage"));
  EXPECT_THAT(m, HasSubstr("sqlite:" + path + "?mode=ro"));
  EXPECT_FALSE(fs::exists(path + "-lock")) << "refused before anything was made";
}

// ---------------------------------------------------------------------------
// Snapshots

TEST_F(SqliteFileTest, ASnapshotSeesOneStateWhileAnotherProgramCommits) {
  const std::string path = MakeDatabase("snap.db", 200);
  Raw(path).Exec("PRAGMA journal_mode=WAL");
  sqlite::testing::SetPageRows(8);   // many pages, each read after the other program's commit
  auto t = Open("sqlite:" + path);
  auto connection = Connect("FILE");
  ASSERT_TRUE(connection->BeginSnapshot());
  Raw other(path);
  other.Exec("UPDATE Prices SET Price = 0");
  int64_t sum = 0;
  t->First();
  for (; !t->Eof(); t->Next()) sum += t->FieldByName("Price").AsCurrency().Count();
  EXPECT_EQ(sum, (200 * 201 / 2) * 10000 + 200 * 5000) << "every row as it was when the snapshot began";
  EXPECT_EQ(t->RecordCount(), 200);
  t->First();
  t->Edit();
  t->FieldByName("Price").SetAsCurrency(rtl::Currency::FromCount(1));
  EXPECT_THAT(MessageOf<EDatabaseError>([&] { t->Post(); }), HasSubstr("snapshot"));
  t->Cancel();
  connection->EndSnapshot();
  t->First();
  EXPECT_EQ(t->FieldByName("Price").AsCurrency().Count(), 0) << "after the snapshot, the database as it is now";
}

// POSIX record locks belong to the process, and closing any descriptor of
// a file drops every one of them on it: a second connection's checks before
// it opens must not take a reading connection's locks away (without them
// another program may check-point and remove the log under the reader).
TEST_F(SqliteFileTest, OpeningTheDatabaseAgainKeepsTheLocksThisProcessHoldsOnIt) {
  const std::string path = MakeDatabase("locks.db", 10);
  Raw(path).Exec("PRAGMA journal_mode=WAL");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // This process's POSIX locks on the database file, from /proc/locks
  // ("1: POSIX  ADVISORY  READ 1234 08:01:5678 0 EOF").
  auto major_of = [](dev_t d) { return static_cast<unsigned>(major(d)); };
  auto minor_of = [](dev_t d) { return static_cast<unsigned>(minor(d)); };
  auto ours = [&] {
    std::ifstream in("/proc/locks");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string id, kind, advisory, mode, pid, file;
      f >> id >> kind;
      if (kind == "->") f >> kind;
      f >> advisory >> mode >> pid >> file;
      unsigned major = 0, minor = 0;
      unsigned long inode = 0;
      if (kind == "POSIX" && pid == std::to_string(::getpid()) &&
          std::sscanf(file.c_str(), "%x:%x:%lu", &major, &minor, &inode) == 3 && major == major_of(st.st_dev) &&
          minor == minor_of(st.st_dev) && inode == st.st_ino)
        ++n;
    }
    return n;
  };
  auto reader = engine::Connect("sqlite:" + path);
  ASSERT_TRUE(reader->BeginSnapshot());
  auto cursor = reader->OpenTable("Prices", {}, false);
  ASSERT_TRUE(cursor->First());
  const int held = ours();
  ASSERT_GT(held, 0) << "a reading connection holds a lock on the file";
  for (const char* url : {"", "?mode=ro"}) {
    // SQLite may shape its byte ranges otherwise meanwhile; what must not
    // happen is that the open drops them all (a close() of the file does).
    auto other = engine::Connect("sqlite:" + path + url);
    EXPECT_GT(ours(), 0) << "after opening " << url;
    other->Close();
  }
  cursor.reset();
  reader->EndSnapshot();
  reader->Close();
}

// ---------------------------------------------------------------------------
// Declared types

// A unique index on NOT NULL columns tells every row apart by itself; one on
// a column that may be NULL does not, as SQLite lets NULLs repeat in it. Both
// are walked with pages of two rows, which end between repeated NULLs:
// forwards, backwards and on from a seek, every row once and in order.
TEST_F(SqliteFileTest, UniqueIndexesAreWalkedInOrderWithRepeatedNulls) {
  const std::string path = Path("unique.db");
  Raw raw(path);
  raw.Exec("CREATE TABLE T (A INTEGER NOT NULL, B INTEGER NOT NULL, U INTEGER, Id INTEGER, PRIMARY KEY (A, B))");
  raw.Exec("CREATE UNIQUE INDEX T_U ON T (U)");
  // Rowids in another order than either index's; U NULL in every third row.
  raw.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
           "INSERT INTO T SELECT i % 5, i, CASE WHEN i % 3 = 0 THEN NULL ELSE 100 - i END, i "
           "FROM n ORDER BY (i * 17) % 31");
  sqlite::testing::SetPageRows(2);
  for (const auto& [index, order] : {std::pair{"", "A, B"}, std::pair{"U", "U, rowid"}}) {
    const std::string expected = raw.Column(std::string("SELECT Id FROM T ORDER BY ") + order);
    auto t = Open("sqlite:" + path, "T");
    t->Close();
    t->SetIndexFieldNames(index);
    t->Open();
    std::string forward, backward;
    for (; !t->Eof(); t->Next()) forward += (forward.empty() ? "" : ",") + t->FieldByName("Id").AsString();
    EXPECT_EQ(forward, expected) << "index " << index;
    for (t->Last(); !t->Bof(); t->Prior())
      backward = t->FieldByName("Id").AsString() + (backward.empty() ? "" : ",") + backward;
    EXPECT_EQ(backward, expected) << "index " << index;
    // Seek the fourth row, then walk on.
    const size_t third = expected.find(',', expected.find(',', expected.find(',') + 1) + 1);
    const std::string fourth = expected.substr(third + 1, expected.find(',', third + 1) - third - 1);
    ASSERT_TRUE(t->Locate("Id", Value{int64_t{std::stoi(fourth)}})) << "index " << index;
    EXPECT_EQ(t->RecNo(), 4) << "index " << index;
    std::string rest;
    for (; !t->Eof(); t->Next()) rest += "," + t->FieldByName("Id").AsString();
    EXPECT_EQ(expected.substr(0, third) + rest, expected) << "index " << index;
  }
}

TEST_F(SqliteFileTest, AValueAColumnCannotHoldWithoutLossIsRefusedNamingItsDeclaredType) {
  const std::string path = Path("kinds.db");
  Raw raw(path);
  raw.Exec("CREATE TABLE Estproma (Filial INTEGER, Cod_Reduz INTEGER, L BOOLEAN, D DATE, I INTEGER, S SMALLINT, "
           "B BLOB, T TEXT, V VARCHAR(20), C CURRENCY, R REAL, PRIMARY KEY (Filial, Cod_Reduz))");
  raw.Exec("INSERT INTO Estproma VALUES (1, 42, 1, '2024-02-29', 7, 3, x'00ff', 'texto', 'v', 7.6197, 7.6197)");
  auto t = Open("sqlite:" + path, "Estproma");
  t->Edit();
  const rtl::Currency price = rtl::Currency::FromCount(7'6200);
  struct Case {
    const char* field;
    std::function<void(TField&)> use;
    const char* declared;
  };
  const Case refused[] = {
      {"L", [&](TField& f) { f.SetAsCurrency(price); }, "BOOLEAN"},
      {"L", [&](TField& f) { f.SetAsFloat(1.0); }, "BOOLEAN"},
      {"L", [&](TField& f) { f.SetAsInteger(2); }, "BOOLEAN"},
      {"L", [&](TField& f) { f.AsCurrency(); }, "BOOLEAN"},
      {"D", [&](TField& f) { f.SetAsCurrency(price); }, "DATE"},
      {"D", [&](TField& f) { f.SetAsFloat(7.6197); }, "DATE"},
      {"D", [&](TField& f) { f.AsCurrency(); }, "DATE"},
      {"I", [&](TField& f) { f.SetAsCurrency(price); }, "INTEGER"},
      {"I", [&](TField& f) { f.SetAsFloat(7.5); }, "INTEGER"},
      {"S", [&](TField& f) { f.SetAsCurrency(price); }, "SMALLINT"},
      {"B", [&](TField& f) { f.SetAsCurrency(price); }, "BLOB"},
      {"B", [&](TField& f) { f.AsCurrency(); }, "BLOB"},
      {"T", [&](TField& f) { f.SetAsCurrency(price); }, "TEXT"},
      {"V", [&](TField& f) { f.SetAsFloat(7.62); }, "VARCHAR(20)"},
  };
  for (const Case& c : refused) {
    const std::string m = MessageOf<rtl::EConvertError>([&] { c.use(t->FieldByName(c.field)); });
    EXPECT_THAT(m, HasSubstr(std::string("ield ") + c.field + " of table Estproma (record Filial=1, Cod_Reduz=42)"))
        << c.declared;
    EXPECT_THAT(m, HasSubstr(std::string("declared ") + c.declared + ",")) << m;
  }
  EXPECT_FALSE(t->Modified()) << "nothing refused reached the record";
  // What each column holds without loss is written.
  t->FieldByName("L").SetAsInteger(0);
  t->FieldByName("D").SetAsFloat(45000);
  t->FieldByName("I").SetAsCurrency(rtl::Currency::FromCount(8'0000));
  t->FieldByName("S").SetAsFloat(4);
  t->FieldByName("T").SetAsInteger(12);
  t->FieldByName("C").SetAsCurrency(price);
  t->FieldByName("R").SetAsCurrency(price);
  t->Post();
  t->Close();
  CloseAll();
  EXPECT_EQ(raw.Column("SELECT quote(L) || quote(D) || quote(I) || quote(S) || quote(B) || quote(T) || quote(V) || "
                       "quote(C) || quote(R) FROM Estproma"),
            "0'2023-03-15'84X'00FF''12''v'7.627.62");
}

}  // namespace
}  // namespace db::testing
