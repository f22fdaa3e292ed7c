// A second process for the lock tests: opens TABLE of the database at URL
// through the data-access layer, puts the record with the given primary key
// into edit mode (which takes its record lock), says "locked" and keeps the
// lock until its standard input closes.
//
//   resave_lock_holder URL TABLE KEYVALUE...
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/db/session.h"
#include "platform/db/table.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s URL TABLE KEYVALUE...\n", argv[0]);
    return 2;
  }
  try {
    db::SetAlias("HOLDER", argv[1]);
    db::TTable table(nullptr);
    table.SetDatabaseName("HOLDER");
    table.SetTableName(argv[2]);
    table.Open();
    std::vector<db::Value> key;
    for (int i = 3; i < argc; ++i) key.emplace_back(static_cast<int64_t>(std::stoll(argv[i])));
    if (!table.FindKey(key)) {
      std::fprintf(stderr, "no such record\n");
      return 1;
    }
    table.Edit();
    std::printf("locked\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    table.Cancel();
    table.Close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
