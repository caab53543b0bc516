// What the format code tells: its lines go to the trace, or to standard error before there is one.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/string_ref.h"

namespace vesk::fs {

// Process-wide switches for a debugger or an embedding program; the library never sets them.
inline std::atomic<uint32_t> printJsonDocs = 0;        // The inputs and results of merges.
inline std::atomic<bool> enableReducerTraces = false;  // Expiry, time ranges and bad paths.
inline std::atomic<bool> traceRowIndex = false;        // Building row indexes and decoding slices.

// Traces one line, at level ERROR; a line end that the text has is dropped.
[[gnu::format(printf, 1, 2), gnu::cold]] void PrintLine(const char* format, ...);

// The same, and returns EINVAL.
[[gnu::format(printf, 1, 2), gnu::cold]] int PrintInvalid(const char* format, ...);

[[gnu::cold]] void PrintInvalidType(uint32_t type);

// A row index key, with dots for its zero bytes.
std::string PrintableKey(StringRef key);

// For printing with %llx.
constexpr unsigned long long AsHex(uint64_t value) { return value; }

}  // namespace vesk::fs
