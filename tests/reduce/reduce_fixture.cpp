// Test support for the price reduction tool (see reduce_fixture.h).
#include "tests/reduce/reduce_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace reduce_test {

namespace {

void Check(int rc, sqlite3* db, const std::string& what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(what + ": " + sqlite3_errmsg(db));
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!extra.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// A prepared statement that finalizes itself.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    Check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr), db, sql);
  }
  ~Statement() { sqlite3_finalize(st_); }
  sqlite3_stmt* get() const { return st_; }
  void Int(int index, int v) { sqlite3_bind_int(st_, index, v); }
  void Price(int index, reduce_test::Price v) {
    if (v) sqlite3_bind_double(st_, index, static_cast<double>(*v) / 10000.0);
    else sqlite3_bind_null(st_, index);
  }
  void Text(int index, const std::optional<std::string>& v) {
    if (v) sqlite3_bind_text(st_, index, v->c_str(), -1, SQLITE_TRANSIENT);
    else sqlite3_bind_null(st_, index);
  }
  void Done(const std::string& what) {
    Check(sqlite3_step(st_), db_, what);
    sqlite3_reset(st_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// A stored price as a count; text that is no number is an error of the test.
Price ColumnPrice(sqlite3_stmt* st, int column) {
  switch (sqlite3_column_type(st, column)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return std::llround(sqlite3_column_double(st, column) * 10000.0);
    default:
      throw std::runtime_error(std::string("a price stored as text: ") +
                               reinterpret_cast<const char*>(sqlite3_column_text(st, column)));
  }
}

}  // namespace

int64_t Lowered(int64_t count) {
  __extension__ typedef __int128 Wide;
  const Wide t = static_cast<Wide>(count) * 19;
  Wide q = t / 20, r = t % 20;
  if (r < 0) {
    r += 20;
    --q;
  }
  if (r > 10 || (r == 10 && q % 2 != 0)) ++q;
  return static_cast<int64_t>(q);
}

Contents AfterPass(Contents c) {
  for (const AliqBaseRow& row : c.aliqBase) {
    if (row.regiaofisc != std::optional<std::string>("1")) continue;
    bool found = false;
    for (auto& [key, price] : c.precoCli) {
      if (key[0] != 1 || key[2] != row.codReduz) continue;
      found = true;
      if (price) price = Lowered(*price);
    }
    if (!found) continue;
    auto it = c.estproma.find({row.filial, row.codReduz});
    if (it != c.estproma.end() && it->second) it->second = Lowered(*it->second);
  }
  return c;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/reduce-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Database::Database(const std::string& path) {
  Check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db_, path);
  sqlite3_busy_timeout(db_, 10000);
}

Database::~Database() { sqlite3_close(db_); }

void Database::Exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(sql + ": " + message);
  }
}

std::vector<std::vector<std::string>> Database::Rows(const std::string& sql) {
  Statement st(db_, sql);
  std::vector<std::vector<std::string>> rows;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st.get()); ++i) {
      const unsigned char* t = sqlite3_column_text(st.get(), i);
      row.push_back(sqlite3_column_type(st.get(), i) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(t));
    }
    rows.push_back(std::move(row));
  }
  Check(rc, db_, sql);
  return rows;
}

void Database::CreateAliqBase(const char* regionColumn, const char* regionType) {
  Exec(std::string("CREATE TABLE AliqBase (Filial INTEGER NOT NULL, Cod_Reduz INTEGER NOT NULL, ") + regionColumn +
       " " + regionType + ", Aliquota FLOAT, PRIMARY KEY (Filial, Cod_Reduz))");
}

void Database::CreateEstproma() {
  Exec("CREATE TABLE Estproma (Filial INTEGER NOT NULL, Cod_Reduz INTEGER NOT NULL, Descricao VARCHAR(40), "
       "Lista1 CURRENCY, PRIMARY KEY (Filial, Cod_Reduz))");
}

void Database::CreatePrecoCli() {
  Exec("CREATE TABLE PrecoCli (Filial INTEGER NOT NULL, Cod_Clifor INTEGER NOT NULL, Cod_Reduz INTEGER NOT NULL, "
       "Formula INTEGER NOT NULL, Preco CURRENCY, PRIMARY KEY (Filial, Cod_Clifor, Cod_Reduz, Formula))");
}

void Database::CreateTables() {
  CreateAliqBase();
  CreateEstproma();
  CreatePrecoCli();
}

void Database::InsertAliqBase(int filial, int codReduz, std::optional<std::string> regiaofisc) {
  Statement st(db_, "INSERT INTO AliqBase (Filial, Cod_Reduz, Regiaofisc, Aliquota) VALUES (?, ?, ?, 18)");
  st.Int(1, filial);
  st.Int(2, codReduz);
  st.Text(3, regiaofisc);
  st.Done("insert into AliqBase");
}

