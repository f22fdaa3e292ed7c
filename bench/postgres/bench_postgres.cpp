// The PostgreSQL benchmark: how much slower are the two programs on a
// PostgreSQL server than what a user would write instead on the same server?
//
//   resave:  quendra (headless, pressing OK, start to exit) against the two
//            bare UPDATE statements of the same job (round(price, 2), which
//            is Arredonda's rule for the prices generated: none is negative);
//   morvath: morvath (the same way) against a libpq program doing its steps
//            as a careful user would, reading the visiting order first and
//            then, per customer price, BEGIN, one UPDATE by primary key,
//            COMMIT, and one UPDATE per list price.
// Each job runs on its own copy of one generated database (CREATE DATABASE
// ... TEMPLATE), its rows stored in key order or in random physical order
// (--layout), each program in a child process of its own. Afterwards the
// copies are compared (an md5 of every price in key order) and the times,
// ratios and peaks of memory printed. Exit status 1 when the copies differ.
#include <fmt/format.h>
#include <libpq-fe.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

using bench::Clock;
using bench::Seconds;

struct Conn {
  PGconn* c;
  explicit Conn(const std::string& url) : c(PQconnectdb(url.c_str())) {
    if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(std::string("cannot connect: ") + PQerrorMessage(c));
  }
  ~Conn() { PQfinish(c); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  std::unique_ptr<PGresult, decltype(&PQclear)> Exec(const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c, sql.c_str()), &PQclear);
    const auto st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
      throw std::runtime_error(sql.substr(0, 200) + ": " + PQerrorMessage(c));
    return r;
  }
  std::string One(const std::string& sql) { return PQgetvalue(Exec(sql).get(), 0, 0); }
};

std::string WithDatabase(const std::string& url, const std::string& name) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme + 3);
  const auto q = url.find('?', slash);
  return url.substr(0, slash + 1) + name + (q == std::string::npos ? "" : url.substr(q));
}

// c × 19 / 20 rounded half to even, on the price's count of ten-thousandths
// (all prices generated are positive, so div truncates as floor does).
std::string Lowered(const std::string& col) {
  return fmt::format(
      "(SELECT (q + CASE WHEN r > 10 OR (r = 10 AND mod(q, 2) = 1) THEN 1 ELSE 0 END) / 10000.0 FROM "
      "(SELECT div(c * 19, 20) AS q, mod(c * 19, 20) AS r FROM (SELECT {} * 10000 AS c) s) t)",
      col);
}

void MakeDatabase(Conn& admin, const std::string& url, const std::string& name, int64_t estproma, int64_t precocli,
                  int64_t aliqbase, bool shuffled) {
  admin.Exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  admin.Exec("CREATE DATABASE " + name);
  Conn db(WithDatabase(url, name));
  const std::string order = shuffled ? " ORDER BY random()" : " ORDER BY 1, 2";
  db.Exec("CREATE TABLE estproma (filial integer, cod_reduz integer, descricao varchar(40), lista1 numeric(19,4), "
          "PRIMARY KEY (filial, cod_reduz))");
  db.Exec("CREATE TABLE precocli (filial integer, cod_clifor integer, cod_reduz integer, formula integer, "
          "preco numeric(19,4), PRIMARY KEY (filial, cod_clifor, cod_reduz, formula))");
  db.Exec("CREATE TABLE aliqbase (filial integer, cod_reduz integer, regiaofisc varchar(4), "
          "PRIMARY KEY (filial, cod_reduz))");
  // Products spread over 2 branches; customers buy a run of products each.
  const int64_t products = estproma / 2;
  db.Exec(fmt::format("INSERT INTO estproma SELECT f, p, 'PRODUCT ' || p, round((1 + (p::bigint * 7919 + f) % 99999) / 100.0 "
                      "+ ((p % 97) / 10000.0), 4) FROM generate_series(1, 2) f, generate_series(1, {}) p{}",
                      products, order));
  const int64_t perCustomer = 30;
  const int64_t customers = precocli / (2 * perCustomer);
  db.Exec(fmt::format("INSERT INTO precocli SELECT f, c, 1 + (c::bigint * 37 + k * 101) % {} AS p, 1, round((1 + (c::bigint * 31 + k) % "
                      "99999) / 100.0 + ((c + k) % 97) / 10000.0, 4) FROM generate_series(1, 2) f, "
                      "generate_series(1, {}) c, generate_series(1, {}) k{} ON CONFLICT DO NOTHING",
                      products, customers, perCustomer, order));
  if (aliqbase > 0)
    db.Exec(fmt::format("INSERT INTO aliqbase SELECT f, p, CASE WHEN p % 3 = 0 THEN '2' ELSE '1' END FROM "
                        "generate_series(1, 2) f, generate_series(1, {}) p{}",
                        aliqbase / 2, order));
  db.Exec("VACUUM ANALYZE");
}

