// The failure that the data-access layer raises: an engine or dataset error,
// with the engine's error code when there is one (SQLite's result code, for
// instance), so that callers may tell a busy database from a corrupt one.
#pragma once

#include <string>

#include "platform/rtl/exceptions.h"

namespace db {

class EDatabaseError : public rtl::Exception {
 public:
  explicit EDatabaseError(const std::string& message, int errorCode = 0)
      : rtl::Exception(message), errorCode_(errorCode) {}
  // The engine's error code, 0 when the failure is the layer's own.
  int ErrorCode() const { return errorCode_; }

 private:
  int errorCode_;
};

}  // namespace db
