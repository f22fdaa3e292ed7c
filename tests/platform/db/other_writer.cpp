// Another program on the database, written the way a careful user writes one
// with plain SQLite: a busy timeout of 2 s and autocommit UPDATEs. Sets V of
// table B to "progK" for the records with Id 1..COUNT, one UPDATE every 50 ms,
// and answers "ok" or "error: <message>".
//   other_writer PATH COUNT
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: other_writer PATH COUNT\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::printf("error: cannot open %s\n", argv[1]);
    return 1;
  }
  sqlite3_busy_timeout(db, 2000);
  const int count = std::stoi(argv[2]);
  for (int k = 1; k <= count; ++k) {
    const std::string sql = "UPDATE B SET V = 'prog" + std::to_string(k) + "' WHERE Id = " + std::to_string(k);
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::printf("error: %s (update %d)\n", sqlite3_errmsg(db), k);
      sqlite3_close(db);
      return 1;
    }
    ::usleep(50'000);
  }
  sqlite3_close(db);
  std::printf("ok\n");
  return 0;
}
