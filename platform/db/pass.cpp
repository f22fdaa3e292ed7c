// The pass journal at work (see pass.h): PassRunner is the one object behind
// an open TPass and behind an undo. It is the connection's commit hook, so
// that each commit takes with it a chunk of exactly the changes it commits,
// and the datasets' way into the pass (PassJournal).
//
// Invariants (asserted where they matter):
//  (1) committedStep_ is the last step whose post is committed; the journal's
//      last committed chunk of the pass says the same (lastStep).
//  (2) writer_ holds the changes of steps writtenStep_+1 .. pendingStep_,
//      all of them in the open write transaction, none in a committed one:
//      a change joins writer_ only after its post was handed to the engine
//      (PostDone), never before (the engine may commit the previous group
//      when the post opens a transaction). Steps committedStep_+1 ..
//      writtenStep_ are in the spilled_ chunks already written into the open
//      transaction (a store that WritesAtOnce, when writer_ grew large), so
//      they commit or roll back with it.
//  (3) steps 1 .. resumeUpTo_ were committed by an earlier run: their posts
//      are dropped, and each is checked against its journal entry.
#include "platform/db/pass.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/db/errors.h"
#include "platform/db/journal_codec.h"
#include "platform/db/preview_overlay.h"
#include "platform/db/repeat_counter.h"
#include "platform/db/session.h"
#include "platform/rtl/pass_control.h"
#include "platform/rtl/text.h"

