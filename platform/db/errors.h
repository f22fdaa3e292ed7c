// The failure that the data-access layer raises: an engine or dataset error,
// with the engine's error code when there is one (SQLite's result code, for
// instance), so that callers may tell a busy database from a corrupt one.
#pragma once

#include <string>
#include <utility>

#include "platform/rtl/exceptions.h"

namespace db {

class EDatabaseError : public rtl::Exception {
 public:
  explicit EDatabaseError(const std::string& message, int errorCode = 0)
      : rtl::Exception(message), errorCode_(errorCode) {}
  // The engine's error code, 0 when the failure is the layer's own.
  int ErrorCode() const { return errorCode_; }
  // Whether the failure is the connection to a database server (lost, or
  // not to be had): what the server holds is not in doubt, and running again
  // is the way on, never repairing the data or its journal.
  bool ConnectionFault() const { return connectionFault_; }

 protected:
  EDatabaseError(const std::string& message, int errorCode, bool connectionFault)
      : rtl::Exception(message), errorCode_(errorCode), connectionFault_(connectionFault) {}

 private:
  int errorCode_;
  bool connectionFault_ = false;
};

// A stored value that cannot be read as its field's kind (text that the
// table's code page has no character for, a date out of range). Raised only
// when a program asks for that field; Stored() is the field's bytes as
// stored, printable ASCII as is and every other byte as \xNN, for a dump
// that shows what is there.
class EUnreadableValue : public EDatabaseError {
 public:
  EUnreadableValue(const std::string& message, std::string stored)
      : EDatabaseError(message), stored_(std::move(stored)) {}
  const std::string& Stored() const { return stored_; }
  // The stored form behind a NUL, which no text read from a table holds:
  // a stand-in that compares equal exactly when the stored bytes are equal,
  // for telling whether a record changed.
  std::string Comparable() const { return std::string(1, '\0') + stored_; }

 private:
  std::string stored_;
};

}  // namespace db
