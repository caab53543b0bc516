// A scan of 100,000 binary rows from Java, through the table tools into Java results, against the
// same scan into the library's C results, both in one JVM over the stand-in cluster.

#include <string>

#include "cluster_fixture/cluster.h"
#include "support/child_process.h"
#include "support/compare.h"

namespace vesk::fs::bench {
namespace {

constexpr int kRows = 100'000;
constexpr char kPath[] = "/t";

void Measure() {
  const test::Cluster cluster({.secure = false, .recordRequests = false});
  cluster.MakeTable(kPath, {.families = {{.name = "cf"}}});
  test::ChildProcess jvm({JAVA_COMMAND, "TableScans", cluster.name(),
                          std::to_string(cluster.radiAddresses().front()), kPath,
                          std::to_string(kRows)});
  const auto ask = [&](const char* road) {
    return [&jvm, road] {
      jvm.WriteLine(road);
      return std::stod(jvm.ReadLine().value());
    };
  };
  // Java may take 1.5 times as long as C: a rate of at least 0.67.
  Compare({"Scan of 100,000 binary rows into Java results / into C results", "rows", 0.67},
          ask("java"), ask("c"));
}

}  // namespace
}  // namespace vesk::fs::bench

int main() { vesk::fs::bench::Measure(); }
