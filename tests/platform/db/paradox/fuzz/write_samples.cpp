// Writes the fixture writer's sample tables (fixture_tables.h) as single
// .DB files into a folder, for the fuzz corpus kept beside this file: one
// file for each variant Paradox writes, and the damaged links that check
// names. Run by hand when the samples change:
//   paradox_write_samples tests/platform/db/paradox/fuzz/corpus
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/platform/db/paradox/fixture_tables.h"

namespace fx = db::paradox::fixtures;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: paradox_write_samples FOLDER\n");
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
  return 0;
}
