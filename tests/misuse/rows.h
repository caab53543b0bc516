// The table of misuse: for each exported function, the calls that a careless or hostile caller
// makes of it, and what each must answer. Each call runs in a fresh process of its own (see
// misuse_test.cc), which makes the live handles it needs from the stand-in cluster that the test
// started, and writes its answer to standard output.
//
// A row's cases are built in every process, but only the one case that a process runs is called:
// nothing of a row may touch the library before its case is called.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace vesk::fs::test::misuse {

// What one call answered: its result (a pointer as 1, or -1 when null), errno after it, and the
// error given to its callback, for a call that calls back.
struct Answer {
  int64_t value = 0;
  int err = 0;
  int callback = -1;  // -1: no callback came, or none is due.
};

// Calls `call` with errno cleared and keeps what it returns, with errno.
template <typename Call>
Answer Ask(Call&& call) {
  errno = 0;
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    return {0, errno};
  } else {
    const auto result = call();
    const int err = errno;
    if constexpr (std::is_pointer_v<decltype(result)>) {
      return {result == nullptr ? -1 : 1, err};
    } else {
      return {static_cast<int64_t>(result), err};
    }
  }
}
#define ASK(expression) ::vesk::fs::test::misuse::Ask([&] { return (expression); })

// What a case must answer, besides ending soundly: no signal, no hang, no sanitizer report.
struct Want {
  enum Kind {
    kCode,         // The code `value`: 22 for misuse, as hb_* and streams_* answer it.
    kCalledBack,   // The code `value`, or 0 with `value` given to the call's callback.
    kTooLarge,     // 7 (E2BIG) or 22.
    kError,        // Any code but 0.
    kFailsWith,    // -1 or null, with errno `value`, as the file calls fail.
    kFails,        // -1 or null, whatever errno.
    kCodeOrFails,  // The code `value`, or -1 with errno `value`: the FUSE calls say either.
    kErrno,        // errno `value`, from a call that returns nothing.
    kValue,        // The result `value`.
    kAnything,     // Whatever it answers.
  };
  Kind kind;
  int64_t value = 0;

  bool Met(const Answer& answer) const;
  std::string Describe() const;
};

inline constexpr Want kEinval{Want::kCode, EINVAL};
inline constexpr Want kTooLarge{Want::kTooLarge};
// A send, flush or destroy of hb_* with a NULL handle tells its callback, as its other early
// failures do.
inline constexpr Want kEinvalCalledBack{Want::kCalledBack, EINVAL};
inline constexpr Want kError{Want::kError};
inline constexpr Want kFailsEinval{Want::kFailsWith, EINVAL};
inline constexpr Want kFails{Want::kFails};
inline constexpr Want kFuseEinval{Want::kCodeOrFails, EINVAL};
inline constexpr Want kErrnoEinval{Want::kErrno, EINVAL};
inline constexpr Want kSurvives{Want::kAnything};

struct Case {
  std::string what;  // Such as "null client".
  Want want;
  std::function<Answer()> call;
};

struct Row {
  std::string function;
  std::vector<Case> cases;
};

using Rows = std::vector<Row>;

// The rows of each front.
Rows FileRows();
Rows TableRows();
Rows StreamRows();
Rows FuseRows();

// For a case's own set-up: writes why it failed and ends the process with status 3, which the
// parent tells apart from a failure of the call under test.
[[noreturn]] void SetupFailed(const std::string& why);

// The sizes that no layer takes.
inline constexpr size_t kTerabyte = size_t{1} << 40;

}  // namespace vesk::fs::test::misuse
