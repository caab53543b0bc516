// The cost of a trace statement, with its level off and on.

#include <cstdio>
#include <cstdlib>

#include "support/compare.h"
#include "support/heap_use.h"
#include "trace/trace.h"
#include "trace/tracer.h"

namespace vesk::fs::bench {
namespace {

constexpr int kBatch = 10000;  // Fits the buffer, so that no statement pays for a write-out.

void Statement(int number) { TRACE(Client, Debug, "Read %s at %llu", "/some/path", number); }
// Interleaved arguments fit no record type, so the record keeps the message as text.
void InterleavedStatement(int number) {
  TRACE(Client, Debug, "Read %s at %llu of %s", "/some/path", number, "a volume");
}

template <typename Step>
auto Batch(Step step) {
  return [=] {
    for (int i = 0; i < kBatch; ++i) step(i);
  };
}

// Returns whether storing records stayed off the heap once the buffer was there.
bool StoresWithoutAllocating(GTrace& tracer) {
  tracer.SetLevel(Module::Client, TraceLevel::Debug);
  Statement(0);  // Allocates the buffer.
  const bool offTheHeap =
      StaysOffTheHeap("Storing a trace record", Batch(Statement)) &&
      StaysOffTheHeap("Storing a trace record as text", Batch(InterleavedStatement));
  tracer.SetLevel(Module::Client, TraceLevel::Err);
  tracer.Dump();
  return offTheHeap;
}

void Run(GTrace& tracer) {
  static std::atomic<bool> flag;
  Compare({"trace statement, level off / test of a flag", "calls"},
          Repeating(kBatch, Batch([](int i) { TRACE(Client, Debug, "%d", i); })),
          Repeating(kBatch, Batch([](int) {
                      if (flag.load(std::memory_order_acquire)) ClobberMemory();
                    })));

  tracer.SetLevel(Module::Client, TraceLevel::Debug);
  const Measurement storing = [&] {
    tracer.Dump();
    return kBatch / Seconds(Batch(Statement));
  };
  Compare({.figure = "trace record stored / its message formatted", .unit = "calls", .rounds = 25},
          storing, [] {
            return kBatch / Seconds(Batch([](int i) {
                     char text[100];
                     DoNotOptimize(snprintf(text, sizeof(text), "Read %s at %d", "/some/path", i));
                     DoNotOptimize(text);
                   }));
          });
  Compare(
      {.figure = "trace record stored as text / stored with its arguments",
       .unit = "calls",
       .rounds = 25},
      [&] {
        tracer.Dump();
        return kBatch / Seconds(Batch(InterleavedStatement));
      },
      storing);
}

}  // namespace
}  // namespace vesk::fs::bench

int main() {
  if (vesk::fs::InitGT(nullptr, "/dev/null") != 0) return EXIT_FAILURE;
  const bool ok = vesk::fs::bench::StoresWithoutAllocating(*vesk::fs::GT);
  vesk::fs::bench::Run(*vesk::fs::GT);
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
