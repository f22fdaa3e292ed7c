// TABLE.VAL files written from the public description of the format, for
// the tests of validity checks: a field's required flag, minimum, maximum,
// default, picture and lookup table, and rules of referential integrity. Like
// fixture_tables.h, the writer shares no code with the engine, so that a
// test compares two readings of the format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/platform/db/paradox/fixture_tables.h"

namespace db::paradox::fixtures {

// The checks of one field; an empty vector or text gives none.
struct FieldChecks {
  int field = 0;   // from 0, in the table's order
  bool required = false;
  std::vector<uint8_t> minimum, maximum, fallback;   // the field's bytes as a record holds them
  std::string picture;
  std::string lookup;   // the lookup table's file name ("CIDADES.DB")
};

// A rule of referential integrity of a detail table.
struct RiRule {
  std::string name;
  std::string master;                   // as a .VAL names it ("CLIENTES.DB")
  std::vector<int> fields, masterFields;   // from 0
  bool cascade = false;
};

struct ValFile {
  std::string table;            // the table's name as the footer records it
  std::vector<Field> fields;    // the table's fields, as its header declares them
  uint8_t state = 0;            // the table state it is written for (the table header's byte 0x2E)
  uint8_t version = 0x09;
  std::vector<FieldChecks> checks;
  std::vector<RiRule> rules;
};

std::vector<uint8_t> ValBytes(const ValFile& v);
// A .VAL without checks for the table file at `dbPath` (its name, fields and
// present state read from its header), for a test to add checks to.
ValFile ValFor(const std::string& dbPath);
// Writes NAME.VAL (NAME: `stem`) into `folder`.
void WriteVal(const std::string& folder, const std::string& stem, const ValFile& v);

}  // namespace db::paradox::fixtures
