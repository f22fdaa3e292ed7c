// What the tests of the programs on a PostgreSQL server share (see
// postgres_programs.h).
#include "tests/tools/postgres_programs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace pg_programs {

void ServerTest::MakePriceTables(int products, int customers) {
  // Prices with four decimals, some on the ties that rounding cares about;
  // rows inserted in random order, as tables that grew for years hold them.
  Sql("CREATE TABLE estproma (filial integer, cod_reduz integer, lista1 numeric(19,4), orig numeric(19,4), "
      "PRIMARY KEY (filial, cod_reduz))");
  Sql("CREATE TABLE precocli (filial integer, cod_clifor integer, cod_reduz integer, formula integer, "
      "preco numeric(19,4), orig numeric(19,4), PRIMARY KEY (filial, cod_clifor, cod_reduz, formula))");
  Sql("INSERT INTO estproma SELECT 1 + p % 3, p, v, v FROM (SELECT p, round((p * 7919 % 100000) / 997.0, 4) AS v "
      "FROM generate_series(1, " + std::to_string(products) + ") p ORDER BY random()) s");
  Sql("INSERT INTO precocli SELECT 1 + c % 2, c, p, 1, v, v FROM (SELECT c, p, "
      "round(((c * 31 + p * 7) % 100000) / 1000.0 + 0.0045, 4) AS v FROM generate_series(1, " +
      std::to_string(customers) + ") c, generate_series(1, " + std::to_string(products) + ") p ORDER BY random()) s");
}

test_support::ProcessResult ServerTest::Program(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{test_support::BinDir() + "/" + name};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::Run(argv, env);
}

Background::Background(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
  char tmpl[] = "/tmp/pgprog-err-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  errFile_ = tmpl;
  std::vector<std::string> argv{test_support::BinDir() + "/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) envs.push_back(entry);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cargs, cenv;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errFile_.c_str(), O_WRONLY | O_TRUNC, 0);
  const int rc = posix_spawn(&pid_, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Background::~Background() {
  if (pid_ > 0) {
    Kill();
    Wait();
  }
  ::unlink(errFile_.c_str());
}

void Background::Kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

int Background::Wait() {
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
  }
  return status_;
}

std::string Background::Err() const {
  std::ifstream in(errFile_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace pg_programs
