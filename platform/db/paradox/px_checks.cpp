// The Paradox connection's validity checks (paradox_engine.h): finding and
// reading each table's .VAL, refusing writes to a table whose .VAL cannot be
// used, and running a post's checks (validity.h) against the folder's other
// tables (lookup tables, masters and details of referential integrity).
//
// A .VAL is read when a transaction first writes its table in a pass (after
// a cursor opened it, or the program last waited for its user) or after a
// restructure (BeginWrite), so that a check changed between two passes is
// the one the next pass meets; in between, a post or a commit costs no
// system call for it.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "platform/db/errors.h"
#include "platform/db/paradox/paradox_engine.h"

namespace db::paradox {
namespace {

// The names of the folder's .VAL files.
std::vector<std::string> ValFiles(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    const size_t n = std::strlen(e->d_name);
    if (n > 4 && strcasecmp(e->d_name + n - 4, ".val") == 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

std::string Stem(const std::string& file) { return file.substr(0, file.size() - 4); }

}  // namespace

void PxConnection::ReadValidity(TableState& t) {
  const std::string stem = t.file->Path().substr(0, t.file->Path().size() - 3);
  rtl::FileDescriptor fd;
  int err = ENOENT;
  std::string tried;
  auto open = [&](const std::string& path) {
    tried = path;
    fd = files_.Open(path, O_RDONLY);
    if (fd.Valid()) t.valPath = path;
    err = fd.Valid() ? 0 : errno;
    return fd.Valid();
  };
  bool found = !t.valPath.empty() && open(t.valPath);
  if (!found && err == ENOENT && !t.valRead) {
    // The first time the folder is searched, without regard to case; later
    // only the usual spellings are tried, which costs no listing.
    for (const std::string& name : ValFiles(folder_))
      if (strcasecmp(Stem(name).c_str(), t.name.c_str()) == 0) {
        found = open(folder_ + "/" + name);
        break;
      }
  }
  for (const char* ext : {".VAL", ".val"})
    if (!found && err == ENOENT) found = open(stem + ext);
  t.valRead = true;
  if (!found) {
    t.valPath.clear();
    t.valBytes.clear();
    t.validity = err == ENOENT ? Validity{} : Validity::Unreadable(tried.substr(folder_.size() + 1), std::strerror(err));
    return;
  }
  const std::string file = t.valPath.substr(folder_.size() + 1);
  rtl::FileInfo st;
  std::vector<uint8_t> bytes;
  size_t got = 0;
  if (files_.Stat(fd.Get(), st) != 0 || st.size > (16u << 20)) {
    t.validity = Validity::Unreadable(file, st.size > (16u << 20) ? "it is far too large for a .VAL" : std::strerror(errno));
    return;
  }
  bytes.resize(static_cast<size_t>(st.size));
  if (const int err = files_.ReadAll(fd.Get(), bytes.data(), bytes.size(), 0, &got); err != 0 || got != bytes.size()) {
    t.validity = Validity::Unreadable(file, err ? std::strerror(err) : "it changed size while it was read");
    return;
  }
  const uint8_t state = t.file->Head().structureCount;
  if (bytes == t.valBytes && t.valState == state && t.validity.File() == file) return;
  t.validity = Validity(file, bytes.data(), bytes.size(), t.file->Head(), state);
  t.valBytes = std::move(bytes);
  t.valState = state;
}

OtherTables PxConnection::Others() {
  OtherTables o;
  o.find = [this](const std::string& name) -> TableFile* {
    try {
      auto t = Table(name);
      t->file->Refresh();
      return t->file.get();
    } catch (const EDatabaseError&) {
      return nullptr;
    }
  };
  o.details = [this](const std::string& master) {
    std::vector<std::pair<TableFile*, Reference>> found;
    for (const std::string& name : ValFiles(folder_)) {
      std::shared_ptr<TableState> d;
      try {
        d = Table(Stem(name));
        d->file->Refresh();
      } catch (const EDatabaseError&) {
        continue;   // a .VAL without its table
      }
      ReadValidity(*d);
      for (const Reference& r : d->validity.References())
        if (strcasecmp(r.master.c_str(), master.c_str()) == 0) found.emplace_back(d->file.get(), r);
    }
    return found;
  };
  return o;
}

namespace {

void RefuseUnusable(const TableState& t) {
  if (t.validity.Unusable().empty()) return;
  throw EDatabaseError("Cannot modify table " + t.name + ": " + t.validity.Unusable() +
                       "; its validity checks cannot be kept, so nothing is written to the table until the .VAL is "
                       "repaired (reads go on)");
}

}  // namespace

void PxConnection::CheckUpdate(TableState& t, const uint8_t* rec, const uint8_t* old) {
  if (!t.valRead) ReadValidity(t);
  RefuseUnusable(t);
  CheckPost(t.validity, *t.file, rec, old, {}, Others());
}

void PxConnection::CheckInsert(TableState& t, uint8_t* rec, const std::vector<char>& given) {
  if (!t.valRead) ReadValidity(t);
  RefuseUnusable(t);
  const Header& h = t.file->Head();
  ApplyDefaults(t.validity, h, rec, given);
  std::vector<char> autoFilled(h.fields.size(), 0);
  for (size_t f = 0; f < h.fields.size(); ++f) autoFilled[f] = h.fields[f].type == PxType::AutoInc && !given[f];
  CheckPost(t.validity, *t.file, rec, nullptr, autoFilled, Others());
}

void PxConnection::CheckDelete(TableState& t, const uint8_t* old) {
  if (!t.valRead) ReadValidity(t);
  RefuseUnusable(t);
  paradox::CheckDelete(*t.file, old, Others());
}

std::string PxConnection::ValidityProblem(TableState& t) {
  ReadValidity(t);
  return t.validity.Unusable();
}

}  // namespace db::paradox
