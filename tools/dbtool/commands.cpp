// dbtool's table of commands (see commands.h): what each declares on the
// command line and how it runs, over the work that demo.h, dump.h, lock.h,
// copy.h, check.h and journal.h do. Results go to standard output, one line
// each; progress of long tables to standard error when it is a terminal.
#include "tools/dbtool/commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <stdexcept>

#include "platform/db/session.h"
#include "tools/dbtool/check.h"
#include "tools/dbtool/copy.h"
#include "tools/dbtool/demo.h"
#include "tools/dbtool/dump.h"
#include "tools/dbtool/journal.h"
#include "tools/dbtool/lock.h"
#include "tools/dbtool/progress.h"
#include "tools/dbtool/usage_error.h"

namespace dbtool {

namespace {

// The alias under which the commands reach the URL they are given.
constexpr const char* kAlias = "DBTOOL";

constexpr const char* kUrl = "database URL: sqlite:PATH, paradox:FOLDER or postgresql://... (options after a ?: "
                             "mode=ro, sync=full)";
constexpr const char* kTable = "table name (any case, with or without .DB)";

void DeclareDemo(CLI::App& c, Args& a) {
  const CLI::Range size(int64_t{0}, DemoData::kMaxRows);
  c.add_option("URL", a.url, kUrl)->required();
  c.add_option("--rows", a.rows, "size: Estproma rows; PrecoCli gets three times as many, AliqBase as many (default 1000)")
      ->type_name("N")
      ->check(size);
  c.add_option("--estproma", a.estproma, "Estproma rows (the products of all branches)")->type_name("N")->check(size);
  c.add_option("--precocli", a.precoCli, "PrecoCli rows (customer prices)")->type_name("N")->check(size);
  c.add_option("--aliqbase", a.aliqBase, "AliqBase rows (tax regions of products)")->type_name("N")->check(size);
  c.add_option("--seed", a.seed, "seed of the made-up data: the same seed and sizes give the same rows (default 1)")
      ->type_name("N");
  c.add_option("--layout", a.layout,
               "key: rows stored in primary-key order (default); shuffled: the same rows stored in a random order "
               "fixed by the seed, as in tables that grew by inserts")
      ->type_name("ORDER")
      ->check(CLI::IsMember({"key", "shuffled"}));
  c.add_option("--schema", a.schema,
               "demo: the fields the programs use (default); wide: the wider rows of a working database, with a "
               "text Formula in PrecoCli's key")
      ->type_name("SCHEMA")
      ->check(CLI::IsMember({"demo", "wide"}));
  c.add_flag("--force", a.force,
             "replace the database when it is an SQLite file that exists, or its tables of the same names otherwise");
}

int RunDemo(const Args& a) {
  DemoSizes sizes;
  sizes.estproma = a.estproma.value_or(a.rows);
  sizes.precoCli = a.precoCli.value_or(a.rows * 3);
  sizes.aliqBase = a.aliqBase.value_or(a.rows);
  sizes.seed = a.seed;
  DemoLayout layout;
  layout.order = a.layout == "shuffled" ? DemoOrder::kShuffled : DemoOrder::kKey;
  layout.schema = a.schema == "wide" ? DemoSchema::kWide : DemoSchema::kDemo;
  ProgressLine line;
  try {
    MakeDemo(
        a.url, sizes, a.force,
        [&line](const std::string& t, int64_t n) {
          line.Clear();
          fmt::print("{:<9} {} rows\n", t, n);
          std::fflush(stdout);
        },
        layout, [&line](const std::string& t, int64_t done, int64_t total) { line.Update("Filling " + t, done, total); });
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  fmt::print("made {}\n", a.url);
  return 0;
}

void DeclareDump(CLI::App& c, Args& a) {
  c.add_option("URL", a.url, kUrl)->required();
  c.add_option("TABLE", a.table, kTable)->required();
}

int RunDump(const Args& a) {
  db::SetAlias(kAlias, a.url);
  DumpTable(kAlias, a.table, stdout, [](const std::string& warning) {
    std::fflush(stdout);
    fmt::print(stderr, "dbtool: {}\n", warning);
  });
  return 0;
}

void DeclareLock(CLI::App& c, Args& a) {
  c.add_option("URL", a.url, kUrl)->required();
  c.add_option("TABLE", a.table, kTable)->required();
  c.add_option("KEY", a.key, "the primary key's values, in its field order")->required();
}

int RunLock(const Args& a) {
  db::SetAlias(kAlias, a.url);
  HoldLock(kAlias, a.table, a.key, stdout, 0);
  return 0;
}

void DeclareCopy(CLI::App& c, Args& a) {
  c.add_option("SRC", a.source, kUrl)->required();
  c.add_option("DST", a.destination, kUrl)->required();
  c.add_flag("--force", a.force,
             "replace DST when it is an SQLite database that exists, or its tables of the same names otherwise");
}

int RunCopy(const Args& a) {
  ProgressLine line;
  CopyListener listener;
  listener.progress = [&](const std::string& step, const std::string& table, int64_t done, int64_t total) {
    line.Update(step + " " + table, done, total);
  };
  listener.asStored = [&](const std::string& table, int64_t count, const std::string& first) {
    line.Clear();
    fmt::print(stderr,
               "dbtool: {} value{} of table {} could not be read in its code page and {} copied as stored, with "
               "\\xNN for each byte outside ASCII (the first: {})\n",
               count, count == 1 ? "" : "s", table, count == 1 ? "was" : "were", first);
  };
  listener.copied = [&](const std::string& table, int64_t rows, int64_t emptyTexts) {
    line.Clear();
    fmt::print("copied {}: {} rows, equal to the source", table, rows);
    if (emptyTexts > 0)
      fmt::print(" ({} empty value{} read as NULL in the copy: its engine keeps no empty text or BLOb apart from NULL)",
                 emptyTexts, emptyTexts == 1 ? "" : "s");
    fmt::print("\n");
    std::fflush(stdout);
  };
  const auto copied = CopyDatabase(a.source, a.destination, a.force, listener);
  line.Clear();
  fmt::print("copied {} tables from {} to {}\n", copied.size(), a.source, a.destination);
  return 0;
}

void DeclareCheck(CLI::App& c, Args& a) { c.add_option("URL", a.url, kUrl)->required(); }

int RunCheck(const Args& a) {
  ProgressLine line;
  const auto result = CheckDatabase(a.url, [&](const std::string& table, int64_t done, int64_t total) {
    line.Update("Checking " + table, done, total);
  });
  line.Clear();
  const auto& problems = result.problems;
  for (const auto& p : problems) fmt::print("{}\n", p);
  for (const auto& t : result.fine) fmt::print("Table {}: no problems found\n", t);
  if (problems.empty()) {
    fmt::print("no problems found in {}\n", a.url);
    return 0;
  }
  fmt::print("{} problem{} found in {}\n", problems.size(), problems.size() == 1 ? "" : "s", a.url);
  return 1;
}

void DeclareJournal(CLI::App& c, Args& a) {
  c.add_option("URL", a.url, kUrl)->required();
  c.add_option("--forget", a.forget,
               "forget pass PASS (it can then be neither completed nor undone); 'all' removes the whole journal, "
               "also one that cannot be read")
      ->type_name("PASS");
}

int RunJournal(const Args& a) {
  db::SetAlias(kAlias, a.url);
  if (a.forget.empty()) ListJournal(kAlias, stdout);
  else ForgetInJournal(kAlias, a.forget, stdout);
  return 0;
}

void DeclareUndo(CLI::App& c, Args& a) {
  c.add_option("URL", a.url, kUrl)->required();
  c.add_option("PASS", a.pass, "the pass's number, as `dbtool journal URL` lists it")->required();
  c.add_flag("--force", a.force, "put back the rows changed since the pass too");
}

int RunUndo(const Args& a) {
  db::SetAlias(kAlias, a.url);
  return UndoInJournal(kAlias, a.pass, a.force, stdout);
}

}  // namespace

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"demo",
       "Make a demo VELMOR database: the price tables Estproma, PrecoCli, AliqBase and the branch configuration "
       "tables Filial, Escricfg, Estoqcfg, CRECFG, Acesso, LIMITCOD, FATURCFG, PEDIDCFG (a missing folder is made)",
       DeclareDemo, RunDemo},
      {"dump",
       "Print TABLE as tab-separated text: a header line, then the rows in primary-key order. NULL prints as "
       "nothing, currency with four decimals; in texts \\, tab, line feed and carriage return print as \\\\, \\t, "
       "\\n, \\r",
       DeclareDump, RunDump},
      {"lock",
       "Take the record lock of the row of TABLE whose primary key is KEY..., as editing it does; print "
       "\"locked TABLE KEY...\" and hold the lock until standard input closes",
       DeclareLock, RunLock},
      {"copy",
       "Copy every table of SRC, with its fields, primary key and secondary indexes, to DST (any two engines), "
       "then read the copy back and compare it with the source row by row",
       DeclareCopy, RunCopy},
      {"check",
       "Walk every table and index of the database and print what is wrong, one line each, changing nothing; "
       "exit status 1 when something is",
       DeclareCheck, RunCheck},
      {"journal",
       "List the passes that the programs journaled in the database: pass, tool, when (UTC), state (running, "
       "stopped, finished, undone) and the changes it committed",
       DeclareJournal, RunJournal},
      {"undo",
       "Put back the old values of what pass PASS changed, the last change first; a row someone changed since is "
       "listed and left alone (exit status 1). Of an unfinished pass, what it committed. The undo is journaled "
       "like a pass",
       DeclareUndo, RunUndo},
  };
  return commands;
}

std::string CommandsHelp(const CLI::App& app) {
  std::string out = "Commands:\n";
  for (const CLI::App* c : app.get_subcommands({})) {
    std::string arguments, options, lines;
    for (const bool positional : {true, false})
      for (const CLI::Option* o : c->get_options()) {
        if (o == c->get_help_ptr() || o->get_name() == "--help-all" || o->nonpositional() == positional) continue;
        // A checked option's type is "N:INT in [0 - 100]": the name for the
        // usage, the check for its line.
        const std::string type = o->get_type_name();
        const size_t colon = type.find(':');
        const std::string name =
            o->get_name() + (positional || type.empty() ? "" : " " + type.substr(0, colon)) +
            (positional && o->get_expected_max() > 1 ? "..." : "");
        (positional ? arguments : options) += positional ? " " + name : " [" + name + "]";
        lines += fmt::format("      {:<16} {}{}\n", name, o->get_description(),
                             colon == std::string::npos || positional ? "" : " (" + type.substr(colon + 1) + ")");
      }
    out += "  dbtool " + c->get_name() + arguments + options + "\n    " + c->get_description() + ".\n" + lines + "\n";
  }
  return out;
}

}  // namespace dbtool
