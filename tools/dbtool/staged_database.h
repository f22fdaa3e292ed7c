// A new SQLite database file built in a private folder beside its final
// place and moved there only once complete, so that a failure leaves nothing
// half-written and, when replacing, the old database as it was. dbtool's
// demo and copy commands both build their SQLite targets this way.
#pragma once

#include <filesystem>
#include <string>

namespace dbtool {

class StagedDatabase {
 public:
  // Checks that `target` may be made (it does not exist unless `force`; its
  // folder exists) and creates the empty staged file (an empty file is an
  // empty SQLite database, and the engine opens only databases that exist).
  // Throws std::runtime_error naming the file otherwise.
  StagedDatabase(const std::filesystem::path& target, bool force);
  ~StagedDatabase();
  StagedDatabase(const StagedDatabase&) = delete;
  StagedDatabase& operator=(const StagedDatabase&) = delete;

  const std::filesystem::path& Staged() const { return staged_; }

  // Moves the staged file to the target: with `force` by rename(), which
  // replaces an old one in one step; without it by link(), which refuses a
  // database that appeared meanwhile. `what` names the file in messages
  // ("the new database", "the copy"). Throws std::runtime_error.
  void MoveIntoPlace(const std::string& what);

  // A stale log or journal beside a database would be applied to the one
  // that arrives there, so it goes first.
  static void RemoveCompanions(const std::filesystem::path& db);

 private:
  std::filesystem::path target_, folder_, staged_;
  bool force_;
};

}  // namespace dbtool
