// The group of posts that one PostgreSQL transaction carries: how many are
// pending, a sample of them for the report of a failed commit ("3 posted
// changes were lost: Estproma (Filial=1, Cod_Reduz=7), ..."), a failure kept
// until a caller sees it, and the batches of deferred updates (one per table
// and set of columns) that the connection writes before its next statement.
//
// This is the narrow seam between the engine and the group: the connection
// asks it what to report and what to write, and clears it at every end of a
// transaction. Nothing here talks to the server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace db::postgres {

struct TableMeta;

class PostGroup {
 public:
  // Deferred updates of one table and one set of columns: per row, the row's
  // identity values then the new values, as statement parameters.
  struct Batch {
    std::shared_ptr<TableMeta> table;
    std::vector<int> columns;
    std::vector<std::optional<std::string>> params;
    size_t rows = 0;
  };

  // A post joined the transaction; `describe` gives "Table (key)", called
  // for the first few only.
  template <class Describe>
  void Posted(Describe&& describe) {
    if (pending_ < kSample) sample_.push_back(describe());
    ++pending_;
  }
  int64_t Pending() const { return pending_; }
  // "8 posted changes were lost: A (k=1), ... and 3 more".
  std::string LostText() const;
  // The transaction ended (committed or rolled back): forget its posts.
  void Clear() noexcept;

  // A failure that no caller has seen yet.
  void KeepFailure(std::string text, int code) {
    failure_ = std::move(text);
    failureCode_ = code;
  }
  bool HasFailure() const { return !failure_.empty(); }
  std::string TakeFailure() {
    std::string f = std::move(failure_);
    failure_.clear();
    return f;
  }
  int FailureCode() const { return failureCode_; }

  std::vector<Batch>& Batches() { return batches_; }
  bool HasBatches() const { return !batches_.empty(); }

 private:
  static constexpr int64_t kSample = 5;
  int64_t pending_ = 0;
  std::vector<std::string> sample_;
  std::string failure_;
  int failureCode_ = 0;
  std::vector<Batch> batches_;
};

}  // namespace db::postgres
