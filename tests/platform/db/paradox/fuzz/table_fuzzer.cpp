// The fuzz target of the Paradox reader: the input is a .DB file. It is
// opened read-only, every record of it is decoded, and its (missing) .PX is
// checked. Anything but a clean read or an EDatabaseError is a finding: a
// crash, a hang, a sanitizer report or another exception.
//
// Built with clang's libFuzzer by scripts/fuzz; in the ordinary build the
// same function replays the corpus kept beside this file (FUZZ_REPLAY).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/db/errors.h"
#include "platform/db/paradox/table_file.h"
#include "tests/platform/db/paradox/fuzz/replay.h"

namespace {

const std::string& ScratchFile() {
  static const std::string path = std::filesystem::temp_directory_path().string() + "/pxfuzz-" +
                                  std::to_string(::getpid()) + ".db";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
  const int rc = db::paradox::fuzz::ReplayCorpus(argc, argv);
  std::remove(ScratchFile().c_str());
  return rc;
}
#endif
