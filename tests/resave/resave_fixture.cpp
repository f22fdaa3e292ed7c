// Test support for the re-save tool (see resave_fixture.h).
#include "tests/resave/resave_fixture.h"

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

namespace resave_test {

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
    const std::string name = entry.substr(0, entry.find('='));
    if (!extra.count(name)) env.push_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/resave-test-XXXXXX";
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
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), db_, sql);
  std::vector<std::vector<std::string>> rows;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      row.push_back(sqlite3_column_type(st, i) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(t));
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  Check(rc, db_, sql);
  return rows;
}

std::vector<Stored> Database::Column(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), db_, sql);
  std::vector<Stored> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Stored s;
    switch (sqlite3_column_type(st, 0)) {
      case SQLITE_NULL: break;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT: s.number = sqlite3_column_double(st, 0); break;
      default: s.text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0)); break;
    }
    out.push_back(s);
  }
  sqlite3_finalize(st);
  Check(rc, db_, sql);
  return out;
}

void Database::CreateEstproma() {
  Exec("CREATE TABLE Estproma (Filial INTEGER, Cod_Reduz INTEGER, Lista1 CURRENCY, "
       "PRIMARY KEY (Filial, Cod_Reduz))");
}

void Database::CreatePrecoCli(const char* priceColumn) {
  Exec(std::string("CREATE TABLE PrecoCli (Filial INTEGER, Cod_Clifor INTEGER, Cod_Reduz INTEGER, "
                   "Formula INTEGER, ") +
       priceColumn + " CURRENCY, PRIMARY KEY (Filial, Cod_Clifor, Cod_Reduz, Formula))");
}

namespace {
void BindPrice(sqlite3_stmt* st, int index, std::optional<double> v) {
  if (v) sqlite3_bind_double(st, index, *v);
  else sqlite3_bind_null(st, index);
}
}  // namespace

void Database::InsertEstproma(int filial, int codReduz, std::optional<double> lista1) {
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db_, "INSERT INTO Estproma VALUES (?, ?, ?)", -1, &st, nullptr), db_, "insert");
  sqlite3_bind_int(st, 1, filial);
  sqlite3_bind_int(st, 2, codReduz);
  BindPrice(st, 3, lista1);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  Check(rc, db_, "insert into Estproma");
}

void Database::InsertPrecoCli(int filial, int codClifor, int codReduz, int formula,
                              std::optional<double> preco) {
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db_, "INSERT INTO PrecoCli VALUES (?, ?, ?, ?, ?)", -1, &st, nullptr), db_,
        "insert");
  sqlite3_bind_int(st, 1, filial);
  sqlite3_bind_int(st, 2, codClifor);
  sqlite3_bind_int(st, 3, codReduz);
  sqlite3_bind_int(st, 4, formula);
  BindPrice(st, 5, preco);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  Check(rc, db_, "insert into PrecoCli");
}

std::vector<Stored> Database::Lista1() {
  return Column("SELECT Lista1 FROM Estproma ORDER BY Filial, Cod_Reduz");
}

std::vector<Stored> Database::Preco() {
  return Column("SELECT Preco FROM PrecoCli ORDER BY Filial, Cod_Clifor, Cod_Reduz, Formula");
}

ProcessResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::string& input) {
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
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  if (!input.empty()) {
    signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] ssize_t n = write(in[1], input.data(), input.size());
  }
  close(in[1]);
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
  std::vector<std::string> args = {TestsDir() + "/resave_lock_holder", url, table};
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
    throw std::runtime_error("cannot start the lock holder: " + std::string(std::strerror(rc)));
  }
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (line != "locked") {
    Release();
    throw std::runtime_error("the lock holder did not take the lock: '" + line + "'");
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

std::string TestsDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

std::string BinDir() {
  const char* bin = std::getenv("VELMOR_BIN");
  if (bin && *bin) return bin;
  return (std::filesystem::path(TestsDir()).parent_path() / "bin").string();
}

}  // namespace resave_test
