// Alias resolution, the per-alias connections of the process, their idle and
// exit commits, and the registration of the data classes (see session.h).
#include "platform/db/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>  // program_invocation_short_name
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <vector>

#include "platform/db/dataset.h"
#include "platform/db/datasource.h"
#include "platform/db/errors.h"
#include "platform/db/field.h"
#include "platform/db/internal.h"
#include "platform/db/query.h"
#include "platform/db/table.h"
#include "platform/rtl/file_system.h"
#include "platform/rtl/idle.h"
#include "platform/rtl/text.h"

namespace db {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string WorkingFolder() {
  std::vector<char> buf(4096);
  if (::getcwd(buf.data(), buf.size())) return buf.data();
  return ".";
}

// A path URL ("sqlite:velmor.db") relative to `base`; URLs with an authority
// ("postgresql://...") and absolute paths are left alone.
std::string Absolute(const std::string& url, const std::string& base) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) return url;
  // A server's URL in libpq's keyword form ("postgresql:service=velmor") is no path.
  const std::string scheme = rtl::LowerCase(url.substr(0, colon));
  if (scheme == "postgresql" || scheme == "postgres") return url;
  std::string rest = url.substr(colon + 1);
  if (rest.empty() || rest[0] == '/') return url;
  if (rest.size() >= 2 && rest[0] == '~' && rest[1] == '/') return url.substr(0, colon + 1) + Env("HOME") + rest.substr(1);
  return url.substr(0, colon + 1) + base + "/" + rest;
}

std::string Folder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return WorkingFolder();
  if (slash == 0) return "/";
  std::string f = path.substr(0, slash);
  return f[0] == '/' ? f : WorkingFolder() + "/" + f;
}

// An aliases file is a short text written by hand: anything larger is not
// one (a device, a log named by mistake), and reading it whole would be
// unbounded.
constexpr off_t kMaxAliasesFile = 1 << 20;

std::string Errno(int err) { return std::strerror(err); }

// The text of the aliases file at `path`. Returns nullopt when there is no
// such file; throws EDatabaseError naming the file when it is there but is
// not a regular file (a folder, a FIFO, a device: opening those could block
// or never end), is too large, or cannot be read.
std::optional<std::string> ReadAliasesFile(const std::string& path) {
  rtl::FileSystem& files = rtl::FileSystem::Default();
  rtl::FileInfo st;
  if (const int err = files.Stat(path, st)) {
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    throw EDatabaseError("Cannot read the aliases file " + path + ": " + Errno(err));
  }
  // Checked before opening, since opening a FIFO or a device has effects of
  // its own, and again on the open file, which may have been replaced.
  auto notRegular = [&](const rtl::FileInfo& s) {
    return EDatabaseError("The aliases file " + path + " is " + (s.folder ? "a folder" : "not a regular file") +
                          ": it must be a text file");
  };
  if (!st.regular) throw notRegular(st);
  const rtl::FileDescriptor fd = files.Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.Valid()) throw EDatabaseError("Cannot read the aliases file " + path + ": " + Errno(errno));
  if (const int err = files.Stat(fd.Get(), st)) throw EDatabaseError("Cannot read the aliases file " + path + ": " + Errno(err));
  if (!st.regular) throw notRegular(st);
  auto tooLarge = [&] {
    return EDatabaseError("The aliases file " + path + " is larger than " + std::to_string(kMaxAliasesFile >> 20) +
                          " MiB: it is not an aliases file");
  };
  if (st.size > static_cast<uint64_t>(kMaxAliasesFile)) throw tooLarge();
  std::string text;
  char buf[8192];
  for (;;) {
    size_t got = 0;
    if (const int err = files.ReadAll(fd.Get(), buf, sizeof buf, text.size(), &got))
      throw EDatabaseError("Cannot read the aliases file " + path + ": " + Errno(err));
    text.append(buf, got);
    if (text.size() > static_cast<size_t>(kMaxAliasesFile)) throw tooLarge();  // it grew meanwhile
    if (got < sizeof buf) break;
  }
  return text;
}

