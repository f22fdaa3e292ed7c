// Byte-range record locks in the lock file beside a database (see
// record_locks.h).
#include "platform/db/sqlite/record_locks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/db/errors.h"

namespace db::sqlite {
namespace {

[[noreturn]] void LockFailure(const std::string& path, const char* what) {
  throw EDatabaseError(std::string(what) + " in lock file " + path + ": " + std::strerror(errno));
}

}  // namespace

RecordLocks::RecordLocks(std::string path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) LockFailure(path_, "Cannot open the record locks");
  tableFd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (tableFd_ < 0) {
    ::close(fd_);
    LockFailure(path_, "Cannot open the table locks");
  }
}

RecordLocks::~RecordLocks() {
  if (tableFd_ >= 0) ::close(tableFd_);
  if (fd_ >= 0) ::close(fd_);
}

bool RecordLocks::Set(int fd, short type, int64_t start, int64_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  fl.l_pid = 0;   // required for OFD locks
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    LockFailure(path_, "Cannot set a lock");
  }
  return true;
}

bool RecordLocks::TryLock(int64_t offset) {
  const bool sequential = offset == lastLocked_ + 1;
  lastLocked_ = offset;
  if (offset >= aheadStart_ && offset < aheadEnd_) return true;
  if (sequential && Set(fd_, F_WRLCK, offset, kAhead)) {
    aheadStart_ = offset;
    aheadEnd_ = offset + kAhead;
    return true;
  }
  return Set(fd_, F_WRLCK, offset, 1);
}

void RecordLocks::Unlock(int64_t offset) {
  if (InAhead(offset)) aheadStart_ = aheadEnd_ = 0;
  Set(fd_, F_UNLCK, offset, 1);
}

void RecordLocks::UnlockRangeExcept(int64_t start, int64_t end, const std::vector<int64_t>& keep) {
  aheadStart_ = aheadEnd_ = 0;
  for (int64_t k : keep) {
    if (k < start || k >= end) continue;
    if (k > start) Set(fd_, F_UNLCK, start, k - start);
    start = k + 1;
  }
  if (end > start) Set(fd_, F_UNLCK, start, end - start);
}

void RecordLocks::UnlockAllExcept(const std::vector<int64_t>& keep) {
  aheadStart_ = aheadEnd_ = 0;
  int64_t start = 0;
  for (int64_t k : keep) {
    if (k > start) Set(fd_, F_UNLCK, start, k - start);
    if (k + 1 > start) start = k + 1;
  }
  Set(fd_, F_UNLCK, start, 0);   // length 0: to the end of every offset
}

bool RecordLocks::TryTableLock(int64_t offset, bool exclusive) {
  return Set(tableFd_, exclusive ? F_WRLCK : F_RDLCK, offset, 1);
}

void RecordLocks::TableUnlock(int64_t offset) { Set(tableFd_, F_UNLCK, offset, 1); }

int64_t TableRegion(const std::string& tableName) {
  // FNV-1a of the lower-case name: the same in every process and build.
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : tableName) {
    h ^= static_cast<unsigned char>(std::tolower(c));
    h *= 1099511628211ULL;
  }
  const uint64_t region = (h & ((uint64_t{1} << 22) - 1)) + 1;
  return static_cast<int64_t>(region << 40);
}

}  // namespace db::sqlite
