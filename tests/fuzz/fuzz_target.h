// What each fuzz target defines, and what they share. A target reports a wrong result with
// VESK_CHECK, and leaves the rest to the sanitizers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"

namespace vesk::fs::test {

// Valid inputs to start from, the same in every run.
std::vector<std::string> Seeds();

void TryInput(std::string_view input);

// An input of several parts. A marker divides them, since a length would not survive mutation.
std::string JoinParts(std::initializer_list<std::string_view> parts);

// Hands out the parts of an input. Each is copied to memory of exactly its size, where a read past
// its end is caught, and stays there while the object lives.
class Parts {
 public:
  explicit Parts(std::string_view input) : rest_(input) {}

  bool empty() const { return rest_.empty(); }
  // Empty when none is left.
  std::string_view Next();

 private:
  std::string_view rest_;
  std::vector<std::vector<char>> copies_;
};

// Checks that every byte may be read.
void Touch(std::string_view bytes);

// A PrinterCB that appends to a std::string.
void AppendToString(void* text, const char* bytes, size_t length);

}  // namespace vesk::fs::test
