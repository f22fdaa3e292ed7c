// The test server (see postgres_support.h).
#include "tests/platform/db/postgres_support.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>

namespace pg_test {
namespace {

struct Conn {
  PGconn* c;
  explicit Conn(const std::string& url) : c(PQconnectdb(url.c_str())) {}
  ~Conn() { PQfinish(c); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return c && PQstatus(c) == CONNECTION_OK; }
};

std::string Message(PGconn* c) {
  std::string m = c ? PQerrorMessage(c) : "out of memory";
  while (!m.empty() && m.back() == '\n') m.pop_back();
  return m;
}

}  // namespace

std::string AdminUrl() {
  const char* v = std::getenv("VELMOR_TEST_PG");
  return v ? v : "";
}

std::string Unavailable() {
  static const std::string why = [] {
    const std::string url = AdminUrl();
    if (url.empty()) return std::string("VELMOR_TEST_PG is not set, so there is no PostgreSQL server to test against "
                                        "(scripts/test starts a throwaway one)");
    Conn c(url);
    if (!c.ok()) return "the PostgreSQL server of VELMOR_TEST_PG cannot be reached: " + Message(c.c);
    return std::string();
  }();
  return why;
}

std::string DatabaseOf(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme + 3);
  const auto q = url.find('?', slash);
  return url.substr(slash + 1, (q == std::string::npos ? url.size() : q) - slash - 1);
}

std::string WithDatabase(const std::string& url, const std::string& name) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme + 3);
  const auto q = url.find('?', slash);
  return url.substr(0, slash + 1) + name + (q == std::string::npos ? "" : url.substr(q));
}

std::string NewDatabase() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  const std::string name = "velmor_t" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" +
                           std::to_string(rd() % 100000);
  const std::string err = Exec(AdminUrl(), "CREATE DATABASE " + name);
  if (!err.empty()) throw std::runtime_error("cannot make database " + name + ": " + err);
  return WithDatabase(AdminUrl(), name);
}

std::string Exec(const std::string& url, const std::string& sql) {
  Conn c(url);
  if (!c.ok()) return Message(c.c);
  PGresult* r = PQexec(c.c, sql.c_str());
  const ExecStatusType st = PQresultStatus(r);
  std::string err = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ? "" : Message(c.c);
  PQclear(r);
  return err;
}

std::vector<std::vector<std::string>> Rows(const std::string& url, const std::string& sql) {
  Conn c(url);
  if (!c.ok()) throw std::runtime_error(Message(c.c));
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.c, sql.c_str()), &PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw std::runtime_error(sql + ": " + Message(c.c));
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    std::vector<std::string> row;
    for (int j = 0; j < PQnfields(r.get()); ++j) row.push_back(PQgetisnull(r.get(), i, j) ? "NULL" : PQgetvalue(r.get(), i, j));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace pg_test
