// The command's error records, and the small result type that carries them.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace pallax {

/// An error with a stable snake_case `code` and an English `message` for the user.
struct AgentFailure {
  std::string code;
  std::string message;

  friend bool operator==(const AgentFailure&, const AgentFailure&) = default;
};

/// A failed system call, carrying its POSIX error number.
struct SystemError {
  int code = 0;

  /// The platform's one-line rendering, for example "No such file or directory".
  std::string describe() const;

  friend bool operator==(const SystemError&, const SystemError&) = default;
};

/// A failure that ends start-up: one of ours, or a failed system call.
using StartupError = std::variant<AgentFailure, SystemError>;
/// The one line that reports a start-up failure: an AgentFailure's message, or the system text.
std::string describe(const StartupError& error);

/// Either a value or the error that stopped it. Errors are values: nothing here throws.
template <class T, class E = AgentFailure>
class Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Outcome(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const E& error() const { return std::get<1>(state_); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, E> state_;
};

}  // namespace pallax
