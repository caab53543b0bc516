/*
 * Rebuilds the table of format texts by address that another process left as lines of a file. Load
 * empties the table and fills it in file order through ReadLine and Parse; LookupFmtStr then
 * searches it and DumpFmts lists it. A Load that ends too early reports EINVAL but keeps the lines
 * read so far.
 */
#include "trace/format_table.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "trace/log_output.h"

namespace vesk::fs::trace {
namespace {

constexpr size_t kMaxLineLength = 511;
constexpr size_t kMaxFormatLength = 255;

// Drops the line end, and whatever a line has beyond kMaxLineLength. False at the end of the file.
bool ReadLine(FILE* file, std::string* line) {
  line->clear();
  int c = std::getc(file);
  // Only an EOF before the first character ends the file: a blank line still counts as a line.
  if (c == EOF) return false;
  for (; c != EOF && c != '\n'; c = std::getc(file)) {
    if (line->size() < kMaxLineLength) line->push_back(static_cast<char>(c));
  }
  return true;
}

}  // namespace

FormatTable::Format FormatTable::Parse(const char* line) {
  Format format;
  // Without a readable address the key stays empty, and an empty key equals no pointer, not even
  // null.
  if (void* key = nullptr; std::sscanf(line, "%p", &key) == 1) format.key = key;
  const std::string_view text = line;
  if (const size_t blank = text.find(' '); blank != text.npos) {
    format.val = text.substr(blank + 1, kMaxFormatLength);
  }
  return format;
}

int FormatTable::Load(const char* path, uint32_t lines) {
  *this = {};
  const OwnedStream file(path != nullptr ? std::fopen(path, "re") : nullptr);
  if (!file) {
    std::printf("ERROR in dumping trace data. Invalid format string file : %s\n",
                path != nullptr ? path : "(null)");
    return EINVAL;
  }
  for (std::string line; formats_.size() < lines && ReadLine(file.get(), &line);) {
    formats_.push_back(Parse(line.c_str()));
  }
  if (formats_.size() < lines) {
    std::printf(
        "ERROR in dumping trace data. Failed to read %u lines instead read %zu lines : %s\n", lines,
        formats_.size(), path);
    return EINVAL;
  }
  return 0;
}

const char* FormatTable::LookupFmtStr(const void* key) {
  // Starts at the last hit and wraps: with 5 formats and a hit at 3 the order is 3, 4, 0, 1, 2.
  for (size_t step = 0; step < formats_.size(); ++step) {
    const size_t index = (lookupIndex_ + step) % formats_.size();
    if (formats_[index].key == key) {
      lookupIndex_ = index;
      return formats_[index].val.c_str();
    }
  }
  return nullptr;
}

void FormatTable::DumpFmts() const {
  std::printf("-------- Format String Dump --------\n");
  for (const Format& format : formats_) {
    std::printf("%p %s\n", format.key.value_or(nullptr), format.val.c_str());
  }
}

}  // namespace vesk::fs::trace
