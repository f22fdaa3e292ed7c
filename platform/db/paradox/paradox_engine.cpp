// The Paradox engine's Connection and Cursor (paradox_engine.h).
#include "platform/db/paradox/paradox_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/db/errors.h"
#include "platform/db/lock_book.h"
#include "platform/db/lock_file.h"
#include "platform/db/machine_locks.h"
#include "platform/db/journal_codec.h"
#include "platform/db/paradox/px_journal.h"
#include "platform/db/paradox/table_file.h"
#include "platform/db/post_group.h"
#include "platform/db/table_check.h"

namespace db::paradox {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The folder's entries whose lower-case name is `lower`.
std::string FindEntry(const std::string& folder, const std::string& lower) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return "";
  std::string found;
  while (dirent* e = ::readdir(d))
    if (Lower(e->d_name) == lower) {
      found = e->d_name;
      break;
    }
  ::closedir(d);
  return found;
}

// Whether another process holds a byte-range or whole-file lock on the file: the sign that
// a Paradox engine elsewhere is using it now (a file left by a crash is not
// locked).
bool HeldByAnotherProgram(rtl::FileSystem& files, const std::string& path) {
  rtl::FileDescriptor fd = files.Open(path, O_RDONLY);
  if (!fd.Valid()) return false;
  bool held = false;
  if (files.LockHeld(fd.Get(), F_WRLCK, 0, 0, held) == 0 && held) return true;
  return files.WholeFileLockHeld(fd.Get(), held) == 0 && held;   // flock(2) counts as well
}

void CheckOtherEngines(rtl::FileSystem& files, const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> control;
  while (dirent* e = ::readdir(d)) {
    const std::string l = Lower(e->d_name);
    if (l == "pdoxusrs.net" || l == "paradox.net" || (l.size() > 4 && l.compare(l.size() - 4, 4, ".lck") == 0))
      control.push_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : control)
    if (HeldByAnotherProgram(files, folder + "/" + name))
      throw EDatabaseError("The Paradox tables in " + folder + " are in use by another program's database engine now (" +
                           name + " is locked); close that program first, or open the folder read-only (?mode=ro)");
}

class PxConnection;

struct TableState {
  std::unique_ptr<TableFile> file;
  std::string name;        // as stored
  int openShared = 0, openExclusive = 0;
  bool writeLocked = false;
};

