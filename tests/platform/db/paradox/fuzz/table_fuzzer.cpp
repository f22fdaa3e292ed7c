// The fuzz target of the Paradox reader: the input is a .DB file. It is
// opened read-only, every record of it is decoded, and its (missing) .PX is
// checked. An input whose file type is a secondary index's records is laid
// beside a small reference table instead (as its .X02, or .XG0 for a
// composite one), its definition is read, and it is walked and checked
// against that table. Anything but a clean read or an EDatabaseError is a
// finding: a crash, a hang, a sanitizer report or another exception.
//
// Built with clang's libFuzzer by scripts/fuzz; in the ordinary build the
// same function replays the corpus kept beside this file (FUZZ_REPLAY),
// and `paradox_fuzz_replay --write-index-samples FOLDER` writes the index
// files of the reference table into the corpus.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/db/errors.h"
#include "platform/db/paradox/format.h"
#include "platform/db/paradox/secondary_index.h"
#include "platform/db/paradox/table_file.h"
#include "tests/platform/db/paradox/fuzz/replay.h"

namespace {

namespace px = db::paradox;

const std::string& ScratchFile() {
  static const std::string path = std::filesystem::temp_directory_path().string() + "/pxfuzz-" +
                                  std::to_string(::getpid()) + ".db";
  return path;
}

// The reference table of index inputs: T (Id long key, Lista1 currency,
// Nome A20), 50 records, in a folder of its own; made once.
const std::string& ReferenceFolder() {
  static const std::string folder = [] {
    const std::string f = ScratchFile() + "-ref";
    std::filesystem::remove_all(f);
    std::filesystem::create_directories(f);
    px::Header h;
    h.fileType = px::kKeyedDb;
    h.version = 0x0B;
    h.codePage = 1252;
    h.headerSize = 2048;
    h.blockSize = 2048;
    h.keyFields = 1;
    h.tableName = "T.DB";
    int offset = 0;
    for (auto [name, type, size] : {std::tuple{"Id", px::PxType::Long, 4}, std::tuple{"Lista1", px::PxType::Currency, 8},
                                    std::tuple{"Nome", px::PxType::Alpha, 20}}) {
      px::PxField fd;
      fd.name = name;
      fd.type = type;
      fd.size = size;
      fd.offset = offset;
      offset += size;
      h.fields.push_back(fd);
    }
    h.recordSize = offset;
    px::TableFile::Create(f + "/T.DB", f + "/T.PX", h);
    px::TableFile t(f + "/T.DB", f + "/T.PX", false, false);
    for (int i = 0; i < 50; ++i) {
      std::vector<uint8_t> rec(static_cast<size_t>(offset), 0);
      px::EncodeInt(rec.data(), 4, i * 7 % 50 + 1);
      px::EncodeDouble(rec.data() + 4, (i % 9) + 0.25);
      std::snprintf(reinterpret_cast<char*>(rec.data() + 12), 20, "n%d", i % 6);
      t.Insert(rec.data());
    }
    t.Commit();
    return f;
  }();
  return folder;
}

void ReadIndex(const uint8_t* data, size_t size) {
  const std::string& folder = ReferenceFolder();
  const bool group = data[4] == px::kGroupIndexData || data[4] == px::kGroupIndexDataMaintained;
  for (const char* stale : {"/T.X02", "/T.Y02", "/T.XG0", "/T.YG0"}) std::filesystem::remove(folder + stale);
  {
    std::ofstream f(folder + (group ? "/T.XG0" : "/T.X02"), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  px::TableFile table(folder + "/T.DB", folder + "/T.PX", true, false);
  px::SecondaryIndexes indexes(table, folder, "T.DB", true, false, rtl::FileSystem::Default());
  (void)indexes.Definitions();
  (void)indexes.Check();
  if (px::TableFile* x = indexes.Size() ? indexes.Serving(0) : nullptr)
    for (int64_t p = 0; p < x->Count(); ++p) (void)x->Record(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4 && px::SecondaryDataType(data[4])) {
    try {
      ReadIndex(data, size);
    } catch (const db::EDatabaseError&) {
    }
    return 0;
  }
  {
    std::ofstream f(ScratchFile(), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    db::paradox::TableFile t(ScratchFile(), ScratchFile() + ".px", true, false);
    for (int64_t p = 0; p < t.Count(); ++p)
      for (const auto& f : t.Head().fields) {
        try {
          t.Decode(f, t.Record(p));
        } catch (const db::EDatabaseError&) {
        }
      }
    (void)t.CheckIndex();
    std::vector<uint8_t> key(static_cast<size_t>(t.KeySize()), 0x80);
    if (!key.empty()) (void)t.Bound(key.data(), static_cast<int>(key.size()), false);
  } catch (const db::EDatabaseError&) {
  }
  return 0;
}

#ifdef FUZZ_REPLAY
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-index-samples") {
    // The reference table's index files as this engine writes them.
    const std::string& folder = ReferenceFolder();
    for (const db::engine::IndexDef& def : {db::engine::IndexDef{"Lista1", {"Lista1"}, false},
                                            db::engine::IndexDef{"PorNome", {"Nome", "Lista1"}, false}})
      px::SecondaryIndexes::Create(folder + "/T.DB", def, rtl::FileSystem::Default());
    {
      px::TableFile table(folder + "/T.DB", folder + "/T.PX", false, false);
      px::SecondaryIndexes indexes(table, folder, "T.DB", false, false, rtl::FileSystem::Default());
      indexes.RebuildStale();
    }
    std::filesystem::copy_file(folder + "/T.X02", std::string(argv[2]) + "/index-single.x02",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(folder + "/T.XG0", std::string(argv[2]) + "/index-composite.xg0",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove_all(folder);
    return 0;
  }
  const int rc = db::paradox::fuzz::ReplayCorpus(argc, argv);
  std::remove(ScratchFile().c_str());
  std::filesystem::remove_all(ScratchFile() + "-ref");
  return rc;
}
#endif
