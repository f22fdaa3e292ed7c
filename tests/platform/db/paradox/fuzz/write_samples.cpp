// Writes the fixture writer's sample tables (fixture_tables.h) as single
// .DB files into a folder, for the fuzz corpus kept beside this file: one
// file for each variant Paradox writes, and the damaged links that check
// names; and, into a second folder, the .VAL samples of the .VAL target
// (val_fuzzer.cpp), written for its table (val_table.h). Run by hand when
// the samples change:
//   paradox_write_samples tests/platform/db/paradox/fuzz/corpus tests/platform/db/paradox/fuzz/val_corpus
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/platform/db/paradox/fixture_tables.h"
#include "tests/platform/db/paradox/fixture_val.h"
#include "tests/platform/db/paradox/fuzz/val_table.h"

namespace fx = db::paradox::fixtures;
namespace fs = std::filesystem;

// The .VAL samples: every kind of check on every kind of field, a rule of
// referential integrity of each update rule, a master's list of details,
// nested pictures, and the damage a reader must refuse.
void WriteValSamples(const fs::path& out) {
  fx::ValFile base;
  base.table = std::string(db::paradox::fuzz::kValTable) + ".DB";
  for (const auto& f : db::paradox::fuzz::kValFields) base.fields.push_back({f.name, f.type, f.size});
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) { fx::WriteFile((out / (name + ".val")).string(), bytes); };
  auto text = [](const std::string& s, size_t n) {
    std::vector<uint8_t> b(n, 0);
    std::copy(s.begin(), s.end(), b.begin());
    return b;
  };
  fx::ValFile all = base;
  all.checks = {{0, true, {}, {}, {}, "", "FUZZ.DB"},
                {1, true, {}, {}, text("Nome X", 20), "&*?[-###]{a,b}", ""},
                {2, false, fx::Double(1), fx::Double(4), fx::Double(2), "", ""},
                {3, false, fx::Int(0, 2), fx::Int(5, 2), {}, "", ""},
                {4, false, {}, fx::Int(730001, 4), {}, "", ""},
                {5, false, fx::Bcd("1.5", 2), {}, {}, "", ""},
                {6, true, {}, {}, {}, "", ""}};
  all.rules = {{"PaiFilho", "FUZZ.DB", {7}, {0}, true}};
  write("all-checks", fx::ValBytes(all));
  fx::ValFile prohibit = base;
  prohibit.rules = {{"Pai", ":WORK:FUZZ.DB", {7}, {0}, false}};
  write("rule-prohibit", fx::ValBytes(prohibit));
  fx::ValFile nested = base;
  nested.checks = {{1, false, {}, {}, {}, "*[*{#,?}]@;*{*3#,[&]}", ""}};
  write("nested-picture", fx::ValBytes(nested));
  auto bytes = fx::ValBytes(all);
  write("truncated", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 0x60));
  auto version = bytes;
  version[1] = 0x05;
  write("version-5", version);
  auto stale = bytes;
  stale[0] = 7;
  write("out-of-date", stale);
  // A master's list of details: the section's count is 0.
  auto master = fx::ValBytes(nested);
  const uint32_t at = static_cast<uint32_t>(master.size());
  master.insert(master.end(), {0, 0, 0, 1});
  master.resize(master.size() + 0x100, 0);
  for (int i = 0; i < 4; ++i) master[0x0D + i] = static_cast<uint8_t>(at >> (8 * i));
  write("master-list", master);
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: paradox_write_samples FOLDER [VALFOLDER]\n");
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path scratch = fs::temp_directory_path() / ("pxsamples-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  // Each variant's table, small enough for the fuzzer's inputs.
  const auto folders = fx::WriteSampleFolders(scratch.string());
  fx::Write(folders[0], fx::Prices("Estproma", 60, 20));   // three short-ended blocks in place of the big one
  for (const auto& folder : folders)
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".DB")
        fs::copy_file(e.path(), out / (fs::path(folder).filename().string() + ".db"), fs::copy_options::overwrite_existing);
  // Damaged links: a free list that reaches a live block, a wrong
  // previous-block pointer.
  auto damaged = [&](const std::string& name, size_t at, uint8_t byte) {
    fx::Write(scratch.string(), fx::Prices(name, 40, 10));
    auto bytes = fx::ReadFile((scratch / (name + ".DB")).string());
    bytes[at] = byte;
    fx::WriteFile((out / (name + ".db")).string(), bytes);
  };
  damaged("free-list-at-live-block", 0x4D, 2);
  damaged("wrong-previous-block", 2048 + 2 * 2048 + 2, 3);
  fs::remove_all(scratch);
  if (argc == 3) WriteValSamples(argv[2]);
  return 0;
}
