// The fuzz target of the .VAL reader: the input is a TABLE.VAL for the
// table of val_table.h, which the target makes once with a few records. The
// input is read, and when it can be used every record is put through the
// post checks (defaults, required, bounds, picture, lookup and referential
// integrity against the table itself) and the delete check. Anything but a
// clean run or an EDatabaseError is a finding: a crash, a hang, a sanitizer
// report or another exception.
//
// Built with clang's libFuzzer by scripts/fuzz (target "val"); in the
// ordinary build the same function replays the corpus kept beside this file
// (FUZZ_REPLAY).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/errors.h"
#include "platform/db/paradox/codepage.h"
#include "platform/db/paradox/table_file.h"
#include "platform/db/paradox/validity.h"
#include "tests/platform/db/paradox/fuzz/replay.h"
#include "tests/platform/db/paradox/fuzz/val_table.h"

namespace {

namespace px = db::paradox;

const std::string& Folder() {
  static const std::string path =
      std::filesystem::temp_directory_path().string() + "/pxvalfuzz-" + std::to_string(::getpid());
  return path;
}

// The table, made at the first input: keyed on Codigo, three records.
px::TableFile& Table() {
  static std::unique_ptr<px::TableFile> table = [] {
    std::filesystem::create_directories(Folder());
    const std::string db = Folder() + "/" + px::fuzz::kValTable + ".DB", index = Folder() + "/" + px::fuzz::kValTable + ".PX";
    std::filesystem::remove(db);
    std::filesystem::remove(index);
    px::Header h;
    h.fileType = px::kKeyedDb;
    h.version = 0x0B;
    h.codePage = 1252;
    h.headerSize = 2048;
    h.blockSize = 2048;
    h.keyFields = 1;
    h.tableName = std::string(px::fuzz::kValTable) + ".DB";
    int offset = 0;
    for (const auto& f : px::fuzz::kValFields) {
      px::PxField pf;
      pf.name = f.name;
      pf.type = static_cast<px::PxType>(f.type);
      pf.size = pf.type == px::PxType::Bcd ? 17 : f.size;
      pf.decimals = pf.type == px::PxType::Bcd ? f.size : 0;
      pf.offset = offset;
      offset += pf.size;
      h.fields.push_back(pf);
    }
    h.recordSize = offset;
    px::TableFile::Create(db, index, h);
    auto t = std::make_unique<px::TableFile>(db, index, false, false);
    const char* codes[] = {"A1", "B2", "C3"};
    for (int i = 0; i < 3; ++i) {
      std::vector<uint8_t> rec(static_cast<size_t>(h.recordSize), 0);
      const db::Value values[] = {std::string(codes[i]), std::string("Nome ") + codes[i], 1.5 * (i + 1), int64_t{i},
                                  int64_t{730000 + i}, 2.25 * i, db::Value{}, std::string(codes[(i + 2) % 3])};
      for (size_t f = 0; f < h.fields.size(); ++f) {
        try {
          px::EncodeField(t->Head().fields[f], values[f], rec.data(), t->Cp(), px::fuzz::kValTable);
        } catch (const db::EDatabaseError&) {
        }
      }
      t->Insert(rec.data());
    }
    t->Commit();
    return t;
  }();
  return *table;
}

#ifdef FUZZ_REPLAY
std::string gVerdict;   // what the last input was found to be, for the replay's log
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  px::TableFile& t = Table();
  const px::Validity v("FUZZ.VAL", data, size, t.Head(), t.Head().structureCount);
#ifdef FUZZ_REPLAY
  gVerdict = v.Unusable().empty() ? std::to_string(v.Rules().size()) + " checked fields, " + std::to_string(v.References().size()) + " rules"
                                  : v.Unusable();
#endif
  if (!v.Unusable().empty()) return 0;
  px::OtherTables others;
  others.find = [&](const std::string&) { return &t; };
  others.details = [&](const std::string&) {
    std::vector<std::pair<px::TableFile*, px::Reference>> d;
    for (const auto& r : v.References()) d.emplace_back(&t, r);
    return d;
  };
  const int rs = t.Head().recordSize;
  for (int64_t p = 0; p < t.Count(); ++p) {
    const std::vector<uint8_t> old(t.Record(p), t.Record(p) + rs);
    std::vector<uint8_t> rec = old;
    std::vector<char> given(t.Head().fields.size(), static_cast<char>(p & 1));
    px::ApplyDefaults(v, t.Head(), rec.data(), given);
    for (const uint8_t* before : {static_cast<const uint8_t*>(nullptr), old.data()}) {
      try {
        px::CheckPost(v, t, rec.data(), before, {}, others);
      } catch (const db::EDatabaseError&) {
      }
    }
    try {
      px::CheckDelete(t, old.data(), others);
    } catch (const db::EDatabaseError&) {
    }
  }
  return 0;
}

#ifdef FUZZ_REPLAY
int main(int argc, char** argv) {
  const int rc = px::fuzz::ReplayCorpus(argc, argv, [](const std::string& name) { std::cout << name << ": " << gVerdict << "\n"; });
  std::filesystem::remove_all(Folder());
  return rc;
}
#endif