void Database::InsertEstproma(int filial, int codReduz, Price lista1) {
  Statement st(db_, "INSERT INTO Estproma (Filial, Cod_Reduz, Descricao, Lista1) VALUES (?, ?, 'produto', ?)");
  st.Int(1, filial);
  st.Int(2, codReduz);
  st.Price(3, lista1);
  st.Done("insert into Estproma");
}

void Database::InsertPrecoCli(int filial, int codClifor, int codReduz, int formula, Price preco) {
  Statement st(db_, "INSERT INTO PrecoCli VALUES (?, ?, ?, ?, ?)");
  st.Int(1, filial);
  st.Int(2, codClifor);
  st.Int(3, codReduz);
  st.Int(4, formula);
  st.Price(5, preco);
  st.Done("insert into PrecoCli");
}

void Database::Insert(const Contents& contents) {
  Exec("BEGIN");
  for (const auto& a : contents.aliqBase) InsertAliqBase(a.filial, a.codReduz, a.regiaofisc);
  for (const auto& [k, p] : contents.estproma) InsertEstproma(k[0], k[1], p);
  for (const auto& [k, p] : contents.precoCli) InsertPrecoCli(k[0], k[1], k[2], k[3], p);
  Exec("COMMIT");
}

Contents Database::Read() {
  Contents c;
  {
    Statement st(db_, "SELECT Filial, Cod_Reduz, Regiaofisc FROM AliqBase ORDER BY Filial, Cod_Reduz");
    while (sqlite3_step(st.get()) == SQLITE_ROW) {
      AliqBaseRow row{sqlite3_column_int(st.get(), 0), sqlite3_column_int(st.get(), 1), std::nullopt};
      if (sqlite3_column_type(st.get(), 2) != SQLITE_NULL)
        row.regiaofisc = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 2));
      c.aliqBase.push_back(row);
    }
  }
  {
    Statement st(db_, "SELECT Filial, Cod_Reduz, Lista1 FROM Estproma");
    while (sqlite3_step(st.get()) == SQLITE_ROW)
      c.estproma[{sqlite3_column_int(st.get(), 0), sqlite3_column_int(st.get(), 1)}] = ColumnPrice(st.get(), 2);
  }
  {
    Statement st(db_, "SELECT Filial, Cod_Clifor, Cod_Reduz, Formula, Preco FROM PrecoCli");
    while (sqlite3_step(st.get()) == SQLITE_ROW)
      c.precoCli[{sqlite3_column_int(st.get(), 0), sqlite3_column_int(st.get(), 1), sqlite3_column_int(st.get(), 2),
                  sqlite3_column_int(st.get(), 3)}] = ColumnPrice(st.get(), 4);
  }
  return c;
}

Price Database::PriceOf(const std::string& sql) {
  Statement st(db_, sql);
  if (sqlite3_step(st.get()) != SQLITE_ROW) throw std::runtime_error("no such row: " + sql);
  return ColumnPrice(st.get(), 0);
}

Price Database::Lista1(int filial, int codReduz) {
  return PriceOf("SELECT Lista1 FROM Estproma WHERE Filial = " + std::to_string(filial) +
                 " AND Cod_Reduz = " + std::to_string(codReduz));
}

Price Database::Preco(int filial, int codClifor, int codReduz, int formula) {
  return PriceOf("SELECT Preco FROM PrecoCli WHERE Filial = " + std::to_string(filial) +
                 " AND Cod_Clifor = " + std::to_string(codClifor) + " AND Cod_Reduz = " + std::to_string(codReduz) +
                 " AND Formula = " + std::to_string(formula));
}

ProcessResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = Environment(env);
  auto cargs = CStrings(args);
  auto cenv = CStrings(envs);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(in[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  ProcessResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

LockHolder::LockHolder(const std::string& url, const std::string& table, const std::vector<int>& key) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {BinDir() + "/dbtool", "lock", url, table};
  for (int k : key) args.push_back(std::to_string(k));
  auto cargs = CStrings(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  stdinFd_ = in[1];
  if (rc != 0) {
    close(out[0]);
    pid_ = -1;
    Release();
    throw std::runtime_error("cannot start dbtool: " + std::string(std::strerror(rc)));
  }
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (line.rfind("locked ", 0) != 0) {
    Release();
    throw std::runtime_error("dbtool did not take the lock: '" + line + "'");
  }
}

LockHolder::~LockHolder() { Release(); }

void LockHolder::Release() {
  if (stdinFd_ >= 0) {
    close(stdinFd_);
    stdinFd_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

std::string BinDir() {
  const char* bin = std::getenv("VELMOR_BIN");
  if (bin && *bin) return bin;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin").string();
}

}  // namespace reduce_test