// The alias's URL from the text of an aliases file, or "" when the file
// lacks it. Lines are NAME=URL; a '#' at the start of a line or after a
// blank starts a comment (a '#' inside a word, as in a file name, does not);
// a UTF-8 byte-order mark at the start is ignored. A line that is not blank,
// not a comment and has no '=' is an error naming the file and line, and so
// are two lines for the alias (naming both).
std::string FromFile(const std::string& path, const std::string& text, const std::string& key) {
  size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  std::optional<std::string> found;
  int foundLine = 0;
  for (int number = 1; pos < text.size(); ++number) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.find('\0') != std::string::npos)
      throw EDatabaseError("The aliases file " + path + " holds a NUL byte on line " + std::to_string(number) +
                           ": it must be a text file");
    for (size_t i = 0; i < line.size(); ++i)
      if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
        line.resize(i);
        break;
      }
    line = rtl::Trim(line);
    if (line.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos)
      // The line is not quoted: it may hold a URL with a password.
      throw EDatabaseError(path + ":" + std::to_string(number) + ": expected NAME=URL; the line has no '='");
    if (rtl::UpperCase(rtl::Trim(line.substr(0, eq))) != key) continue;
    std::string url = rtl::Trim(line.substr(eq + 1));
    if (url.empty()) continue;
    // Two lines for one name: which one the user meant is not ours to guess.
    // (The lines are not quoted: they may hold a password.)
    if (found)
      throw EDatabaseError("The aliases file " + path + " names " + key + " twice, on lines " +
                           std::to_string(foundLine) + " and " + std::to_string(number) + "; keep one of them");
    found = Absolute(url, Folder(path));
    foundLine = number;
  }
  return found.value_or("");
}

// The aliases files in the order they are searched, with whether the file
// must exist (the one DBALIASES names does).
std::vector<std::pair<std::string, bool>> AliasesFiles() {
  std::vector<std::pair<std::string, bool>> files;
  if (!Env("DBALIASES").empty()) files.emplace_back(Env("DBALIASES"), true);
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules say.
  const std::string xdg = Env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') files.emplace_back(xdg + "/dbaliases.conf", false);
  else if (!Env("HOME").empty()) files.emplace_back(Env("HOME") + "/.config/dbaliases.conf", false);
  files.emplace_back("/etc/dbaliases.conf", false);
  return files;
}

struct Session {
  std::map<std::string, std::string> overrides;   // by upper-case alias
  std::map<std::string, engine::Limits> limits;    // of overrides that give them
  std::map<std::string, std::shared_ptr<engine::Connection>> connections;
  std::vector<TDataSet*> open;
  bool hooked = false;
};

// Lives for the whole process (never destroyed), so that datasets destroyed
// late at exit can still leave its list safely.
Session& S() {
  static Session* session = new Session();
  return *session;
}

void CommitAtExit() {
  for (auto& [name, conn] : S().connections) {
    if (!conn) continue;
    conn->SaveChanges();
    try {
      conn->CheckFailure();
      conn->Close();
      conn->CheckFailure();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, e.what());
    }
  }
  // The connections that no dataset holds end here, so that they remove
  // the files they made beside the database (the lock file goes with its
  // last user). The session itself is never destroyed.
  auto ended = std::move(S().connections);
  S().connections.clear();
}

void Hook() {
  if (S().hooked) return;
  S().hooked = true;
  rtl::AddIdleHandler([] {
    for (auto& [name, conn] : S().connections)
      if (conn) conn->Idle();
  });
  std::atexit(CommitAtExit);
}

}  // namespace

namespace detail {

void DataSetOpened(TDataSet* dataSet) { S().open.push_back(dataSet); }

void DataSetClosed(TDataSet* dataSet) noexcept {
  auto& open = S().open;
  open.erase(std::remove(open.begin(), open.end(), dataSet), open.end());
}

}  // namespace detail

void SetAlias(const std::string& name, const std::string& url) {
  const std::string key = rtl::UpperCase(name);
  S().limits.erase(key);
  if (url.empty()) S().overrides.erase(key);
  else S().overrides[key] = Absolute(url, WorkingFolder());
}

void SetAlias(const std::string& name, const std::string& url, const engine::Limits& limits) {
  SetAlias(name, url);
  if (!url.empty()) S().limits[rtl::UpperCase(name)] = limits;
}

std::string ResolveAlias(const std::string& name) {
  const std::string key = rtl::UpperCase(rtl::Trim(name));
  if (key.empty()) throw EDatabaseError("No database alias given (DatabaseName is empty)");
  auto o = S().overrides.find(key);
  if (o != S().overrides.end()) return o->second;

  const std::string env = Env(("DBALIAS_" + key).c_str());
  if (!env.empty()) return Absolute(env, WorkingFolder());

  std::string searched = "DBALIAS_" + key + " (not set)";
  std::string userFile;
  for (const auto& [file, required] : AliasesFiles()) {
    const std::optional<std::string> text = ReadAliasesFile(file);
    if (!text) {
      if (required)
        throw EDatabaseError("The aliases file " + file + " named by DBALIASES does not exist");
      searched += ", " + file + " (no such file)";
    } else {
      std::string url = FromFile(file, *text, key);
      if (!url.empty()) return url;
      searched += ", " + file + " (no " + key + " line)";
    }
    if (!required && userFile.empty()) userFile = file;
  }
  throw EDatabaseError("Unknown database alias " + key + ": searched " + searched + ". Set DBALIAS_" + key +
                       "=sqlite:/path/to/" + rtl::LowerCase(key) + ".db or add a line " + key + "=URL to " +
                       userFile);
}

