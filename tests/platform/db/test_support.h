// Helpers of the data-access tests: a temporary folder, tables made and
// filled through the layer, a second process that holds record locks, and
// reading an error's message.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/db/engine.h"
#include "platform/db/table.h"

namespace db::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Creates a table through the alias's connection.
void CreateTable(const std::string& alias, const engine::TableDef& def);
// Appends rows (values in field order, by field name) through a TTable and
// commits them.
void Fill(const std::string& alias, const std::string& table, const std::vector<std::string>& fields,
          const std::vector<std::vector<Value>>& rows);

// The message of the exception `body` throws as E; a test failure when it
// throws nothing or something else.
template <class E, class F>
std::string MessageOf(F&& body) {
  try {
    body();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "threw another exception: " << e.what();
    return "";
  }
  ADD_FAILURE() << "threw nothing";
  return "";
}

// The lock holder program, run as a second process.
class Holder {
 public:
  Holder(const std::string& url, const std::string& table, const std::string& keyField);
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  // Sends one command and returns its one-line answer.
  std::string Send(const std::string& command);
  // The same in two steps, so that the test can work while the holder does:
  // Start sends, Ready tells (without waiting) whether the answer is in,
  // Answer waits for it.
  void Start(const std::string& command);
  bool Ready();
  std::string Answer();
  // Ends the holder at once (SIGKILL), as a crash would, and waits for it.
  void Kill();

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffered_;
};

// Resident memory of this process in KiB.
long ResidentKiB();

}  // namespace db::testing
