// The ordinary build's replay of a fuzz target's corpus (FUZZ_REPLAY): every
// file of the folders given goes through LLVMFuzzerTestOneInput, as the
// fuzzer would hand it over.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace db::paradox::fuzz {

// Replays the files of the folders argv[1..]; `replayed` hears each file's
// name after its input ran. Returns 1 when an input ends in anything but a
// clean run or an EDatabaseError (the target catches those), or when there
// was no input at all.
inline int ReplayCorpus(int argc, char** argv, const std::function<void(const std::string&)>& replayed = {}) {
  int files = 0;
  for (int i = 1; i < argc; ++i)
    for (const auto& e : std::filesystem::directory_iterator(argv[i])) {
      std::ifstream in(e.path(), std::ios::binary);
      const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
      try {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      } catch (const std::exception& ex) {
        std::cerr << e.path() << ": " << ex.what() << "\n";
        return 1;
      }
      if (replayed) replayed(e.path().filename().string());
      ++files;
    }
  std::cout << files << " inputs replayed\n";
  return files > 0 ? 0 : 1;
}

}  // namespace db::paradox::fuzz
