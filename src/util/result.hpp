/*
 * Result<T> holds either a value or an Error in a variant. Callers must test ok() or the bool
 * conversion before value(), which only asserts. Result<void>, named Status, keeps a failure flag
 * beside the Error.
 */
#pragma once
// A value or an error text: errors are values and never cross an activity as exceptions.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace fluxa {

struct Error {
  std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // Some asynchronous plumbing needs a default; it reads as a failure.
  Result() : v_(std::in_place_index<1>, Error{"no result"}) {}
  // The implicit constructors let a function return either a plain value or an Error.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  // On an rvalue Result the value is moved out rather than copied.
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // Unlike Result<T>, a default-constructed Status counts as success.
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(failed_); return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace fluxa
