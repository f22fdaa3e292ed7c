// The progress line of a pass (done of total, rate, time left, label), and
// the headless front-end showing it on a terminal and taking it down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/ui/backend.h"
#include "platform/ui/backends/headless.h"

namespace ui {
namespace {

TEST(PassProgressLine, SaysDoneOfTotalRateAndTimeLeft) {
  struct Case {
    int64_t done, total;
    const char* label;
    int64_t elapsedMs;
    const char* line;
  };
  const Case cases[] = {
      {0, 100000, "", 0, "0 of 100,000 rows"},
      {500, 100000, "", 100, "500 of 100,000 rows"},   // too early for a rate
      {1234, 5000, "Produto 42", 2000, "1,234 of 5,000 rows, 617/s, 0:06 left, Produto 42"},
      {25000, 1000000, "", 10000, "25,000 of 1,000,000 rows, 2,500/s, 6:30 left"},
      {5000, 5000, "", 2500, "5,000 of 5,000 rows, 2,000/s"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PassProgressLine(c.done, c.total, "rows", c.label, c.elapsedMs * 1'000'000), c.line);
}

TEST(PassProgressLine, HeadlessShowsItOnATerminalOnlyAndTakesItDown) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto read = [&] {
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      if (n < static_cast<ssize_t>(sizeof buf)) break;
    }
    return got;
  };
  {
    HeadlessBackend terminal(fds[1], true);
    terminal.PassProgress("1 of 2 rows");
    terminal.PassProgress("1 of 2 rows");   // unchanged: not written again
    terminal.PassEnded();
    EXPECT_EQ(read(), "\r1 of 2 rows\033[K\r\033[K");
    HeadlessBackend pipeOnly(fds[1], false);
    pipeOnly.PassProgress("1 of 2 rows");
    pipeOnly.PassEnded();
    pipeOnly.WriteError("done");
    EXPECT_EQ(read(), "done\n") << "no progress line where there is no terminal";
  }
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace ui
