// StagedDatabase (see staged_database.h).
#include "tools/dbtool/staged_database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace dbtool {

namespace fs = std::filesystem;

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
}

StagedDatabase::~StagedDatabase() {
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

void StagedDatabase::MoveIntoPlace(const std::string& what) {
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
