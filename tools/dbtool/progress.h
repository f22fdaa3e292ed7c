// A progress line on standard error for dbtool's long walks (copying and
// checking tables of millions of rows): "Copying PrecoCli: 1200000 of
// 3000000 rows (40%)", redrawn in place a few times a second, and only when
// standard error is a terminal, so that logs and pipes get none of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace dbtool {

class ProgressLine {
 public:
  // Draws on `out` when it is a terminal; draws nothing otherwise.
  explicit ProgressLine(std::FILE* out = stderr);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Tells that `done` of `total` rows of the step named `what` are through.
  // Cheap enough to call for every row; a step of fewer rows than
  // kMinRows never draws.
  void Update(const std::string& what, int64_t done, int64_t total);
  // Removes the line, so that what is printed next starts clean.
  void Clear();

  static constexpr int64_t kMinRows = 20000;

 private:
  std::FILE* out_;
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace dbtool
