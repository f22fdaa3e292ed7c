// The pass journal's store in a PostgreSQL database (journal_store.h says
// what it promises). It lives in the database itself, in tables of its own
// that the layer hides from table lists (and so from dump, check and copy):
//   _dbjournal_meta    (key, value): the format version, and where each
//                      pass began (the server cluster's system identifier
//                      and the timeline, which a failover changes);
//   _dbjournal_passes  one row per pass;
//   _dbjournal_chunks  one row per commit of a pass, keyed (pass, seq), the
//                      packed changes in a bytea;
//   _dbjournal_claims  one row per pass ever claimed, the row a claim locks.
// A chunk is not sent on its own: PutChunk hands its INSERT to the
// connection, which sends it in the pipeline of the COMMIT, after the
// deferred posts, so that the journal and the tables commit together or not
// at all, at no extra round trip.
//
// Claims are ordinary row locks: a claim is a session of its own that holds
// SELECT ... FOR UPDATE NOWAIT on the pass's row of _dbjournal_claims in an
// open transaction until Release. The server ends that transaction when the
// process dies (its socket closes), however it dies. The claim row is apart
// from the pass row so that the claiming process's own updates of its pass
// (finished, undone) never wait on its own claim. Nothing of a claim lives
// in the session outside its transaction (its settings are SET LOCAL), so a
// pooler in transaction mode keeps it whole: it holds one server session for
// the open transaction, and ends it when the process's connection closes.
//
// The journal's tables are created in a transaction of their own (a short
// session), so that a claim session sees them at once; the pass rows, the
// chunks and the version mark go in the connection's write transaction.
// What the journal says decides what a pass does, so it is read from the
// primary whatever pooler sits between (PgConnection::ReadOnPrimary).
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/db/journal_store.h"

namespace db::postgres {

class PgConnection;

class PgJournal : public engine::JournalStore {
 public:
  explicit PgJournal(PgConnection& conn);
  ~PgJournal() override;   // releases every claim

  int Version() override;
  std::string WhyNoJournal() override;
  std::vector<engine::JournalPass> Passes() override;
  int64_t PutPass(const engine::JournalPass& pass, int version) override;
  void PutChunk(int64_t pass, const engine::JournalChunk& chunk) override;
  bool NextChunk(int64_t pass, int64_t seq, bool descending, engine::JournalChunk& out) override;
  Totals PassTotals(int64_t pass) override;
  void DeletePasses(const std::vector<int64_t>& ids) override;
  void Drop() override;
  // Throws EDatabaseError when the claim session cannot be opened or the
  // claim row cannot be read (not for a claim held elsewhere: false).
  bool Claim(int64_t pass) override;
  void Release(int64_t pass) noexcept override;
  // From the server's system identifier and timeline, which a new pass
  // records (in _dbjournal_meta, as "system PASS" and "timeline PASS").
  std::string ResumeNote(const engine::JournalPass& pass) override;
  // Whether a pass is claimed by this process now.
  bool HoldsClaims() const { return !claims_.empty(); }

 private:
  bool Exists();
  void Create(int version);
  std::string What(const std::string& doing) const;

  PgConnection& conn_;
  bool known_ = false;   // the tables are known to exist
  std::map<int64_t, PGconn*> claims_;   // pass -> the session holding its claim
};

// bytea's hex text form ("\x0a1b...") of raw bytes, and back; the decoder
// throws EDatabaseError on text that is not of that form.
std::string ByteaHex(const std::string& bytes);
std::string FromByteaHex(const char* text, size_t size);

}  // namespace db::postgres
