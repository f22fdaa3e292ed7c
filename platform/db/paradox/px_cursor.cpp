// The Paradox engine's cursor (paradox_engine.h): a walk of one table's
// records in its key order (the block chain), in physical order for a table
// without a key, or in a secondary index's order, read from its index file
// (each entry's key fields find its record) or, while that file cannot
// serve, from an index of positions built in memory; the range and seeks within it; the record lock
// of an edit (the neutral lock book's, through the connection); and updates,
// inserts and deletes into the table's blocks, which join the connection's
// transaction. Another program's commit is noticed by the header's change
// counters when the cursor seeks or locks, and the cursor then finds its
// record again by its key.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/db/errors.h"
#include "platform/db/paradox/decoded_fields.h"
#include "platform/db/paradox/paradox_engine.h"

namespace db::paradox {
namespace {

class PxCursor : public engine::Cursor {
 public:
  PxCursor(std::shared_ptr<PxConnection> conn, std::shared_ptr<TableState> t, std::vector<int> order, int index,
           bool exclusive)
      : conn_(std::move(conn)), t_(std::move(t)), exclusive_(exclusive), reg_(this), index_(index) {
    const Header& h = t_->file->Head();
    name_ = t_->name;
    lockSeed_ = TableLockSeed(name_);
    for (const auto& f : h.fields) fields_.push_back({f.name, KindOf(f), f.type == PxType::Alpha ? f.size : 0, false});
    if (h.Keyed())
      for (int i = 0; i < h.keyFields; ++i) keyFields_.push_back(i);
    orderFields_ = order;
    primary_ = index_ < 0;
    if (primary_ && order.empty()) orderFields_ = keyFields_;
    for (int f : orderFields_) orderBytes_ += h.fields[static_cast<size_t>(f)].size;
    Resync(true);
  }
  ~PxCursor() override {
    if (locked_) Unlock();
    conn_->ReleaseTable(*t_, exclusive_);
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
    // Values for more fields than the order has (a table without a key has
    // none) name no row.
    if (leading.size() > orderFields_.size()) return false;
    std::vector<uint8_t> key;
    if (!KeyBytes(leading, key)) return false;
    const int64_t i = std::max(lo_, OrderBound(key, false));
    if (i >= hi_ || (!key.empty() && std::memcmp(OrderKey(i).data(), key.data(), key.size()) != 0)) return false;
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

  const Value& Get(int field) const override { return idx_ >= 0 ? row_.Get(*t_->file, field, rec_.data()) : null_; }
  std::string DescribeKey() const override {
    if (idx_ < 0) return "(no record)";
    if (keyFields_.empty()) return "record " + std::to_string(Pos(idx_) + 1);
    std::string s;
    for (size_t i = 0; i < keyFields_.size(); ++i) {
      std::string value;
      try {
        value = ValueForMessage(Get(keyFields_[i]));
      } catch (const EUnreadableValue& e) {
        value = "'" + e.Stored() + "' (as stored)";
      }
      s += (i ? ", " : "") + fields_[static_cast<size_t>(keyFields_[i])].name + "=" + value;
    }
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
    } else if (std::memcmp(t_->file->Record(Pos(idx_)), rec_.data(), rec_.size()) != 0) {
      Land(idx_);   // another cursor of ours changed it in place; else what was decoded stays
    }
  }
  void Unlock() override {
    if (!locked_) return;
    locked_ = false;
    conn_->Group().EditCancelled(lockedId_);
  }
  // A post of the current record: `fields` take `values`, in steps (the
  // numbers are marked in the code):
  //   1. The record's new image (work_): its bytes as read, with the written
  //      fields encoded anew.
  //   2. The table's write lock; the image is made again from the file's
  //      bytes if another program committed meanwhile.
  //   3. Checks of the new image against the old (rec_) go here, before
  //      anything is written.
  //   4. The write: in place, only the bytes of the fields that changed
  //      (TableFile::Overwrite), or, when the key changed, a delete and an
  //      insert in key order.
  //   5. What must follow a record's bytes changing from rec_ to work_ goes
  //      here, before the cursor takes the new image as its record.
  // The per-record path allocates nothing: work_ is the cursor's.
  void Update(const std::vector<int>& fields, const Value* values) override {
    CheckWritable();
    if (idx_ < 0) throw EDatabaseError("Cannot post: table " + name_ + " has no current record");
    Blobs blobs;
    auto image = [&] {
      work_ = rec_;
      Encode(fields, values, work_.data(), blobs);
    };
    image();   // (1)
    conn_->BeginWrite(*t_);   // (2)
    // Taking the table's write lock reloads the table when another program
    // committed meanwhile: find the record again by its key.
    if (stamp_ != t_->file->Stamp()) {
      Resync(false);
      if (idx_ < 0 || !SameRecord() ||
          (t_->file->KeySize() && std::memcmp(t_->file->Record(Pos(idx_)), rec_.data(), static_cast<size_t>(t_->file->KeySize())) != 0))
        throw EDatabaseError("Record deleted by another user. Table: " + name_ + ", key: " + DescribeKey());
      image();   // the fields we do not write keep what the file holds now
    }
    PutBlobs(blobs, work_.data());
    // (3) The checks of work_ against rec_, before anything is written.
    const int ks = t_->file->KeySize();
    const bool moved = ks && std::memcmp(work_.data(), rec_.data(), static_cast<size_t>(ks)) != 0;
    if (moved || !t_->NoChecks()) conn_->CheckUpdate(*t_, work_.data(), rec_.data());
    // (4) The write.
    int64_t pos = Pos(idx_);
    bool changed = true;
    if (moved) {
      const int64_t at = t_->file->Bound(work_.data(), ks, false);
      if (at < t_->file->Count() && std::memcmp(t_->file->Record(at), work_.data(), static_cast<size_t>(ks)) == 0)
        throw EDatabaseError("Key violation: table " + name_ + " already holds a record with that key; nothing was written");
      t_->file->Erase(pos);
      pos = t_->file->Insert(work_.data());
    } else {
      changed = t_->file->Overwrite(pos, work_.data());
    }
    // (5) Here, when `changed`, the record's bytes went from rec_ to work_
    // (now at file position `pos`).
    if (moved || (changed && !primary_)) {
      Reposition(pos);   // a new place in the order, or an order field changed
    } else {
      // In place, in the same place in the order: the written fields are
      // decoded again when asked for, the others keep their values.
      std::swap(rec_, work_);
      for (int f : fields) row_.Forget(f);
    }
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
    Blobs blobs;
    Encode(fields, values, rec.data(), blobs);
    for (int f : fields) given[static_cast<size_t>(f)] = !IsNullValue(values[f]);
    conn_->BeginWrite(*t_);
    if (stamp_ != t_->file->Stamp()) Resync(false);
    conn_->CheckInsert(*t_, rec.data(), given);
    PutBlobs(blobs, rec.data());
    for (size_t f = 0; f < h.fields.size(); ++f)
      if (h.fields[f].type == PxType::AutoInc && !given[f])
        EncodeInt(rec.data() + h.fields[f].offset, 4, t_->file->NextAutoInc());
    const int64_t pos = t_->file->Insert(rec.data());
    Reposition(pos);
    conn_->Group().Posted([&] { return name_ + " (" + DescribeKey() + ", new)"; });
  }
  void Delete() override {
    Lock();
    try {
      conn_->BeginWrite(*t_);
      conn_->CheckDelete(*t_, rec_.data());
    } catch (...) {
      Unlock();
      throw;
    }
    const std::string described = name_ + " (" + DescribeKey() + ", deleted)";
    const int64_t keep = idx_;
    t_->file->Erase(Pos(idx_));
    locked_ = false;
    conn_->Group().EditPosted(lockSeed_, lockedId_);
    Resync(false, /*keepIndex=*/true, keep);
    conn_->Group().Posted([&] { return described; });
  }