std::string Digest(const std::string& url) {
  Conn db(url);
  return db.One("SELECT md5(string_agg(lista1::text, ',' ORDER BY filial, cod_reduz)) FROM estproma") + " " +
         db.One("SELECT md5(string_agg(preco::text, ',' ORDER BY filial, cod_clifor, cod_reduz, formula)) FROM precocli");
}

// The careful user's reduction on libpq: one transaction per customer price.
double PerCommit(const std::string& url) {
  Conn db(url);
  const auto start = Clock::now();
  // The visiting order first: no statement reads while the writes commit.
  auto branch1 = db.Exec("SELECT cod_reduz, cod_clifor, formula FROM precocli WHERE filial = 1 ORDER BY cod_reduz");
  auto aliq = db.Exec("SELECT filial, cod_reduz FROM aliqbase WHERE regiaofisc = '1' ORDER BY filial, cod_reduz");
  const int nb = PQntuples(branch1.get());
  auto prepare = [&](const char* name, const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQprepare(db.c, name, sql.c_str(), 0, nullptr), &PQclear);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) throw std::runtime_error(PQerrorMessage(db.c));
  };
  prepare("price", "UPDATE precocli SET preco = " + Lowered("preco") +
                       " WHERE filial = 1 AND cod_clifor = $1::integer AND cod_reduz = $2::integer AND formula = $3::integer");
  prepare("list", "UPDATE estproma SET lista1 = " + Lowered("lista1") + " WHERE filial = $1::integer AND cod_reduz = $2::integer");
  prepare("begin", "BEGIN");
  prepare("commit", "COMMIT");
  auto run = [&](const char* name, std::vector<const char*> v) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        PQexecPrepared(db.c, name, static_cast<int>(v.size()), v.data(), nullptr, nullptr, 0), &PQclear);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) throw std::runtime_error(PQerrorMessage(db.c));
  };
  // Each product's range of branch-1 prices (they come in product order).
  int at = 0;
  for (int i = 0; i < PQntuples(aliq.get()); ++i) {
    const int product = std::atoi(PQgetvalue(aliq.get(), i, 1));
    int lo = 0, hi = nb;
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      if (std::atoi(PQgetvalue(branch1.get(), mid, 0)) < product) lo = mid + 1;
      else hi = mid;
    }
    at = lo;
    if (at >= nb || std::atoi(PQgetvalue(branch1.get(), at, 0)) != product) continue;
    for (int k = at; k < nb && std::atoi(PQgetvalue(branch1.get(), k, 0)) == product; ++k) {
      run("begin", {});
      run("price", {PQgetvalue(branch1.get(), k, 1), PQgetvalue(branch1.get(), k, 0), PQgetvalue(branch1.get(), k, 2)});
      run("commit", {});
    }
    run("list", {PQgetvalue(aliq.get(), i, 0), PQgetvalue(aliq.get(), i, 1)});
  }
  return Seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Times quendra and morvath on a PostgreSQL server against what a user would write on it."};
  const char* env = std::getenv("VELMOR_TEST_PG");
  std::string url = env ? env : "";
  int64_t estproma = 1'000'000, precocli = 3'000'000, aliqbase = 20'000, mEstproma = 20'000, mPrecocli = 100'000;
  std::string layout = "shuffled", job = "both", bin = VELMOR_BIN_DIR;
  app.add_option("--url", url, "a database on the server the benchmark may make databases beside (default: $VELMOR_TEST_PG)");
  app.add_option("--estproma", estproma, "Estproma rows of the re-save job")->check(CLI::PositiveNumber);
  app.add_option("--precocli", precocli, "PrecoCli rows of the re-save job")->check(CLI::PositiveNumber);
  app.add_option("--morvath-aliqbase", aliqbase, "AliqBase rows of the reduction job")->check(CLI::PositiveNumber);
  app.add_option("--morvath-estproma", mEstproma, "Estproma rows of the reduction job")->check(CLI::PositiveNumber);
  app.add_option("--morvath-precocli", mPrecocli, "PrecoCli rows of the reduction job")->check(CLI::PositiveNumber);
  app.add_option("--layout", layout, "rows stored in key order or in random physical order")
      ->check(CLI::IsMember({"key", "shuffled"}));
  app.add_option("--job", job, "what to time")->check(CLI::IsMember({"resave", "morvath", "both"}));
  app.add_option("--bin", bin, "the folder of quendra and morvath");
  int runs = 1;
  bench::AddRunsOption(app, runs);
  CLI11_PARSE(app, argc, argv);
  if (url.empty()) {
    fmt::print(stderr, "bench_postgres: give --url (or set VELMOR_TEST_PG) to a database on a PostgreSQL server\n");
    return 2;
  }
  try {
    Conn admin(url);
    bool equal = true;
    const bool shuffled = layout == "shuffled";
    if (job != "morvath") {
      fmt::print("re-save: {} Estproma + {} PrecoCli rows, {} order, PostgreSQL {}{}\n", estproma, precocli, layout,
                 admin.One("SHOW server_version"), runs > 1 ? fmt::format(", fastest of {} alternating runs", runs) : "");
      // One generated database; each run times both jobs on fresh copies of
      // it, the program first in odd runs and the SQL first in even ones, so
      // that a change in the machine's load falls on both.
      MakeDatabase(admin, url, "velmor_bench_t", estproma, precocli, 0, shuffled);
      bench::ChildRun ran;
      double sql = 0;
      bool same = true;
      for (int round = 1; round <= runs; ++round) {
        admin.Exec("DROP DATABASE IF EXISTS velmor_bench_a WITH (FORCE)");
        admin.Exec("DROP DATABASE IF EXISTS velmor_bench_b WITH (FORCE)");
        admin.Exec("CREATE DATABASE velmor_bench_a TEMPLATE velmor_bench_t");
        admin.Exec("CREATE DATABASE velmor_bench_b TEMPLATE velmor_bench_t");
        auto program = [&] {
          return bench::RunChild("quendra", {bin + "/quendra", "--platform", "headless", "--press", "OK"},
                                 {{"DBALIAS_VELMOR", WithDatabase(url, "velmor_bench_a")}, {"DISPLAY", ""}});
        };
        auto bare = [&] {
          Conn b(WithDatabase(url, "velmor_bench_b"));
          const auto start = Clock::now();
          b.Exec("BEGIN");
          b.Exec("UPDATE estproma SET lista1 = round(lista1, 2)");
          b.Exec("UPDATE precocli SET preco = round(preco, 2)");
          b.Exec("COMMIT");
          return Seconds(Clock::now() - start);
        };
        bench::ChildRun thisRun;
        double thisSql = 0;
        if (round % 2 == 1) {
          thisRun = program();
          thisSql = bare();
        } else {
          thisSql = bare();
          thisRun = program();
        }
        bench::KeepFastest(ran, thisRun, round);
        sql = round == 1 ? thisSql : std::min(sql, thisSql);
        same = same && Digest(WithDatabase(url, "velmor_bench_a")) == Digest(WithDatabase(url, "velmor_bench_b"));
      }
      admin.Exec("DROP DATABASE velmor_bench_t WITH (FORCE)");
      equal = equal && same;
      const double rows = static_cast<double>(estproma + precocli);
      fmt::print("                         time        rows/s    peak RSS\n");
      fmt::print("quendra program    {:9.2f} s  {:12.0f}  {:>10}\n", ran.seconds, rows / ran.seconds, bench::Mib(ran.peakKiB));
      fmt::print("bare SQL UPDATE    {:9.2f} s  {:12.0f}\n", sql, rows / sql);
      fmt::print("ratio (quendra / SQL)  {:.2f}\n", ran.seconds / sql);
      fmt::print("the two databases end {}\n\n", same ? "equal" : "DIFFERENT");
      admin.Exec("DROP DATABASE velmor_bench_a WITH (FORCE)");
      admin.Exec("DROP DATABASE velmor_bench_b WITH (FORCE)");
    }
    if (job != "resave") {
      fmt::print("reduction: {} AliqBase, {} Estproma, {} PrecoCli rows, {} order\n", aliqbase, mEstproma, mPrecocli,
                 layout);
      MakeDatabase(admin, url, "velmor_bench_c", mEstproma, mPrecocli, aliqbase, shuffled);
      admin.Exec("CREATE DATABASE velmor_bench_d TEMPLATE velmor_bench_c");
      Conn c(WithDatabase(url, "velmor_bench_c"));
      const std::string prices = c.One(
          "SELECT count(*) FROM precocli p JOIN aliqbase a ON a.cod_reduz = p.cod_reduz AND a.regiaofisc = '1' "
          "WHERE p.filial = 1");
      const auto ran = bench::RunChild("morvath", {bin + "/morvath", "--platform", "headless", "--press", "OK"},
                                       {{"DBALIAS_VELMOR", WithDatabase(url, "velmor_bench_c")}, {"DISPLAY", ""}});
      const double peer = PerCommit(WithDatabase(url, "velmor_bench_d"));
      const bool same = Digest(WithDatabase(url, "velmor_bench_c")) == Digest(WithDatabase(url, "velmor_bench_d"));
      equal = equal && same;
      fmt::print("{} customer prices lowered, each committed on its own\n", prices);
      fmt::print("                         time    peak RSS\n");
      fmt::print("morvath program    {:9.2f} s  {:>10}\n", ran.seconds, bench::Mib(ran.peakKiB));
      fmt::print("libpq per-commit   {:9.2f} s\n", peer);
      fmt::print("ratio (morvath / per-commit)  {:.2f}\n", ran.seconds / peer);
      fmt::print("the two databases end {}\n", same ? "equal" : "DIFFERENT");
      admin.Exec("DROP DATABASE velmor_bench_c WITH (FORCE)");
      admin.Exec("DROP DATABASE velmor_bench_d WITH (FORCE)");
    }
    return equal ? 0 : 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_postgres: {}\n", e.what());
    return 1;
  }
}
