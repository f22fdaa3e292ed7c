// `dbtool journal` and `dbtool undo` (see journal.h), over db::ListPasses,
// db::ForgetPass and db::UndoPass.
#include "tools/dbtool/journal.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/db/pass.h"
#include "tools/dbtool/usage_error.h"

namespace dbtool {

namespace {

int64_t PassNumber(const std::string& text) {
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end || n < 1) throw UsageError("PASS must be a pass number (see `dbtool journal URL`), not '" + text + "'");
  return n;
}

}  // namespace

void ListJournal(const std::string& alias, std::FILE* out) {
  const auto passes = db::ListPasses(alias);
  if (passes.empty()) {
    fmt::print(out, "no passes in the journal\n");
    return;
  }
  fmt::print(out, "{:>5}  {:<8}  {:<19}  {:<19}  {:<8}  {:>12}\n", "pass", "tool", "started (UTC)", "finished (UTC)",
             "state", "changes");
  for (const auto& p : passes) {
    std::string tool = p.pass.tool;
    if (p.pass.target) tool += " " + std::to_string(p.pass.target);
    fmt::print(out, "{:>5}  {:<8}  {:<19}  {:<19}  {:<8}  {:>12}\n", p.pass.id, tool, p.pass.started,
               p.pass.finished.empty() ? "-" : p.pass.finished, p.state, p.changes);
  }
}

void ForgetInJournal(const std::string& alias, const std::string& pass, std::FILE* out) {
  if (pass == "all") {
    db::ForgetJournal(alias);
    fmt::print(out, "forgot the whole journal\n");
    return;
  }
  const int64_t id = PassNumber(pass);
  db::ForgetPass(alias, id);
  fmt::print(out, "forgot pass {}\n", id);
}

int UndoInJournal(const std::string& alias, const std::string& pass, bool force, std::FILE* out) {
  const int64_t id = PassNumber(pass);
  const auto r = db::UndoPass(alias, id, force, out);
  if (r.conflicts || r.missing)
    fmt::print(out, "{} values put back; {} left alone because they changed after the pass{}, {} rows gone\n",
               r.restored, r.conflicts, force ? "" : " (--force puts them back too)", r.missing);
  if (r.already) fmt::print(out, "{} values held their old value already\n", r.already);
  if (!r.undone)
    fmt::print(out, "pass {} is not marked undone: an undo of it again puts back what is still to be put back\n", id);
  return r.conflicts || r.missing || !r.undone ? 1 : 0;
}

}  // namespace dbtool
