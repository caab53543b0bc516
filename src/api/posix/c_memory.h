// Texts that are handed to C callers. Both functions throw std::bad_alloc.
#pragma once

#include <cstring>
#include <new>
#include <string>

namespace vesk::fs::posix {

// For `free`.
inline char* MallocText(const std::string& text) {
  char* copy = strdup(text.c_str());
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}

// For `delete[]`.
inline char* NewText(const std::string& text) {
  char* copy = new char[text.size() + 1];
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace vesk::fs::posix
