// Support shared by the tests of the programs: a temporary folder, an SQLite
// database reached directly through SQLite's C API (not through the
// platform's engine, so that what a test sets up and reads back does not
// depend on the code under test), and child processes with their output.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A folder of its own under $TMPDIR, named after `prefix`, removed with
// everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Throws std::runtime_error naming `what` unless rc is a success code.
void CheckSqlite(int rc, sqlite3* db, const std::string& what);

// A prepared statement that finalizes itself.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return st_; }
  void Int(int index, int v);
  void Double(int index, std::optional<double> v);  // nullopt binds NULL
  void Text(int index, const std::optional<std::string>& v);
  // Runs a statement that returns no rows, then makes it ready to run again.
  void Done(const std::string& what);

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// An SQLite file opened (made when missing) for reading and writing; other
// processes' locks are waited for up to ten seconds.
class SqliteDatabase {
 public:
  explicit SqliteDatabase(const std::string& path);
  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;
  void Exec(const std::string& sql);
  // Every row of `sql`, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> Rows(const std::string& sql);

 protected:
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

struct ProcessResult {
  int exitCode = -1;
  std::string out, err;
};

// Runs `argv` with `env` added to this process's environment and `input`
// on its standard input; waits for it. A child killed by a signal exits
// with 128 + the signal.
ProcessResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::string& input = "");

// A child process running on its own, its standard input empty and its
// output collected in files of `folder`, for tests that signal it part-way.
class Spawned {
 public:
  // Starts `argv` with `env` added; throws std::runtime_error when it cannot.
  Spawned(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& folder);
  ~Spawned();   // kills the child when it still runs
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  void Signal(int sig);
  // Stops it (SIGSTOP) and returns once it is stopped: true, or false when
  // it had ended. Signal(SIGCONT) lets it go on.
  bool Stop();
  // Whether it has ended (without waiting).
  bool Ended();
  // Waits for it; a child killed by a signal exits with 128 + the signal.
  ProcessResult Wait();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string outPath_, errPath_;
};

// A child process that keeps running until its standard input closes
// (Release, or the destructor); its first line of output is its report.
class HeldChild {
 public:
  // Starts `argv` in this process's environment and reads its first line;
  // throws std::runtime_error("cannot start <name>: ...") when it cannot
  // start.
  HeldChild(std::vector<std::string> argv, const std::string& name);
  ~HeldChild();
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;
  const std::string& FirstLine() const { return firstLine_; }
  // Closes the child's standard input and waits for it to end.
  void Release();

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::string firstLine_;
};

// The folder of the test executables, and that of the programs
// ($VELMOR_BIN, else bin beside the tests folder).
std::string TestsDir();
std::string BinDir();

}  // namespace test_support
