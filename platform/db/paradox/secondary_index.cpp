// The secondary index files of a Paradox table (secondary_index.h): finding
// and reading them, following the table's changes into them, committing,
// rebuilding and checking them, and writing new ones.
//
// Layout of an index file's header, past what ParseHeader reads: after the
// field names come one word a field, the first of which give the table's
// field numbers (from 1) of the indexed fields, then the sort order's name
// and the index's name, each NUL-terminated. A single-field index calls its
// field "Sec Key" and names the table's field at 0x15.
#include "platform/db/paradox/secondary_index.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "platform/db/errors.h"
#include "platform/db/paradox/format.h"

namespace db::paradox {
namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether `ext` (lower case, without the dot) names a secondary index's
// records ("x02", "xg0") or, with tree, its tree ("y02", "yg0").
bool IndexExtension(const std::string& ext, bool tree) {
  if (ext.size() != 3 || ext[0] != (tree ? 'y' : 'x')) return false;
  return (ext[1] == 'g' && Hex(ext[2])) || (Hex(ext[1]) && Hex(ext[2]));
}

std::string Stem(const std::string& file) {
  const size_t dot = file.rfind('.');
  return dot == std::string::npos ? file : file.substr(0, dot);
}

// The entries of `folder` that belong to table file `dbFile` and whose
// extension `match` accepts.
template <typename Match>
std::vector<std::string> Entries(const std::string& folder, const std::string& dbFile, Match match) {
  std::vector<std::string> out;
  const std::string stem = Lower(Stem(dbFile)) + ".";
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string l = Lower(e->d_name);
    if (l.size() == stem.size() + 3 && l.compare(0, stem.size(), stem) == 0 && match(l.substr(stem.size())))
      out.push_back(e->d_name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string Errno() { return std::strerror(errno); }

// The whole header of the file at `path` (at least its fixed part, as far
// as the file goes), and the file's size.
std::vector<uint8_t> ReadHeader(rtl::FileSystem& files, const std::string& path, uint64_t& size) {
  rtl::FileDescriptor fd = files.Open(path, O_RDONLY);
  rtl::FileInfo st;
  if (!fd.Valid() || files.Stat(fd.Get(), st) != 0) throw EDatabaseError(path + ": cannot read the index file: " + Errno());
  size = st.size;
  uint8_t first[4] = {};
  size_t got = 0;
  files.ReadAll(fd.Get(), first, std::min<uint64_t>(size, 4), 0, &got);
  std::vector<uint8_t> b(static_cast<size_t>(std::min<uint64_t>(size, std::max<uint64_t>(Le16(first + 2), 0x80))));
  if (files.ReadAll(fd.Get(), b.data(), b.size(), 0, &got) != 0 || got != b.size())
    throw EDatabaseError(path + ": cannot read the index file's header");
  return b;
}

// Where the field-number words start in the header `h` parsed from `d`.
size_t FieldNumbersAt(const Header& h, const uint8_t* d, size_t end) {
  const size_t n = h.fields.size();
  size_t p = (h.version >= 5 ? 0x78 : 0x58) + 2 * n + 4 + 4 * n + (h.version >= 0x0C ? 261 : 79);
  for (size_t i = 0; i < n; ++i) {
    const void* z = p < end ? std::memchr(d + p, 0, end - p) : nullptr;
    if (!z) return end;
    p = static_cast<size_t>(static_cast<const uint8_t*>(z) - d) + 1;
  }
  return p;
}

std::string Text(const uint8_t* d, size_t p, size_t end) {
  if (p >= end) return "";
  return std::string(reinterpret_cast<const char*>(d + p), strnlen(reinterpret_cast<const char*>(d + p), end - p));
}

void PutHint(uint8_t* p, int block) {
  if (block) EncodeInt(p, 2, static_cast<int16_t>(block));   // a block number, read back unsigned
  else p[0] = p[1] = 0;
}

}  // namespace

SecondaryIndexes::SecondaryIndexes(TableFile& table, std::string folder, const std::string& dbFile, bool readOnly,
                                   bool sync, rtl::FileSystem& files)
    : table_(table), folder_(std::move(folder)), readOnly_(readOnly || table.ReadOnly()), sync_(sync), files_(files) {
  const auto trees = Entries(folder_, dbFile, [](const std::string& e) { return IndexExtension(e, true); });
  for (const auto& name : Entries(folder_, dbFile, [](const std::string& e) { return IndexExtension(e, false); })) {
    Index ix;
    ix.path = folder_ + "/" + name;
    // Its tree: the file of the same name with Y for X, in whatever case it has.
    std::string tree = name;
    char& x = tree[tree.size() - 3];
    x = x == 'X' ? 'Y' : 'y';
    for (const auto& t : trees)
      if (Lower(t) == Lower(tree)) tree = t;
    ix.treePath = folder_ + "/" + tree;
    Open(ix);
    indexes_.push_back(std::move(ix));
  }
  table_.SetObserver(this);
}

SecondaryIndexes::~SecondaryIndexes() { table_.SetObserver(nullptr); }

std::vector<std::string> SecondaryIndexes::FilesOf(const std::string& folder, const std::string& dbFile) {
  return Entries(folder, dbFile, [](const std::string& e) { return IndexExtension(e, false) || IndexExtension(e, true); });
}

void SecondaryIndexes::Open(Index& ix) {
  ++generation_;
  ix.file.reset();
  ix.problem.clear();
  const Header& t = table_.Head();
  try {
    uint64_t size = 0;
    const std::vector<uint8_t> hb = ReadHeader(files_, ix.path, size);
    const Header h = ParseHeader(ix.path, hb.data(), hb.size(), size, false, true);
    const uint8_t* d = hb.data();
    const size_t end = std::min<size_t>(hb.size(), static_cast<size_t>(h.headerSize));
    // What it indexes, read first: an index this engine cannot keep still
    // orders reads (in memory).
    const int n = static_cast<int>(h.fields.size()), k = table_.KeySize() ? t.keyFields : 0;
    const int m = n - 1 - k;
    const size_t numbers = FieldNumbersAt(h, d, end);
    ix.fields.clear();
    ix.indexedBytes = 0;
    if (m >= 1 && numbers + 2 * static_cast<size_t>(n) <= end) {
      for (int j = 0; j < m; ++j) {
        const int fn = Le16(d + numbers + 2 * static_cast<size_t>(j));
        if (fn < 1 || fn > static_cast<int>(t.fields.size())) break;
        const PxField& tf = t.fields[static_cast<size_t>(fn - 1)];
        const PxField& xf = h.fields[static_cast<size_t>(j)];
        if (tf.type != xf.type || tf.size != xf.size) break;
        ix.fields.push_back(fn - 1);
        ix.indexedBytes += xf.size;
      }
    }
    // .Xnn: named by its field; .XGn: by the label after the sort order's name.
    const bool single = std::tolower(static_cast<unsigned char>(ix.path[ix.path.size() - 2])) != 'g';
    const size_t sortAt = numbers + 2 * static_cast<size_t>(n);
    ix.label = single && !ix.fields.empty() ? t.fields[static_cast<size_t>(ix.fields[0])].name
                                            : Text(d, sortAt + Text(d, sortAt, end).size() + 1, end);
    if (ix.label.empty()) ix.label = ix.path.substr(ix.path.rfind('/') + 1);
    if (static_cast<int>(ix.fields.size()) != m) {
      ix.fields.clear();
      throw EDatabaseError(ix.path + ": its records are not the table's fields followed by its key and a hint, "
                                     "a layout this engine cannot keep");
    }
    if (!table_.KeySize())
      throw EDatabaseError(ix.path + ": it indexes a table without a primary key, which this engine cannot keep");
    for (int j = 0; j < k; ++j) {
      const PxField& xf = h.fields[static_cast<size_t>(m + j)];
      if (xf.type != t.fields[static_cast<size_t>(j)].type || xf.size != t.fields[static_cast<size_t>(j)].size)
        throw EDatabaseError(ix.path + ": its key fields are not the table's");
    }
    if (h.fields.back().type != PxType::Short || h.keyFields != n - 1)
      throw EDatabaseError(ix.path + ": it has no hint field after its key");
    if (h.version >= 0x0C && d[0x55] == 0x11)
      throw EDatabaseError(ix.path + ": it is a descending index, which this engine cannot keep");
    ix.file = std::make_unique<TableFile>(ix.path, ix.treePath, readOnly_, sync_, files_, true);
    if (!readOnly_ && ix.file->ReadOnly()) throw EDatabaseError(ix.path + ": the index file is read-only");
  } catch (const EDatabaseError& e) {
    ix.file.reset();
    ix.problem = e.what();
  }
}

void SecondaryIndexes::Ensure() {
  if (!reload_) return;
  reload_ = false;
  // The table's pending changes are gone, or another program committed:
  // each file drops what it holds pending, or reads what changed (a
  // header compared, as for the table), or is opened again when its name
  // is another file's now (rebuilt elsewhere) or it cannot be read.
  for (auto& ix : indexes_) {
    ix.rebuild = false;
    if (!ix.file || !ix.file->StillNamed()) {
      Open(ix);
      continue;
    }
    try {
      if (ix.file->Pending()) ix.file->Discard();
      else ix.file->Refresh();
    } catch (const EDatabaseError&) {
      Open(ix);
    }
  }
}

void SecondaryIndexes::Freshen() {
  Ensure();
  if (fresh_) return;
  fresh_ = true;
  for (auto& ix : indexes_)
    if (ix.file && (!ix.file->StillNamed() || Stale(ix))) Open(ix);
}

bool SecondaryIndexes::Stale(const Index& ix) const { return ix.file->Head().autoInc != table_.CommitStamp(); }

bool SecondaryIndexes::Followed(Index& ix) {
  if (!ix.file || !ix.problem.empty() || ix.rebuild) return false;
  if (Stale(ix)) {
    ix.rebuild = true;
    return false;
  }
  return true;
}

std::vector<engine::IndexDef> SecondaryIndexes::Definitions() const {
  std::vector<engine::IndexDef> out;
  for (const auto& ix : indexes_) {
    if (ix.fields.empty()) continue;
    engine::IndexDef d;
    // A single-field index is its field's; other engines name it after
    // table and field (an index named like a table clashes there).
    const bool single = std::tolower(static_cast<unsigned char>(ix.path[ix.path.size() - 2])) != 'g';
    if (!single) d.name = ix.label;
    for (int f : ix.fields) d.fields.push_back(table_.Head().fields[static_cast<size_t>(f)].name);
    out.push_back(std::move(d));
  }
  return out;
}

int SecondaryIndexes::Find(const std::vector<int>& order) const {
  for (bool exact : {true, false})
    for (size_t i = 0; i < indexes_.size(); ++i) {
      const auto& f = indexes_[i].fields;
      if (f.size() < order.size() || (exact && f.size() != order.size()) || order.empty()) continue;
      if (std::equal(order.begin(), order.end(), f.begin())) return static_cast<int>(i);
    }
  return -1;
}

TableFile* SecondaryIndexes::Serving(int i) {
  Ensure();
  Index& ix = indexes_[static_cast<size_t>(i)];
  if (!ix.file || !ix.problem.empty() || ix.rebuild || Stale(ix)) return nullptr;
  return ix.file->Damage().empty() ? ix.file.get() : nullptr;
}

std::vector<uint8_t> SecondaryIndexes::Entry(const Index& ix, const uint8_t* rec, int block) const {
  std::vector<uint8_t> e(static_cast<size_t>(EntrySize(ix)));
  uint8_t* p = e.data();
  for (int f : ix.fields) {
    const PxField& fd = table_.Head().fields[static_cast<size_t>(f)];
    std::memcpy(p, rec + fd.offset, static_cast<size_t>(fd.size));
    p += fd.size;
  }
  std::memcpy(p, rec, static_cast<size_t>(table_.KeySize()));   // the key fields lead a keyed record
  PutHint(p + table_.KeySize(), block);
  return e;
}

void SecondaryIndexes::CheckWritable() {
  Freshen();
  for (auto& ix : indexes_) {
    std::string why = ix.problem;
    if (why.empty() && Followed(ix)) {
      try {
        ix.file->CheckWritable();
      } catch (const EDatabaseError& e) {
        why = ix.path + ": " + e.what();
      }
    }
    if (!why.empty())
      throw EDatabaseError("Table " + table_.Name() + " is not written: its index file cannot be kept right (" + why +
                           "); nothing was written, reads go on");
  }
}

// A change that cannot be followed (an entry missing, the file full) leaves
// the index to be rebuilt at the commit, never half right and trusted.
void SecondaryIndexes::Placed(const uint8_t* rec, int block, bool added) {
  for (auto& ix : indexes_) {
    if (!Followed(ix)) continue;
    try {
      const std::vector<uint8_t> e = Entry(ix, rec, block);
      const int ks = EntrySize(ix) - 2;
      if (added) {
        ix.file->Insert(e.data());
        continue;
      }
      const int64_t at = ix.file->Bound(e.data(), ks, false);
      if (at >= ix.file->Count() || std::memcmp(ix.file->Record(at), e.data(), static_cast<size_t>(ks)) != 0) {
        ix.rebuild = true;
        continue;
      }
      if (std::memcmp(ix.file->Record(at) + ks, e.data() + ks, 2) != 0) ix.file->Overwrite(at, e.data());
    } catch (const std::exception&) {
      ix.rebuild = true;
    }
  }
}

void SecondaryIndexes::Removed(const uint8_t* rec) {
  for (auto& ix : indexes_) {
    if (!Followed(ix)) continue;
    try {
      const std::vector<uint8_t> e = Entry(ix, rec, 0);
      const int ks = EntrySize(ix) - 2;
      const int64_t at = ix.file->Bound(e.data(), ks, false);
      if (at < ix.file->Count() && std::memcmp(ix.file->Record(at), e.data(), static_cast<size_t>(ks)) == 0)
        ix.file->Erase(at);
      else
        ix.rebuild = true;
    } catch (const std::exception&) {
      ix.rebuild = true;
    }
  }
}

void SecondaryIndexes::Changed(const uint8_t* before, const uint8_t* after, int block) {
  for (auto& ix : indexes_) {
    if (!Followed(ix)) continue;
    bool same = true;
    for (int f : ix.fields) {
      const PxField& fd = table_.Head().fields[static_cast<size_t>(f)];
      same = same && std::memcmp(before + fd.offset, after + fd.offset, static_cast<size_t>(fd.size)) == 0;
    }
    if (same) continue;
    try {
      const std::vector<uint8_t> old = Entry(ix, before, 0), now = Entry(ix, after, block);
      const int ks = EntrySize(ix) - 2;
      const int64_t at = ix.file->Bound(old.data(), ks, false);
      if (at >= ix.file->Count() || std::memcmp(ix.file->Record(at), old.data(), static_cast<size_t>(ks)) != 0) {
        ix.rebuild = true;
        continue;
      }
      if (!ix.file->ReplaceInPlace(at, now.data())) {
        ix.file->Erase(at);
        ix.file->Insert(now.data());
      }
    } catch (const std::exception&) {
      ix.rebuild = true;
    }
  }
}

void SecondaryIndexes::BeforeTableCommit() {
  Freshen();
  for (auto& ix : indexes_) Followed(ix);   // a stale file is marked for its rebuild (1)
}

void SecondaryIndexes::AfterTableCommit() noexcept {
  if (readOnly_) return;
  const uint32_t stamp = table_.CommitStamp();
  for (auto& ix : indexes_) {
    if (!ix.file || !ix.problem.empty()) continue;
    try {
      if (ix.rebuild) {
        Rebuild(ix);
      } else {
        ix.file->SetStampWord(stamp);
        ix.file->Commit();
      }
      ix.lastFailure.clear();
    } catch (const std::exception& e) {
      ix.lastFailure = e.what();
      ix.rebuild = true;
      try {
        ix.file->Discard();
      } catch (...) {
      }
    }
  }
  fresh_ = false;   // the next transaction looks again
}

void SecondaryIndexes::RebuildStale() {
  if (readOnly_) return;
  fresh_ = false;
  Freshen();
  for (auto& ix : indexes_)
    if (ix.file && ix.problem.empty() && (ix.rebuild || Stale(ix))) Rebuild(ix);
}

std::vector<uint8_t> SecondaryIndexes::Expected(const Index& ix) const {
  const size_t es = static_cast<size_t>(EntrySize(ix)), ks = es - 2;
  const int64_t n = table_.Count();
  std::vector<uint8_t> all(static_cast<size_t>(n) * es);
  for (int64_t p = 0; p < n; ++p) {
    const std::vector<uint8_t> e = Entry(ix, const_cast<TableFile&>(table_).Record(p), table_.BlockAt(p));
    std::memcpy(all.data() + static_cast<size_t>(p) * es, e.data(), es);
  }
  std::vector<size_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::memcmp(all.data() + a * es, all.data() + b * es, ks) < 0;
  });
  std::vector<uint8_t> sorted(all.size());
  for (size_t i = 0; i < order.size(); ++i) std::memcpy(sorted.data() + i * es, all.data() + order[i] * es, es);
  return sorted;
}

