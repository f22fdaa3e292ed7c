// The pass journal's store in an SQLite database (journal_store.h says what
// it promises). It lives in the database itself, in three tables of its own
// that the layer hides from table lists and dumps:
//   _dbjournal_meta    (key, value): the format version;
//   _dbjournal_passes  one row per pass;
//   _dbjournal_chunks  one row per commit of a pass, rowid = pass << 32 | seq,
//                      so that a pass's chunks are a rowid range and a new
//                      chunk is appended at the end of the b-tree (no index
//                      to keep up).
// Why in the database and not in a file beside it: a chunk then commits in
// the very transaction of the posts it describes, so that no reconciliation
// is ever needed (an ATTACHed file would not commit atomically with the main
// database in WAL mode), and a copy of the database file carries its own
// journal. The user's own tables are never touched.
//
// Claims are exclusive byte-range locks in the connection's lock file, in a
// region of their own: released by the kernel when the process dies.
#pragma once

#include <sqlite3.h>

#include <string>

#include "platform/db/journal_store.h"
#include "platform/db/sqlite/statement.h"

namespace db::sqlite {

class SqliteConnection;

class SqliteJournal : public engine::JournalStore {
 public:
  explicit SqliteJournal(SqliteConnection& conn);
  ~SqliteJournal() override;

  int Version() override;
  std::vector<engine::JournalPass> Passes() override;
  int64_t PutPass(const engine::JournalPass& pass, int version) override;
  void PutChunk(int64_t pass, const engine::JournalChunk& chunk) override;
  bool WritesAtOnce() const noexcept override { return true; }
  bool NextChunk(int64_t pass, int64_t seq, bool descending, engine::JournalChunk& out) override;
  Totals PassTotals(int64_t pass) override;
  void DeletePasses(const std::vector<int64_t>& ids) override;
  void Drop() override;
  bool Claim(int64_t pass) override;
  void Release(int64_t pass) noexcept override;

 private:
  bool Exists();
  void Create(int version);
  std::string What(const std::string& doing) const;

  SqliteConnection& conn_;
  Stmt putChunk_, nextUp_, nextDown_;
  bool known_ = false;   // the tables are known to exist
};

}  // namespace db::sqlite
