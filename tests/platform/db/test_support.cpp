// Helpers of the data-access tests (see test_support.h).
#include "tests/platform/db/test_support.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/db/save_changes.h"
#include "platform/db/session.h"

#ifndef DB_LOCK_HOLDER
#define DB_LOCK_HOLDER "db_lock_holder"
#endif

namespace db::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "dbtest-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void CreateTable(const std::string& alias, const engine::TableDef& def) { Connect(alias)->CreateTable(def); }

void Fill(const std::string& alias, const std::string& table, const std::vector<std::string>& fields,
          const std::vector<std::vector<Value>>& rows) {
  TTable t(nullptr);
  t.SetDatabaseName(alias);
  t.SetTableName(table);
  t.Open();
  for (const auto& row : rows) {
    t.Append();
    for (size_t i = 0; i < fields.size(); ++i) t.FieldByName(fields[i]).SetValue(row[i]);
    t.Post();
  }
  ASSERT_EQ(SaveChanges(t.Handle()), 0);
  t.Close();
}

Holder::Holder(const std::string& url, const std::string& table, const std::string& keyField) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(DB_LOCK_HOLDER, DB_LOCK_HOLDER, url.c_str(), table.c_str(), keyField.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

Holder::~Holder() {
  if (to_ >= 0) {
    const char quit[] = "quit\n";
    (void)!::write(to_, quit, sizeof quit - 1);
    ::close(to_);
  }
  if (from_ >= 0) ::close(from_);
  if (pid_ > 0) {
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

std::string Holder::Send(const std::string& command) {
  Start(command);
  return Answer();
}

void Holder::Start(const std::string& command) {
  const std::string line = command + "\n";
  if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) buffered_ += "error: write failed\n";
}

bool Holder::Ready() {
  if (buffered_.find('\n') != std::string::npos) return true;
  struct pollfd p{from_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::string Holder::Answer() {
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string answer = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return answer;
    }
    char buf[512];
    ssize_t n = ::read(from_, buf, sizeof buf);
    if (n <= 0) return "error: the holder ended";
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

void Holder::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  ::close(to_);
  ::close(from_);
  to_ = from_ = -1;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib;
      status >> kib;
      return kib;
    }
    std::string rest;
    std::getline(status, rest);
  }
  return -1;
}

}  // namespace db::testing
