// The Paradox engine's connection (paradox_engine.h): opening a folder from
// its URL, finding, creating and dropping its tables, the transactions its
// post group asks for (each written table committed through its journal,
// under the table's write lock), the pass journal's store, and opening
// cursors (px_cursor.cpp) and queries.
#include "platform/db/paradox/paradox_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/db/errors.h"
#include "platform/db/machine_locks.h"
#include "platform/db/journal_codec.h"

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

}  // namespace

PxConnection::PxConnection(const engine::Url& url, const engine::Limits& limits, engine::QueryService& queries,
                           rtl::FileSystem& files)
    : GroupedConnection(url.path, limits), urlText_(url.text), folder_(url.path), queries_(queries), files_(files) {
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
    auto machines = std::make_unique<MachineLocks>(folder_, MachineLocks::ThisMachine(), files_);
    if (!machines->CannotWrite().empty()) {
      readOnly_ = true;
      readOnlyWhy_ = machines->CannotWrite();
    } else {
      const std::string path = MachineLocks::MachineLockFilePath(folder_, machines->Machine());
      UseLockFile(path, files_, std::move(machines));
    }
  }
}

std::unique_ptr<engine::Cursor> PxConnection::OpenQuery(const std::string& sql) {
  CheckOpen();
  return queries_.OpenQuery(*this, sql);
}

// The walk through cursors, then each table's own structures; a table that
// cannot be opened was reported by the walk and the rest are still checked.
// Every table with a problem gets a last line saying whether the tools can
// still work on it.
std::vector<std::string> PxConnection::Check(const Progress& progress) {
  std::vector<std::string> problems = engine::Connection::Check(progress);
  for (const auto& n : TableNames()) {
    const std::string prefix = "Table " + n + ": ";
    bool any = std::any_of(problems.begin(), problems.end(), [&](const std::string& p) { return p.rfind(prefix, 0) == 0; });
    std::string verdict;
    try {
      const std::shared_ptr<TableState> table = Table(n);
      TableFile& file = *table->file;
      if (file.ReadThroughJournal()) {
        problems.push_back(prefix + "an interrupted write's journal lies beside it; it is read as before that write, "
                                    "which the next open with write access restores");
        any = true;
      }
      const std::string damage = file.Damage();
      if (!damage.empty()) {
        problems.push_back(prefix + damage);
        verdict = "the tools cannot work on this table: it is not written until it is repaired (reads go on)";
      }
      if (const std::string val = ValidityProblem(*table); !val.empty()) {
        problems.push_back(prefix + val);
        if (verdict.empty())
          verdict = "the tools cannot work on this table: its writes are refused until its .VAL is repaired (reads go on)";
      }
      const std::string index = file.CheckIndex();
      if (!index.empty()) {
        problems.push_back(prefix + index);
        any = true;
        if (verdict.empty())
          verdict = "the tools can still work on this table: its primary index is rebuilt at its next write";
      }
      for (const std::string& p : table->indexes->Check()) {
        problems.push_back(p);
        any = true;
        if (verdict.empty() && p.find("writes to the table are refused") != std::string::npos)
          verdict = "the tools cannot work on this table: it is not written until its index file is repaired or removed (reads go on)";
      }
    } catch (const EDatabaseError&) {
      verdict = "the tools cannot work on this table: it cannot be read";
    }
    if (verdict.empty() && any) verdict = "the tools can still work on this table";
    if (!verdict.empty()) problems.push_back(prefix + verdict);
  }
  return problems;
}

