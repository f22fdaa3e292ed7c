// Fault and tuning seams of the SQLite engine, for tests only.
#pragma once

namespace db::sqlite::testing {

// The next `count` commits of any SQLite connection fail with `code` (the
// transaction is rolled back, as a real failure would leave it).
void FailNextCommits(int count, int code);
// The next commit fails with `code`, the `fitting` after it go in, and
// every one after those fails with `code` too, as on a disk that fills up
// (until FailNextCommits).
void FillDisk(int fitting, int code);
// The next `count` batches of deferred posts of any SQLite connection fail
// to apply with `code`, as an I/O error while writing them would.
void FailNextBatches(int count, int code);
// How many posts have joined a batch (been deferred) in this process.
long long DeferredPosts();
// Rows a cursor reads per page (0: the default). Small pages let tests walk
// many page boundaries with few rows.
void SetPageRows(int rows);
// While on, every database file counts as being on read-only storage (for
// the checks made before opening), as on a read-only mount.
void SimulateReadOnlyStorage(bool on);

}  // namespace db::sqlite::testing
