// The exception classes of the run-time library. They mirror the class
// library's hierarchy, so that a handler can catch a family of failures, and
// every one carries the message that the application's default handler shows.
#pragma once

#include <stdexcept>
#include <string>

namespace rtl {

// Root of every failure the platform raises.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// Text that cannot be read as the number or value asked for.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A file that cannot be opened for reading or writing: "Cannot open file %s".
class EFOpenError : public Exception {
 public:
  using Exception::Exception;
};

// An arithmetic operation with no valid result: "Invalid floating point operation".
class EInvalidOp : public Exception {
 public:
  EInvalidOp() : Exception("Invalid floating point operation") {}
  using Exception::Exception;
};

// A value outside the range of the field or property that receives it.
class ERangeError : public Exception {
 public:
  using Exception::Exception;
};

// A form description or component setting that cannot be applied: unknown
// class, property or handler, a reference to a missing component.
class EComponentError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace rtl
