// The fault-injecting FileSystem (faulty_file_system.h). A descriptor's path
// is remembered when it is opened here, so that a fault can be put on the
// writes of one file among several; descriptors are closed without this
// object hearing of it, so a number reused by the operating system simply
// takes the newer path at its Open.
#include "platform/rtl/faulty_file_system.h"

#include <signal.h>
#include <unistd.h>

namespace rtl {

namespace {

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

void FaultyFileSystem::Inject(const Fault& fault) {
  std::lock_guard<std::mutex> hold(mutex_);
  faults_.push_back(fault);
}

void FaultyFileSystem::Clear() {
  std::lock_guard<std::mutex> hold(mutex_);
  faults_.clear();
}

int FaultyFileSystem::Faulted(Call call) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = faulted_.find(static_cast<int>(call));
  return it == faulted_.end() ? 0 : it->second;
}

FaultyFileSystem::Hit FaultyFileSystem::Meet(Call call, const std::string& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  Hit hit;
  for (size_t i = 0; i < faults_.size();) {
    Fault& f = faults_[i];
    if (f.call != call || !EndsWith(path, f.pathEnd)) {
      ++i;
      continue;
    }
    if (f.nth > 1 || hit.faulty) {   // a second fault due on this call is due on the next
      if (f.nth > 1) --f.nth;
      ++i;
      continue;
    }
    hit = {true, f.effect, f.error};
    ++faulted_[static_cast<int>(call)];
    if (f.times > 0 && --f.times == 0) faults_.erase(faults_.begin() + static_cast<long>(i));
    else ++i;
  }
  return hit;
}

FaultyFileSystem::Hit FaultyFileSystem::Meet(Call call, int fd) {
  std::string path;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = paths_.find(fd);
    if (it != paths_.end()) path = it->second;
  }
  return Meet(call, path);
}

int FaultyFileSystem::Apply(const Hit& hit) {
  if (hit.effect == Effect::kKill) ::kill(::getpid(), SIGKILL);
  return errno = hit.error;
}

FileDescriptor FaultyFileSystem::Open(const std::string& path, int flags, mode_t mode) {
  if (const Hit hit = Meet(Call::kOpen, path); hit.faulty) {
    Apply(hit);
    return FileDescriptor();
  }
  FileDescriptor fd = base_.Open(path, flags, mode);
  if (fd.Valid()) {
    std::lock_guard<std::mutex> hold(mutex_);
    paths_[fd.Get()] = path;
  }
  return fd;
}

ssize_t FaultyFileSystem::Write(int fd, const void* buf, size_t n, uint64_t offset) {
  const Hit hit = Meet(Call::kWrite, fd);
  if (!hit.faulty) return base_.Write(fd, buf, n, offset);
  // Half of it; nothing at all of a single byte, as a disk that has filled.
  if (hit.effect == Effect::kShortWrite) return n / 2 ? base_.Write(fd, buf, n / 2, offset) : 0;
  Apply(hit);
  return -1;
}

int FaultyFileSystem::Sync(int fd, SyncKind kind) {
  const Hit hit = Meet(Call::kSync, fd);
  return hit.faulty ? Apply(hit) : base_.Sync(fd, kind);
}

int FaultyFileSystem::SyncFolder(const std::string& folder) {
  const Hit hit = Meet(Call::kSyncFolder, folder);
  return hit.faulty ? Apply(hit) : base_.SyncFolder(folder);
}

int FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  const Hit hit = Meet(Call::kRename, from);
  return hit.faulty ? Apply(hit) : base_.Rename(from, to);
}

int FaultyFileSystem::Remove(const std::string& path) {
  const Hit hit = Meet(Call::kRemove, path);
  return hit.faulty ? Apply(hit) : base_.Remove(path);
}

int FaultyFileSystem::Truncate(int fd, uint64_t size) {
  const Hit hit = Meet(Call::kTruncate, fd);
  return hit.faulty ? Apply(hit) : base_.Truncate(fd, size);
}

int FaultyFileSystem::Allocate(int fd, uint64_t offset, uint64_t len) {
  const Hit hit = Meet(Call::kAllocate, fd);
  return hit.faulty ? Apply(hit) : base_.Allocate(fd, offset, len);
}

}  // namespace rtl
