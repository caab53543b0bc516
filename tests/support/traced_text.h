#pragma once

#include <string>
#include <string_view>

namespace vesk::fs::test {

// The messages of lines written to standard error: of a trace line, what follows its time, level,
// module, source and "Thread: N"; any other line as it is. Each keeps its newline.
inline std::string MessagesOf(std::string_view lines) {
  constexpr std::string_view kThread = " Thread: ";
  std::string messages;
  while (!lines.empty()) {
    const size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end == lines.npos ? lines.size() : end + 1);
    lines.remove_prefix(line.size());
    if (const size_t thread = line.find(kThread); thread != line.npos) {
      const size_t text = line.find(' ', thread + kThread.size());
      if (text != line.npos) line.remove_prefix(text + 1);
    }
    messages += line;
  }
  return messages;
}

}  // namespace vesk::fs::test