std::string AliasLookupHelp(const std::string& name) {
  const std::string key = rtl::UpperCase(rtl::Trim(name));
  const std::string named = Env("DBALIASES");
  const std::string xdg = Env("XDG_CONFIG_HOME");
  const std::string user =
      !xdg.empty() && xdg[0] == '/' ? xdg + "/dbaliases.conf"
      : Env("HOME").empty()         ? std::string("~/.config/dbaliases.conf")
                                    : Env("HOME") + "/.config/dbaliases.conf";
  auto entry = [](const std::string& place, const std::string& text) {
    return "  " + place + (place.size() < 18 ? std::string(18 - place.size(), ' ') : "\n" + std::string(20, ' ')) +
           text + "\n";
  };
  return "Database:\n"
         "The alias " + key + " names the database, as a URL:\n\n" +
         entry("sqlite:PATH", "an SQLite database file") +
         entry("paradox:FOLDER", "a folder of Paradox tables (.DB, .PX), used in place") +
         entry("postgresql://...", "a PostgreSQL database, as libpq reads the URL") +
         entry("", "(postgresql://USER@HOST/DB, postgresql:///DB?host=/run/postgresql)") +
         "\nOptions follow a ?, joined by &: mode=ro only reads; sync=full flushes every\n"
         "commit to the disk (slower; the default survives a crash of the program).\n"
         "It is looked up, without regard to case, in:\n\n" +
         entry("DBALIAS_" + key, "1. this environment variable (a relative path is taken from the working folder)") +
         entry(named.empty() ? "$DBALIASES" : named, std::string("2. the aliases file DBALIASES names") +
                                                         (named.empty() ? " (not set)" : "")) +
         entry(user, "3. the user's aliases file (in XDG_CONFIG_HOME, default ~/.config)") +
         entry("/etc/dbaliases.conf", "4. the system's aliases file") +
         "\nAn aliases file holds lines " + key + "=URL; '#' starts a comment; a relative path is\n" +
         "taken from the file's folder.\n";
}

std::shared_ptr<engine::Connection> Connect(const std::string& alias) {
  const std::string key = rtl::UpperCase(rtl::Trim(alias));
  auto it = S().connections.find(key);
  if (it != S().connections.end() && it->second) return it->second;
  const std::string url = ResolveAlias(alias);
  auto limits = S().limits.find(key);
  auto conn = limits == S().limits.end() ? engine::Connect(url) : engine::Connect(url, limits->second);
  Hook();
  S().connections[key] = conn;
  return conn;
}

void CloseAll() {
  std::exception_ptr first;
  // Closing a master may change its details; take them one at a time.
  while (!S().open.empty()) {
    TDataSet* ds = S().open.back();
    try {
      ds->Close();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    detail::DataSetClosed(ds);
  }
  auto connections = std::move(S().connections);
  S().connections.clear();
  for (auto& [name, conn] : connections) {
    if (!conn) continue;
    try {
      conn->Close();
      conn->CheckFailure();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void RegisterDataClasses() {
  rtl::RegisterClassOf<TTable>("TTable");
  rtl::RegisterClassOf<TQuery>("TQuery");
  rtl::RegisterClassOf<TDataSource>("TDataSource");
  rtl::RegisterClassOf<TStringField>("TStringField");
  rtl::RegisterClassOf<TSmallintField>("TSmallintField");
  rtl::RegisterClassOf<TIntegerField>("TIntegerField");
  rtl::RegisterClassOf<TWordField>("TWordField");
  rtl::RegisterClassOf<TAutoIncField>("TAutoIncField");
  rtl::RegisterClassOf<TFloatField>("TFloatField");
  rtl::RegisterClassOf<TCurrencyField>("TCurrencyField");
  rtl::RegisterClassOf<TBooleanField>("TBooleanField");
  rtl::RegisterClassOf<TDateField>("TDateField");
  rtl::RegisterClassOf<TTimeField>("TTimeField");
  rtl::RegisterClassOf<TDateTimeField>("TDateTimeField");
  rtl::RegisterClassOf<TMemoField>("TMemoField");
  rtl::RegisterClassOf<TBlobField>("TBlobField");
}

}  // namespace db
