#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::fs::trace {

// The formats of the process that saved a buffer image, by the addresses they had there.
// Not thread-safe.
class FormatTable {
 public:
  // Reads `lines` lines of the form "0x4005d0 the format". Returns 0, or EINVAL after a line on
  // standard output when the file is missing or too short.
  [[nodiscard]] int Load(const char* path, uint32_t lines);

  // Null for an unknown address. The text lasts until the next Load.
  const char* LookupFmtStr(const void* key);

  // Lists the table on standard output.
  void DumpFmts() const;

 private:
  struct Format {
    std::optional<const void*> key;
    std::string val;
  };

  static Format Parse(const char* line);

  std::vector<Format> formats_;
  size_t lookupIndex_ = 0;  // The last hit: neighbouring records use neighbouring formats.
};

}  // namespace vesk::fs::trace
