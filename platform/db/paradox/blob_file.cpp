// The .MB file's reads and appends (blob_file.h). Every offset and length
// read from the file or from a record is checked against the file's size
// before use: both are outside input.
#include "platform/db/paradox/blob_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/db/errors.h"
#include "platform/db/paradox/format.h"

namespace db::paradox {
namespace {

constexpr uint64_t kUnit = 4096;
constexpr int kEntries = 64;   // of a suballocated block
constexpr int kSingleHead = 9;  // type, units, length, modification number
constexpr size_t kChunk = 16;     // suballocation's unit
constexpr size_t kSubData = 0x150;   // a suballocated block's first chunk
// Values up to this long share suballocated blocks; longer ones get a
// block of their own.
constexpr size_t kSubThreshold = 2048;

std::string Errno() { return std::strerror(errno); }

// The header block of a new file: its type and size, and the
// suballocation's parameters as other writers record them (4 KiB blocks,
// 16-byte chunks, 64 entries a block, values from 2 KiB on alone).
std::vector<uint8_t> NewHeader() {
  std::vector<uint8_t> h(kUnit, 0);
  PutLe16(h.data() + 1, 1);
  PutLe16(h.data() + 3, 1);
  PutLe16(h.data() + 0x0B, kUnit);
  PutLe16(h.data() + 0x0D, kUnit);
  h[0x10] = 16;
  PutLe16(h.data() + 0x11, kEntries);
  PutLe16(h.data() + 0x13, 2048);
  return h;
}

}  // namespace

BlobFile::BlobFile(const std::string& tablePath, rtl::FileSystem& files)
    : stem_(tablePath.substr(0, tablePath.size() >= 3 ? tablePath.size() - 3 : 0)), files_(files) {
  // A table NAME.DB has NAME.MB, NAME.db has NAME.mb.
  const bool lower = tablePath.size() >= 2 && tablePath[tablePath.size() - 2] == 'd';
  path_ = stem_ + (lower ? ".mb" : ".MB");
}

void BlobFile::Find() {
  if (looked_ && fd_.Valid()) return;
  looked_ = true;
  for (const char* ext : {".MB", ".mb", ".Mb", ".mB"}) {
    writable_ = true;
    fd_ = files_.Open(stem_ + ext, O_RDWR);
    if (!fd_.Valid()) {
      writable_ = false;
      fd_ = files_.Open(stem_ + ext, O_RDONLY);
    }
    if (fd_.Valid()) {
      path_ = stem_ + ext;
      break;
    }
  }
  rtl::FileInfo st;
  size_ = fd_.Valid() && files_.Stat(fd_.Get(), st) == 0 ? st.size : 0;
}

std::string BlobFile::Read(uint32_t where, uint32_t length) {
  Find();
  const std::string name = path_.substr(path_.find_last_of('/') + 1);
  if (!fd_.Valid()) throw Unreadable{"the value lies in " + name + ", which is missing"};
  if (length > kMaxValue) throw Unreadable{"the value is too large to read (" + std::to_string(length) + " bytes)"};
  auto read = [&](void* buf, size_t n, uint64_t off) {
    if (off + n > size_) {
      // Another writer of the table may have appended since we looked.
      rtl::FileInfo st;
      if (files_.Stat(fd_.Get(), st) == 0) size_ = st.size;
    }
    size_t got = 0;
    if (off + n > size_ || files_.ReadAll(fd_.Get(), buf, n, off, &got) != 0 || got != n)
      throw Unreadable{name + " is truncated or damaged"};
  };
  const uint64_t block = where & ~uint32_t{0xFF};
  const unsigned index = where & 0xFF;
  uint8_t head[12 + 5 * kEntries];
  uint64_t data = 0;
  if (index == 0xFF) {
    read(head, kSingleHead, block);
    if (head[0] != 2 || Le32(head + 3) != length ||
        static_cast<uint64_t>(Le16(head + 1)) * kUnit < kSingleHead + uint64_t{length})
      throw Unreadable{name + " is damaged"};
    data = block + kSingleHead;
  } else {
    if (index >= kEntries) throw Unreadable{"the value's reference is damaged"};
    read(head, sizeof head, block);
    const uint8_t* e = head + 12 + 5 * index;
    const uint32_t stored = e[4] ? (e[1] - 1u) * 16u + e[4] : e[1] * 16u;
    if (head[0] != 3 || e[1] == 0 || stored != length) throw Unreadable{name + " is damaged"};
    data = block + e[0] * 16u;
  }
  std::string bytes(length, '\0');
  read(bytes.data(), length, data);
  return bytes;
}

uint32_t BlobFile::Append(const std::string& bytes) {
  Find();
  if (bytes.empty() || bytes.size() > kMaxValue)
    throw EDatabaseError(path_ + ": a value of " + std::to_string(bytes.size()) + " bytes cannot be stored");
  if (!fd_.Valid()) {
    // No file yet: made with its header. O_EXCL: another writer of the
    // table cannot be making it now (we hold the table's write lock), so
    // a file that exists is one we did not see; it is opened instead.
    fd_ = files_.Open(path_, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd_.Valid()) {
      const std::vector<uint8_t> h = NewHeader();
      if (const int err = files_.WriteAll(fd_.Get(), h.data(), h.size(), 0)) {
        const std::string why = std::strerror(err);
        files_.Remove(path_);
        fd_ = rtl::FileDescriptor();
        throw EDatabaseError(path_ + ": cannot create the file of the table's memo and BLOb values: " + why, EIO);
      }
      size_ = h.size();
      writable_ = true;
      appended_ = true;
    } else {
      looked_ = false;
      Find();
    }
  }
  if (!fd_.Valid() || !writable_)
    throw EDatabaseError(path_ + ": cannot write the table's memo and BLOb values: " +
                             (fd_.Valid() ? std::string("the file is read-only") : Errno()),
                         EIO);
  rtl::FileInfo st;
  if (files_.Stat(fd_.Get(), st) != 0) throw EDatabaseError(path_ + ": " + Errno(), EIO);
  auto write = [&](const void* data, size_t n, uint64_t off) {
    if (const int err = files_.WriteAll(fd_.Get(), data, n, off))
      throw EDatabaseError(path_ + ": cannot write the table's memo and BLOb values: " + std::strerror(err), EIO);
    size_ = std::max<uint64_t>(size_, off + n);
    appended_ = true;
  };
  // A block starts on a unit; a torn block left at the end by a failed
  // append is passed over, never named.
  const uint64_t end = (std::max<uint64_t>(st.size, kUnit) + kUnit - 1) / kUnit * kUnit;
  const size_t chunks = (bytes.size() + kChunk - 1) / kChunk;
  if (bytes.size() <= kSubThreshold) {
    // Into the suballocated block this object started, when it still has
    // an entry and room (and is as it left it), else into a new one.
    uint8_t head[kSubData];
    size_t got = 0;
    const bool reuse = sub_.at && sub_.entry >= 0 && sub_.chunk + chunks <= kUnit / kChunk &&
                       sub_.at + kUnit <= st.size &&
                       files_.ReadAll(fd_.Get(), head, sizeof head, sub_.at, &got) == 0 && got == sizeof head &&
                       head[0] == 3 && head[12 + 5 * sub_.entry + 1] == 0;
    if (!reuse) {
      if (end + kUnit > uint64_t{0xFFFFFFFF} + 1) throw EDatabaseError(path_ + ": the file of the table's memo and BLOb values is full (4 GiB)");
      sub_ = {end, kEntries - 1, kSubData / kChunk};
    }
    // The entry: first chunk, chunks, modification number, bytes in the last chunk.
    uint8_t e[5] = {static_cast<uint8_t>(sub_.chunk), static_cast<uint8_t>(chunks), 1, 0,
                    static_cast<uint8_t>(bytes.size() - (chunks - 1) * kChunk)};
    const uint64_t entryAt = 12 + 5 * static_cast<uint64_t>(sub_.entry), dataAt = sub_.chunk * kChunk;
    if (reuse) {
      // Only bytes no record names yet: the value's chunks, then its entry.
      write(bytes.data(), bytes.size(), sub_.at + dataAt);
      write(e, sizeof e, sub_.at + entryAt);
    } else {
      std::vector<uint8_t> b(kUnit, 0);
      b[0] = 3;
      PutLe16(b.data() + 1, 1);
      std::memcpy(b.data() + entryAt, e, sizeof e);
      std::memcpy(b.data() + dataAt, bytes.data(), bytes.size());
      write(b.data(), b.size(), sub_.at);
    }
    const uint32_t where = static_cast<uint32_t>(sub_.at) | static_cast<uint32_t>(sub_.entry);
    --sub_.entry;
    sub_.chunk += chunks;
    return where;
  }
  const uint64_t units = (kSingleHead + bytes.size() + kUnit - 1) / kUnit;
  // The reference holds the offset in 32 bits.
  if (end + units * kUnit > uint64_t{0xFFFFFFFF} + 1)
    throw EDatabaseError(path_ + ": the file of the table's memo and BLOb values is full (4 GiB)");
  std::vector<uint8_t> b(static_cast<size_t>(units * kUnit), 0);
  b[0] = 2;
  PutLe16(b.data() + 1, static_cast<uint32_t>(units));
  PutLe32(b.data() + 3, static_cast<uint32_t>(bytes.size()));
  PutLe16(b.data() + 7, 1);
  std::memcpy(b.data() + kSingleHead, bytes.data(), bytes.size());
  write(b.data(), b.size(), end);
  return static_cast<uint32_t>(end) | 0xFF;
}

void BlobFile::SyncAppended() {
  if (!appended_) return;
  if (files_.Sync(fd_.Get(), rtl::FileSystem::SyncKind::kData) != 0)
    throw EDatabaseError(path_ + ": cannot sync the table's memo and BLOb values: " + Errno(), EIO);
  files_.SyncFolder(rtl::FileSystem::FolderOf(path_));
  appended_ = false;
}

}  // namespace db::paradox