// Writes the whole file anew beside the old one and renames it over it, so
// that a death at any moment leaves the old file or the new one; the tree
// follows from the new file at its commit.
void SecondaryIndexes::Rebuild(Index& ix) {
  const std::vector<uint8_t> entries = Expected(ix);
  uint64_t size = 0;
  std::vector<uint8_t> out = ReadHeader(files_, ix.path, size);
  Header h = ParseHeader(ix.path, out.data(), out.size(), size, false, true);
  const size_t es = static_cast<size_t>(EntrySize(ix));
  if (h.recordSize != static_cast<int>(es)) throw EDatabaseError(ix.path + ": its records do not have the size of their fields");
  out.resize(static_cast<size_t>(h.headerSize));
  const size_t per = static_cast<size_t>(h.RecordsPerBlock()), n = entries.size() / es;
  const size_t blocks = (n + per - 1) / per;
  if (blocks > 65535) throw EDatabaseError(ix.path + ": the index is too large for its block size");
  h.numRecords = static_cast<uint32_t>(n);
  h.fileBlocks = static_cast<int>(blocks);
  h.firstBlock = blocks ? 1 : 0;
  h.lastBlock = static_cast<int>(blocks);
  h.firstFreeBlock = 0;
  h.autoInc = table_.CommitStamp();
  PatchCounts(out.data(), h, false);
  for (size_t b = 0; b < blocks; ++b) {
    std::vector<uint8_t> blk(static_cast<size_t>(h.blockSize), 0);
    const size_t count = std::min(per, n - b * per);
    PutLe16(blk.data(), b + 1 < blocks ? static_cast<uint32_t>(b + 2) : 0);
    PutLe16(blk.data() + 2, static_cast<uint32_t>(b));
    PutLe16(blk.data() + 4, static_cast<uint32_t>(static_cast<uint16_t>((count - 1) * es)));
    std::memcpy(blk.data() + 6, entries.data() + b * per * es, count * es);
    out.insert(out.end(), blk.begin(), blk.end());
  }
  const std::string tmp = ix.path + ".new";
  {
    rtl::FileDescriptor f = files_.Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!f.Valid() || files_.WriteAll(f.Get(), out.data(), out.size(), 0) != 0 || (sync_ && files_.Sync(f.Get()) != 0)) {
      const std::string why = Errno();
      files_.Remove(tmp);
      throw EDatabaseError(ix.path + ": cannot rebuild the index file: " + why, EIO);
    }
  }
  if (files_.Rename(tmp, ix.path) != 0) throw EDatabaseError(ix.path + ": cannot rebuild the index file: " + Errno(), EIO);
  if (sync_) files_.SyncFolder(folder_);
  ix.rebuild = false;
  Open(ix);
  if (!ix.problem.empty()) throw EDatabaseError(ix.problem);
  ix.file->Commit();   // its tree, which no longer matches it
}

