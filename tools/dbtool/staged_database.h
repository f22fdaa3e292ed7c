// A new SQLite database file built in a private folder beside its final
// place and moved there only once complete, so that a failure leaves nothing
// half-written and, when replacing, the old database as it was. dbtool's
// demo and copy commands both build their SQLite targets this way.
//
// Ctrl-C and SIGTERM while it is built: the first signal is a stop request
// (rtl::PassSignals), which the builder honours at its next row through
// CheckStop(); the exception unwinds to the destructor, which removes the
// private folder. A second signal removes the staged files from the signal
// handler itself and ends the process at once. Either way the exit status is
// 130 for SIGINT, 143 for SIGTERM, and nothing is left beside the target.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/rtl/pass_control.h"

namespace dbtool {

class StagedDatabase {
 public:
  // Checks that `target` may be made (it does not exist unless `force`; its
  // folder exists) and creates the empty staged file (an empty file is an
  // empty SQLite database, and the engine opens only databases that exist).
  // Throws std::runtime_error naming the file otherwise. From then on, until
  // the destructor, SIGINT and SIGTERM are stop requests (see above). One
  // staged database at a time.
  StagedDatabase(const std::filesystem::path& target, bool force);
  // Removes the private folder and what is still in it; puts the previous
  // signal handling back.
  ~StagedDatabase();
  StagedDatabase(const StagedDatabase&) = delete;
  StagedDatabase& operator=(const StagedDatabase&) = delete;

  const std::filesystem::path& Staged() const { return staged_; }

  // Moves the staged file to the target: with `force` by rename(), which
  // replaces an old one in one step; without it by link(), which refuses a
  // database that appeared meanwhile. `what` names the file in messages
  // ("the new database", "the copy"). Throws std::runtime_error, or
  // rtl::EPassStopped (nothing moved) when a stop was requested.
  void MoveIntoPlace(const std::string& what);

  // Throws rtl::EPassStopped, naming the target and the signal, when a stop
  // was requested while a staged database is being built; otherwise (or
  // when none is being built) does nothing. Cheap: builders call it per row.
  static void CheckStop();

  // A stale log or journal beside a database would be applied to the one
  // that arrives there, so it goes first.
  static void RemoveCompanions(const std::filesystem::path& db);

 private:
  std::filesystem::path target_, folder_, staged_;
  bool force_;
  std::optional<rtl::PassSignals> signals_;   // from the staged file's creation to the destructor
};

}  // namespace dbtool
