// Drive paths mapped to folders (see drive_path.h).
#include "platform/rtl/drive_path.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "platform/rtl/exceptions.h"

namespace rtl {

namespace {

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string HomeFolder(const EnvironmentLookup& getenv) {
  if (const char* home = getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// The entry of `folder` that `name` stands for (see the header).
std::string MatchEntry(const std::string& folder, const std::string& name) {
  if (name == "." || name == "..") return name;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return name;
  std::string best;
  bool exact = false;
  while (const dirent* e = ::readdir(dir)) {
    const std::string entry = e->d_name;
    if (entry == name) {
      exact = true;
      break;
    }
    if (SameIgnoringCase(entry, name) && (best.empty() || entry < best)) best = entry;
  }
  ::closedir(dir);
  return exact || best.empty() ? name : best;
}

}  // namespace

std::string MapDrivePath(const std::string& path) {
  return MapDrivePath(path, [](const char* name) { return std::getenv(name); });
}

std::string MapDrivePath(const std::string& path, const EnvironmentLookup& getenv) {
  if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0]))) return path;
  const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  const std::string variable = std::string("DRIVE_") + drive;
  std::string folder;
  if (const char* value = getenv(variable.c_str()); value && *value) folder = value;
  else if (drive == 'C') folder = HomeFolder(getenv);
  else
    throw Exception("Drive " + std::string(1, drive) + ": is not mapped to a folder; set " + variable +
                    " to the folder that stands for it");
  std::vector<std::string> names;
  std::string name;
  for (size_t i = 2; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (!name.empty()) names.push_back(name);
      name.clear();
    } else {
      name += path[i];
    }
  }
  std::string result = folder;
  for (const std::string& n : names) {
    const std::string entry = MatchEntry(result, n);
    if (result.empty() || result.back() != '/') result += '/';
    result += entry;
  }
  return result;
}

}  // namespace rtl