std::vector<std::string> SecondaryIndexes::Check() {
  Ensure();
  std::vector<std::string> out;
  const std::string prefix = "Table " + table_.Name() + ": index file ";
  for (auto& ix : indexes_) {
    if (!ix.problem.empty()) {
      out.push_back("Table " + table_.Name() + ": " + ix.problem + " (writes to the table are refused, reads go on)");
      continue;
    }
    if (!ix.lastFailure.empty()) out.push_back(prefix + ix.path + " could not be written at a commit: " + ix.lastFailure);
    if (const std::string& damage = ix.file->Damage(); !damage.empty()) out.push_back(prefix + ix.path + ": " + damage);
    if (const std::string tree = ix.file->CheckIndex(); !tree.empty())
      out.push_back(prefix + ix.path + ": its tree " + ix.treePath + ": " + tree + " (rebuilt at the next write)");
    // Both in key order: a merge of the two counts what differs.
    const std::vector<uint8_t> want = Expected(ix);
    const size_t es = static_cast<size_t>(EntrySize(ix)), ks = es - 2, n = want.size() / es;
    const int64_t have = ix.file->Count();
    int64_t wrong = 0, missing = 0;
    size_t j = 0;
    for (int64_t i = 0; i < have;) {
      const uint8_t* r = ix.file->Record(i);
      const int c = j < n ? std::memcmp(r, want.data() + j * es, ks) : -1;
      if (c == 0) {
        wrong += std::memcmp(r + ks, want.data() + j * es + ks, 2) != 0;
        ++i, ++j;
      } else if (c < 0) {
        ++wrong, ++i;   // an entry for no record of the table
      } else {
        ++missing, ++j;
      }
    }
    missing += static_cast<int64_t>(n - j);
    if (wrong || missing)
      out.push_back(prefix + ix.path + " disagrees with the table: " + std::to_string(wrong) + " of its " + std::to_string(have) +
                    " entries are wrong and " + std::to_string(missing) + " of the table's " + std::to_string(n) +
                    " records have none (it is rebuilt from the table at the next write)");
  }
  return out;
}

