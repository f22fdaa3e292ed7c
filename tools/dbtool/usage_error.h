// The failure of a command line that parses but asks for something that cannot
// be: dbtool ends such a run with exit status 2, like a parse error.
#pragma once

#include <stdexcept>

namespace dbtool {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace dbtool
