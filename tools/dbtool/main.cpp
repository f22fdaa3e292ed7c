// dbtool: makes, shows, locks, copies and checks the tables of a database
// through the data-access layer, for demos, tests and users who want to look
// inside or move a database to another engine.
// Exit status: 0 done, 1 failed (the reason on standard error), 2 usage error,
// 130 / 143 when Ctrl-C or SIGTERM stopped the making of an SQLite database
// (demo, copy), which then leaves nothing behind.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/db/session.h"
#include "platform/rtl/pass_control.h"
#include "tools/dbtool/copy_check_commands.h"
#include "tools/dbtool/demo.h"
#include "tools/dbtool/dump.h"
#include "tools/dbtool/journal_commands.h"
#include "tools/dbtool/lock.h"
#include "tools/dbtool/progress.h"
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

// How many single-letter edits turn a into b (to suggest a command for a
// misspelt one).
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The usage error of a command line that names no command dbtool has: the
// word given is named, with the command it most likely meant.
std::string UnknownCommand(const CLI::App& app, const std::string& word) {
  std::string names, nearest;
  size_t best = 3;  // suggest only what is at most two edits away
  for (const CLI::App* sub : app.get_subcommands({})) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
    if (const size_t d = EditDistance(word, sub->get_name()); d < best) {
      best = d;
      nearest = sub->get_name();
    }
  }
  return "unknown command '" + word + "'" + (nearest.empty() ? "" : "; did you mean '" + nearest + "'?") +
         " (commands: " + names + ")";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Makes, shows, locks, copies and checks the tables of a database through the data-access layer.",
               "dbtool");
  app.require_subcommand(1, 1);
  app.set_version_flag("--version", std::string("dbtool ") + VELMOR_VERSION, "Print the version and exit");
  app.footer("Exit status: 0 done, 1 failed, 2 usage error, 130/143 stopped by Ctrl-C/SIGTERM. 'dbtool COMMAND --help' tells more.");

  std::string url, table;
  std::vector<std::string> key;

  int64_t rows = 1000;
  std::optional<int64_t> estproma, precoCli, aliqBase;
  uint64_t seed = 1;
  bool force = false;
  std::string order = "key", schema = "demo";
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
  demo->add_option("--layout", order,
                   "key: rows stored in primary-key order (default); shuffled: the same rows stored in a random "
                   "order fixed by the seed, as in tables that grew by inserts")
      ->check(CLI::IsMember({"key", "shuffled"}));
  demo->add_option("--schema", schema,
                   "demo: the fields the programs use (default); wide: the wider rows of a working database, with "
                   "a text Formula in PrecoCli's key")
      ->check(CLI::IsMember({"demo", "wide"}));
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

  dbtool::CopyCheckCommands copyCheck(app);
  dbtool::JournalCommands journalCommands(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion&) {
    fmt::print("dbtool {}\n", VELMOR_VERSION);
    return 0;
  } catch (const CLI::ParseError& e) {
    // The command the error is about heads it; a first word that is no
    // option and no command is named.
    std::string message = e.what();
    const CLI::App* command = nullptr;
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->parsed()) command = sub;
      if (argc > 1 && sub->check_name(argv[1])) known = true;
    }
    if (command) message = command->get_name() + ": " + message;
    else if (argc > 1 && argv[1][0] != '-' && !known) message = UnknownCommand(app, argv[1]);
    return Fail(2, message + "\nRun 'dbtool --help' for more information.");
  }

  try {
    if (const auto status = copyCheck.Run()) {
      db::CloseAll();
      return *status;
    }
    if (const auto status = journalCommands.Run()) {
      db::CloseAll();
      return *status;
    }
    if (demo->parsed()) {
      dbtool::DemoSizes sizes;
      sizes.estproma = estproma.value_or(rows);
      sizes.precoCli = precoCli.value_or(rows * 3);
      sizes.aliqBase = aliqBase.value_or(rows);
      sizes.seed = seed;
      dbtool::DemoLayout layout;
      layout.order = order == "shuffled" ? dbtool::DemoOrder::kShuffled : dbtool::DemoOrder::kKey;
      layout.schema = schema == "wide" ? dbtool::DemoSchema::kWide : dbtool::DemoSchema::kDemo;
      dbtool::ProgressLine line;
      try {
        const auto made = dbtool::MakeDemo(
            url, sizes, force,
            [&line](const std::string& t, int64_t n) {
              line.Clear();
              fmt::print("{:<9} {} rows\n", t, n);
              std::fflush(stdout);
            },
            layout,
            [&line](const std::string& t, int64_t done, int64_t total) { line.Update("Filling " + t, done, total); });
        (void)made;
      } catch (const std::invalid_argument& e) {
        return Fail(2, e.what());
      }
      fmt::print("made {}\n", url);
    } else if (dump->parsed()) {
      db::SetAlias(kAlias, url);
      dbtool::DumpTable(kAlias, table, stdout, [](const std::string& warning) {
        std::fflush(stdout);
        fmt::print(stderr, "dbtool: {}\n", warning);
      });
    } else if (lock->parsed()) {
      db::SetAlias(kAlias, url);
      dbtool::HoldLock(kAlias, table, key, stdout, 0);
    }
    db::CloseAll();
  } catch (const dbtool::UsageError& e) {
    return Fail(2, e.what());
  } catch (const rtl::EPassStopped& e) {
    db::CloseAll();
    return Fail(e.ExitStatus(), e.what());
  } catch (const std::exception& e) {
    return Fail(1, e.what());
  }
  return 0;
}
