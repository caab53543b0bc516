// The trace statement, which is all that most files need of the tracer:
//
//   TRACE(Client, Err, "Open failed for %s, error %s(%lld)", path, STRERROR(err), err);
//
// The first two arguments are the bare names of a Module and a TraceLevel. No further argument is
// evaluated unless the module's level lets the record through, and errno is left alone.
//
// The format is a literal and is checked at compile time. Any integer, enum, bool, atomic or
// pointer fits any of %d %i %u %x %o %c %p, whatever its size letters; `const char*` (null too),
// std::string and std::string_view fit %s. A record keeps the first 63 characters of each string
// (127 in the FUSE daemon). The line end is added for you; a string's control characters other than
// the tab are shown as escapes ("\n", "\r", "\x1b"), so that no caller's text, a user's or a
// file's name, can end the line and forge another.
//
// Text is made when the record is written out. A record holds its strings before its integers, and
// its type tells where they belong for these orders alone: up to 16 integers; one or two strings,
// then up to 16 integers; 1 to 16 integers, then one or two strings; three or four strings. A
// statement with its arguments in another order is formatted when it fires, and its record keeps
// the first 252 characters of the message (508 in the FUSE daemon).
//
// Any thread may trace, with any lock held. Until InitGT (trace/tracer.h) statements do nothing.
//
// TRACE_TEXT records a text made beforehand, such as a line of a layer that formats its own, and
// keeps its first 252 characters. Before InitGT it writes the line to standard error instead, so
// that a process without a tracer still sees it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "trace/format.h"
#include "trace/modules.h"

#define TRACE(module, level, ...) \
  TRACE_AT(::vesk::fs::Module::module, ::vesk::fs::TraceLevel::level, __VA_ARGS__)

// Whether such a statement would be recorded: guards work that only serves a trace line.
#define TRACE_ENABLED(module, level) \
  ::vesk::fs::TraceEnabled(::vesk::fs::Module::module, ::vesk::fs::TraceLevel::level)

// As TRACE, for a Module and a TraceLevel that are values known only at run time.
#define TRACE_AT(module, level, ...)                                                         \
  do {                                                                                       \
    const ::vesk::fs::Module veskTraceModule = (module);                                     \
    const ::vesk::fs::TraceLevel veskTraceLevel = (level);                                   \
    if (::vesk::fs::TraceEnabled(veskTraceModule, veskTraceLevel)) [[unlikely]] {            \
      static constinit ::vesk::fs::trace::Site veskTraceSite{__FILE__, __LINE__};            \
      ::vesk::fs::trace::Write(veskTraceSite, veskTraceModule, veskTraceLevel, __VA_ARGS__); \
    }                                                                                        \
  } while (false)

// As TRACE, but written whatever the module's level, once a tracer exists: for the rare line that
// an operator needs at any level and that reports no failure, such as where the levels are steered.
#define TRACE_ALWAYS(module, level, ...)                                               \
  do {                                                                                 \
    if (::vesk::fs::trace::processLevels.load(std::memory_order_acquire) != nullptr) { \
      static constinit ::vesk::fs::trace::Site veskTraceSite{__FILE__, __LINE__};      \
      ::vesk::fs::trace::WriteAtAnyLevel(veskTraceSite, ::vesk::fs::Module::module,    \
                                         ::vesk::fs::TraceLevel::level, __VA_ARGS__);  \
    }                                                                                  \
  } while (false)

#define TRACE_TEXT(module, level, text)                                         \
  do {                                                                          \
    static constinit ::vesk::fs::trace::Site veskTraceSite{__FILE__, __LINE__}; \
    ::vesk::fs::trace::WriteText(veskTraceSite, ::vesk::fs::Module::module,     \
                                 ::vesk::fs::TraceLevel::level, (text));        \
  } while (false)

namespace vesk::fs {
namespace trace {

// The current level of each module. Read and written without a lock.
class ModuleLevels {
 public:
  // A module that does not exist has level 0.
  uint8_t Get(Module module) const {
    const auto index = static_cast<size_t>(module);
    return index < kModuleCount ? levels_[index].load(std::memory_order_relaxed) : 0;
  }
  void Set(Module module, TraceLevel level) {
    levels_[static_cast<size_t>(module)].store(static_cast<uint8_t>(level),
                                               std::memory_order_relaxed);
  }
  bool Allow(Module module, TraceLevel level) const {
    return static_cast<uint8_t>(level) <= Get(module);
  }

 private:
  std::array<std::atomic<uint8_t>, kModuleCount> levels_{};
};

// The levels of the process tracer `GT`; null until there is one.
extern constinit std::atomic<const ModuleLevels*> processLevels;

// Where a statement stands. Its file is looked up in the source-file table when it first fires.
struct Site {
  static constexpr uint16_t kUnresolved = UINT16_MAX;

  const char* file;
  uint16_t line;
  std::atomic<uint16_t> fileId = kUnresolved;
};

void WriteRecord(Site& site, Module module, TraceLevel level, const char* format,
                 Signature signature, const Argument* arguments, bool anyLevel = false);

void WriteText(Site& site, Module module, TraceLevel level, std::string_view text);

template <typename... Args>
void Write(Site& site, Module module, TraceLevel level,
           CheckedFormat<std::type_identity_t<Args>...> format, const Args&... args) {
  const Argument arguments[] = {Argument::Of(args)..., {}};
  WriteRecord(site, module, level, format.text, format.signature, arguments);
}

template <typename... Args>
void WriteAtAnyLevel(Site& site, Module module, TraceLevel level,
                     CheckedFormat<std::type_identity_t<Args>...> format, const Args&... args) {
  const Argument arguments[] = {Argument::Of(args)..., {}};
  WriteRecord(site, module, level, format.text, format.signature, arguments, /*anyLevel=*/true);
}

}  // namespace trace

inline bool TraceEnabled(Module module, TraceLevel level) {
  const trace::ModuleLevels* levels = trace::processLevels.load(std::memory_order_acquire);
  return levels != nullptr && levels->Allow(module, level);
}

}  // namespace vesk::fs