 private:
  // Memo and BLOb values to write (field, stored bytes): checked with the
  // others before anything is written, put into the .MB once the table's
  // write lock is held.
  using Blobs = std::vector<std::pair<int, std::string>>;
  void Encode(const std::vector<int>& fields, const Value* values, uint8_t* rec, Blobs& blobs) const {
    const Header& h = t_->file->Head();
    blobs.clear();
    for (int f : fields) {
      const PxField& pf = h.fields[static_cast<size_t>(f)];
      if (IsBlob(pf.type)) blobs.emplace_back(f, t_->file->BlobBytes(pf, values[f]));
      else EncodeField(pf, values[f], rec, t_->file->Cp(), name_);
    }
  }
  void PutBlobs(const Blobs& blobs, uint8_t* rec) {
    for (const auto& [f, bytes] : blobs) t_->file->PutBlob(t_->file->Head().fields[static_cast<size_t>(f)], bytes, rec);
  }
  void CheckWritable() const {
    conn_->CheckOpen();
    if (ReadOnly())
      throw EDatabaseError("Cannot modify table " + name_ + ": " + (t_->file->ReadOnly() && !conn_->ReadOnly() ? "the file " + t_->file->Path() + " is read-only" : conn_->ReadOnlyWhy()));
  }
  // A record's lock, named by the table and its key values (every value of
  // a table without a key).
  LockId CurrentLockId() const {
    // The key fields come first; a table without a key is locked by all its
    // fields, a value that cannot be read by its stored bytes. Named in
    // place, without a copy, unless a value cannot be read.
    const size_t n = keyFields_.empty() ? fields_.size() : keyFields_.size();
    try {
      for (size_t f = 0; f < n; ++f) Get(static_cast<int>(f));
      return RecordLockId(lockSeed_, row_.First(), n);
    } catch (const EUnreadableValue&) {
    }
    std::vector<Value> values(n);
    for (size_t f = 0; f < values.size(); ++f) {
      try {
        values[f] = Get(static_cast<int>(f));
      } catch (const EUnreadableValue& e) {
        values[f] = e.Stored();
      }
    }
    return RecordLockId(lockSeed_, values.data(), values.size());
  }
  // Positions in the visiting order map to positions in the file; an
  // index file's entry names its record by the key fields after the
  // indexed ones.
  int64_t Pos(int64_t i) const {
    if (primary_) return i;
    if (!ixFile_) return perm_[static_cast<size_t>(i)];
    return t_->file->Bound(ixFile_->Record(i) + t_->indexes->IndexedBytes(index_), t_->file->KeySize(), false);
  }
  std::vector<uint8_t> OrderKey(int64_t i) const {
    if (ixFile_) {
      const uint8_t* x = ixFile_->Record(i);
      return std::vector<uint8_t>(x, x + orderBytes_);
    }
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
    if (ixFile_) return ixFile_->Bound(key.data(), static_cast<int>(key.size()), upper);
    int64_t lo = 0, hi = Total();
    while (lo < hi) {
      const int64_t mid = (lo + hi) / 2;
      const int c = std::memcmp(OrderKey(mid).data(), key.data(), key.size());
      if (upper ? c <= 0 : c < 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
  int64_t Total() const {
    return primary_ ? t_->file->Count() : ixFile_ ? ixFile_->Count() : static_cast<int64_t>(perm_.size());
  }
  void Bounds() {
    if (!rangeOk_) {
      lo_ = hi_ = 0;
      return;
    }
    lo_ = OrderBound(rangeKey_, false);
    hi_ = rangeKey_.empty() ? Total() : OrderBound(rangeKey_, true);
  }
  // A secondary order comes from its index file when that can serve, else
  // from the index built in memory.
  void DeriveOrder() {
    ixFile_ = t_->indexes->Serving(index_);
    generation_ = t_->indexes->Generation();
    if (ixFile_) perm_.clear();
    else BuildPerm();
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
    if (stamp_ != t_->file->Stamp() || orderStamp_ != OrderStamp() || (!primary_ && generation_ != t_->indexes->Generation()))
      Resync(false);
  }
  // Rebuilds what the cursor derived from the table and finds its row again
  // by its key (or, after a delete, keeps its place).
  void Resync(bool initial, bool keepIndex = false, int64_t keep = 0) {
    stamp_ = t_->file->Stamp();
    if (!primary_) DeriveOrder();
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
    if (!primary_) DeriveOrder();
    orderStamp_ = OrderStamp();
    Bounds();
    int64_t i = pos;
    if (ixFile_) {
      // The entry of that record: its indexed fields, then its key.
      const uint8_t* r = t_->file->Record(pos);
      std::vector<uint8_t> key;
      for (int f : t_->indexes->Fields(index_)) {
        const PxField& fd = t_->file->Head().fields[static_cast<size_t>(f)];
        key.insert(key.end(), r + fd.offset, r + fd.offset + fd.size);
      }
      key.insert(key.end(), r, r + t_->file->KeySize());
      i = ixFile_->Bound(key.data(), static_cast<int>(key.size()), false);
    } else if (!primary_) {
      i = std::find(perm_.begin(), perm_.end(), pos) - perm_.begin();
    }
    Land(i);
  }
  bool SameRecord() const {
    const int ks = t_->file->KeySize();
    return ks ? true : std::memcmp(t_->file->Record(Pos(idx_)), rec_.data(), rec_.size()) == 0;
  }
  void ForgetRow() {
    idx_ = -1;
    row_.Forget();
  }
  bool Land(int64_t i) {
    if (i < 0 || i >= Total()) {
      ForgetRow();
      return false;
    }
    // The record's bytes only: its fields are decoded when asked for.
    idx_ = i;
    const uint8_t* r = t_->file->Record(Pos(i));
    rec_.assign(r, r + t_->file->Head().recordSize);
    row_.Forget();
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
  int index_ = -1;                  // of t_->indexes, when not primary_
  TableFile* ixFile_ = nullptr;     // its file while it serves the order (DeriveOrder)
  uint64_t generation_ = 0;         // t_->indexes' when ixFile_ was taken
  std::vector<int64_t> perm_;
  uint64_t stamp_ = 0, orderStamp_ = 0;
  std::vector<uint8_t> rangeKey_;
  bool rangeNone_ = false, rangeOk_ = true;
  int64_t lo_ = 0, hi_ = 0, idx_ = -1;
  std::vector<uint8_t> rec_;
  std::vector<uint8_t> work_;   // Update's new image of the record
  DecodedFields row_{t_->file->Head().fields.size()};
  bool locked_ = false;
  LockId lockedId_ = 0;
  Value null_;
};

}  // namespace

std::unique_ptr<engine::Cursor> NewCursor(std::shared_ptr<PxConnection> conn, std::shared_ptr<TableState> t,
                                          std::vector<int> order, int index, bool exclusive) {
  return std::make_unique<PxCursor>(std::move(conn), std::move(t), std::move(order), index, exclusive);
}

}  // namespace db::paradox
