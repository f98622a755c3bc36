#pragma once
// Small failure kinds shared by the engine's modules, named after what went
// wrong. Each is a std::runtime_error; what() is the message (possibly empty).
// Each remembers the chain of calls where it was made.

#include <exception>
#include <stdexcept>
#include <string>

#include "tessarch/core/stack_trace.h"

namespace tessarch {

// Nothing exists at a path that must exist.
class FileNotFoundError : public std::runtime_error, public TracedFailure {
 public:
  FileNotFoundError() : std::runtime_error("") {}
  using std::runtime_error::runtime_error;
};

// Something exists at a path that must be free.
class FileExistsError : public std::runtime_error, public TracedFailure {
 public:
  FileExistsError() : std::runtime_error("") {}
  using std::runtime_error::runtime_error;
};

// A value has the right type but an unusable content (a setting that is no
// number, a record that is not there).
class ValueError : public std::runtime_error, public TracedFailure {
 public:
  using std::runtime_error::runtime_error;
};

// A lookup by key found nothing.
class KeyError : public std::runtime_error, public TracedFailure {
 public:
  using std::runtime_error::runtime_error;
};

// Whether a caught failure (a task's, or one kept across a C library's
// frames) is of kind E.
template <typename E>
bool failed_with(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tessarch
