#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "trace/tracer.h"

namespace vesk::fs::test {

inline std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The lines of a client module, without their prefixes.
inline std::vector<std::string> MessagesOf(const std::string& text) {
  std::vector<std::string> lines = LinesOf(text);
  for (std::string& line : lines) {
    const size_t identity = line.find("Thread: ");
    if (identity != line.npos) line.erase(0, line.find(' ', identity + sizeof("Thread:")) + 1);
  }
  return lines;
}

// Lets each test have a process tracer of its own, with `Client` at INFO and no flusher.
class TraceFixture : public testing::Test {
 protected:
  ~TraceFixture() override {
    trace::processLevels = nullptr;
    if (GTrace* made = GT.exchange(nullptr); made != &tracer_) delete made;
  }

  void Start(uint32_t bufferSize = 1 << 16, uint32_t slotSize = 64, uint32_t logMegabytes = 1024) {
    ASSERT_EQ(tracer_.Initialize(bufferSize, GTraceMode::DEFAULT, false, log_.c_str(), logMegabytes,
                                 1, 0, slotSize),
              0);
    tracer_.SetLevel(Module::Client, TraceLevel::Info);
    ASSERT_EQ(InitGT(&tracer_), 0);
  }

  GTraceSingleThread& buffer() { return *tracer_.GetMyGT(); }

  // What has reached the log so far, and the same after a write-out.
  std::vector<std::string> Logged() { return MessagesOf(ReadFile(log_)); }
  std::vector<std::string> Dumped() {
    tracer_.Dump();
    return Logged();
  }

  TempDir dir_;
  const std::string log_ = dir_.Path("trace.log");
  GTrace tracer_;
};

}  // namespace vesk::fs::test
