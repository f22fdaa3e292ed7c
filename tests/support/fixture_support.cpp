// Support shared by the tests of the programs (see fixture_support.h).
#include "tests/support/fixture_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace test_support {

namespace {

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// This process's environment with `extra` set over it.
std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!extra.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void CheckSqlite(int rc, sqlite3* db, const std::string& what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(what + ": " + sqlite3_errmsg(db));
}

Statement::Statement(sqlite3* db, const std::string& sql) : db_(db) {
  CheckSqlite(sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr), db, sql);
}

Statement::~Statement() { sqlite3_finalize(st_); }

void Statement::Int(int index, int v) { sqlite3_bind_int(st_, index, v); }

void Statement::Double(int index, std::optional<double> v) {
  if (v) sqlite3_bind_double(st_, index, *v);
  else sqlite3_bind_null(st_, index);
}

void Statement::Text(int index, const std::optional<std::string>& v) {
  if (v) sqlite3_bind_text(st_, index, v->c_str(), -1, SQLITE_TRANSIENT);
  else sqlite3_bind_null(st_, index);
}

void Statement::Done(const std::string& what) {
  CheckSqlite(sqlite3_step(st_), db_, what);
  sqlite3_reset(st_);
}

SqliteDatabase::SqliteDatabase(const std::string& path) {
  CheckSqlite(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db_, path);
  sqlite3_busy_timeout(db_, 10000);
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close(db_); }

void SqliteDatabase::Exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(sql + ": " + message);
  }
}

std::vector<std::vector<std::string>> SqliteDatabase::Rows(const std::string& sql) {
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
  CheckSqlite(rc, db_, sql);
  return rows;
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
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  if (!input.empty()) {
    // A child that exits without reading its input must not kill the test.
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

Spawned::Spawned(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& folder) {
  static int serial = 0;
  const std::string stem = folder + "/spawned-" + std::to_string(++serial);
  outPath_ = stem + ".out";
  errPath_ = stem + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = Environment(env);
  auto cargs = CStrings(args);
  auto cenv = CStrings(envs);
  const int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
}

Spawned::~Spawned() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

void Spawned::Signal(int sig) {
  if (status_ < 0) kill(pid_, sig);
}

bool Spawned::Stop() {
  if (status_ >= 0) return false;
  kill(pid_, SIGSTOP);
  int st;
  if (waitpid(pid_, &st, WUNTRACED) != pid_) return false;
  if (WIFSTOPPED(st)) return true;
  status_ = st;   // it ended before the stop
  return false;
}

bool Spawned::Ended() {
  if (status_ >= 0) return true;
  return waitpid(pid_, &status_, WNOHANG) == pid_;
}

ProcessResult Spawned::Wait() {
  if (status_ < 0) waitpid(pid_, &status_, 0);
  ProcessResult r;
  r.exitCode = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  auto slurp = [](const std::string& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  };
  r.out = slurp(outPath_);
  r.err = slurp(errPath_);
  return r;
}

HeldChild::HeldChild(std::vector<std::string> argv, const std::string& name) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  auto cargs = CStrings(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  stdinFd_ = in[1];
  if (rc != 0) {
    close(out[0]);
    pid_ = -1;
    Release();
    throw std::runtime_error("cannot start " + name + ": " + std::string(std::strerror(rc)));
  }
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') firstLine_ += c;
  close(out[0]);
}

HeldChild::~HeldChild() { Release(); }

void HeldChild::Release() {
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

}  // namespace test_support