namespace db {

namespace {

// The journal's format: 3 packs the Paradox store's group records and marks;
// 2 packs keys and new prices as differences (1 did not). This version reads
// all three, and marks a journal it writes to as 3.
constexpr int kVersion = 3;

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

std::string HostName() {
  char b[256] = {};
  if (gethostname(b, sizeof b - 1) != 0) return "?";
  return b;
}

int64_t KeepPasses() {
  const char* v = std::getenv("DBJOURNAL_KEEP");
  if (!v || !*v) return 20;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  if (*end || n < 1) throw EDatabaseError(std::string("DBJOURNAL_KEEP=") + v + " is not a number of passes (1 or more)");
  return n;
}

bool JournalOff() {
  const char* v = std::getenv("DBJOURNAL");
  return v && std::string(v) == "off";
}

uint64_t Fnv(uint64_t h, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

uint64_t RowHash(const std::string& table, const Value* key, size_t nkey) {
  uint64_t h = Fnv(0xcbf29ce484222325ull, table.data(), table.size());
  for (size_t i = 0; i < nkey; ++i) {
    const Value& v = key[i];
    const auto tag = static_cast<unsigned char>(v.index());
    h = Fnv(h, &tag, 1);
    if (const auto* x = std::get_if<int64_t>(&v)) h = Fnv(h, x, sizeof *x);
    else if (const auto* d = std::get_if<double>(&v)) h = Fnv(h, d, sizeof *d);
    else if (const auto* t = std::get_if<std::string>(&v)) h = Fnv(h, t->data(), t->size());
    else if (const auto* c = std::get_if<rtl::Currency>(&v)) {
      const int64_t n = c->Count();
      h = Fnv(h, &n, sizeof n);
    }
  }
  return h;
}

std::string Number(int64_t n) {
  std::string s = std::to_string(n < 0 ? -n : n), out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i && (s.size() - i) % 3 == 0) out += ',';
    out += s[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string ShowValue(const Value& v) {
  int64_t c;
  if (std::holds_alternative<std::string>(v) || !journal::AsCount(v, c)) return ValueForMessage(v);
  const uint64_t m = c < 0 ? -static_cast<uint64_t>(c) : static_cast<uint64_t>(c);
  return fmt::format("{}{}.{:04}", c < 0 ? "-" : "", m / 10000, m % 10000);
}

std::string DescribeKey(const std::vector<std::string>& names, const Value* key, size_t nkey) {
  std::string s;
  for (size_t i = 0; i < nkey; ++i)
    s += (i ? ", " : "") + (i < names.size() ? names[i] : "#" + std::to_string(i + 1)) + "=" + ValueForMessage(key[i]);
  return s;
}

std::string WayOut(const std::string& url) {
  return "see its passes with `dbtool journal " + url + "`; give up a pass with `dbtool journal " + url +
         " --forget PASS`, or the whole journal with `dbtool journal " + url + " --forget all`";
}

// The journal of `conn`, checked: readable and of a version this build reads.
engine::JournalStore* CheckedStore(engine::Connection& conn) {
  engine::JournalStore* store = conn.Journal();
  if (!store) return nullptr;
  int version;
  try {
    version = store->Version();
  } catch (const EDatabaseError& e) {
    throw EDatabaseError(std::string(e.what()) + "; nothing was changed", e.ErrorCode());
  }
  if (version > kVersion)
    throw EDatabaseError("The pass journal of " + conn.UrlText() + " was written by a newer version (format " +
                         std::to_string(version) + "; this one reads " + std::to_string(kVersion) +
                         "); nothing was changed. Use that version, or " + WayOut(conn.UrlText()));
  return store;
}

struct TableStats {
  std::string name;
  std::vector<std::string> keyNames;
  int64_t read = 0, changed = 0;
  int64_t largest = -1;
  std::string largestText;
  // A hash per changed row and field, for "more than once"; spilled to disk
  // in sorted runs, so that memory stays flat with the rows changed.
  std::unique_ptr<RepeatCounter> repeats = std::make_unique<RepeatCounter>();
};

// The preview's rows in memory (SetPreviewMemoryRows).
size_t& PreviewRows() {
  static size_t rows = PreviewOverlay::kMemoryRows;
  return rows;
}

}  // namespace

// ---------------------------------------------------------------------------

class PassRunner final : public PassJournal, public engine::CommitHook {
 public:
  struct Options {
    std::string tool, unit = "rows";
    int64_t target = 0;       // undo: the pass undone
    bool repeatable = false;  // a repeated step is harmless (re-save)
  };
  PassRunner(std::shared_ptr<engine::Connection> conn, Options options);
  ~PassRunner() override;

  // PassJournal
  void BeforeEdit() override { CheckStop(); }
  bool EditNeedsLock() const noexcept override { return step_ >= resumeUpTo_; }
  uint64_t EditStarted(engine::Cursor& cursor, std::vector<Value>& buffer, std::vector<int>& changed,
                       std::vector<char>& isChanged) override;
  PostAction Post(engine::Cursor& cursor, const std::vector<int>& changed, const Value* values,
                  uint64_t generation) override;
  void PostDone() noexcept override;
  void PostFailed() noexcept override;
  void RowVisited(const engine::Cursor& cursor, bool opened) noexcept override;

  // CommitHook
  void BeforeCommit() override;
  // The chunk's bytes are copied twice on their way to the store (the
  // chunk, then the engine's record of it): three times its size at the
  // commit, which is what the post group must bound.
  size_t PendingBytes() const noexcept override { return 3 * writer_.Size(); }
  bool Spill() noexcept override;
  void Committed() noexcept override;
  void RolledBack() noexcept override;

  // The step API under Post, for undo: a step on the row `key` of `table`;
  // true when it was committed by an earlier run (checked, and nothing is to
  // be done). Then, once its write is handed to the engine, Journal for each
  // field it changed and StepDone.
  bool BeginStep(const std::string& table, const Value* key, size_t nkey, const std::vector<std::string>& keyNames);
  bool BeginStepAt(size_t tableIndex, const Value* key, size_t nkey);
  void Journal(const std::string& field, const Value& before, const Value& after);
  void StepDone() noexcept;
  // Before the first write of a new pass: the pass joins the journal.
  void EnsureStarted();

  void Progress(int64_t done, int64_t total, const std::string& label);
  void CheckStop();
  void Finish(const std::function<void()>& alsoInCommit = nullptr);
  std::string Summary() const;
  int64_t Id() const { return pass_.id; }
  bool Resumed() const { return resumed_; }
  bool Preview() const { return dry_; }

 private:
  void Begin();
  bool NextResumeChange();
  void ConsumeCommitted(int64_t step, const std::string& table, const Value* key, size_t nkey);
  TableStats& Stats(const std::string& table, const std::vector<std::string>* keyNames = nullptr);
  void Count(TableStats& t, const std::string& field, const Value* key, size_t nkey, const Value& before,
             const Value& after);
  [[noreturn]] void Stop(int sig);
  std::string Where() const;
  void WriteChunk();

  std::shared_ptr<engine::Connection> conn_;
  Options opt_;
  engine::JournalStore* store_ = nullptr;   // null: not journaled
  bool dry_ = false;
  engine::JournalPass pass_;
  bool resumed_ = false, claimed_ = false, finished_ = false, failed_ = false, hooked_ = false;
  bool passRowPending_ = false;   // the pass's row was added in the open transaction
  int64_t keep_ = 20;             // passes the journal keeps (DBJOURNAL_KEEP)
  uint64_t generation_ = 0;
  int64_t step_ = 0, committedStep_ = 0, pendingStep_ = 0, seq_ = 0;
  int64_t writtenStep_ = 0, spilled_ = 0;   // (2)
  std::string spillError_;   // a spill that failed: the commit fails with it
  journal::ChunkWriter writer_;
  // Resume (3).
  int64_t resumeUpTo_ = 0, resumeSeq_ = 0, resumeBase_ = 0, resumeEarlier_ = 0;
  std::string resumeNote_;   // the store's word on the resumed pass (JournalStore::ResumeNote)
  engine::JournalChunk resumeChunk_;
  std::unique_ptr<journal::ChunkReader> resumeReader_;
  journal::Change resumeNext_;
  bool haveResumeNext_ = false, resumeDone_ = false;
  // The step in hand, between Post and PostDone.
  struct Pending {
    size_t table = 0;   // in tables_
    std::vector<Value> key;
    struct Field {
      const std::string* name;   // lives until StepDone (the cursor's, or the change's)
      Value before, after;
    };
    std::vector<Field> fields;
    size_t nfields = 0;   // fields[0, nfields) are this step's (the vector keeps its buffers)
    std::vector<std::pair<int, Value>> columns;   // preview: columns and new values
  } pending_;
  // The last row posted, for the stop message (described only then).
  size_t lastRowTable_ = SIZE_MAX;
  std::vector<Value> lastRowKey_;
  // Summary.
  std::vector<TableStats> tables_;
  const engine::Cursor* lastCursor_ = nullptr;
  // Cursors opened and not moved since, with the key of the row they opened on.
  std::vector<std::pair<const engine::Cursor*, std::vector<Value>>> justOpened_;
  const engine::Cursor* postCursor_ = nullptr;   // the last cursor that posted, and its table
  size_t postTable_ = 0;
  size_t lastTable_ = 0;
  // Preview: the values this pass gave each row, by row hash.
  PreviewOverlay overlay_{PreviewRows()};
  PreviewOverlay::Row previewRow_;
  // Progress.
  rtl::PassSignals signals_;
  std::chrono::steady_clock::time_point lastShown_{};
  int64_t done_ = 0, total_ = 0;
  uint64_t progressCalls_ = 0;
  std::string label_;
  static inline uint64_t generations_ = 0;
};

PassRunner::PassRunner(std::shared_ptr<engine::Connection> conn, Options options)
    : conn_(std::move(conn)), opt_(std::move(options)) {
  if (active_) throw EDatabaseError("A pass (" + opt_.tool + ") cannot begin while another one runs");
  generation_ = ++generations_;
  rtl::ClearStopRequest();
  try {
    Begin();
  } catch (...) {
    // No destructor runs for a constructor that throws.
    if (hooked_) conn_->SetCommitHook(nullptr);
    if (claimed_ && store_) store_->Release(pass_.id);
    throw;
  }
  connection_ = conn_.get();
  active_ = this;
}

void PassRunner::Begin() {
  dry_ = rtl::DryRun();
  keep_ = KeepPasses();   // a bad setting stops the pass before it changes anything
  pass_.tool = opt_.tool;
  pass_.target = opt_.target;
  if (JournalOff() || conn_->ReadOnly()) return;
  store_ = CheckedStore(*conn_);
  if (!store_) return;
  std::vector<engine::JournalPass> passes;
  try {
    passes = store_->Passes();
  } catch (const EDatabaseError& e) {
    // A lost connection says nothing against the journal: no way out of it.
    throw EDatabaseError(std::string(e.what()) + "; nothing was changed" +
                             (e.ConnectionFault() ? std::string() : "; " + WayOut(conn_->UrlText())),
                         e.ErrorCode());
  }
  for (const auto& p : passes) {
    if (p.state != "running" || p.tool != opt_.tool || p.target != opt_.target) continue;
    if (!dry_ && !store_->Claim(p.id))
      throw EDatabaseError("Pass " + std::to_string(p.id) + " of " + p.tool + " on " + conn_->UrlText() +
                           " (started " + p.started + " UTC on " + p.host + ", process " + std::to_string(p.pid) +
                           ") is being completed by another program now; nothing was changed. Wait for it to end");
    claimed_ = !dry_;
    pass_ = p;
    resumed_ = true;
    const auto totals = store_->PassTotals(p.id);
    resumeUpTo_ = committedStep_ = writtenStep_ = totals.lastStep;
    seq_ = totals.lastSeq;
    resumeEarlier_ = totals.changes;
    resumeNote_ = store_->ResumeNote(p);
    break;
  }
  if (dry_) {
    // A preview writes nothing, not even its own pass.
    store_ = resumed_ ? store_ : nullptr;
    writer_.Reset(committedStep_);
    return;
  }
  if (!resumed_) {
    // The pass enters the journal with its first write (EnsureStarted): a
    // pass that stops before it writes leaves the database as it was.
    pass_.started = Now();
    pass_.state = "running";
    pass_.host = HostName();
    pass_.pid = getpid();
  }
  writer_.Reset(committedStep_);
  conn_->SetCommitHook(this);
  hooked_ = true;
}

PassRunner::~PassRunner() {
  if (!finished_) {
    try {
      conn_->Commit();
    } catch (...) {
      // Lost posts are reported by the connection's next call; the journal
      // dropped them with the transaction (RolledBack).
    }
  }
  if (hooked_) conn_->SetCommitHook(nullptr);
  if (claimed_ && store_) store_->Release(pass_.id);
  if (auto* o = rtl::CurrentProgressObserver()) o->Ended();
  if (active_ == this) active_ = nullptr;
}

// --- Steps ------------------------------------------------------------------

bool PassRunner::NextResumeChange() {
  for (;;) {
    if (resumeReader_ && resumeReader_->Next(resumeNext_)) return true;
    resumeReader_.reset();
    if (resumeDone_ || !store_->NextChunk(pass_.id, resumeSeq_, false, resumeChunk_)) {
      resumeDone_ = true;
      return false;
    }
    resumeSeq_ = resumeChunk_.seq;
    resumeReader_ = std::make_unique<journal::ChunkReader>(
        resumeChunk_.bytes, resumeBase_, resumeChunk_.count, "The pass journal of " + conn_->UrlText() + ", pass " + std::to_string(pass_.id));
    resumeBase_ = resumeChunk_.lastStep;
  }
}

void PassRunner::ConsumeCommitted(int64_t step, const std::string& table, const Value* key, size_t nkey) {
  if (!haveResumeNext_) haveResumeNext_ = NextResumeChange();
  bool seen = false;
  while (haveResumeNext_ && resumeNext_.step <= step) {
    bool same = resumeNext_.step == step && resumeNext_.table == table && resumeNext_.key.size() == nkey;
    for (size_t i = 0; same && i < nkey; ++i) same = journal::SameValue(resumeNext_.key[i], key[i]);
    if (!same) {
      if (opt_.repeatable) {
        // A repeat is harmless here: do the rest again rather than stop.
        resumeUpTo_ = step - 1;
        return;
      }
      throw EDatabaseError(
          "Cannot complete pass " + std::to_string(pass_.id) + " of " + opt_.tool + " on " + conn_->UrlText() +
          ": the tables changed since it stopped (its step " + std::to_string(resumeNext_.step) + " changed " +
          resumeNext_.table + ", step " + std::to_string(step) + " is now a row of " + table +
          "); nothing was changed. Undo what it did with `dbtool undo " + conn_->UrlText() + " " +
          std::to_string(pass_.id) + "`, or give it up with `dbtool journal " + conn_->UrlText() + " --forget " +
          std::to_string(pass_.id) + "`, then run " + opt_.tool + " again");
    }
    seen = true;
    Count(Stats(table), resumeNext_.field, key, nkey, resumeNext_.before, resumeNext_.after);
    haveResumeNext_ = NextResumeChange();
  }
  (void)seen;
}

bool PassRunner::BeginStep(const std::string& table, const Value* key, size_t nkey,
                           const std::vector<std::string>& keyNames) {
  TableStats& t = Stats(table, &keyNames);
  return BeginStepAt(static_cast<size_t>(&t - tables_.data()), key, nkey);
}

bool PassRunner::BeginStepAt(size_t tableIndex, const Value* key, size_t nkey) {
  if (failed_)
    throw EDatabaseError("The pass stopped at a failed commit; run " + opt_.tool + " again to complete it");
  const int64_t n = ++step_;
  TableStats& t = tables_[tableIndex];
  const std::string& table = t.name;
  if (n <= resumeUpTo_) {
    ConsumeCommitted(n, table, key, nkey);
    if (n <= resumeUpTo_) return true;
  }
  if (store_ && !dry_ && nkey == 0)
    throw EDatabaseError("Table " + table + " has no primary key, so the pass journal cannot name its rows; give it "
                         "one, or run with DBJOURNAL=off");
  pending_.table = static_cast<size_t>(&t - tables_.data());
  pending_.key.assign(key, key + nkey);
  pending_.nfields = 0;
  pending_.columns.clear();
  return false;
}

void PassRunner::Journal(const std::string& field, const Value& before, const Value& after) {
  if (pending_.nfields == pending_.fields.size()) pending_.fields.emplace_back();
  auto& f = pending_.fields[pending_.nfields++];
  f.name = &field;
  f.before = before;
  f.after = after;
}

void PassRunner::StepDone() noexcept {
  // (2): the post is in the open transaction now.
  TableStats& t = tables_[pending_.table];
  lastRowTable_ = pending_.table;
  std::swap(lastRowKey_, pending_.key);   // the next step reuses the buffer
  for (size_t i = 0; i < pending_.nfields; ++i) {
    const auto& f = pending_.fields[i];
    Count(t, *f.name, lastRowKey_.data(), lastRowKey_.size(), f.before, f.after);
    if (store_ && !dry_)
      writer_.Add(step_, t.name, *f.name, lastRowKey_.data(), lastRowKey_.size(), f.before, f.after);
  }
  pendingStep_ = step_;
}

uint64_t PassRunner::EditStarted(engine::Cursor& cursor, std::vector<Value>& buffer, std::vector<int>& changed,
                                 std::vector<char>& isChanged) {
  if (dry_ && !overlay_.Empty()) {
    std::vector<Value> key;
    for (int k : cursor.KeyFields()) key.push_back(cursor.Get(k));
    if (overlay_.Find(RowHash(cursor.Name(), key.data(), key.size()), previewRow_))
      for (const auto& [col, v] : previewRow_) {
        buffer[col] = v;
        if (!isChanged[col]) {
          isChanged[col] = 1;
          changed.push_back(col);
        }
      }
  }
  return generation_;
}

PassJournal::PostAction PassRunner::Post(engine::Cursor& cursor, const std::vector<int>& changed,
                                         const Value* values, uint64_t generation) {
  if (generation != generation_) return PostAction::Drop;   // an edit of an earlier pass
  const auto& keyFields = cursor.KeyFields();
  Value key[16];
  const size_t nkey = std::min<size_t>(keyFields.size(), 16);
  for (size_t i = 0; i < nkey; ++i) key[i] = cursor.Get(keyFields[i]);
  // The cursor's table: looked up once per cursor (a new cursor is opened
  // before it posts, which forgets the last one, see RowVisited).
  if (postCursor_ != &cursor) {
    TableStats& t = Stats(cursor.Name());
    if (t.keyNames.empty())
      for (size_t i = 0; i < nkey; ++i) t.keyNames.push_back(cursor.Fields()[keyFields[i]].name);
    postCursor_ = &cursor;
    postTable_ = static_cast<size_t>(&t - tables_.data());
  }
  if (BeginStepAt(postTable_, key, nkey)) return PostAction::Drop;
  const auto& defs = cursor.Fields();
  uint64_t hash = 0;
  const PreviewOverlay::Row* previewed = nullptr;
  if (dry_) {
    hash = RowHash(cursor.Name(), key, nkey);
    if (overlay_.Find(hash, previewRow_)) previewed = &previewRow_;
  }
  for (int c : changed) {
    const Value* before = &cursor.Get(c);
    if (previewed)
      for (const auto& [col, v] : *previewed)
        if (col == c) before = &v;
    if (journal::SameValue(*before, values[c])) continue;
    Journal(defs[c].name, *before, values[c]);
    if (dry_) pending_.columns.push_back({c, values[c]});
  }
  if (dry_) {
    overlay_.Put(hash, pending_.columns);
    StepDone();
    return PostAction::Drop;
  }
  EnsureStarted();
  return PostAction::Write;
}

void PassRunner::EnsureStarted() {
  if (!store_ || dry_ || pass_.id) return;
  // In the transaction of the pass's first write, and claimed before that
  // commits, so that nobody else can see it unclaimed and take it for stopped.
  pass_.id = store_->PutPass(pass_, kVersion);
  passRowPending_ = true;
  if (!store_->Claim(pass_.id)) throw EDatabaseError("Cannot claim the new pass in " + conn_->UrlText());
  claimed_ = true;
}

void PassRunner::PostDone() noexcept { StepDone(); }

void PassRunner::PostFailed() noexcept {
  --step_;
  pending_.nfields = 0;
}

void PassRunner::RowVisited(const engine::Cursor& cursor, bool opened) noexcept {
  if (opened) postCursor_ = nullptr;   // a new cursor may sit where the last one was
  if (cursor.ReadOnly() || !cursor.HasRow()) return;   // queries: only tables are summed up
  // Open lands on the first row, and a First right after (other datasets
  // may open in between) lands there again: that row is read once.
  try {
    auto keyOf = [&] {
      std::vector<Value> key;
      for (int k : cursor.KeyFields()) key.push_back(cursor.Get(k));
      return key;
    };
    if (opened) {
      justOpened_.push_back({&cursor, keyOf()});
    } else if (!justOpened_.empty()) {
      auto it = std::find_if(justOpened_.begin(), justOpened_.end(), [&](const auto& e) { return e.first == &cursor; });
      if (it != justOpened_.end()) {
        const bool same = it->second == keyOf();
        justOpened_.erase(it);
        if (same) return;
      }
    }
  } catch (...) {
  }
  try {
    if (lastCursor_ != &cursor || tables_[lastTable_].name != cursor.Name()) {
      TableStats& t = Stats(cursor.Name());
      lastTable_ = static_cast<size_t>(&t - tables_.data());
      lastCursor_ = &cursor;
    }
    ++tables_[lastTable_].read;
  } catch (...) {
    // A count short by one is no reason to stop a pass.
  }
}

TableStats& PassRunner::Stats(const std::string& table, const std::vector<std::string>* keyNames) {
  for (auto& t : tables_)
    if (t.name == table) {
      if (keyNames && t.keyNames.empty()) t.keyNames = *keyNames;
      return t;
    }
  lastCursor_ = nullptr;   // the vector may move
  TableStats t;
  t.name = table;
  if (keyNames) t.keyNames = *keyNames;
  tables_.push_back(std::move(t));
  return tables_.back();
}

void PassRunner::Count(TableStats& t, const std::string& field, const Value* key, size_t nkey, const Value& before,
                       const Value& after) {
  ++t.changed;
  t.repeats->Add(Fnv(RowHash(t.name, key, nkey), field.data(), field.size()));
  int64_t a, b;
  if (journal::AsCount(before, a) && journal::AsCount(after, b)) {
    const int64_t d = a > b ? a - b : b - a;
    if (d > t.largest) {
      t.largest = d;
      t.largestText = DescribeKey(t.keyNames, key, nkey) + ": " + field + " " + ShowValue(before) + " -> " +
                      ShowValue(after);
    }
  }
}

// --- Commits ----------------------------------------------------------------

void PassRunner::WriteChunk() {
  engine::JournalChunk c;
  c.seq = seq_ + spilled_ + 1;
  c.lastStep = pendingStep_;
  c.count = writer_.Count();
  c.bytes = writer_.Bytes();
  store_->PutChunk(pass_.id, c);
  ++spilled_;
  writtenStep_ = pendingStep_;   // (2)
  writer_.Reset(writtenStep_);
}

bool PassRunner::Spill() noexcept {
  if (!store_ || dry_ || !pass_.id || !store_->WritesAtOnce() || !spillError_.empty()) return false;
  try {
    WriteChunk();
    return true;
  } catch (const std::exception& e) {
    spillError_ = e.what();
  } catch (...) {
    spillError_ = "out of memory";
  }
  return false;
}

void PassRunner::BeforeCommit() {
  if (!store_ || dry_ || !pass_.id) return;
  if (!spillError_.empty()) throw EDatabaseError(spillError_);
  if (writer_.Count() > 0 || pendingStep_ > writtenStep_) WriteChunk();
}

void PassRunner::Committed() noexcept {
  passRowPending_ = false;
  if (spilled_ > 0) {
    seq_ += spilled_;
    committedStep_ = writtenStep_;   // (1)
  }
  spilled_ = 0;
  writtenStep_ = committedStep_;
  writer_.Reset(committedStep_);
}

void PassRunner::RolledBack() noexcept {
  if (pendingStep_ > committedStep_ || writer_.Count() > 0) failed_ = true;
  if (passRowPending_) {
    // The pass's own row went with the transaction.
    passRowPending_ = false;
    if (claimed_) store_->Release(pass_.id);
    claimed_ = false;
    pass_.id = 0;
  }
  pendingStep_ = committedStep_;
  spilled_ = 0;
  spillError_.clear();
  writtenStep_ = committedStep_;
  writer_.Reset(committedStep_);
}

// --- Progress, stop, finish ---------------------------------------------------

void PassRunner::Progress(int64_t done, int64_t total, const std::string& label) {
  CheckStop();
  done_ = done;
  total_ = total;
  auto* o = rtl::CurrentProgressObserver();
  if (!o) return;
  if ((++progressCalls_ & 31) != 1 && done < total) return;   // the clock at every 32nd call
  const auto now = std::chrono::steady_clock::now();
  if (now - lastShown_ < std::chrono::milliseconds(100) && done < total) return;
  lastShown_ = now;
  label_ = label;
  o->Progress(done, total, opt_.unit, label);
}

void PassRunner::CheckStop() {
  if (const int sig = rtl::StopRequested()) [[unlikely]]
    Stop(sig);
}

std::string PassRunner::Where() const {
  std::string w;
  if (total_ > 0) w = Number(done_) + " of " + Number(total_) + " " + opt_.unit;
  if (!label_.empty()) w += (w.empty() ? "" : ", ") + label_;
  if (lastRowTable_ < tables_.size()) {
    const TableStats& t = tables_[lastRowTable_];
    w += (w.empty() ? "" : "; ") + std::string("last change: ") + t.name + " (" +
         DescribeKey(t.keyNames, lastRowKey_.data(), lastRowKey_.size()) + ")";
  }
  return w.empty() ? "before its first change" : w;
}

void PassRunner::Stop(int sig) {
  if (auto* o = rtl::CurrentProgressObserver()) o->Stopping();
  const char* by = sig == SIGTERM ? "SIGTERM" : "Ctrl-C";
  if (dry_) throw rtl::EPassStopped(opt_.tool + ": the preview was stopped by " + std::string(by) + " at " + Where() +
                                        "; nothing was changed",
                                    128 + sig);
  conn_->Commit();   // what is posted is kept, and journaled with it
  std::string m = opt_.tool + ": stopped by " + by + " at " + Where() + ". ";
  if (store_)
    m += "What it changed so far is committed and journaled (pass " + std::to_string(pass_.id) + "); run " +
         opt_.tool + " again to complete the pass, or undo it with `dbtool undo " + conn_->UrlText() + " " +
         std::to_string(pass_.id) + "`";
  else
    m += "What it changed so far is committed; the pass is not journaled, so a new run starts it again";
  throw rtl::EPassStopped(m, 128 + sig);
}

void PassRunner::Finish(const std::function<void()>& alsoInCommit) {
  if (finished_) return;
  CheckStop();
  if (store_ && !dry_ && pass_.id) {
    pass_.state = "finished";
    pass_.finished = Now();
    store_->PutPass(pass_, kVersion);
    if (alsoInCommit) alsoInCommit();
    // Prune: the newest passes are kept; an unfinished one always.
    const int64_t keep = keep_;
    auto passes = store_->Passes();
    std::vector<int64_t> old;
    int64_t kept = 0;
    for (auto it = passes.rbegin(); it != passes.rend(); ++it) {
      if (it->state == "running") continue;
      if (++kept > keep) old.push_back(it->id);
    }
    store_->DeletePasses(old);
    conn_->Commit();   // the last chunk, the finish and the pruning at once
  }
  finished_ = true;
  rtl::ReportPass(Summary());
}

std::string PassRunner::Summary() const {
  std::string s;
  const std::string url = conn_->UrlText();
  if (dry_)
    s = fmt::format("{}: preview (--dry-run) of a pass on {}: nothing was changed; the pass would change:\n", opt_.tool,
                    url);
  else if (store_ && !pass_.id)
    s = fmt::format("{}: pass {} on {}: nothing to change\n", opt_.tool, finished_ ? "finished" : "so far", url);
  else if (store_)
    s = fmt::format("{}: pass {} {} on {}{}\n", opt_.tool, pass_.id, finished_ ? "finished" : "so far", url,
                    resumed_ ? fmt::format(" (completes the pass an earlier run stopped; {} changes of it were "
                                           "committed before)",
                                           Number(resumeEarlier_))
                             : "");
  else
    s = fmt::format("{}: pass {} on {} (not journaled)\n", opt_.tool, finished_ ? "finished" : "so far", url);
  size_t w = 5;
  for (const auto& t : tables_) w = std::max(w, t.name.size());
  s += fmt::format("  {:<{}}  {:>12}  {:>12}  {:>16}  {}\n", "table", w, "rows read", "rows changed",
                   "more than once", "largest change");
  for (const auto& t : tables_) {
    const int64_t repeated = t.repeats->Repeated();
    std::string line = fmt::format("  {:<{}}  {:>12}  {:>12}  {:>16}  {}", t.name, w, Number(t.read),
                                   Number(t.changed), Number(repeated), t.largest >= 0 ? t.largestText : "");
    while (line.back() == ' ') line.pop_back();
    s += line + "\n";
  }
  if (resumed_ && step_ < resumeUpTo_)
    s += fmt::format("  note: the earlier run committed {} steps, this run found only {}\n", resumeUpTo_, step_);
  if (!resumeNote_.empty()) s += "  note: " + resumeNote_ + "\n";
  return s;
}

// ---------------------------------------------------------------------------
// TPass

TPass::TPass(const std::string& alias, const std::string& tool, const std::string& unit, Repeats repeats) {
  PassRunner::Options o;
  o.tool = tool;
  o.unit = unit;
  o.repeatable = repeats == Repeats::kHarmless;
  j_ = std::make_unique<PassRunner>(Connect(alias), o);
}
TPass::~TPass() = default;

void TPass::Progress(int64_t done, int64_t total, const std::string& label) {
  static_cast<PassRunner&>(*j_).Progress(done, total, label);
}
void TPass::Finish() { static_cast<PassRunner&>(*j_).Finish(); }
int64_t TPass::Id() const { return static_cast<PassRunner&>(*j_).Preview() ? 0 : static_cast<PassRunner&>(*j_).Id(); }
bool TPass::Resumed() const { return static_cast<PassRunner&>(*j_).Resumed(); }
std::string TPass::SummaryText() const { return static_cast<PassRunner&>(*j_).Summary(); }

// ---------------------------------------------------------------------------
// The journal for dbtool

namespace {

engine::JournalStore& StoreOf(engine::Connection& conn) {
  engine::JournalStore* store = conn.Journal();
  if (!store) throw EDatabaseError("The database " + conn.UrlText() + " keeps no pass journal");
  return *store;
}

}  // namespace

void SetPreviewMemoryRows(size_t rows) { PreviewRows() = rows; }

std::vector<PassInfo> ListPasses(const std::string& alias) {
  auto conn = Connect(alias);
  engine::JournalStore* store = CheckedStore(*conn);
  std::vector<PassInfo> out;
  if (!store) return out;
  for (auto& p : store->Passes()) {
    PassInfo i;
    const auto t = store->PassTotals(p.id);
    i.changes = t.changes;
    i.lastStep = t.lastStep;
    i.state = p.state;
    if (p.state == "running" && !conn->ReadOnly()) {
      if (store->Claim(p.id)) {
        store->Release(p.id);
        i.state = "stopped";
      }
    }
    i.pass = std::move(p);
    out.push_back(std::move(i));
  }
  return out;
}

void ForgetPass(const std::string& alias, int64_t id) {
  auto conn = Connect(alias);
  engine::JournalStore* store = CheckedStore(*conn);
  if (!store) throw EDatabaseError("The database " + conn->UrlText() + " has no pass journal");
  bool found = false;
  for (const auto& p : store->Passes()) found |= p.id == id;
  if (!found) throw EDatabaseError("The pass journal of " + conn->UrlText() + " has no pass " + std::to_string(id));
  if (!store->Claim(id))
    throw EDatabaseError("Pass " + std::to_string(id) + " is being run by another program now; wait for it to end");
  store->DeletePasses({id});
  conn->Commit();
  store->Release(id);
}

void ForgetJournal(const std::string& alias) {
  auto conn = Connect(alias);
  StoreOf(*conn).Drop();
  conn->Commit();
}

UndoResult UndoPass(const std::string& alias, int64_t id, bool force, std::FILE* out) {
  auto conn = Connect(alias);
  engine::JournalStore* store = CheckedStore(*conn);
  if (!store) throw EDatabaseError("The database " + conn->UrlText() + " keeps no pass journal");
  engine::JournalPass target;
  for (const auto& p : store->Passes())
    if (p.id == id) target = p;
  if (target.id == 0)
    throw EDatabaseError("The pass journal of " + conn->UrlText() + " has no pass " + std::to_string(id) +
                         " (see `dbtool journal " + conn->UrlText() + "`)");
  if (target.state == "undone")
    throw EDatabaseError("Pass " + std::to_string(id) + " was undone already; nothing was changed");
  if (!store->Claim(id))
    throw EDatabaseError("Pass " + std::to_string(id) + " of " + target.tool +
                         " is being run by another program now; nothing was changed. Wait for it to end");
  struct ReleaseClaim {
    engine::JournalStore* s;
    int64_t id;
    ~ReleaseClaim() { s->Release(id); }
  } release{store, id};

  PassRunner::Options o;
  o.tool = "undo";
  o.unit = "changes";
  o.target = id;
  PassRunner runner(conn, o);
  const auto totals = store->PassTotals(id);

  struct Open {
    std::unique_ptr<engine::Cursor> cursor;
    std::vector<std::string> keyNames;
  };
  std::unordered_map<std::string, Open> cursors;
  auto cursorFor = [&](const std::string& table) -> Open& {
    auto it = cursors.find(table);
    if (it != cursors.end()) return it->second;
    Open o2;
    o2.cursor = conn->OpenTable(table, {}, false);
    for (int k : o2.cursor->KeyFields()) o2.keyNames.push_back(o2.cursor->Fields()[k].name);
    return cursors.emplace(table, std::move(o2)).first->second;
  };
  auto fieldOf = [](engine::Cursor& c, const std::string& name) {
    const auto& f = c.Fields();
    for (size_t i = 0; i < f.size(); ++i)
      if (rtl::UpperCase(f[i].name) == rtl::UpperCase(name)) return static_cast<int>(i);
    throw EDatabaseError("Field " + name + " is no longer in table " + c.Name() + "; nothing more was undone");
  };

  UndoResult r;
  int64_t done = 0;
  // Chunks from the last back, each one's changes from its last back: a row
  // changed twice gets its first value back.
  {
    engine::JournalChunk c;
    int64_t seq = 0, last = 0;
    std::vector<std::pair<int64_t, int64_t>> seqBase;
    while (store->NextChunk(id, seq, false, c)) {
      seqBase.push_back({c.seq, last});
      last = c.lastStep;
      seq = c.seq;
    }
    engine::JournalChunk chunk;
    for (auto it = seqBase.rbegin(); it != seqBase.rend(); ++it) {
      if (!store->NextChunk(id, it->first + 1, true, chunk) || chunk.seq != it->first)
        throw EDatabaseError("The pass journal of " + conn->UrlText() + " lost a chunk of pass " +
                             std::to_string(id) + "; nothing more was undone");
      journal::ChunkReader reader(chunk.bytes, it->second, chunk.count,
                                  "The pass journal of " + conn->UrlText() + ", pass " + std::to_string(id));
      std::vector<journal::Change> changes;
      journal::Change ch;
      while (reader.Next(ch)) changes.push_back(ch);
      for (auto c2 = changes.rbegin(); c2 != changes.rend(); ++c2) {
        runner.Progress(++done, totals.changes, c2->table);
        Open& open = cursorFor(c2->table);
        engine::Cursor& cur = *open.cursor;
        if (runner.BeginStep(cur.Name(), c2->key.data(), c2->key.size(), open.keyNames)) continue;
        const std::string where =
            cur.Name() + " (" + DescribeKey(open.keyNames, c2->key.data(), c2->key.size()) + ") " + c2->field;
        if (!cur.FindKey(c2->key)) {
          ++r.missing;
          fmt::print(out, "  left alone: {}: the row is no longer there\n", where);
          runner.StepDone();
          continue;
        }
        runner.RowVisited(cur, false);
        const int f = fieldOf(cur, c2->field);
        cur.Lock();
        const Value now = cur.Get(f);
        if (!force && !journal::SameValue(now, c2->after)) {
          cur.Unlock();
          ++r.conflicts;
          fmt::print(out, "  left alone: {}: now {}, the pass left {} (--force puts back {})\n", where, ShowValue(now),
                     ShowValue(c2->after), ShowValue(c2->before));
          runner.StepDone();
          continue;
        }
        std::vector<Value> values(cur.Fields().size());
        values[f] = c2->before;
        runner.EnsureStarted();
        cur.Update({f}, values.data());
        runner.Journal(c2->field, now, c2->before);
        runner.StepDone();
        ++r.restored;
        conn->Tick();
      }
    }
  }
  cursors.clear();
  runner.Finish([&] {
    target.state = "undone";
    store->PutPass(target, kVersion);
  });
  return r;
}

}  // namespace db
