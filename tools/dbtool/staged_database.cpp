// StagedDatabase (see staged_database.h).
#include "tools/dbtool/staged_database.h"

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

#include "platform/rtl/file_system.h"

namespace dbtool {

namespace fs = std::filesystem;

namespace {

// What the signal handler removes at a second signal: the private folder and
// every file in it (the staged database and the companions the engine makes
// beside it: log, shared memory, lock file). The handler may only call
// async-signal-safe functions, so the folder's name is copied before any
// signal can come and its entries are read with getdents64, which allocates
// nothing (rtl::RemoveFolderInSignalHandler).
char gEmergencyFolder[PATH_MAX] = {};
const fs::path* gTarget = nullptr;   // set while a staged database is being built

void RemoveStagedFromSignalHandler() {
  if (gEmergencyFolder[0]) rtl::RemoveFolderInSignalHandler(gEmergencyFolder);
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
  if (!rtl::FileSystem::Default().Open(staged_.string(), O_WRONLY | O_CREAT | O_EXCL, 0666).Valid()) {
    const int err = errno;
    fs::remove_all(folder_, ec);
    throw std::runtime_error(fmt::format("Cannot create {}: {}", staged_.string(), std::strerror(err)));
  }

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
    if (const int err = rtl::FileSystem::Default().Rename(staged_.string(), target_.string()))
      throw std::runtime_error(fmt::format("Cannot move {} to {}: {}", what, target_.string(), std::strerror(err)));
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
