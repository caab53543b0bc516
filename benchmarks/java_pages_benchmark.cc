// A JVM's transfers through pages against the same transfers through the C interface. Both readers
// name each range that they want.

#include <fcntl.h>
#include <hdfs.h>

#include <iostream>
#include <string>

#include "base/check.h"
#include "cluster_fixture/cluster.h"
#include "support/bytes.h"
#include "support/child_process.h"
#include "support/compare.h"

namespace vesk::fs::bench {
namespace {

constexpr int64_t kFileSize = 512 << 20;
constexpr int kTransferSize = 512 << 10;
constexpr char kPathInC[] = "/c";
constexpr char kPathInJava[] = "/java";

double RateInC(hdfsFS fs, bool writing) {
  std::string data = test::RandomBytes(kTransferSize);
  return kFileSize / Seconds([&] {
           hdfsFile file = hdfsOpenFile(fs, kPathInC, writing ? O_WRONLY : O_RDONLY, 0, 0, 0);
           VESK_CHECK(file != nullptr);
           for (int64_t at = 0; at < kFileSize; at += kTransferSize) {
             const tSize done = writing ? hdfsWrite(fs, file, data.data(), kTransferSize)
                                        : hdfsPread(fs, file, at, data.data(), kTransferSize);
             VESK_CHECK(done == kTransferSize);
           }
           VESK_CHECK(hdfsCloseFile(fs, file) == 0);
         });
}

void Measure(const std::string& road) {
  const test::Cluster cluster({.remote = road == "network", .recordRequests = false});
  hdfsFS fs = hdfsConnect("default", 0);
  VESK_CHECK(fs != nullptr);
  RateInC(fs, /*writing=*/true);  // Warms the machine's page cache up.

  test::ChildProcess jvm({JAVA_COMMAND, "PageTransfers", cluster.name(),
                          std::to_string(cluster.radiAddresses().front()), kPathInJava,
                          std::to_string(kFileSize), std::to_string(kTransferSize)});
  const auto inJava = [&jvm](const std::string& order) -> Measurement {
    return [&jvm, order] {
      jvm.WriteLine(order);
      return std::stod(jvm.ReadLine().value());
    };
  };
  for (const std::string order : {"write", "read"}) {
    Compare({"Java pages / C, " + order + " by " + road, "B", 0.8}, inJava(order),
            [&] { return RateInC(fs, order == "write"); });
  }
  // The door costs the same on either road, so one road times it.
  if (road == "network") {
    Compare({"Door, Java: adviseFile, nothing past the door / getNumRAPages, JNI alone", "calls"},
            inJava("door"), inJava("jni"));
    // A readRPC goes to the server even for a page read before (some 135 us here), so the cheapest
    // call that works is getAttrs, which fills its attributes from the open file.
    Compare({"Door, Java: adviseFile / getAttrs of an open file", "calls"}, inJava("door"),
            inJava("attributes"));
  }
  hdfsDisconnect(fs);
}

}  // namespace
}  // namespace vesk::fs::bench

// The C interface reads the installation once, so each road takes a process of its own.
int main(int argc, char** argv) {
  if (argc > 1) {
    vesk::fs::bench::Measure(argv[1]);
    return 0;
  }
  for (const char* road : {"network", "shared memory"}) {
    vesk::fs::test::ChildProcess measurement({"/proc/self/exe", road});
    std::cout << measurement.ReadAll() << std::flush;
    if (int status = measurement.Wait()) return status;
  }
}
