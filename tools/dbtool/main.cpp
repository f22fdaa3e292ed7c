// dbtool: makes, shows and locks the tables of a database through the
// data-access layer, for demos, tests and users who want to look inside.
// Exit status: 0 done, 1 failed (the reason on standard error), 2 usage error.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/db/session.h"
#include "tools/dbtool/demo.h"
#include "tools/dbtool/dump.h"
#include "tools/dbtool/journal.h"
#include "tools/dbtool/lock.h"
#include "tools/dbtool/usage_error.h"

namespace {

// The alias under which the commands reach the URL they are given.
constexpr const char* kAlias = "DBTOOL";

constexpr const char* kUrlHelp =
    "database URL: sqlite:PATH[?mode=ro&sync=full] (other engines by their own scheme)";

int Fail(int status, const std::string& message) {
  std::fflush(stdout);
  fmt::print(stderr, "dbtool: {}\n", message);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Makes, shows and locks the tables of a database through the data-access layer.", "dbtool");
  app.require_subcommand(1, 1);
  app.footer("Exit status: 0 done, 1 failed, 2 usage error. 'dbtool COMMAND --help' tells more.");

  std::string url, table;
  std::vector<std::string> key;

  int64_t rows = 1000;
  std::optional<int64_t> estproma, precoCli, aliqBase;
  uint64_t seed = 1;
  bool force = false;
  const CLI::Range kSize(int64_t{0}, dbtool::DemoData::kMaxRows);
  CLI::App* demo = app.add_subcommand(
      "demo",
      "Make a demo VELMOR database: the price tables Estproma, PrecoCli, AliqBase and the branch configuration "
      "tables Filial, Escricfg, Estoqcfg, CRECFG, Acesso, LIMITCOD, FATURCFG, PEDIDCFG");
  demo->add_option("URL", url, kUrlHelp)->required();
  demo->add_option("--rows", rows,
                   "size: Estproma rows; PrecoCli gets three times as many, AliqBase as many (default 1000)")
      ->check(kSize);
  demo->add_option("--estproma", estproma, "Estproma rows (the products of all branches)")->check(kSize);
  demo->add_option("--precocli", precoCli, "PrecoCli rows (customer prices)")->check(kSize);
  demo->add_option("--aliqbase", aliqBase, "AliqBase rows (tax regions of products)")->check(kSize);
  demo->add_option("--seed", seed, "seed of the made-up data: the same seed and sizes give the same rows (default 1)");
  demo->add_flag("--force", force, "replace the database when it exists");

  CLI::App* dump = app.add_subcommand(
      "dump",
      "Print TABLE as tab-separated text: a header line, then the rows in primary-key order. NULL prints as "
      "nothing, currency with four decimals; in texts \\, tab, line feed and carriage return print as \\\\, \\t, "
      "\\n, \\r");
  dump->add_option("URL", url, kUrlHelp)->required();
  dump->add_option("TABLE", table, "table name (any case, with or without .DB)")->required();

  CLI::App* lock = app.add_subcommand(
      "lock",
      "Take the record lock of the row of TABLE whose primary key is KEY..., as editing it does; print "
      "\"locked TABLE KEY...\" and hold the lock until standard input closes");
  lock->add_option("URL", url, kUrlHelp)->required();
  lock->add_option("TABLE", table, "table name (any case, with or without .DB)")->required();
  lock->add_option("KEY", key, "the primary key's values, in its field order")->required();

  std::string forget, pass;
  bool undoForce = false;
  CLI::App* journal = app.add_subcommand(
      "journal", "List the passes that the programs journaled in the database (tool, when, state, changes)");
  journal->add_option("URL", url, kUrlHelp)->required();
  journal->add_option("--forget", forget,
                      "forget pass PASS (it can then be neither completed nor undone), or with 'all' the whole "
                      "journal")
      ->type_name("PASS");
  CLI::App* undo = app.add_subcommand(
      "undo",
      "Put back the old values of what pass PASS changed, the last change first; a row changed since is listed "
      "and left alone. An unfinished pass: what it committed");
  undo->add_option("URL", url, kUrlHelp)->required();
  undo->add_option("PASS", pass, "the pass's number, as `dbtool journal URL` lists it")->required();
  undo->add_flag("--force", undoForce, "put back rows changed since the pass too");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }

  try {
    if (demo->parsed()) {
      dbtool::DemoSizes sizes;
      sizes.estproma = estproma.value_or(rows);
      sizes.precoCli = precoCli.value_or(rows * 3);
      sizes.aliqBase = aliqBase.value_or(rows);
      sizes.seed = seed;
      try {
        const auto made = dbtool::MakeDemo(url, sizes, force, [](const std::string& t, int64_t n) {
          fmt::print("{:<9} {} rows\n", t, n);
          std::fflush(stdout);
        });
        (void)made;
      } catch (const std::invalid_argument& e) {
        return Fail(2, e.what());
      }
      fmt::print("made {}\n", url);
    } else if (dump->parsed()) {
      db::SetAlias(kAlias, url);
      dbtool::DumpTable(kAlias, table, stdout);
    } else if (lock->parsed()) {
      db::SetAlias(kAlias, url);
      dbtool::HoldLock(kAlias, table, key, stdout, 0);
    } else if (journal->parsed()) {
      db::SetAlias(kAlias, url);
      if (forget.empty()) dbtool::ListJournal(kAlias, stdout);
      else dbtool::ForgetInJournal(kAlias, forget, stdout);
    } else if (undo->parsed()) {
      db::SetAlias(kAlias, url);
      const int status = dbtool::UndoInJournal(kAlias, pass, undoForce, stdout);
      db::CloseAll();
      return status;
    }
    db::CloseAll();
  } catch (const dbtool::UsageError& e) {
    return Fail(2, e.what());
  } catch (const std::exception& e) {
    return Fail(1, e.what());
  }
  return 0;
}
