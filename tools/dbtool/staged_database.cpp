// StagedDatabase (see staged_database.h).
#include "tools/dbtool/staged_database.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace dbtool {

namespace fs = std::filesystem;

namespace {

// What the signal handler removes at a second signal: the private folder and
// every file in it (the staged database and the companions the engine makes
// beside it: log, shared memory, lock file). The handler may only call
// async-signal-safe functions, so the folder's name is copied before any
// signal can come and its entries are read with getdents64, which allocates
// nothing.
char gEmergencyFolder[PATH_MAX] = {};
const fs::path* gTarget = nullptr;   // set while a staged database is being built

void RemoveStagedFromSignalHandler() {
  if (!gEmergencyFolder[0]) return;
  const int dir = ::open(gEmergencyFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(struct dirent64) char buf[4096];
    // Entries removed while the folder is read may hide others: read it again
    // from the start until it is empty (or a few times at most).
    for (int round = 0; round < 4; ++round) {
      bool any = false;
      ::lseek(dir, 0, SEEK_SET);
      for (;;) {
        const ssize_t n = ::getdents64(dir, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
          off += e->d_reclen;
          if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
          ::unlinkat(dir, e->d_name, 0);
          any = true;
        }
      }
      if (!any) break;
    }
    ::close(dir);
  }
  ::rmdir(gEmergencyFolder);
}

}  // namespace

StagedDatabase::StagedDatabase(const fs::path& target, bool force) : target_(target), force_(force) {
  std::error_code ec;
  if (fs::exists(target, ec) && !force)
    throw std::runtime_error(fmt::format("The database {} already exists; use --force to replace it", target.string()));
  if (!fs::is_directory(target.parent_path(), ec))
    throw std::runtime_error(fmt::format("Cannot make the database {}: folder {} does not exist", target.string(),
                                         target.parent_path().string()));
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".dbtool-XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error(fmt::format("Cannot make a folder beside {}: {}", target.string(), std::strerror(errno)));
  folder_ = pattern;
  staged_ = folder_ / target.filename();
  const int fd = ::open(staged_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    fs::remove_all(folder_, ec);
    throw std::runtime_error(fmt::format("Cannot create {}: {}", staged_.string(), std::strerror(err)));
  }
  ::close(fd);

  assert(!gTarget);   // one at a time
  const std::string folder = folder_.string();
  if (folder.size() < sizeof gEmergencyFolder) std::memcpy(gEmergencyFolder, folder.c_str(), folder.size() + 1);
  gTarget = &target_;
  rtl::ClearStopRequest();
  signals_.emplace();
  rtl::SetEmergencyCleanup(RemoveStagedFromSignalHandler);
}

StagedDatabase::~StagedDatabase() {
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
  rtl::SetEmergencyCleanup(nullptr);
  signals_.reset();
  gTarget = nullptr;
  gEmergencyFolder[0] = '\0';
}

void StagedDatabase::CheckStop() {
  const int sig = rtl::StopRequested();
  if (sig == 0 || !gTarget) return;
  throw rtl::EPassStopped(fmt::format("Stopped by {}: {} was not made, and what had been built of it was removed",
                                      sig == SIGINT ? "Ctrl-C" : sig == SIGTERM ? "SIGTERM" : "a signal",
                                      gTarget->string()),
                          128 + sig);
}

void StagedDatabase::MoveIntoPlace(const std::string& what) {
  CheckStop();
  std::error_code ec;
  if (force_) {
    RemoveCompanions(target_);
    if (::rename(staged_.c_str(), target_.c_str()) != 0)
      throw std::runtime_error(fmt::format("Cannot move {} to {}: {}", what, target_.string(), std::strerror(errno)));
  } else {
    if (!fs::exists(target_, ec)) RemoveCompanions(target_);
    if (::link(staged_.c_str(), target_.c_str()) != 0) {
      if (errno == EEXIST)
        throw std::runtime_error(
            fmt::format("The database {} already exists; use --force to replace it", target_.string()));
      throw std::runtime_error(fmt::format("Cannot move {} to {}: {}", what, target_.string(), std::strerror(errno)));
    }
  }
}

void StagedDatabase::RemoveCompanions(const fs::path& db) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::error_code ignored;
    fs::remove(db.string() + suffix, ignored);
  }
}

}  // namespace dbtool
