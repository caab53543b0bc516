// Assertions for this library's own mistakes, never for input. They are on in every build.
#pragma once

#define VESK_CHECK(condition)                        \
  (__builtin_expect(static_cast<bool>(condition), 1) \
       ? void()                                      \
       : ::vesk::fs::CheckFailed(#condition, __FILE__, __LINE__))

// For a branch that correct code never reaches.
#define VESK_FAIL(text) ::vesk::fs::CheckFailed(text, __FILE__, __LINE__)

namespace vesk::fs {

// Names the broken condition on standard error and aborts.
[[noreturn, gnu::cold]] void CheckFailed(const char* condition, const char* file, int line);

}  // namespace vesk::fs
