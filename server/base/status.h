// What a reader or a loader gives back: success, or what went wrong as one
// line for the operator. Result<T> is the value or the Status that stands
// in its place. Both are small values, returned and moved, never thrown.
#ifndef VESK_SERVER_BASE_STATUS_H
#define VESK_SERVER_BASE_STATUS_H

#include <optional>
#include <string>
#include <utility>

namespace vesk::server {

class Status {
 public:
  enum class Code {
    kOk,
    kInvalid,  // what the operator gave is wrong (a flag, a file's content): fix it and start again
    kFailed,   // it could not be done (a file unreadable, a module that refuses)
  };

  // Success.
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Invalid(std::string message) { return Status(Code::kInvalid, std::move(message)); }
  static Status Failed(std::string message) { return Status(Code::kFailed, std::move(message)); }

  bool ok() const { return code_ == Code::kOk; }
  bool IsInvalid() const { return code_ == Code::kInvalid; }
  Code code() const { return code_; }
  // One line, without the program's name; empty for success.
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code_ = Code::kOk;
  std::string message_;
};

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value is a result
  // REQUIRES: !status.ok().
  Result(Status status) : status_(std::move(status)) {}  // NOLINT: so is a failure

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Success when there is a value.
  const Status& status() const { return status_; }

  // REQUIRES: ok().
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T Take() { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace vesk::server

#endif  // VESK_SERVER_BASE_STATUS_H
