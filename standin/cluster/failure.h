#pragma once

#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk::fs::standin {

// Ends a call with a status. What the handler has put into the reply so far is sent with it.
struct Failure : std::runtime_error {
  explicit Failure(int status)
      : std::runtime_error(std::generic_category().message(status)), status(status) {}

  int status;
};

// Ends a call that no correct client makes. It gets EINVAL, and the reason goes to standard error.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline void FailIf(bool condition, int status) {
  if (condition) throw Failure(status);
}

inline void Require(bool condition, const char* what) {
  if (!condition) throw BadRequest(std::string("it needs ") + what);
}

// The number that a word of a command stands for.
template <typename Number>
Number ToNumber(std::string_view word) {
  Number number = 0;
  const auto [end, error] = std::from_chars(word.begin(), word.end(), number);
  if (error != std::errc() || end != word.end()) {
    throw std::invalid_argument("'" + std::string(word) + "' is not a number");
  }
  return number;
}

}  // namespace vesk::fs::standin
