// The pass's chunks in the connection's commits (see pass_journal_writer.h).
#include "platform/db/pass_journal_writer.h"

#include "platform/db/errors.h"

namespace db {

void PassJournalWriter::ResumeAt(int64_t lastSeq, int64_t lastStep) {
  seq_ = lastSeq;
  committedStep_ = writtenStep_ = pendingStep_ = lastStep;
  chunk_.Reset(committedStep_);
}

void PassJournalWriter::EnsureStarted() {
  if (!store_ || row_.id) return;
  row_.id = store_->PutPass(row_, kVersion);
  rowPending_ = true;
  if (!store_->Claim(row_.id)) throw EDatabaseError("Cannot claim the new pass in " + url_);
  claimed_ = true;
}

void PassJournalWriter::ReleaseClaim() noexcept {
  if (claimed_ && store_) store_->Release(row_.id);
  claimed_ = false;
}

void PassJournalWriter::WriteChunk() {
  engine::JournalChunk c;
  c.seq = seq_ + spilled_ + 1;
  c.lastStep = pendingStep_;
  c.count = chunk_.Count();
  c.bytes = chunk_.Bytes();
  store_->PutChunk(row_.id, c);
  ++spilled_;
  writtenStep_ = pendingStep_;   // (2)
  chunk_.Reset(writtenStep_);
}

bool PassJournalWriter::Spill() noexcept {
  if (!store_ || !row_.id || !store_->WritesAtOnce() || !spillError_.empty()) return false;
  try {
    WriteChunk();
    return true;
  } catch (const std::exception& e) {
    spillError_ = e.what();
  } catch (...) {
    spillError_ = "out of memory";
  }
  return false;
}

void PassJournalWriter::BeforeCommit() {
  if (!store_ || !row_.id) return;
  if (!spillError_.empty()) throw EDatabaseError(spillError_);
  if (chunk_.Count() > 0 || pendingStep_ > writtenStep_) WriteChunk();
}

void PassJournalWriter::Committed() noexcept {
  rowPending_ = false;
  if (spilled_ > 0) {
    seq_ += spilled_;
    committedStep_ = writtenStep_;   // (1)
  }
  spilled_ = 0;
  writtenStep_ = committedStep_;
  chunk_.Reset(committedStep_);
}

void PassJournalWriter::RolledBack() noexcept {
  if (pendingStep_ > committedStep_ || chunk_.Count() > 0) failed_ = true;
  if (rowPending_) {
    // The pass's own row went with the transaction.
    rowPending_ = false;
    ReleaseClaim();
    row_.id = 0;
  }
  pendingStep_ = committedStep_;
  spilled_ = 0;
  spillError_.clear();
  writtenStep_ = committedStep_;
  chunk_.Reset(committedStep_);
}

}  // namespace db
