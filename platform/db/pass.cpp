// The pass at work (see pass.h and pass_runner.h): the runner's steps, the
// edits and posts of datasets in them, progress, stop and finish; TPass over
// it; and the pass journal's listing and forgetting for dbtool. Undo is in
// pass_undo.cpp.
#include "platform/db/pass.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "platform/db/errors.h"
#include "platform/db/journal_codec.h"
#include "platform/db/pass_runner.h"
#include "platform/db/session.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/pass_control.h"
#include "platform/rtl/text.h"

namespace db {

namespace {

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

std::string HostName() {
  char b[256] = {};
  if (gethostname(b, sizeof b - 1) != 0) return "?";
  return b;
}

int64_t KeepPasses() {
  const char* v = std::getenv("DBJOURNAL_KEEP");
  if (!v || !*v) return 20;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  if (*end || n < 1) throw EDatabaseError(std::string("DBJOURNAL_KEEP=") + v + " is not a number of passes (1 or more)");
  return n;
}

bool JournalOff() {
  const char* v = std::getenv("DBJOURNAL");
  return v && std::string(v) == "off";
}

std::string WayOut(const std::string& url) {
  return "see its passes with `" + rtl::ShellCommand({"dbtool", "journal", url}) + "`; give up a pass with `" +
         rtl::ShellCommand({"dbtool", "journal", url, "--forget"}) + " PASS`, or the whole journal with `" +
         engine::ForgetJournalCommand(url) + "`";
}

// The preview's rows in memory (SetPreviewMemoryRows).
size_t& PreviewRows() {
  static size_t rows = PreviewOverlay::kMemoryRows;
  return rows;
}

// Edits are told from those of earlier passes by a generation, unique in
// the process (a pass's address may be a later pass's).
uint64_t NewGeneration() {
  static uint64_t generations = 0;
  return ++generations;
}

using State = PassRunner::State;

// The moves of the state machine drawn in pass_runner.h.
[[maybe_unused]] bool Allowed(State from, State to) {
  if (from == to) return true;
  switch (from) {
    case State::kPreview:
    case State::kUnjournaled: return to == State::kFinished;
    case State::kNotStarted:
    case State::kRunning: return to != State::kPreview && to != State::kUnjournaled;
    case State::kFailed:
    case State::kFinished: return false;
  }
  return false;
}

}  // namespace

engine::JournalStore* CheckedStore(engine::Connection& conn) {
  engine::JournalStore* store = conn.Journal();
  if (!store) return nullptr;
  int version;
  try {
    version = store->Version();
  } catch (const EDatabaseError& e) {
    throw EDatabaseError(std::string(e.what()) + "; nothing was changed", e.ErrorCode());
  }
  constexpr int kVersion = PassJournalWriter::kVersion;
  if (version > kVersion)
    throw EDatabaseError("The pass journal of " + conn.UrlText() + " was written by a newer version (format " +
                         std::to_string(version) + "; this one reads " + std::to_string(kVersion) +
                         "); nothing was changed. Use that version, or " + WayOut(conn.UrlText()));
  return store;
}

// ---------------------------------------------------------------------------
// Begin and end

PassRunner::PassRunner(std::shared_ptr<engine::Connection> conn, Options options)
    : conn_(std::move(conn)), opt_(std::move(options)), given_(PreviewRows()) {
  if (conn_->OpenPass()) throw EDatabaseError("A pass (" + opt_.tool + ") cannot begin while another one runs");
  generation_ = NewGeneration();
  rtl::ClearStopRequest();
  try {
    Begin();
  } catch (...) {
    // No destructor runs for a constructor that throws (the writer's does,
    // and releases a claim).
    if (hooked_) conn_->SetCommitHook(nullptr);
    throw;
  }
  conn_->SetOpenPass(this);
  UpdateSecondStopNote();
}

void PassRunner::Begin() {
  preview_ = rtl::DryRun();
  state_ = preview_ ? State::kPreview : State::kUnjournaled;
  keep_ = KeepPasses();   // a bad setting stops the pass before it changes anything
  engine::JournalPass& row = writer_.Row();
  row.tool = opt_.tool;
  row.target = opt_.target;
  if (JournalOff() || conn_->ReadOnly()) return;
  engine::JournalStore* store = CheckedStore(*conn_);
  if (!store) return;
  if (!preview_ && store->Version() == 0) {
    // The tables may be read and written where no journal can be made: the
    // pass runs all the same, as an unjournaled one, and says what that costs.
    if (const std::string why = store->WhyNoJournal(); !why.empty()) {
      rtl::ReportPass(opt_.tool + ": no pass journal can be kept on " + conn_->UrlText() + " (" + why +
                      "), so this pass runs without one: it cannot be undone, and if it stops, what it committed "
                      "stays and a new run starts the pass again\n");
      return;
    }
  }
  std::vector<engine::JournalPass> passes;
  try {
    passes = store->Passes();
  } catch (const EDatabaseError& e) {
    // A lost connection says nothing against the journal: no way out of it.
    throw EDatabaseError(std::string(e.what()) + "; nothing was changed" +
                             (e.ConnectionFault() ? std::string() : "; " + WayOut(conn_->UrlText())),
                         e.ErrorCode());
  }
  for (const auto& p : passes) {
    if (p.state != "running" || p.tool != opt_.tool || p.target != opt_.target) continue;
    // A preview reads the journal to walk what is done as the real pass
    // would, and writes nothing, not even its own pass.
    if (!preview_) {
      if (!store->Claim(p.id))
        throw EDatabaseError("Pass " + std::to_string(p.id) + " of " + p.tool + " on " + conn_->UrlText() +
                             " (started " + p.started + " UTC on " + p.host + ", process " + std::to_string(p.pid) +
                             ") is being completed by another program now; nothing was changed. Wait for it to end");
      writer_.Attach(*store, conn_->UrlText());
      writer_.Claimed(p);   // released by the writer, however this ends
    }
    const auto totals = store->PassTotals(p.id);
    if (!preview_) writer_.ResumeAt(totals.lastSeq, totals.lastStep);
    resume_ = PassResume(*store, {p.id, opt_.tool, conn_->UrlText()}, totals.lastStep, opt_.repeatable);
    resumeEarlier_ = totals.changes;
    resumed_ = true;
    resumeNote_ = store->ResumeNote(p);
    break;
  }
  if (preview_) return;
  if (!resumed_) {
    // The pass enters the journal with its first write (EnsureStarted): a
    // pass that stops before it writes leaves the database as it was.
    writer_.Attach(*store, conn_->UrlText());
    row.started = Now();
    row.state = "running";
    row.host = HostName();
    row.pid = getpid();
  }
  state_ = resumed_ ? State::kRunning : State::kNotStarted;   // where it begins, not a move
  conn_->SetCommitHook(this);
  hooked_ = true;
}

PassRunner::~PassRunner() {
  if (state_ != State::kFinished) {
    try {
      conn_->Commit();
    } catch (...) {
      // Lost posts are reported by the connection's next call; the journal
      // dropped them with the transaction (RolledBack).
    }
  }
  if (hooked_) conn_->SetCommitHook(nullptr);
  if (auto* o = rtl::CurrentProgressObserver()) o->Ended();
  if (conn_->OpenPass() == this) {
    conn_->SetOpenPass(nullptr);
    rtl::SetSecondStopNote("", "");
  }
}

void PassRunner::SetState(State to) noexcept {
  assert(Allowed(state_, to));
  state_ = to;
}

void PassRunner::Committed() noexcept {
  writer_.Committed();
  if (noteStale_) {
    noteStale_ = false;
    try {
      UpdateSecondStopNote();   // the pass is in the journal now
    } catch (...) {
    }
  }
}

void PassRunner::RolledBack() noexcept {
  writer_.RolledBack();
  if (state_ != State::kNotStarted && state_ != State::kRunning) return;
  if (writer_.Failed()) SetState(State::kFailed);
  else if (!writer_.Started()) SetState(State::kNotStarted);
  try {
    UpdateSecondStopNote();
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Steps

bool PassRunner::BeginStep(const std::string& table, const Value* key, size_t nkey,
                           const std::vector<std::string>& keyNames) {
  return BeginStepAt(summary_.TableOf(table, &keyNames), key, nkey);
}

bool PassRunner::BeginStepAt(size_t table, const Value* key, size_t nkey, const engine::Cursor* row, bool unkeyed) {
  if (state_ == State::kFailed)
    throw EDatabaseError("The pass stopped at a failed commit; run " + opt_.tool + " again to complete it");
  const int64_t n = ++step_;
  const std::string& name = summary_.TableName(table);
  if (n <= resume_.UpTo()) {
    try {
      if (resume_.Committed(n, table, name, key, nkey, summary_, row)) return true;   // (3)
    } catch (const EDatabaseError&) {
      wayOutSaid_ = true;   // the mismatch says how to undo or give up the pass
      throw;
    }
  }
  if (resumed_ && !changedSinceSaid_) SayChangedSince();   // before the first write of this run
  pending_.journaled = writer_.Journaled() && !unkeyed;
  if (unkeyed && writer_.Journaled() && !summary_.UnkeyedSaid(table)) {
    // The pass goes on, journaled wherever a row can be named; what this
    // table's rows lose is said once, before the first of them changes.
    rtl::ReportPass(opt_.tool + ": table " + name + " of " + conn_->UrlText() +
                    " has no primary key, so the pass journal cannot name its rows: the pass changes them "
                    "unjournaled, so those changes cannot be undone, and if the pass stops, completing it takes "
                    "what it committed there on trust; the other tables are journaled as always\n");
  }
  pending_.table = table;
  pending_.key.assign(key, key + nkey);
  pending_.nfields = 0;
  pending_.columns.clear();
  return false;
}

void PassRunner::SayChangedSince() {
  changedSinceSaid_ = true;
  if (const std::string note = resume_.ChangedSinceNote(); !note.empty()) rtl::ReportPass(opt_.tool + ": " + note + "\n");
}

void PassRunner::AddChange(const std::string& field, const Value& before, const Value& after) {
  if (pending_.nfields == pending_.fields.size()) pending_.fields.emplace_back();
  auto& f = pending_.fields[pending_.nfields++];
  f.name = &field;
  f.before = before;
  f.after = after;
}

void PassRunner::StepDone() noexcept {
  // (2): the post is in the open transaction now; (3): it is no step that an
  // earlier run committed.
  assert(step_ > resume_.UpTo());
  for (size_t i = 0; i < pending_.nfields; ++i) {
    const auto& f = pending_.fields[i];
    summary_.Count(pending_.table, *f.name, pending_.key.data(), pending_.key.size(), f.before, f.after);
    if (pending_.journaled)
      writer_.Add(step_, summary_.TableName(pending_.table), *f.name, pending_.key.data(), pending_.key.size(),
                  f.before, f.after);
  }
  summary_.LastChanged(pending_.table, pending_.key);   // the next step reuses the buffer
  writer_.Posted(step_);
}

void PassRunner::PostFailed() noexcept {
  --step_;
  pending_.nfields = 0;
}

void PassRunner::EnsureStarted() {
  if (state_ != State::kNotStarted) return;
  writer_.EnsureStarted();
  SetState(State::kRunning);
  noteStale_ = true;
  UpdateSecondStopNote();
}

// ---------------------------------------------------------------------------
// Edits and posts of datasets

uint64_t PassRunner::BeginEdit(engine::Cursor& cursor, std::vector<Value>& buffer, std::vector<int>& changed,
                               std::vector<char>& isChanged) {
  CheckStop();
  if (preview_ && conn_->ReadOnly()) {
    // A preview writes nothing: on a database open read-only it takes none
    // of the locks that only writers need.
  } else if (step_ >= resume_.UpTo()) {
    cursor.Lock();
    resume_.ForgetUnlocked(cursor);
  } else {
    resume_.KeepUnlocked(cursor);   // (3): its post is dropped
  }
  if (preview_) given_.ShowTo(cursor, buffer, changed, isChanged);
  return generation_;
}

DatasetPass::PostAction PassRunner::Post(engine::Cursor& cursor, const std::vector<int>& changed, const Value* values,
                                         uint64_t generation) {
  if (generation != generation_) return PostAction::Drop;   // an edit of an earlier pass
  const size_t table = summary_.TableOfPoster(cursor);
  const auto& keyFields = cursor.KeyFields();
  const bool unkeyed = keyFields.empty();
  // A row of a table without a primary key is named, in the summary, by the
  // fields the pass does not change (summary.UnkeyedRowName).
  const std::vector<int>& named = unkeyed ? summary_.UnkeyedRowName(table, cursor, changed) : keyFields;
  Value key[PassSummary::kMaxKey];
  const size_t nkey = std::min<size_t>(named.size(), PassSummary::kMaxKey);
  for (size_t i = 0; i < nkey; ++i) key[i] = unkeyed ? PassResume::ValueToCompare(cursor, named[i]) : cursor.Get(named[i]);
  const bool done = BeginStepAt(table, key, nkey, &cursor, unkeyed);
  const std::vector<Value>* read = resume_.ForgetUnlocked(cursor);
  if (done) return PostAction::Drop;
  if (read) {
    // An edit of a committed step that is written after all: locked now,
    // and written only when the record is still as the edit read it.
    bool same = true;
    try {
      cursor.Lock();
      for (size_t i = 0; same && i < read->size(); ++i)
        same = PassResume::ValueToCompare(cursor, static_cast<int>(i)) == (*read)[i];
    } catch (...) {
      PostFailed();
      throw;
    }
    if (!same) {
      cursor.Unlock();
      PostFailed();
      return PostAction::Stale;
    }
  }
  const auto& defs = cursor.Fields();
  const PreviewOverlay::Row* previewed = preview_ ? given_.Given(cursor.Name(), key, nkey) : nullptr;
  for (int c : changed) {
    const Value* before = &cursor.Get(c);
    if (previewed)
      for (const auto& [col, v] : *previewed)
        if (col == c) before = &v;
    if (journal::SameValue(*before, values[c])) continue;
    AddChange(defs[c].name, *before, values[c]);
    if (preview_) pending_.columns.push_back({c, values[c]});
  }
  if (preview_) {
    given_.Give(pending_.columns);
    StepDone();
    return PostAction::Drop;
  }
  EnsureStarted();
  return PostAction::Write;
}

// ---------------------------------------------------------------------------
// Progress, stop, finish

void PassRunner::Progress(int64_t done, int64_t total, const std::string& label) {
  CheckStop();
  done_ = done;
  total_ = total;
  auto* o = rtl::CurrentProgressObserver();
  if (!o) return;
  if ((++progressCalls_ & 31) != 1 && done < total) return;   // the clock at every 32nd call
  const auto now = std::chrono::steady_clock::now();
  if (now - lastShown_ < std::chrono::milliseconds(100) && done < total) return;
  lastShown_ = now;
  label_ = label;
  o->Progress(done, total, opt_.unit, label);
}

void PassRunner::CheckStop() {
  if (const int sig = rtl::StopRequested()) [[unlikely]]
    Stop(sig);
}

std::string PassRunner::Where() const {
  std::string w;
  if (total_ > 0) w = PassNumber(done_) + " of " + PassNumber(total_) + " " + opt_.unit;
  if (!label_.empty()) w += (w.empty() ? "" : ", ") + label_;
  if (const std::string last = summary_.LastChangeText(); !last.empty()) w += (w.empty() ? "" : "; ") + last;
  return w.empty() ? "before its first change" : w;
}

void PassRunner::Stop(int sig) {
  if (auto* o = rtl::CurrentProgressObserver()) o->Stopping();
  const char* by = sig == SIGTERM ? "SIGTERM" : "Ctrl-C";
  if (preview_)
    throw rtl::EPassStopped(opt_.tool + ": the preview was stopped by " + std::string(by) + " at " + Where() +
                                "; nothing was changed",
                            128 + sig);
  conn_->Commit();   // what is posted is kept, and journaled with it
  std::string m = Kept("it changed so far");
  m[0] = 'W';
  throw rtl::EPassStopped(opt_.tool + ": stopped by " + by + " at " + Where() + ". " + m, 128 + sig);
}

std::string PassRunner::UndoCommand() const {
  return rtl::ShellCommand({"dbtool", "undo", conn_->UrlText(), std::to_string(Id())});
}

std::string PassRunner::Kept(const std::string& what) const {
  if (!writer_.Journaled()) return "what " + what + " is committed; the pass is not journaled, so a new run starts it again";
  return "what " + what + " is committed and journaled (pass " + std::to_string(Id()) + "); run " + opt_.tool +
         " again to complete the pass, or undo it with `" + UndoCommand() + "`";
}

void PassRunner::UpdateSecondStopNote() const {
  const std::string head = opt_.tool + ": stopped at once by a second ";
  if (preview_) rtl::SetSecondStopNote(head, " during the preview; nothing was changed");
  else if (writer_.Journaled() && (!writer_.Started() || writer_.RowPending()))
    rtl::SetSecondStopNote(head, "; the pass had committed nothing, nothing was changed");
  else rtl::SetSecondStopNote(head, "; " + Kept("it committed before"));
}

std::string PassRunner::FailureNote() noexcept {
  try {
    if (preview_ || state_ == State::kFinished || wayOutSaid_) return "";
    try {
      conn_->Commit();
    } catch (...) {
      // The posts since the last commit are lost, and the connection says so
      // at its next call; what was committed before is what the pass leaves.
    }
    if (writer_.Journaled() ? !writer_.Started() : step_ == 0) return "";
    return "The pass stopped at " + Where() + "; " + Kept("it changed so far") + ".";
  } catch (...) {
    return "";
  }
}

void PassRunner::Finish(const std::function<void()>& alsoInCommit) {
  if (state_ == State::kFinished) return;
  CheckStop();
  if (state_ == State::kFailed)
    throw EDatabaseError("The pass stopped at a failed commit; run " + opt_.tool + " again to complete it");
  if (resumed_ && !changedSinceSaid_) SayChangedSince();   // every step was committed before
  if (state_ == State::kRunning) {
    engine::JournalStore& store = *conn_->Journal();
    engine::JournalPass& row = writer_.Row();
    row.state = "finished";
    row.finished = Now();
    store.PutPass(row, PassJournalWriter::kVersion);
    if (alsoInCommit) alsoInCommit();
    // Prune: the newest passes are kept; an unfinished one always.
    auto passes = store.Passes();
    std::vector<int64_t> old;
    int64_t kept = 0;
    for (auto it = passes.rbegin(); it != passes.rend(); ++it) {
      if (it->state == "running") continue;
      if (++kept > keep_) old.push_back(it->id);
    }
    store.DeletePasses(old);
    conn_->Commit();   // the last chunk, the finish and the pruning at once
    if (state_ == State::kFailed)
      throw EDatabaseError("The pass stopped at a failed commit; run " + opt_.tool + " again to complete it");
  }
  SetState(State::kFinished);
  rtl::ReportPass(Summary());
}

std::string PassRunner::Summary() const {
  std::string s;
  const std::string url = conn_->UrlText();
  const bool finished = state_ == State::kFinished;
  if (preview_)
    s = fmt::format("{}: preview (--dry-run) of a pass on {}: nothing was changed; the pass would change:\n", opt_.tool,
                    url);
  else if (writer_.Journaled() && !writer_.Started())
    s = fmt::format("{}: pass {} on {}: nothing to change\n", opt_.tool, finished ? "finished" : "so far", url);
  else if (writer_.Journaled())
    s = fmt::format("{}: pass {} {} on {}{}\n", opt_.tool, Id(), finished ? "finished" : "so far", url,
                    resumed_ ? fmt::format(" (completes the pass an earlier run stopped; {} changes of it were "
                                           "committed before)",
                                           PassNumber(resumeEarlier_))
                             : "");
  else
    s = fmt::format("{}: pass {} on {} (not journaled)\n", opt_.tool, finished ? "finished" : "so far", url);
  s += summary_.Table();
  if (resumed_ && step_ < resume_.UpTo())
    s += fmt::format("  note: the earlier run committed {} steps, this run found only {}\n", resume_.UpTo(), step_);
  if (!resumeNote_.empty()) s += "  note: " + resumeNote_ + "\n";
  return s;
}

// ---------------------------------------------------------------------------
// TPass

TPass::TPass(const std::string& alias, const std::string& tool, const std::string& unit, Repeats repeats) {
  PassRunner::Options o;
  o.tool = tool;
  o.unit = unit;
  o.repeatable = repeats == Repeats::kHarmless;
  runner_ = std::make_unique<PassRunner>(Connect(alias), o);
}
TPass::~TPass() = default;

void TPass::Progress(int64_t done, int64_t total, const std::string& label) { runner_->Progress(done, total, label); }
void TPass::Finish() { runner_->Finish(); }

void TPass::Rethrow() {
  const std::string note = runner_->FailureNote();
  try {
    throw;
  } catch (const rtl::EPassStopped&) {
    throw;   // says what it left itself
  } catch (const std::exception& e) {
    if (note.empty()) throw;
    std::string text = e.what();
    // The message is a sentence of its own, ended as the application ends it.
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
    text += " " + note;
    if (const auto* d = dynamic_cast<const EDatabaseError*>(&e))
      std::throw_with_nested(EDatabaseError(text, d->ErrorCode()));
    std::throw_with_nested(rtl::Exception(text));
  }
}
int64_t TPass::Id() const { return runner_->Preview() ? 0 : runner_->Id(); }
bool TPass::Resumed() const { return runner_->Resumed(); }
std::string TPass::SummaryText() const { return runner_->Summary(); }

// ---------------------------------------------------------------------------
// The journal for dbtool

namespace {

engine::JournalStore& StoreOf(engine::Connection& conn) {
  engine::JournalStore* store = conn.Journal();
  if (!store) throw EDatabaseError("The database " + conn.UrlText() + " keeps no pass journal");
  return *store;
}

}  // namespace

void SetPreviewMemoryRows(size_t rows) { PreviewRows() = rows; }

std::vector<PassInfo> ListPasses(const std::string& alias) {
  auto conn = Connect(alias);
  engine::JournalStore* store = CheckedStore(*conn);
  std::vector<PassInfo> out;
  if (!store) return out;
  for (auto& p : store->Passes()) {
    PassInfo i;
    const auto t = store->PassTotals(p.id);
    i.changes = t.changes;
    i.lastStep = t.lastStep;
    i.state = p.state;
    if (p.state == "running" && !conn->ReadOnly()) {
      if (store->Claim(p.id)) {
        store->Release(p.id);
        i.state = "stopped";
      }
    }
    i.pass = std::move(p);
    out.push_back(std::move(i));
  }
  return out;
}

void ForgetPass(const std::string& alias, int64_t id) {
  auto conn = Connect(alias);
  engine::JournalStore* store = CheckedStore(*conn);
  if (!store) throw EDatabaseError("The database " + conn->UrlText() + " has no pass journal");
  bool found = false;
  for (const auto& p : store->Passes()) found |= p.id == id;
  if (!found) throw EDatabaseError("The pass journal of " + conn->UrlText() + " has no pass " + std::to_string(id));
  if (!store->Claim(id))
    throw EDatabaseError("Pass " + std::to_string(id) + " is being run by another program now; wait for it to end");
  store->DeletePasses({id});
  conn->Commit();
  store->Release(id);
}

void ForgetJournal(const std::string& alias) {
  auto conn = Connect(alias);
  StoreOf(*conn).Drop();
  conn->Commit();
}

}  // namespace db
