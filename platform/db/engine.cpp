// The engine registry, URL parsing and the registry of live cursor handles
// (see engine.h).
#include "platform/db/engine.h"

#include <cctype>
#include <mutex>
#include <unordered_set>

#include "platform/db/errors.h"
#include "platform/db/internal.h"
#include "platform/db/table_check.h"
#include "platform/rtl/text.h"

namespace db::engine {
namespace {

struct Engine {
  ConnectionFactory factory;
  Limits defaults;
};

std::map<std::string, Engine>& Engines() {
  static std::map<std::string, Engine> engines;
  return engines;
}

// The built-in engines are registered before the first connection and before
// any other registration, so that an engine registered by a program or a
// test for a built-in scheme (one handed a file system of its own, say)
// replaces the built-in one rather than being replaced by it.
thread_local bool registeringBuiltins = false;
void RegisterBuiltinsOnce() {
  static std::once_flag builtins;
  std::call_once(builtins, [] {
    registeringBuiltins = true;
    detail::RegisterBuiltinEngines();
    registeringBuiltins = false;
  });
}

// The engine of a parsed URL; EDatabaseError naming the URL when there is none.
const Engine& EngineOf(const Url& u) {
  RegisterBuiltinsOnce();
  auto it = Engines().find(u.scheme);
  if (it == Engines().end()) {
    std::string known;
    for (const auto& [scheme, engine] : Engines()) known += (known.empty() ? "" : ", ") + scheme + ":";
    throw EDatabaseError("No database engine for URL " + u.text + " (scheme " + u.scheme + "); the schemes are " +
                         known);
  }
  return it->second;
}

std::unordered_set<Cursor*>& LiveCursors() {
  static std::unordered_set<Cursor*> live;
  return live;
}

}  // namespace

Url Url::Parse(const std::string& text) {
  Url u;
  u.text = text;
  const auto colon = text.find(':');
  bool valid = colon != std::string::npos && colon > 0;
  for (size_t i = 0; valid && i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    valid = std::isalnum(c) || c == '+' || c == '-' || c == '.';
  }
  if (!valid)
    throw EDatabaseError("'" + text + "' is not a database URL (expected sqlite:PATH, paradox:FOLDER or "
                         "postgresql://...)");
  u.scheme = rtl::LowerCase(text.substr(0, colon));
  std::string rest = text.substr(colon + 1);
  const auto q = rest.find('?');
  if (q != std::string::npos) {
    std::string opts = rest.substr(q + 1);
    rest.resize(q);
    size_t start = 0;
    while (start <= opts.size()) {
      size_t amp = opts.find('&', start);
      if (amp == std::string::npos) amp = opts.size();
      std::string item = opts.substr(start, amp - start);
      if (!item.empty()) {
        const auto eq = item.find('=');
        const std::string key = rtl::LowerCase(item.substr(0, eq));
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (!u.options.emplace(key, value).second)
          // The URL itself is not quoted: it may hold a password.
          throw EDatabaseError("The database URL (" + u.scheme + ":...) gives the option " + key +
                               " twice: give it once");
      }
      start = amp + 1;
    }
  }
  u.path = rest;
  return u;
}

TableDef Connection::DescribeTable(const std::string& name) {
  auto cursor = OpenTable(name, {}, false);
  TableDef def;
  def.name = cursor->Name();
  def.fields = cursor->Fields();
  for (int k : cursor->KeyFields()) def.primaryKey.push_back(def.fields[static_cast<size_t>(k)].name);
  return def;
}

void Connection::DropTable(const std::string& name) {
  throw EDatabaseError("The engine of database " + UrlText() + " cannot remove tables; remove table " + name +
                       " with the engine's own tools");
}

std::vector<std::string> Connection::Check(const Progress& progress) {
  return CheckTablesThroughCursors(*this, progress);
}

void RegisterEngine(const std::string& scheme, ConnectionFactory factory, const Limits& defaults) {
  if (!registeringBuiltins) RegisterBuiltinsOnce();
  Engines()[rtl::LowerCase(scheme)] = Engine{std::move(factory), defaults};
}

std::shared_ptr<Connection> Connect(const std::string& url) {
  const Url u = Url::Parse(url);
  const Engine& e = EngineOf(u);
  return e.factory(u, e.defaults);
}

std::shared_ptr<Connection> Connect(const std::string& url, const Limits& limits) {
  const Url u = Url::Parse(url);
  return EngineOf(u).factory(u, limits);
}

Limits DefaultLimits(const std::string& url) { return EngineOf(Url::Parse(url)).defaults; }

Cursor* CursorFromHandle(void* handle) {
  if (!handle) return nullptr;
  auto* c = static_cast<Cursor*>(handle);
  return LiveCursors().count(c) ? c : nullptr;
}

CursorRegistration::CursorRegistration(Cursor* cursor) : cursor_(cursor) { LiveCursors().insert(cursor_); }

CursorRegistration::~CursorRegistration() { LiveCursors().erase(cursor_); }

}  // namespace db::engine
