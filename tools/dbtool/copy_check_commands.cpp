// dbtool's copy and check commands (see copy_check_commands.h). Results go
// to standard output, one line per table copied or problem found; progress
// of long tables to standard error when it is a terminal.
#include "tools/dbtool/copy_check_commands.h"

#include <fmt/format.h>

#include <cstdio>

#include "tools/dbtool/check.h"
#include "tools/dbtool/copy.h"
#include "tools/dbtool/progress.h"

namespace dbtool {

CopyCheckCommands::CopyCheckCommands(CLI::App& app) {
  constexpr const char* kUrl = "database URL: sqlite:PATH, paradox:FOLDER, ... (with ?options)";
  copy_ = app.add_subcommand(
      "copy",
      "Copy every table of SRC, with its fields, primary key and secondary indexes, to DST (any two engines), "
      "then read the copy back and compare it with the source row by row");
  copy_->add_option("SRC", source_, kUrl)->required();
  copy_->add_option("DST", destination_, kUrl)->required();
  copy_->add_flag("--force", force_,
                  "replace DST when it is an SQLite database that exists, or its tables of the same names otherwise");

  check_ = app.add_subcommand(
      "check",
      "Walk every table and index of the database and print what is wrong, one line each, changing nothing; "
      "exit status 1 when something is");
  check_->add_option("URL", url_, kUrl)->required();
}

std::optional<int> CopyCheckCommands::Run() {
  ProgressLine line;
  if (copy_->parsed()) {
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
        fmt::print(" ({} empty text{} read as NULL in the copy: its engine keeps no empty text apart from NULL)",
                   emptyTexts, emptyTexts == 1 ? "" : "s");
      fmt::print("\n");
      std::fflush(stdout);
    };
    const auto copied = CopyDatabase(source_, destination_, force_, listener);
    line.Clear();
    fmt::print("copied {} tables from {} to {}\n", copied.size(), source_, destination_);
    return 0;
  }
  if (check_->parsed()) {
    const auto result = CheckDatabase(url_, [&](const std::string& table, int64_t done, int64_t total) {
      line.Update("Checking " + table, done, total);
    });
    const auto& problems = result.problems;
    line.Clear();
    for (const auto& p : problems) fmt::print("{}\n", p);
    for (const auto& t : result.fine) fmt::print("Table {}: no problems found\n", t);
    if (problems.empty()) {
      fmt::print("no problems found in {}\n", url_);
      return 0;
    }
    fmt::print("{} problem{} found in {}\n", problems.size(), problems.size() == 1 ? "" : "s", url_);
    return 1;
  }
  return std::nullopt;
}

}  // namespace dbtool
