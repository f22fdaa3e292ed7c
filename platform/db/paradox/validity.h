// A table's validity checks: what its TABLE.VAL declares (required fields,
// minimum, maximum, default, picture, lookup table, referential integrity),
// read from the file, and the checks a post must pass before any byte of it
// is written.
//
// The .VAL layout, as public descriptions give it (all little-endian):
//   header  0x00 the table state it was written for: the table header's
//                byte 0x2E, which Paradox moves when it restructures a table
//                (never when it writes records)
//           0x01 file version (0x09 .. 0x0C are read)
//           0x02 number of field entries
//           0x09 offset of the footer, 0x0D offset of the referential
//                integrity section (0: none)
//   body    at 0x35, one entry per field with checks:
//           +0x00 the field's number in the footer's list (from 1)
//           +0x01 the picture's size, its NUL included
//           +0x02 1 when the field is required
//           +0x03 lookup flags; +0x04 non-zero when a lookup table is given
//           +0x0C, +0x10, +0x14, +0x18 non-zero when a minimum, maximum,
//                default, picture is given
//           +0x1C what is given, in that order: the lookup table's name (26
//                bytes, then 54 of run-time pointers), minimum, maximum and
//                default each as the field's bytes in a record, the picture
//   footer  field count, 4 bytes, the field numbers (2 bytes each), type
//           and size byte of each field, the table's name (79 bytes), the
//           field names (NUL-terminated)
//   referential integrity: a count, then per rule (0x1E0 bytes) its name at
//           +0x00, the master table's name at +0xD4, the update rule at
//           +0x19A (1: cascade), the field count at +0x19E, the detail's
//           field numbers at +0x1A0 and the master's at +0x1C0 (2 bytes
//           each, from 1). A count of 0 opens the list of a master's
//           details, which is not needed here: a master's details are found
//           by reading the other tables' rules.
//
// A .VAL that cannot be used (damaged, of an unknown version, or written
// for another state of the table: out of date) does not stop reads: writes
// to its table are refused, naming the file and what is wrong.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/paradox/format.h"
#include "platform/db/paradox/picture.h"

namespace db::paradox {

class TableFile;

// The checks one field declares.
struct FieldRule {
  int field = -1;   // in the table's header
  bool required = false;
  // The field's bytes as a record holds them (all zero: none given).
  std::optional<std::vector<uint8_t>> minimum, maximum, fallback;   // fallback: the default
  std::optional<Picture> picture;
  std::string lookup;   // the lookup table's name, without folder or extension; "" none
};

// A rule of referential integrity in which this table is the detail.
struct Reference {
  std::string name;
  std::string master;          // the master table's name, without folder or extension
  std::vector<int> fields;     // the detail's fields (in its header), in the rule's order
  std::vector<int> masterFields;   // the master's, numbered from 0 in its header
  bool cascade = false;        // the update rule: cascade, else prohibit
};

class Validity {
 public:
  // No .VAL: nothing to check.
  Validity() = default;
  // Reads the bytes of the .VAL named `file` (its name as messages give it)
  // for the table of header `head`, whose state byte (0x2E) is `state`.
  // Never throws for what the bytes hold: a file it cannot use sets Unusable().
  Validity(std::string file, const uint8_t* data, size_t size, const Header& head, uint8_t state);
  // A .VAL that could not be read at all, for the reason `why`.
  static Validity Unreadable(std::string file, const std::string& why);

  const std::string& File() const { return file_; }
  // "" when usable; else what is wrong, naming the file ("PRECOCLI.VAL is
  // out of date: ...").
  const std::string& Unusable() const { return unusable_; }
  const std::vector<FieldRule>& Rules() const { return rules_; }
  const std::vector<Reference>& References() const { return references_; }
  bool Declares() const { return !rules_.empty() || !references_.empty(); }

 private:
  void Parse(const uint8_t* d, size_t size, const Header& head, uint8_t state);

  std::string file_, unusable_;
  std::vector<FieldRule> rules_;
  std::vector<Reference> references_;
};

// Where the checks reach the folder's other tables.
struct OtherTables {
  // The table of that name (found without regard to case), nullptr when the
  // folder has none.
  std::function<TableFile*(const std::string& name)> find;
  // Every rule of another table that names `master` as its master, with
  // that detail table.
  std::function<std::vector<std::pair<TableFile*, Reference>>(const std::string& master)> details;
};

// Puts the defaults of `v` into the fields of `rec` (a new record of the
// table of header `h`) that the insert does not give (given[f] == 0).
void ApplyDefaults(const Validity& v, const Header& h, uint8_t* rec, const std::vector<char>& given);

// Throws EDatabaseError, naming the table, the field, the record's key, the
// value and the check, when `rec` (the record a post would write to
// `file`) breaks a check of `v`; `autoFilled[f]`: field f is filled in
// after the checks (an autoincrement the insert does not give). `old` is the
// record it replaces (nullptr for an insert): a master's key that changes
// must leave no detail behind. Writes nothing.
void CheckPost(const Validity& v, TableFile& file, const uint8_t* rec, const uint8_t* old,
               const std::vector<char>& autoFilled, const OtherTables& others);

// Throws EDatabaseError as CheckPost does when deleting `old` from `file`
// would leave a detail record without its master.
void CheckDelete(TableFile& file, const uint8_t* old, const OtherTables& others);

}  // namespace db::paradox
