// The table against which the .VAL fuzz target (val_fuzzer.cpp) reads its
// inputs, and for which the sample writer (write_samples.cpp) writes the
// .VAL corpus: one field of each kind a check can concern.
#pragma once

#include <cstdint>

namespace db::paradox::fuzz {

struct TableField {
  const char* name;
  uint8_t type;   // the header's type code
  uint8_t size;   // the header's size byte (decimals for BCD)
};

inline constexpr const char* kValTable = "Fuzz";
inline constexpr TableField kValFields[] = {
    {"Codigo", 0x01, 8}, {"Nome", 0x01, 20}, {"Preco", 0x05, 8}, {"Qtd", 0x03, 2},
    {"Dia", 0x02, 4},    {"Total", 0x17, 2}, {"Obs", 0x0C, 15},  {"Pai", 0x01, 8},
};

}  // namespace db::paradox::fuzz
