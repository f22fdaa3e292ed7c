// The .MB file beside a Paradox table, where the values of its memo and
// BLOb fields (M, B, F, O, G) lie when they do not fit the field's leader.
//
// Layout: a 4 KiB header block (type 0), then blocks of whole 4 KiB units,
// each opening with its type (2: one value alone, 3: values suballocated in
// 16-byte chunks, 4: free) and its size in units. A record's field holds
// the leader (the value's first bytes) and a 10-byte reference: the offset
// of the value's block with, in its low byte, 0xFF for a block of its own
// or the entry of a suballocated block; the value's length; a modification
// number. Offset 0: the whole value lies in the leader.
//
// Writes only ever append: a new value gets a new block at the end of the
// file, and no block a record may still name is overwritten. So a value is
// on disk (synced with the table when the table is) before the commit that
// makes a record name it, and a table rolled back by its journal names only
// values that are still there; a crash leaves at most an unnamed block.
// Appends are made under the table's write lock, which keeps two writers
// of one table apart.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/file_system.h"

namespace db::paradox {

class BlobFile {
 public:
  // The .MB of the table at `tablePath` (its extension in any case), found
  // or made at first use. `files` must outlive the object.
  BlobFile(const std::string& tablePath, rtl::FileSystem& files);
  BlobFile(const BlobFile&) = delete;
  BlobFile& operator=(const BlobFile&) = delete;

  // The `length` bytes of the value that reference `where` names. Throws
  // BlobFile::Unreadable with what is wrong (the file missing, truncated
  // or damaged); never reads beyond the file.
  std::string Read(uint32_t where, uint32_t length);

  // Appends `bytes` (1 to kMaxValue bytes), making the file with its
  // header first when there is none; returns the reference's offset. A
  // value of up to 2 KiB takes the next entry and chunks of the
  // suballocated block this object started (while it has room; else it
  // starts one at the file's end), a longer one a block of its own at the
  // end: never a byte that a record may name already. Requires the table's write lock. Throws
  // EDatabaseError naming the file when it cannot be written; the file
  // then holds at most an unnamed, partly written block at its end.
  uint32_t Append(const std::string& bytes);
  // Syncs what Append wrote since the last call, so that it is on disk
  // before a commit names it; throws EDatabaseError when it cannot.
  void SyncAppended();

  const std::string& Path() const { return path_; }

  // Values up to this many bytes are written and read.
  static constexpr uint32_t kMaxValue = uint32_t{64} << 20;

  struct Unreadable {
    std::string what;
  };

 private:
  void Find();
  std::string stem_, path_;
  rtl::FileSystem& files_;
  rtl::FileDescriptor fd_;
  bool looked_ = false, writable_ = false, appended_ = false;
  // The suballocated block being filled: its offset (0: none), its next
  // free entry (filled from the last down) and its next free chunk.
  struct Suballocation {
    uint64_t at = 0;
    int entry = -1;
    size_t chunk = 0;
  } sub_;
  uint64_t size_ = 0;
};

}  // namespace db::paradox
