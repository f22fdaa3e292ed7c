// Alias resolution, the per-alias connections of the process, their idle and
// exit commits, and the registration of the data classes (see session.h).
#include "platform/db/session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <vector>

#include "platform/db/dataset.h"
#include "platform/db/datasource.h"
#include "platform/db/errors.h"
#include "platform/db/field.h"
#include "platform/db/internal.h"
#include "platform/db/query.h"
#include "platform/db/table.h"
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

// The alias's URL from an aliases file, or "" when the file lacks it.
std::string FromFile(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  if (!in) return "";
  std::string line;
  while (std::getline(in, line)) {
    line = rtl::Trim(line);
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (rtl::UpperCase(rtl::Trim(line.substr(0, eq))) != key) continue;
    std::string url = rtl::Trim(line.substr(eq + 1));
    if (!url.empty()) return Absolute(url, Folder(path));
  }
  return "";
}

struct Session {
  std::map<std::string, std::string> overrides;   // by upper-case alias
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
      std::fprintf(stderr, "%s\n", e.what());
    }
  }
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
  if (url.empty()) S().overrides.erase(key);
  else S().overrides[key] = Absolute(url, WorkingFolder());
}

std::string ResolveAlias(const std::string& name) {
  const std::string key = rtl::UpperCase(rtl::Trim(name));
  if (key.empty()) throw EDatabaseError("No database alias given (DatabaseName is empty)");
  auto o = S().overrides.find(key);
  if (o != S().overrides.end()) return o->second;

  const std::string env = Env(("DBALIAS_" + key).c_str());
  if (!env.empty()) return Absolute(env, WorkingFolder());

  std::vector<std::string> files;
  if (!Env("DBALIASES").empty()) files.push_back(Env("DBALIASES"));
  const std::string xdg = Env("XDG_CONFIG_HOME");
  if (!xdg.empty()) files.push_back(xdg + "/dbaliases.conf");
  else if (!Env("HOME").empty()) files.push_back(Env("HOME") + "/.config/dbaliases.conf");
  files.push_back("/etc/dbaliases.conf");
  for (const auto& f : files) {
    std::string url = FromFile(f, key);
    if (!url.empty()) return url;
  }
  throw EDatabaseError("Unknown database alias " + key + ": set DBALIAS_" + key + "=sqlite:/path/to/" +
                       rtl::LowerCase(key) +
                       ".db or add " + key + "=... to ~/.config/dbaliases.conf");
}

std::shared_ptr<engine::Connection> Connect(const std::string& alias) {
  const std::string key = rtl::UpperCase(rtl::Trim(alias));
  auto it = S().connections.find(key);
  if (it != S().connections.end() && it->second) return it->second;
  const std::string url = ResolveAlias(alias);
  auto conn = engine::Connect(url);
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
