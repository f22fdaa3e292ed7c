// The engine side of the data-access conformance suite: each engine gives a
// fixture that makes fresh databases and does the few things a test cannot
// do through the layer (store a value the layer would refuse, damage a file,
// make a commit fail). The suite itself is written against the datasets
// only and runs once per fixture.
#pragma once

#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/engine.h"
#include "platform/db/value.h"

namespace db::testing {

class EngineFixture {
 public:
  virtual ~EngineFixture() = default;
  virtual std::string Name() const = 0;
  // Why the engine cannot be tested here ("" when it can): its tests skip
  // with this reason.
  virtual std::string Unavailable() { return ""; }
  // Whether the engine keeps other processes out of a table opened
  // exclusively (else it refuses exclusive opens with a clear error).
  virtual bool ExclusiveOpens() const { return true; }
  // The URL of a new, empty database in `folder`.
  virtual std::string NewDatabase(const std::string& folder) = 0;
  // The same database opened read-only.
  virtual std::string ReadOnly(const std::string& url) = 0;
  // Stores `value` into one row's field bypassing every check of the layer;
  // false when the engine's column cannot hold it at all (a server's typed
  // column refuses text in a number).
  virtual bool Poke(const std::string& url, const std::string& table, const std::string& keyField,
                    int64_t key, const std::string& field, const std::string& sqlLiteral) = 0;
  // Damages the database so that opening it fails; returns what the error
  // should name.
  virtual std::string Corrupt(const std::string& url) = 0;
  // The next `count` commits of this engine fail.
  virtual void FailNextCommits(int count) = 0;
  // The disk fills up: the next commit fails for want of space, the
  // `fitting` after it go in, and every one after those fails likewise
  // (until FailNextCommits(0)). Returns the reason the failures give.
  virtual std::string FillDisk(int fitting) = 0;
  // Rows per page of a cursor (0: the engine's default), where an engine pages.
  virtual void SetPageRows(int rows) = 0;
  // What the engine's storage can do, for the few tests that depend on it:
  // whether another process's edit of a record we posted and have not
  // committed waits for our commit (a lock book's table mark) rather than
  // failing at once (a server's row lock, held until the commit).
  virtual bool EditWaitsForUncommittedPosts() const { return true; }
  // Declares, the engine's own way, that `table` refuses a value of the
  // number field `field` below `minimum` or above `maximum` (a Paradox
  // table's .VAL); a later call replaces the bounds (none: no check). False
  // where the engine has no declaration of its own that the fixture writes
  // (SQL engines take a CHECK or a trigger, which their tests write in SQL).
  virtual bool DeclareBounds(const std::string& /*url*/, const std::string& /*table*/, const std::string& /*field*/,
                             std::optional<double> /*minimum*/, std::optional<double> /*maximum*/) {
    return false;
  }
};

// Limits under which a connection to `url` commits only when asked to
// (SaveChanges, Close, an error), never because time passed or posts grew.
inline engine::Limits HeldCommits(const std::string& url) {
  engine::Limits l = engine::DefaultLimits(url);
  l.maxPosts = INT64_MAX;
  l.minHoldNs = l.maxBusyNs = int64_t{3600} * 1'000'000'000;
  l.quietNs = 0;
  return l;
}
// Limits under which pending posts are due once `milliseconds` old, with no
// pause after their commit.
inline engine::Limits CommitsAfter(const std::string& url, int milliseconds) {
  engine::Limits l = engine::DefaultLimits(url);
  l.minHoldNs = l.maxBusyNs = int64_t{milliseconds} * 1'000'000;
  l.quietNs = 0;
  return l;
}

std::shared_ptr<EngineFixture> MakeParadoxFixture();

std::vector<std::shared_ptr<EngineFixture>> AllEngines();
std::shared_ptr<EngineFixture> PostgresFixture();

// How test output names an engine.
inline void PrintTo(const std::shared_ptr<EngineFixture>& engine, std::ostream* os) { *os << engine->Name(); }

}  // namespace db::testing
