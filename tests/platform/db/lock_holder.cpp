// A second process for the lock tests: opens a table through the layer, and
// on commands from standard input moves to a record, edits, posts, cancels or
// saves, answering each command with one line ("ok" or "error: <message>").
// Between commands it is idle, as a program waiting for input is: the idle
// handlers run (which commit grouped posts); a failure there is the answer to
// the next command.
//   lock_holder URL TABLE KEYFIELD
//   commands: goto KEY | edit | set FIELD VALUE | get FIELD (answers "ok VALUE")
//             | post | cancel | save | quit
//             pass FIELD VALUE FROM TO: from the record with key FROM to the
//               one with key TO (in visiting order), edit each, set FIELD,
//               post; then save; answers "ok N" with the records written
#include <iostream>
#include <sstream>
#include <string>

#include "platform/db/errors.h"
#include "platform/db/save_changes.h"
#include "platform/db/session.h"
#include "platform/db/table.h"
#include "platform/rtl/idle.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: lock_holder URL TABLE KEYFIELD\n";
    return 2;
  }
  db::SetAlias("HOLDER", argv[1]);
  db::TTable table(nullptr);
  table.SetDatabaseName("HOLDER");
  table.SetTableName(argv[2]);
  const std::string keyField = argv[3];
  std::string line, idleFailure;
  auto idle = [&] {
    try {
      rtl::RunIdleHandlers();
    } catch (const std::exception& e) {
      idleFailure = e.what();
    }
  };
  for (idle(); std::getline(std::cin, line); idle()) {
    if (!idleFailure.empty()) {
      std::cout << "error: " << idleFailure << std::endl;
      idleFailure.clear();
      continue;
    }
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    try {
      if (cmd == "quit") break;
      if (!table.Active()) table.Open();
      if (cmd == "goto") {
        long long key;
        in >> key;
        if (!table.Locate(keyField, db::Value{static_cast<int64_t>(key)})) throw db::EDatabaseError("no such key");
      } else if (cmd == "edit") {
        table.Edit();
      } else if (cmd == "set") {
        std::string field, value;
        in >> field >> value;
        table.FieldByName(field).SetAsString(value);
      } else if (cmd == "get") {
        std::string field;
        in >> field;
        std::cout << "ok " << table.FieldByName(field).AsString() << std::endl;
        continue;
      } else if (cmd == "post") {
        table.Post();
      } else if (cmd == "cancel") {
        table.Cancel();
      } else if (cmd == "pass") {
        std::string field, value;
        long long from, to;
        in >> field >> value >> from >> to;
        if (!table.Locate(keyField, db::Value{static_cast<int64_t>(from)})) throw db::EDatabaseError("no such key");
        long long n = 0;
        for (; !table.Eof() && table.FieldByName(keyField).AsInteger() <= to; table.Next()) {
          table.Edit();
          table.FieldByName(field).SetAsString(value);
          table.Post();
          ++n;
        }
        if (int rc = db::SaveChanges(table.Handle())) throw db::EDatabaseError("save failed", rc);
        std::cout << "ok " << n << std::endl;
        continue;
      } else if (cmd == "save") {
        if (int rc = db::SaveChanges(table.Handle())) throw db::EDatabaseError("save failed", rc);
      } else {
        throw db::EDatabaseError("unknown command " + cmd);
      }
      std::cout << "ok" << std::endl;
    } catch (const std::exception& e) {
      std::cout << "error: " << e.what() << std::endl;
    }
  }
  return 0;
}
