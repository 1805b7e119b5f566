// The one error type that internal code throws. It carries the Python
// exception kind, the message and an optional cause, and knows nothing of
// CPython, so the layers below the bindings (JSON, ZIP, text rules, HTTP)
// can be built and tested without an interpreter. Only the entry
// trampolines of the binding layer turn it into a Python exception.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace velto {

enum class ErrorKind {
  TypeError,
  ValueError,
  RuntimeError,
  PermissionError,
  ConnectionError,
  TimeoutError,
  OSError,  // IOError is the same class in Python 3
  IndexError,
  AttributeError,
  ImportError,
  OverflowError,
  SystemError,
  MemoryError,
  // The module's own exception for broken invariants (a BaseException).
  InternalFault,
};

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message, Error cause)
      : kind_(kind), message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }

 private:
  ErrorKind kind_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Shorthands for the kinds thrown most often.
[[noreturn]] inline void throw_value_error(std::string message) {
  throw Error(ErrorKind::ValueError, std::move(message));
}
[[noreturn]] inline void throw_type_error(std::string message) {
  throw Error(ErrorKind::TypeError, std::move(message));
}
[[noreturn]] inline void throw_runtime_error(std::string message) {
  throw Error(ErrorKind::RuntimeError, std::move(message));
}
[[noreturn]] inline void throw_internal_fault(std::string message) {
  throw Error(ErrorKind::InternalFault, std::move(message));
}

}  // namespace velto
