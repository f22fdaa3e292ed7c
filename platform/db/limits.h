// The limits of one connection's post group: when a group of posts is due
// for its commit, how long an edit waits for another owner's commit, and how
// long a commit made for a waiter waits for it to get in (post_group.h gives
// the rules that read them). An engine registers its defaults with its URL
// scheme (engine.h, RegisterEngine); a caller that wants others (a test, a
// tool tuned for one job) hands them to the connection when it opens it
// (engine::Connect, db::Connect). A connection keeps the limits it was
// opened with for its whole life: nothing changes them afterwards, in this
// connection or in any other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace db::engine {

struct Limits {
  int64_t maxPosts = INT64_MAX;      // posts in one transaction (the engine may bound it lower)
  int64_t minHoldNs = 20'000'000;    // a waiter of this layer waits at most ~this
  int64_t maxBusyNs = 800'000'000;   // maxBusy + quiet < 1 s: a whole pause in any 2 s
  int64_t quietNs = 150'000'000;     // > SQLite's longest busy sleep (100 ms)
  int64_t markWaitNs = 5'000'000'000;     // as long as a write waits for the write lock
  size_t maxHookBytes = size_t{4} << 20;  // the commit hook's memory (CommitHook::PendingBytes)
  size_t maxKeptBytes = size_t{64} << 10;    // the log of a group's posts kept for a replay (post_group.h)
  int64_t letInNs = 20'000'000;      // a commit made for a waiter waits this long at most for it to get in
};

}  // namespace db::engine
