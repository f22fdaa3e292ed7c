// Several processes writing one Paradox table at once, on one machine or on
// several (each with a lock file of its own, joined only by the folder's
// byte-range locks): each commit of a table is made under its write lock,
// and a process that finds the table changed by another reads it again
// before it writes, so no update is lost.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/db/engine.h"
#include "platform/db/errors.h"
#include "tests/platform/db/test_support.h"

namespace db::paradox {
namespace {

using db::testing::TempDir;

// Adds 1 to V of every row, in key order, retrying a row another process
// holds; SaveChanges every few rows so that the processes interleave.
[[noreturn]] void Pass(const std::string& url) {
  try {
    auto conn = engine::Connect(url);
    auto c = conn->OpenTable("Counts", {}, false);
    int n = 0;
    for (bool ok = c->First(); ok; ok = c->Next()) {
      // Another pass holds the row until its next commit; a loaded machine
      // may make that a while. A refused lock is an error that reaches this
      // caller, so our own posts are committed first, as the datasets do:
      // the other pass may be waiting for the table we hold to post the very
      // row we wait for.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (;;) {
        try {
          c->Lock();
          break;
        } catch (const EDatabaseError& e) {
          if (std::chrono::steady_clock::now() > giveUp || std::string(e.what()).find("locked by another user") == std::string::npos) throw;
          if (conn->SaveChanges() != 0) ::_exit(4);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      std::vector<Value> v(2);
      v[1] = std::get<int64_t>(c->Get(1)) + 1;
      c->Update({1}, v.data());
      if (++n % 37 == 0 && conn->SaveChanges() != 0) ::_exit(4);
    }
    c.reset();
    conn->Close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pass: %s\n", e.what());
    ::_exit(3);
  }
  ::_exit(0);
}

// Whether the processes stand for processes of three machines.
class ParadoxSharing : public ::testing::TestWithParam<bool> {};

TEST_P(ParadoxSharing, ThreeProcessesPassingOverOneTableLoseNoUpdate) {
  TempDir dir;
  const std::string url = "paradox:" + dir.Path();
  constexpr int kRows = 3000;
  {
    auto conn = engine::Connect(url);
    conn->CreateTable({"Counts", {{"Id", TFieldType::ftInteger, 0, true}, {"V", TFieldType::ftInteger, 0, false}}, {"Id"}, {}});
    auto c = conn->OpenTable("Counts", {}, false);
    for (int64_t id = 0; id < kRows; ++id) {
      std::vector<Value> v{id, int64_t{0}};
      c->Insert({0, 1}, v.data());
    }
    c.reset();
    conn->Close();
  }
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    const pid_t p = ::fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      if (GetParam()) ::setenv("VELMOR_TEST_MACHINE", ("machine-" + std::to_string(i)).c_str(), 1);
      Pass(url);
    }
    children.push_back(p);
  }
  for (pid_t p : children) {
    int status = 0;
    ::waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto conn = engine::Connect(url + "?mode=ro");
  auto c = conn->OpenTable("Counts", {}, false);
  int rows = 0, wrong = 0;
  for (bool ok = c->First(); ok; ok = c->Next(), ++rows) wrong += std::get<int64_t>(c->Get(1)) != 3;
  EXPECT_EQ(rows, kRows);
  EXPECT_EQ(wrong, 0) << "rows whose update was lost";
  EXPECT_EQ(conn->Check(nullptr), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(, ParadoxSharing, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "OnThreeMachines" : "OnOneMachine"; });

}  // namespace
}  // namespace db::paradox