int PxConnection::CommitTransaction(std::string& reason) noexcept {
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
        // The table first, then its index files stamped with its new state
        // (secondary_index.h).
        t->indexes->BeforeTableCommit();
        t->file->Commit();
        t->indexes->AfterTableCommit();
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

void PxConnection::RollbackTransaction() noexcept {
  if (journal_) journal_->RolledBack();
  for (auto& t : writing_) {
    try {
      t->file->Discard();
    } catch (...) {
    }
  }
  ReleaseWriteLocks();
}

void PxConnection::ReleaseWriteLocks() noexcept {
  for (auto& t : writing_) {
    if (t->writeLocked && Locks()) Locks()->TableUnlock(WriteLockName(*t));
    t->writeLocked = false;
  }
  writing_.clear();
}

engine::JournalStore* PxConnection::Journal() {
  CheckOpen();
  if (!journal_) {
    PxJournal::Hooks h;
    h.inTxn = [this] { return !writing_.empty(); };
    h.judge = [this](const journal::Entry& c) {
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
    h.rollForward = [this](const std::vector<journal::Entry>& changes) {
      // Completes a commit that died between two tables; the pass's own hook
      // (if one is set) must not journal these writes again.
      engine::CommitHook* hook = CurrentCommitHook();
      Group().SetCommitHook(nullptr);
      struct Restore {
        engine::PostGroup& g;
        engine::CommitHook* h;
        ~Restore() { g.SetCommitHook(h); }
      } restore{Group(), hook};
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
      Group().Commit();
      for (auto& cur : held) cur->Unlock();
    };
    journal_ = std::make_unique<PxJournal>(folder_, urlText_, Locks(), std::move(h), sync_, files_);
  }
  return journal_.get();
}

void PxConnection::BeginWrite(TableState& t) {
  CheckOpen();
  if (readOnly_) throw EDatabaseError(ReadOnlyWhy());
  Group().BeginWrite();
  if (t.writeLocked) return;
  // Another process's commit of this table takes a few milliseconds, and a
  // session of this layer holding the table hears that we wait and commits
  // within ~20 ms; the deadline only ends a wait that something blocks
  // (a loaded machine can keep us waiting a few seconds).
  const int64_t deadline = engine::MonotonicNs() + 10'000'000'000;
  bool waited = false;
  while (!Locks()->TryTableLock(WriteLockName(t), true)) {
    if (engine::MonotonicNs() > deadline) {
      const std::string others = Machines() ? Machines()->OtherMachineNames() : "";
      throw EDatabaseError("Table " + t.name + " in " + folder_ + " is being written by another program" +
                               (others.empty() ? "" : " (here or on the machine " + others + "; it was waited for at most 10 s; "
                                                      "if that machine has stopped, the file server gives its locks up when "
                                                      "its lease ends, about two minutes)") + "; try again",
                           EBUSY);
    }
    Locks()->WaitingForTurn();
    waited = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (waited) Locks()->GotTurn();
  t.writeLocked = true;
  writing_.push_back(tables_[Lower(t.name)]);
  t.file->Refresh();
  // The .VAL at the table's first write in a pass (since a cursor opened
  // it, or the program last waited for its user), so that a pass meets the
  // checks as they were when it began, and again after a restructure (the
  // state byte moves); a pass's later commits ask nothing.
  if (t.valForState != t.file->Head().structureCount) {
    ReadValidity(t);
    t.valForState = t.file->Head().structureCount;
  }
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
  MachineLocks* m = Machines();
  t->file->SetCoherentReads([m] { return !m || m->OtherMachines(); });
  t->name = file.substr(0, file.size() - 3);
  t->indexes = std::make_unique<SecondaryIndexes>(*t->file, folder_, file, readOnly_, sync_, files_);
  // Index files left stale (by another program, or by a death between a
  // commit of the table and of its indexes) are rebuilt now, under the
  // table's write lock; when another process holds it, that process's next
  // commit or the next open does it.
  if (!readOnly_ && t->indexes->Size() && Locks() && Locks()->TryTableLock(WriteLockName(*t), true)) {
    try {
      t->file->Refresh();
      t->indexes->RebuildStale();
    } catch (const EDatabaseError&) {
      // Left stale: it serves no read and is rebuilt at the table's next write.
    }
    Locks()->TableUnlock(WriteLockName(*t));
  }
  tables_[l] = t;
  return t;
}

engine::TableDef PxConnection::DescribeTable(const std::string& name) {
  engine::TableDef def = engine::Connection::DescribeTable(name);
  def.indexes = Table(name)->indexes->Definitions();
  return def;
}

void PxConnection::ReleaseTable(TableState& t, bool exclusive) {
  ClosedTable(t.name, t.opens, exclusive);
  if (!t.opens.Any()) {
    t.file->ReleaseBuffers();   // a pass's next table needs the memory
    t.valForState = -1;         // the next pass reads the .VAL again
  }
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
    if (it->second->opens.Any())
      throw EDatabaseError("Table " + name + " is open and cannot be dropped");
    tables_.erase(it);
  }
  const std::string stored = file.substr(0, file.size() - 3);
  if (Locks() && !Locks()->TryTableLock(stored, true))
    throw EDatabaseError("Table " + stored + " is in use by another program and cannot be dropped");
  // The index first: a .DB without its .PX is still a table (the index is
  // rebuilt), a .PX alone is nothing.
  // Its validity checks go with it: a new table of the name must not meet them.
  for (const std::string ext : {".px", ".db-journal", ".val"}) {
    const std::string f = FindEntry(folder_, l + ext);
    if (!f.empty()) files_.Remove(folder_ + "/" + f);
  }
  for (const auto& f : SecondaryIndexes::FilesOf(folder_, file)) files_.Remove(folder_ + "/" + f);
  const int err = files_.Remove(folder_ + "/" + file);
  if (Locks()) Locks()->TableUnlock(stored);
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
  // Paradox keeps secondary indexes of keyed tables only: another engine's
  // index on a table without a key has no file here.
  if (h.Keyed())
    for (const auto& ix : def.indexes) SecondaryIndexes::Create(base + ".DB", ix, files_);
}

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
  // The primary key leads the order, or a secondary index does; else the
  // open fails, as it does on every engine.
  int index = -1;
  bool primary = order.empty() || (h.Keyed() && order.size() <= static_cast<size_t>(h.keyFields));
  for (size_t i = 0; primary && i < order.size(); ++i) primary = order[i] == static_cast<int>(i);
  if (!primary) {
    index = t->indexes->Find(order);
    const std::string entry = t->file->Path().substr(folder_.size() + 1);
    if (index < 0 && !t->opens.Any() && SecondaryIndexes::FilesOf(folder_, entry).size() != t->indexes->Size()) {
      // Index files made beside the table since it was first read (a user
      // who adds the missing index between two presses): read them now,
      // while no cursor is served by the old ones.
      t->indexes.reset();
      t->indexes = std::make_unique<SecondaryIndexes>(*t->file, folder_, entry, readOnly_, sync_, files_);
      index = t->indexes->Find(order);
    }
    if (index < 0) {
      std::string names;
      for (const auto& n : indexFields) names += (names.empty() ? "" : ";") + n;
      throw EDatabaseError("Table " + t->name + " has no index whose leading fields are " + names);
    }
  }
  OpenedTable(t->name, t->opens, exclusive);
  try {
    return NewCursor(shared_from_this(), t, order, index, exclusive);
  } catch (...) {
    ReleaseTable(*t, exclusive);
    throw;
  }
}

std::shared_ptr<engine::Connection> Open(const engine::Url& url, const engine::Limits& limits,
                                         engine::QueryService& queries, rtl::FileSystem& files) {
  return std::make_shared<PxConnection>(url, limits, queries, files);
}

void RegisterEngine(engine::QueryService& queries) {
  // A writer waits for its table's write lock, polling every millisecond,
  // before its turn counts as granted (BeginWrite): a commit made for it
  // gives it longer to get in than the default.
  engine::Limits limits;
  limits.letInNs = 40'000'000;
  engine::RegisterEngine(
      "paradox",
      [&queries](const engine::Url& url, const engine::Limits& l) {
        return Open(url, l, queries, rtl::FileSystem::Default());
      },
      limits);
}

}  // namespace db::paradox