void SecondaryIndexes::Create(const std::string& dbPath, const engine::IndexDef& def, rtl::FileSystem& files) {
  const std::string folder = rtl::FileSystem::FolderOf(dbPath);
  const std::string dbFile = dbPath.substr(dbPath.rfind('/') + 1);
  TableFile table(dbPath, folder + "/" + Stem(dbFile) + ".PX", true, false, files);
  const Header& t = table.Head();
  auto fail = [&](const std::string& why) {
    return EDatabaseError("Table " + table.Name() + ", index " + def.name + ": " + why);
  };
  if (!t.Keyed() || !table.KeySize()) throw fail("a Paradox table without a primary key has no secondary indexes");
  if (def.fields.empty() || def.fields.size() > 16) throw fail("a Paradox index has 1 to 16 fields");
  std::vector<int> fields;
  for (const auto& name : def.fields) {
    auto f = std::find_if(t.fields.begin(), t.fields.end(), [&](const PxField& pf) { return Lower(pf.name) == Lower(name); });
    if (f == t.fields.end()) throw fail("the table has no field " + name);
    fields.push_back(static_cast<int>(f - t.fields.begin()));
  }
  // One field, named as Paradox names it (or as other engines name an
  // unnamed one): an .Xnn, unless that field has one already.
  const std::string& first = t.fields[static_cast<size_t>(fields[0])].name;
  const std::string stem = folder + "/" + Stem(dbFile);
  char ext[8];
  std::snprintf(ext, sizeof ext, "%02X", fields[0] + 1);
  const auto taken = FilesOf(folder, dbFile);
  auto free = [&](const std::string& lowerExt) {
    return std::none_of(taken.begin(), taken.end(), [&](const std::string& f) { return Lower(f.substr(f.size() - 3)) == lowerExt; });
  };
  const bool single = fields.size() == 1 &&
                      (def.name.empty() || Lower(def.name) == Lower(first) || Lower(def.name) == Lower(table.Name() + "_" + first)) &&
                      free(Lower(std::string("x") + ext));
  std::string path, tree;
  if (single) {
    path = stem + ".X" + ext;
    tree = stem + ".Y" + ext;
  } else {
    for (int g = 0; g < 16 && path.empty(); ++g) {
      std::snprintf(ext, sizeof ext, "%X", g);
      if (free(std::string("xg") + static_cast<char>(std::tolower(ext[0])))) {
        path = stem + ".XG" + ext;
        tree = stem + ".YG" + ext;
      }
    }
    if (path.empty()) throw fail("the table has 16 composite indexes already");
  }

  Header h;
  h.fileType = single ? kSingleIndexDataMaintained : kGroupIndexDataMaintained;
  h.version = t.version >= 5 && t.version <= 0x0B ? t.version : 0x0B;
  h.codePage = t.codePage;
  h.sortOrder = t.sortOrder;
  h.sortOrderName = t.sortOrderName;
  h.tableName = t.tableName;
  h.blockSize = t.blockSize;
  // Written empty: beside a table that has records already, stamped stale
  // (invariant 1), so that the next open with write access fills it.
  h.autoInc = table.Count() ? ~table.CommitStamp() : table.CommitStamp();
  int offset = 0;
  auto add = [&](PxField f, const std::string& name) {
    f.name = name;
    f.offset = offset;
    offset += f.size;
    h.fields.push_back(f);
  };
  for (int f : fields) add(t.fields[static_cast<size_t>(f)], single ? "Sec Key" : t.fields[static_cast<size_t>(f)].name);
  for (int k = 0; k < t.keyFields; ++k) add(t.fields[static_cast<size_t>(k)], t.fields[static_cast<size_t>(k)].name);
  PxField hint;
  hint.type = PxType::Short;
  hint.size = 2;
  add(hint, "Hint");
  h.recordSize = offset;
  h.keyFields = static_cast<int>(h.fields.size()) - 1;
  if (h.RecordsPerBlock() < 2) throw fail("its records of " + std::to_string(offset) + " bytes are too long for the table's blocks");
  const std::string label = single ? "" : def.name;
  size_t need = 0x78 + 6 * h.fields.size() + 4 + 79 + 2 * h.fields.size() + 8 + label.size() + 1;
  for (const auto& f : h.fields) need += f.name.size() + 1;
  h.headerSize = 2048;
  while (static_cast<size_t>(h.headerSize) < need) h.headerSize += 2048;
  std::vector<uint8_t> bytes = BuildHeader(h, false);
  const size_t numbers = FieldNumbersAt(h, bytes.data(), bytes.size());
  const size_t n = h.fields.size();
  for (size_t j = 0; j < n; ++j) {
    const size_t m = fields.size();
    PutLe16(bytes.data() + numbers + 2 * j,
            j < m ? static_cast<uint32_t>(fields[j] + 1) : j + 1 < n ? static_cast<uint32_t>(j - m + 1) : 0u);
  }
  const size_t sortAt = numbers + 2 * n;
  const size_t labelAt = sortAt + Text(bytes.data(), sortAt, bytes.size()).size() + 1;
  std::memcpy(bytes.data() + labelAt, label.data(), label.size());
  if (single) bytes[0x15] = static_cast<uint8_t>(fields[0] + 1);
  {
    rtl::FileDescriptor f = files.Open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!f.Valid()) throw fail("cannot create " + path + ": " + Errno());
    if (const int err = files.WriteAll(f.Get(), bytes.data(), bytes.size(), 0)) {
      files.Remove(path);
      throw fail("cannot write " + path + ": " + std::strerror(err));
    }
  }
  TableFile x(path, tree, false, false, files, true);
  x.Commit();   // its empty tree
}

}  // namespace db::paradox
