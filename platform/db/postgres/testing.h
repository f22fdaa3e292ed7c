// Fault and tuning seams of the PostgreSQL engine, for tests only.
#pragma once

namespace db::postgres::testing {

// The next `count` commits of any PostgreSQL connection fail (the
// transaction is rolled back instead, as a failed COMMIT leaves it).
void FailNextCommits(int count);
// The next `count` batches of deferred posts that are written fail on the
// server, as a batch whose rows another program deleted does.
void FailNextBatches(int count);
// The next commit fails, the `fitting` after it go in, and every one after
// those fails too, as when the server's disk fills up (until FailNextCommits).
void FillDisk(int fitting);
// Rows a cursor reads per page (0: the default).
void SetPageRows(int rows);

}  // namespace db::postgres::testing