class PxConnection : public engine::Connection,
                     private engine::Transactions,
                     public std::enable_shared_from_this<PxConnection> {
 public:
  PxConnection(const engine::Url& url, engine::QueryService& queries, rtl::FileSystem& files)
      : urlText_(url.text), folder_(url.path), queries_(queries), files_(files) {
    if (folder_.empty()) throw EDatabaseError("Paradox URL " + url.text + " names no folder");
    auto opt = [&](const char* k) {
      auto it = url.options.find(k);
      return it == url.options.end() ? std::string() : Lower(it->second);
    };
    readOnly_ = opt("mode") == "ro";
    sync_ = opt("sync") == "full";
    rtl::FileInfo st;
    const int err = files_.Stat(folder_, st);
    if (err != 0 || !st.folder)
      throw EDatabaseError("Paradox database " + folder_ + " is not a folder" + (err ? ": " + std::string(std::strerror(err)) : ""));
    if (!readOnly_) {
      if (::access(folder_.c_str(), W_OK) != 0) readOnly_ = true;
      else CheckOtherEngines(files_, folder_);
    }
    if (!readOnly_) {
      // Between machines: the folder's locks (machine_locks.h); this
      // machine's own lock file behind them.
      const std::string machine = MachineLocks::ThisMachine();
      machines_ = std::make_unique<MachineLocks>(folder_, machine, files_);
      if (!machines_->CannotWrite().empty()) {
        readOnly_ = true;
        readOnlyWhy_ = machines_->CannotWrite();
        machines_.reset();
      }
    }
    if (!readOnly_) {
      lockFile_ = std::make_unique<LockFile>(MachineLocks::MachineLockFilePath(folder_, machines_->Machine()), files_);
      lockFile_->SetBetweenMachines(machines_.get());
      book_ = std::make_unique<LockBook>(*lockFile_);
    }
    engine::Transactions& txns = *this;
    group_ = std::make_unique<engine::PostGroup>(txns, failurePending_, book_.get(), folder_);
  }
  ~PxConnection() override {
    if (!closed_ && group_) group_->SaveChanges();
  }

  const std::string& UrlText() const override { return urlText_; }
  bool ReadOnly() const override { return readOnly_; }
  std::unique_ptr<engine::Cursor> OpenTable(const std::string& name, const std::vector<std::string>& indexFields,
                                            bool exclusive) override;
  std::unique_ptr<engine::Cursor> OpenQuery(const std::string& sql) override {
    CheckOpen();
    return queries_.OpenQuery(*this, sql);
  }
  int SaveChanges() noexcept override { return closed_ ? EINVAL : group_->SaveChanges(); }
  void Commit() override { group_->Commit(); }
  void Tick() override { group_->Tick(); }
  void Idle() override {
    if (machines_) machines_->Poll();
    group_->Idle();
  }
  void CreateTable(const engine::TableDef& table) override;
  std::vector<std::string> TableNames() override;
  void DropTable(const std::string& name) override;
  std::vector<std::string> Check(const Progress& progress) override {
    std::vector<std::string> problems = engine::Connection::Check(progress);
    for (const auto& n : TableNames()) {
      const std::string why = Table(n)->file->CheckIndex();
      if (!why.empty()) problems.push_back("Table " + n + ": " + why);
    }
    return problems;
  }
  engine::JournalStore* Journal() override;
  void SetCommitHook(engine::CommitHook* hook) override {
    engine::Connection::SetCommitHook(hook);
    group_->SetCommitHook(hook);
  }
  void Close() override {
    if (closed_) return;
    const int rc = group_->SaveChanges();
    closed_ = true;
    tables_.clear();
    if (rc) group_->RaiseFailure();
  }

  // For cursors.
  const std::string& Folder() const { return folder_; }
  // Why nothing may be written: a mount without byte-range locks, or mode=ro.
  std::string ReadOnlyWhy() const { return readOnlyWhy_.empty() ? "database " + folder_ + " is open read-only (mode=ro)" : readOnlyWhy_; }
  engine::PostGroup& Group() { return *group_; }
  void CheckOpen() const {
    if (closed_) throw EDatabaseError("The connection to " + folder_ + " is closed");
  }
  std::shared_ptr<TableState> Table(const std::string& name);
  void Release(TableState& t, bool exclusive);
  // Joins the post group's transaction for a write to `t`, taking the
  // table's write lock (waiting up to 2 s for another process's commit);
  // throws when it stays busy.
  void BeginWrite(TableState& t);
  // Takes a record's lock for an edit: false when another user holds it.
  bool LockRecord(uint64_t table, LockId id) {
    if (!book_) throw EDatabaseError(readOnlyWhy_.empty() ? "Database " + folder_ + " is open read-only" : readOnlyWhy_);
    return group_->Lock(table, id);
  }

 protected:
  void RaiseFailure() override { group_->RaiseFailure(); }

 private:
  // engine::Transactions: a transaction is the set of tables written since
  // it began; each commits through its journal.
  void BeginTransaction() override {}
  int CommitTransaction(std::string& reason) noexcept override {
    int rc = 0;
    size_t committed = 0;
    // The pass journal's chunk goes first, synced, as pending; it is marked
    // committed once every table is (px_journal.h).
    if (journal_) {
      try {
        journal_->BeforeTablesCommit();
      } catch (const EDatabaseError& e) {
        rc = e.ErrorCode() ? e.ErrorCode() : EIO;
        reason = e.what();
      }
    }
    for (auto& t : writing_) {
      try {
        if (rc == 0) {
          t->file->Commit();
          ++committed;
        } else {
          t->file->Discard();
        }
      } catch (const EDatabaseError& e) {
        rc = e.ErrorCode() ? e.ErrorCode() : EIO;
        reason = e.what();
      } catch (const std::exception& e) {
        rc = EIO;
        reason = e.what();
      }
    }
    if (journal_) journal_->AfterTablesCommit(committed, writing_.size());
    ReleaseWriteLocks();
    if (journal_) journal_->MaybeCompact();
    return rc;
  }
  void RollbackTransaction() noexcept override {
    if (journal_) journal_->RolledBack();
    for (auto& t : writing_) {
      try {
        t->file->Discard();
      } catch (...) {
      }
    }
    ReleaseWriteLocks();
  }
  bool OthersWaiting() noexcept override { return lockFile_ && lockFile_->OthersWaiting(); }
  // The blocks a transaction changes stay in memory until its commit.
  int64_t MaxPosts() noexcept override { return 32768; }
  void LetWaitersIn() noexcept override {
    if (!lockFile_) return;
    const uint64_t turns = lockFile_->TurnsGranted();
    const int64_t until = engine::MonotonicNs() + 40'000'000;
    while (lockFile_->TurnsGranted() == turns && lockFile_->OthersWaiting() && engine::MonotonicNs() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  void ReleaseWriteLocks() noexcept {
    for (auto& t : writing_) {
      if (t->writeLocked && lockFile_) lockFile_->TableUnlock(WriteLockName(*t));
      t->writeLocked = false;
    }
    writing_.clear();
  }
  static std::string WriteLockName(const TableState& t) { return t.name + "\x01writing"; }

  std::string urlText_, folder_;
  engine::QueryService& queries_;   // not owned: lives as long as the program
  rtl::FileSystem& files_;
  bool readOnly_ = false, sync_ = false, closed_ = false;
  std::string readOnlyWhy_;
  std::unique_ptr<MachineLocks> machines_;   // before the lock file, which uses it
  std::unique_ptr<LockFile> lockFile_;
  std::unique_ptr<LockBook> book_;
  std::unique_ptr<engine::PostGroup> group_;
  std::map<std::string, std::shared_ptr<TableState>> tables_;
  std::vector<std::shared_ptr<TableState>> writing_;
  std::unique_ptr<PxJournal> journal_;   // after the lock file: it uses it to the end
};

engine::JournalStore* PxConnection::Journal() {
  CheckOpen();
  if (!journal_) {
    PxJournal::Hooks h;
    h.inTxn = [this] { return !writing_.empty(); };
    h.judge = [this](const journal::Change& c) {
      // What the row of `c` holds now, read through the table's primary key.
      auto cur = OpenTable(c.table, {}, false);
      int field = -1;
      const auto& defs = cur->Fields();
      for (size_t i = 0; i < defs.size(); ++i)
        if (Lower(defs[i].name) == Lower(c.field)) field = static_cast<int>(i);
      if (field < 0 || !cur->FindKey(c.key)) return -1;
      const Value& now = cur->Get(field);
      if (journal::SameValue(now, c.after)) return 1;
      if (journal::SameValue(now, c.before)) return 0;
      return -1;
    };
    h.rollForward = [this](const std::vector<journal::Change>& changes) {
      // Completes a commit that died between two tables; the pass's own hook
      // (if one is set) must not journal these writes again.
      engine::CommitHook* hook = CurrentCommitHook();
      group_->SetCommitHook(nullptr);
      struct Restore {
        engine::PostGroup& g;
        engine::CommitHook* h;
        ~Restore() { g.SetCommitHook(h); }
      } restore{*group_, hook};
      // Each row stays locked until its value is committed.
      std::vector<std::unique_ptr<engine::Cursor>> held;
      for (const auto& c : changes) {
        auto cur = OpenTable(c.table, {}, false);
        const auto& defs = cur->Fields();
        std::vector<Value> values(defs.size());
        int field = -1;
        for (size_t i = 0; i < defs.size(); ++i)
          if (Lower(defs[i].name) == Lower(c.field)) field = static_cast<int>(i);
        if (field < 0 || !cur->FindKey(c.key)) continue;
        cur->Lock();
        values[static_cast<size_t>(field)] = c.after;
        cur->Update({field}, values.data());
        held.push_back(std::move(cur));
      }
      group_->Commit();
      for (auto& cur : held) cur->Unlock();
    };
    journal_ = std::make_unique<PxJournal>(folder_, urlText_, lockFile_.get(), std::move(h), sync_, files_);
  }
  return journal_.get();
}

void PxConnection::BeginWrite(TableState& t) {
  CheckOpen();
  if (readOnly_) throw EDatabaseError(ReadOnlyWhy());
  group_->BeginWrite();
  if (t.writeLocked) return;
  // Another process's commit of this table takes a few milliseconds, and a
  // session of this layer holding the table hears that we wait and commits
  // within ~20 ms; the deadline only ends a wait that something blocks
  // (a loaded machine can keep us waiting a few seconds).
  const int64_t deadline = engine::MonotonicNs() + 10'000'000'000;
  bool waited = false;
  while (!lockFile_->TryTableLock(WriteLockName(t), true)) {
    if (engine::MonotonicNs() > deadline) {
      const std::string others = machines_->OtherMachineNames();
      throw EDatabaseError("Table " + t.name + " in " + folder_ + " is being written by another program" +
                               (others.empty() ? "" : " (here or on the machine " + others + "; it was waited for at most 10 s; "
                                                      "if that machine has stopped, the file server gives its locks up when "
                                                      "its lease ends, about two minutes)") + "; try again",
                           EBUSY);
    }
    lockFile_->WaitingForTurn();
    waited = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (waited) lockFile_->GotTurn();
  t.writeLocked = true;
  writing_.push_back(tables_[Lower(t.name)]);
  t.file->Refresh();
}

std::shared_ptr<TableState> PxConnection::Table(const std::string& name) {
  CheckOpen();
  std::string l = Lower(name);
  if (l.size() > 3 && l.compare(l.size() - 3, 3, ".db") == 0) l.resize(l.size() - 3);
  auto it = tables_.find(l);
  if (it != tables_.end()) return it->second;
  const std::string file = FindEntry(folder_, l + ".db");
  if (file.empty()) throw EDatabaseError("Table " + name + " does not exist in " + folder_);
  std::string px = FindEntry(folder_, l + ".px");
  if (px.empty()) px = file.substr(0, file.size() - 3) + (file[file.size() - 2] == 'D' ? ".PX" : ".px");
  auto t = std::make_shared<TableState>();
  t->file = std::make_unique<TableFile>(folder_ + "/" + file, folder_ + "/" + px, readOnly_, sync_, files_);
  // Another machine's commits are read under the table's commit byte; a
  // reader that takes no part in the folder's locks always reads so.
  MachineLocks* m = machines_.get();
  t->file->SetCoherentReads([m] { return !m || m->OtherMachines(); });
  t->name = file.substr(0, file.size() - 3);
  tables_[l] = t;
  return t;
}

void PxConnection::Release(TableState& t, bool exclusive) {
  if (exclusive) --t.openExclusive;
  else --t.openShared;
  if (!lockFile_) return;
  if (t.openExclusive == 0 && t.openShared == 0) lockFile_->TableUnlock(t.name);
  else if (exclusive && t.openExclusive == 0) lockFile_->TryTableLock(t.name, false);
}

std::vector<std::string> PxConnection::TableNames() {
  CheckOpen();
  std::vector<std::string> names;
  DIR* d = ::opendir(folder_.c_str());
  if (!d) throw EDatabaseError("Cannot list " + folder_ + ": " + std::strerror(errno));
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() > 3 && Lower(n.substr(n.size() - 3)) == ".db") names.push_back(n.substr(0, n.size() - 3));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void PxConnection::DropTable(const std::string& name) {
  CheckOpen();
  if (readOnly_) throw EDatabaseError("Cannot drop table " + name + ": " + folder_ + " is open read-only");
  std::string l = Lower(name);
  if (l.size() > 3 && l.compare(l.size() - 3, 3, ".db") == 0) l.resize(l.size() - 3);
  const std::string file = FindEntry(folder_, l + ".db");
  if (file.empty()) throw EDatabaseError("Table " + name + " does not exist in " + folder_);
  auto it = tables_.find(l);
  if (it != tables_.end()) {
    if (it->second->openShared || it->second->openExclusive)
      throw EDatabaseError("Table " + name + " is open and cannot be dropped");
    tables_.erase(it);
  }
  const std::string stored = file.substr(0, file.size() - 3);
  if (lockFile_ && !lockFile_->TryTableLock(stored, true))
    throw EDatabaseError("Table " + stored + " is in use by another program and cannot be dropped");
  // The index first: a .DB without its .PX is still a table (the index is
  // rebuilt), a .PX alone is nothing.
  for (const std::string ext : {".px", ".db-journal"}) {
    const std::string f = FindEntry(folder_, l + ext);
    if (!f.empty()) files_.Remove(folder_ + "/" + f);
  }
  const int err = files_.Remove(folder_ + "/" + file);
  if (lockFile_) lockFile_->TableUnlock(stored);
  if (err != 0) throw EDatabaseError("Cannot drop table " + stored + " in " + folder_ + ": " + std::strerror(err));
}

void PxConnection::CreateTable(const engine::TableDef& def) {
  CheckOpen();
  if (readOnly_) throw EDatabaseError("Cannot create table " + def.name + ": " + folder_ + " is open read-only");
  if (def.name.empty() || def.name.find('/') != std::string::npos || def.name.size() > 64)
    throw EDatabaseError("Cannot create a Paradox table named '" + def.name + "'");
  if (!FindEntry(folder_, Lower(def.name) + ".db").empty())
    throw EDatabaseError("Table " + def.name + " exists already in " + folder_);
  Header h;
  h.fileType = def.primaryKey.empty() ? kUnkeyedDb : kKeyedDb;
  h.version = 0x0B;
  h.codePage = 1252;
  h.sortOrder = 0;   // "ascii": keys in byte order, as this engine compares them
  h.autoInc = 1;
  h.headerSize = 2048;
  h.tableName = def.name + ".DB";
  // Paradox keeps the key fields first, in key order.
  std::vector<const engine::FieldDef*> order;
  for (const auto& k : def.primaryKey) {
    auto f = std::find_if(def.fields.begin(), def.fields.end(), [&](const engine::FieldDef& fd) { return Lower(fd.name) == Lower(k); });
    if (f == def.fields.end()) throw EDatabaseError("Table " + def.name + ": key field " + k + " is not among its fields");
    order.push_back(&*f);
  }
  for (const auto& f : def.fields)
    if (std::find(order.begin(), order.end(), &f) == order.end()) order.push_back(&f);
  int offset = 0, nameBytes = 0;
  for (const auto* f : order) {
    auto pf = FieldFor(f->type, f->size);
    if (!pf) throw EDatabaseError("Table " + def.name + ", field " + f->name + ": Paradox tables have no field of type " + FieldTypeName(f->type) + (f->type == TFieldType::ftString ? " longer than 255 characters" : ""));
    if (f->name.empty() || f->name.size() > 25) throw EDatabaseError("Table " + def.name + ": field name '" + f->name + "' is not a valid Paradox field name (1 to 25 characters)");
    pf->name = f->name;
    pf->offset = offset;
    offset += pf->size;
    nameBytes += static_cast<int>(f->name.size()) + 1;
    h.fields.push_back(*pf);
  }
  h.keyFields = static_cast<int>(def.primaryKey.size());
  h.recordSize = offset;
  h.blockSize = offset < 80 ? 2048 : offset < 400 ? 4096 : 16384;
  if (offset > h.blockSize - 6) throw EDatabaseError("Table " + def.name + ": records of " + std::to_string(offset) + " bytes are too long for Paradox");
  const int need = 0x78 + 6 * static_cast<int>(h.fields.size()) + 4 + 79 + nameBytes + 2 * static_cast<int>(h.fields.size()) + 8;
  while (h.headerSize < need) h.headerSize += 2048;
  std::string base = folder_ + "/" + def.name;
  TableFile::Create(base + ".DB", base + ".PX", h, files_);
}

// ---------------------------------------------------------------------------
// The cursor

class PxCursor : public engine::Cursor {
 public:
  PxCursor(std::shared_ptr<PxConnection> conn, std::shared_ptr<TableState> t, std::vector<int> order, bool exclusive)
      : conn_(std::move(conn)), t_(std::move(t)), exclusive_(exclusive), reg_(this) {
    const Header& h = t_->file->Head();
    name_ = t_->name;
    lockSeed_ = TableLockSeed(name_);
    for (const auto& f : h.fields) fields_.push_back({f.name, KindOf(f), f.type == PxType::Alpha ? f.size : 0, false});
    if (h.Keyed())
      for (int i = 0; i < h.keyFields; ++i) keyFields_.push_back(i);
    orderFields_ = order;
    primary_ = order.empty() || (order.size() <= keyFields_.size() && std::equal(order.begin(), order.end(), keyFields_.begin()));
    if (primary_ && order.empty()) orderFields_ = keyFields_;
    for (int f : orderFields_) orderBytes_ += h.fields[static_cast<size_t>(f)].size;
    row_.assign(fields_.size(), Value{});
    Resync(true);
  }
  ~PxCursor() override {
    if (locked_) Unlock();
    conn_->Release(*t_, exclusive_);
  }

  engine::Connection& Owner() const override { return *conn_; }
  const std::string& Name() const override { return name_; }
  const std::vector<engine::FieldDef>& Fields() const override { return fields_; }
  const std::vector<int>& OrderFields() const override { return orderFields_; }
  const std::vector<int>& KeyFields() const override { return keyFields_; }
  bool ReadOnly() const override { return conn_->ReadOnly() || t_->file->ReadOnly(); }

  void SetRange(const std::vector<Value>& leading, bool none) override {
    Look();
    ForgetRow();
    rangeNone_ = none;
    rangeKey_.clear();
    rangeOk_ = !none;
    if (!none && !leading.empty()) rangeOk_ = KeyBytes(leading, rangeKey_);
    Bounds();
  }
  bool First() override {
    Look();
    return Land(lo_ < hi_ ? lo_ : -1);
  }
  bool Last() override {
    Look();
    return Land(lo_ < hi_ ? hi_ - 1 : -1);
  }
  bool Next() override {
    conn_->Tick();
    Check();
    if (idx_ < 0 || idx_ + 1 >= hi_) return false;
    return Land(idx_ + 1);
  }
  bool Prior() override {
    conn_->Tick();
    Check();
    if (idx_ < 0 || idx_ - 1 < lo_) return false;
    return Land(idx_ - 1);
  }
  bool HasRow() const override { return idx_ >= 0; }
  int64_t RecNo() override {
    Check();
    return idx_ < 0 ? 0 : idx_ - lo_ + 1;
  }
  int64_t Count() override {
    Check();
    return hi_ - lo_;
  }
  bool FindKey(const std::vector<Value>& leading) override {
    Look();
    std::vector<uint8_t> key;
    if (!KeyBytes(leading, key)) return false;
    const int64_t i = std::max(lo_, OrderBound(key, false));
    if (i >= hi_ || std::memcmp(OrderKey(i).data(), key.data(), key.size()) != 0) return false;
    return Land(i);
  }
  bool Locate(int field, const Value& value) override {
    Look();
    const PxField& f = t_->file->Head().fields[static_cast<size_t>(field)];
    std::vector<uint8_t> rec(static_cast<size_t>(t_->file->Head().recordSize), 0);
    try {
      EncodeField(f, value, rec.data(), t_->file->Cp(), name_);
    } catch (const EDatabaseError&) {
      return false;   // no record can hold that value
    }
    if (!orderFields_.empty() && orderFields_[0] == field && rangeKey_.empty()) {
      std::vector<uint8_t> key(rec.begin() + f.offset, rec.begin() + f.offset + f.size);
      const int64_t i = OrderBound(key, false);
      if (i < hi_ && std::memcmp(OrderKey(i).data(), key.data(), key.size()) == 0) return Land(i);
      return false;
    }
    for (int64_t i = lo_; i < hi_; ++i)
      if (std::memcmp(t_->file->Record(Pos(i)) + f.offset, rec.data() + f.offset, static_cast<size_t>(f.size)) == 0) return Land(i);
    return false;
  }

  const Value& Get(int field) const override { return idx_ >= 0 ? row_[static_cast<size_t>(field)] : null_; }
  std::string DescribeKey() const override {
    if (idx_ < 0) return "(no record)";
    if (keyFields_.empty()) return "record " + std::to_string(Pos(idx_) + 1);
    std::string s;
    for (size_t i = 0; i < keyFields_.size(); ++i)
      s += (i ? ", " : "") + fields_[static_cast<size_t>(keyFields_[i])].name + "=" + ValueForMessage(row_[static_cast<size_t>(keyFields_[i])]);
    return s;
  }

  void Lock() override {
    CheckWritable();
    if (idx_ < 0) throw EDatabaseError("Cannot edit: table " + name_ + " has no current record");
    if (locked_) return;
    const LockId id = CurrentLockId();
    if (!conn_->LockRecord(lockSeed_, id))
      throw EDatabaseError("Record locked by another user. Table: " + name_ + ", key: " + DescribeKey(), EBUSY);
    locked_ = true;
    lockedId_ = id;
    // Bring the row up to date now that no one else may change it (while we
    // hold the table's write lock, no one else can have committed).
    if ((!t_->writeLocked && t_->file->Refresh()) || stamp_ != t_->file->Stamp()) {
      Resync(false);
      if (idx_ < 0 || !SameRecord()) {
        Unlock();
        throw EDatabaseError("Record deleted by another user. Table: " + name_ + ", key: " + DescribeKey());
      }
    } else {
      Land(idx_);
    }
  }
  void Unlock() override {
    if (!locked_) return;
    locked_ = false;
    conn_->Group().EditCancelled(lockedId_);
  }
  void Update(const std::vector<int>& fields, const Value* values) override {
    CheckWritable();
    if (idx_ < 0) throw EDatabaseError("Cannot post: table " + name_ + " has no current record");
    std::vector<uint8_t> rec = rec_;
    const Header& h = t_->file->Head();
    for (int f : fields) EncodeField(h.fields[static_cast<size_t>(f)], values[f], rec.data(), t_->file->Cp(), name_);
    conn_->BeginWrite(*t_);
    // Taking the table's write lock reloads the table when another program
    // committed meanwhile: find the record again by its key.
    if (stamp_ != t_->file->Stamp()) {
      Resync(false);
      if (idx_ < 0 || !SameRecord() ||
          (t_->file->KeySize() && std::memcmp(t_->file->Record(Pos(idx_)), rec_.data(), static_cast<size_t>(t_->file->KeySize())) != 0))
        throw EDatabaseError("Record deleted by another user. Table: " + name_ + ", key: " + DescribeKey());
      // The fields we do not write keep what the file holds now.
      rec = rec_;
      for (int f : fields) EncodeField(h.fields[static_cast<size_t>(f)], values[f], rec.data(), t_->file->Cp(), name_);
    }
    const int ks = t_->file->KeySize();
    int64_t pos = Pos(idx_);
    if (ks && std::memcmp(rec.data(), rec_.data(), static_cast<size_t>(ks)) != 0) {
      const int64_t at = t_->file->Bound(rec.data(), ks, false);
      if (at < t_->file->Count() && std::memcmp(t_->file->Record(at), rec.data(), static_cast<size_t>(ks)) == 0)
        throw EDatabaseError("Key violation: table " + name_ + " already holds a record with that key; nothing was written");
      t_->file->Erase(pos);
      pos = t_->file->Insert(rec.data());
    } else {
      t_->file->Overwrite(pos, rec.data());
    }
    Reposition(pos);
    if (locked_) {
      locked_ = false;
      conn_->Group().EditPosted(lockSeed_, lockedId_);
    }
    conn_->Group().Posted([&] { return name_ + " (" + DescribeKey() + ")"; });
  }
  void Insert(const std::vector<int>& fields, const Value* values) override {
    CheckWritable();
    const Header& h = t_->file->Head();
    std::vector<uint8_t> rec(static_cast<size_t>(h.recordSize), 0);
    std::vector<char> given(fields_.size(), 0);
    for (int f : fields) {
      EncodeField(h.fields[static_cast<size_t>(f)], values[f], rec.data(), t_->file->Cp(), name_);
      given[static_cast<size_t>(f)] = !IsNullValue(values[f]);
    }
    conn_->BeginWrite(*t_);
    if (stamp_ != t_->file->Stamp()) Resync(false);
    for (size_t f = 0; f < h.fields.size(); ++f)
      if (h.fields[f].type == PxType::AutoInc && !given[f])
        EncodeInt(rec.data() + h.fields[f].offset, 4, t_->file->NextAutoInc());
    const int64_t pos = t_->file->Insert(rec.data());
    Reposition(pos);
    conn_->Group().Posted([&] { return name_ + " (" + DescribeKey() + ", new)"; });
  }
  void Delete() override {
    Lock();
    conn_->BeginWrite(*t_);
    const std::string described = name_ + " (" + DescribeKey() + ", deleted)";
    const int64_t keep = idx_;
    t_->file->Erase(Pos(idx_));
    locked_ = false;
    conn_->Group().EditPosted(lockSeed_, lockedId_);
    Resync(false, /*keepIndex=*/true, keep);
    conn_->Group().Posted([&] { return described; });
  }

 private:
  void CheckWritable() const {
    conn_->CheckOpen();
    if (ReadOnly())
      throw EDatabaseError("Cannot modify table " + name_ + ": " + (t_->file->ReadOnly() && !conn_->ReadOnly() ? "the file " + t_->file->Path() + " is read-only" : conn_->ReadOnlyWhy()));
  }
  // A record's lock, named by the table and its key values (every value of
  // a table without a key).
  LockId CurrentLockId() const {
    if (keyFields_.empty()) return RecordLockId(lockSeed_, row_.data(), row_.size());
    return RecordLockId(lockSeed_, row_.data(), keyFields_.size());   // the key fields come first
  }
  // Positions in the visiting order map to positions in the file.
  int64_t Pos(int64_t i) const { return primary_ ? i : perm_[static_cast<size_t>(i)]; }
  std::vector<uint8_t> OrderKey(int64_t i) const {
    const uint8_t* r = t_->file->Record(Pos(i));
    std::vector<uint8_t> k;
    for (int f : orderFields_) {
      const PxField& fd = t_->file->Head().fields[static_cast<size_t>(f)];
      k.insert(k.end(), r + fd.offset, r + fd.offset + fd.size);
    }
    return k;
  }
  // Encoded bytes of a prefix of the order fields; false when a value cannot
  // be stored in its field (so no record can match it).
  bool KeyBytes(const std::vector<Value>& leading, std::vector<uint8_t>& out) const {
    const Header& h = t_->file->Head();
    std::vector<uint8_t> rec(static_cast<size_t>(h.recordSize), 0);
    out.clear();
    for (size_t i = 0; i < leading.size() && i < orderFields_.size(); ++i) {
      const PxField& f = h.fields[static_cast<size_t>(orderFields_[i])];
      try {
        EncodeField(f, leading[i], rec.data(), t_->file->Cp(), name_);
      } catch (const EDatabaseError&) {
        return false;
      }
      out.insert(out.end(), rec.begin() + f.offset, rec.begin() + f.offset + f.size);
    }
    return true;
  }
  int64_t OrderBound(const std::vector<uint8_t>& key, bool upper) const {
    if (key.empty()) return upper ? static_cast<int64_t>(Total()) : 0;
    if (primary_ && !keyFields_.empty()) return t_->file->Bound(key.data(), static_cast<int>(key.size()), upper);
    int64_t lo = 0, hi = Total();
    while (lo < hi) {
      const int64_t mid = (lo + hi) / 2;
      const int c = std::memcmp(OrderKey(mid).data(), key.data(), key.size());
      if (upper ? c <= 0 : c < 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
  int64_t Total() const { return primary_ ? t_->file->Count() : static_cast<int64_t>(perm_.size()); }
  void Bounds() {
    if (!rangeOk_) {
      lo_ = hi_ = 0;
      return;
    }
    lo_ = OrderBound(rangeKey_, false);
    hi_ = rangeKey_.empty() ? Total() : OrderBound(rangeKey_, true);
  }
  // The in-memory index of a secondary order: positions sorted by the order
  // fields' bytes, then by position (which is key order).
  void BuildPerm() {
    const int64_t n = t_->file->Count();
    std::vector<std::pair<std::vector<uint8_t>, int64_t>> keys;
    keys.reserve(static_cast<size_t>(n));
    perm_.clear();
    for (int64_t p = 0; p < n; ++p) {
      const uint8_t* r = t_->file->Record(p);
      std::vector<uint8_t> k;
      for (int f : orderFields_) {
        const PxField& fd = t_->file->Head().fields[static_cast<size_t>(f)];
        k.insert(k.end(), r + fd.offset, r + fd.offset + fd.size);
      }
      keys.emplace_back(std::move(k), p);
    }
    std::sort(keys.begin(), keys.end());
    for (auto& k : keys) perm_.push_back(k.second);
  }
  uint64_t OrderStamp() const {
    uint64_t s = t_->file->Stamp() * 1000003;
    if (!primary_)
      for (int f : orderFields_) s += t_->file->FieldStamp(f) * 31;
    return s;
  }
  // Another process's commit (seen at seeks and locks) or one of ours.
  void Look() {
    conn_->CheckOpen();
    conn_->Tick();
    t_->file->Refresh();
    Check();
  }
  void Check() {
    conn_->CheckFailure();
    if (stamp_ != t_->file->Stamp() || orderStamp_ != OrderStamp()) Resync(false);
  }
  // Rebuilds what the cursor derived from the table and finds its row again
  // by its key (or, after a delete, keeps its place).
  void Resync(bool initial, bool keepIndex = false, int64_t keep = 0) {
    stamp_ = t_->file->Stamp();
    if (!primary_) BuildPerm();
    orderStamp_ = OrderStamp();
    Bounds();
    if (initial || idx_ < 0) {
      if (!keepIndex) return ForgetRow();
    }
    if (keepIndex) {
      const int64_t i = keep < hi_ ? keep : hi_ - 1;
      Land(i >= lo_ ? i : -1);
      return;
    }
    int64_t pos = -1;
    if (const int ks = t_->file->KeySize()) {
      const int64_t at = t_->file->Bound(rec_.data(), ks, false);
      if (at < t_->file->Count() && std::memcmp(t_->file->Record(at), rec_.data(), static_cast<size_t>(ks)) == 0) pos = at;
    } else {
      pos = std::min<int64_t>(Pos(idx_), t_->file->Count() - 1);
    }
    if (pos < 0) {
      // Gone: stay near where it was.
      const int64_t i = std::min(idx_, hi_ - 1);
      Land(i >= lo_ ? i : -1);
      return;
    }
    Reposition(pos);
  }
  void Reposition(int64_t pos) {
    stamp_ = t_->file->Stamp();
    if (!primary_ && orderStamp_ != OrderStamp()) BuildPerm();
    orderStamp_ = OrderStamp();
    Bounds();
    int64_t i = pos;
    if (!primary_) i = std::find(perm_.begin(), perm_.end(), pos) - perm_.begin();
    Land(i);
  }
  bool SameRecord() const {
    const int ks = t_->file->KeySize();
    return ks ? true : std::memcmp(t_->file->Record(Pos(idx_)), rec_.data(), rec_.size()) == 0;
  }
  void ForgetRow() {
    idx_ = -1;
    for (auto& v : row_) v = Value{};
  }
  bool Land(int64_t i) {
    if (i < 0 || i >= Total()) {
      ForgetRow();
      return false;
    }
    const int64_t was = idx_;
    idx_ = i;
    const uint8_t* r = t_->file->Record(Pos(i));
    rec_.assign(r, r + t_->file->Head().recordSize);
    const Header& h = t_->file->Head();
    try {
      for (size_t f = 0; f < h.fields.size(); ++f) row_[f] = t_->file->Decode(h.fields[f], rec_.data());
    } catch (...) {
      // A record that cannot be read is not landed on: the cursor stays where it was.
      if (was >= 0 && was != i && was < Total()) Land(was);
      else ForgetRow();
      throw;
    }
    return true;
  }

  std::shared_ptr<PxConnection> conn_;
  std::shared_ptr<TableState> t_;
  bool exclusive_;
  engine::CursorRegistration reg_;
  std::string name_;
  uint64_t lockSeed_ = 0;   // TableLockSeed(name_), for every record's lock
  std::vector<engine::FieldDef> fields_;
  std::vector<int> orderFields_, keyFields_;
  bool primary_ = true;
  int orderBytes_ = 0;
  std::vector<int64_t> perm_;
  uint64_t stamp_ = 0, orderStamp_ = 0;
  std::vector<uint8_t> rangeKey_;
  bool rangeNone_ = false, rangeOk_ = true;
  int64_t lo_ = 0, hi_ = 0, idx_ = -1;
  std::vector<uint8_t> rec_;
  std::vector<Value> row_;
  bool locked_ = false;
  LockId lockedId_ = 0;
  Value null_;
};

std::unique_ptr<engine::Cursor> PxConnection::OpenTable(const std::string& name, const std::vector<std::string>& indexFields,
                                                        bool exclusive) {
  auto t = Table(name);
  const Header& h = t->file->Head();
  std::vector<int> order;
  for (const auto& n : indexFields) {
    auto f = std::find_if(h.fields.begin(), h.fields.end(), [&](const PxField& pf) { return Lower(pf.name) == Lower(n); });
    if (f == h.fields.end()) throw EDatabaseError("Table " + t->name + " has no field " + n + " to order by");
    order.push_back(static_cast<int>(f - h.fields.begin()));
  }
  if (lockFile_) {
    if (exclusive) {
      if (t->openExclusive == 0 && !lockFile_->TryTableLock(t->name, true))
        throw EDatabaseError("Table " + t->name + " is in use by another program and cannot be opened exclusively");
    } else if (t->openExclusive == 0 && t->openShared == 0 && !lockFile_->TryTableLock(t->name, false)) {
      throw EDatabaseError("Table " + t->name + " is opened exclusively by another program");
    }
  }
  if (exclusive) ++t->openExclusive;
  else ++t->openShared;
  try {
    return std::make_unique<PxCursor>(shared_from_this(), t, order, exclusive);
  } catch (...) {
    Release(*t, exclusive);
    throw;
  }
}

}  // namespace

std::shared_ptr<engine::Connection> Open(const engine::Url& url, engine::QueryService& queries,
                                         rtl::FileSystem& files) {
  return std::make_shared<PxConnection>(url, queries, files);
}

void RegisterEngine(engine::QueryService& queries) {
  engine::RegisterEngine("paradox", [&queries](const engine::Url& url) {
    return Open(url, queries, rtl::FileSystem::Default());
  });
}

namespace testing {
void SetCommitInterval(int milliseconds) {
  engine::GroupLimits limits;
  if (milliseconds > 0) {
    // Every group is due that old, and no pause follows (tests only).
    limits.maxBusyNs = limits.minHoldNs = int64_t{milliseconds} * 1'000'000;
    limits.quietNs = 0;
    if (milliseconds >= 3'600'000) limits.maxPosts = INT64_MAX;
  }
  engine::PostGroup::SetDefaultLimits(limits);
}
}  // namespace testing

}  // namespace db::paradox
