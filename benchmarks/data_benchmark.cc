// One file's transfers of 1 GiB through hdfsWrite and hdfsRead to and from a stand-in cluster,
// against bare exchanges of 128 KiB on one loopback connection. Each road has a client process of
// its own, which takes its orders from this one: a process knows only one cluster's security, and
// its memory is to be its own.

#include <cstdio>
#include <iostream>
#include <random>
#include <string>

#include "base/check.h"
#include "base/program_id.h"
#include "cluster_fixture/cluster.h"
#include "hdfs.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_thr.h"
#include "rpcadminserver.pb.h"
#include "support/bytes.h"
#include "support/child_process.h"
#include "support/compare.h"
#include "support/loopback.h"

namespace vesk::fs::bench {
namespace {

// One executable plays two parts. Started without arguments it measures: for each road it launches
// itself again with the road's name and writes orders to that child's input, one line each. The
// child builds a cluster, carries out an order, prints a single number and waits for the next,
// until its input closes. The file at kPath lives as long as the child's cluster, so later orders
// find what earlier ones wrote.
constexpr uint64_t kGiB = 1 << 30;
constexpr int kTransferSize = 128 << 10;
constexpr int kSmallCallSize = 4 << 10;
constexpr int kLargeCallSize = 1 << 20;
// Stands for the small frame in the loopback baseline: a write sends 40 + 131,072 bytes and gets
// 40 back, and a read does the reverse.
constexpr size_t kSmallFrameSize = 40;
constexpr double kMemoryLimitMiB = 96;
constexpr char kPath[] = "/file";

// ---- The client process ----

class File {
 public:
  // Without O_APPEND an open for writing would empty the file, and that would be timed too.
  explicit File(int accessMode)
      : file_(hdfsOpenFile(Handle(), kPath, accessMode | O_APPEND, 0, 0, 0)) {
    // Starts each transfer at the first byte, whatever position an open with O_APPEND leaves.
    VESK_CHECK(hdfsSeek(Handle(), file_, 0) == 0);
  }
  // The transfer functions destroy the File inside their timed lambda, so the close is timed, and
  // an error it reports stops the run.
  ~File() { VESK_CHECK(hdfsCloseFile(Handle(), file_) == 0); }

  int Write(const void* data, int length) { return hdfsWrite(Handle(), file_, data, length); }
  int Read(void* data, int length) { return hdfsRead(Handle(), file_, data, length); }
  int ReadAt(tOffset position, void* data, int length) {
    return hdfsPread(Handle(), file_, position, data, length);
  }

 private:
  static hdfsFS Handle() {
    // Connects on first use, which must come after Serve has built its cluster.
    static const hdfsFS fs = hdfsConnect("default", 0);
    return fs;
  }

  const hdfsFile file_;
};

// Returns bytes per second. The size should be a multiple of callSize, or the last call goes past
// it: 1 GiB in calls of 128 KiB is exactly 8192 calls.
double WriteRate(uint64_t size, int callSize) {
  const std::string data = test::RandomBytes(callSize);
  return size / Seconds([&] {
           File file(O_WRONLY);
           for (uint64_t done = 0; done < size; done += callSize) {
             VESK_CHECK(file.Write(data.data(), callSize) == callSize);
           }
         });
}

double ReadRate(uint64_t size, int callSize) {
  std::string data(callSize, 0);
  return size / Seconds([&] {
           File file(O_RDONLY);
           for (uint64_t done = 0; done < size; done += callSize) {
             // A short read fails the check, so the file must already hold size bytes. That is why
             // Measure orders a write on each road before a read.
             VESK_CHECK(file.Read(data.data(), callSize) == callSize);
           }
         });
}

double RandomReadRate(uint64_t size) {
  File file(O_RDONLY);
  std::mt19937_64 random;
  char data[kSmallCallSize];
  return Repeating(1, [&] {
    // Picks an aligned block within the size. For 1 GiB there are 262,144 blocks, and the last
    // starts at 1,073,737,728, so its read ends exactly at 1 GiB. A size below 4 KiB would make
    // the modulus zero.
    const uint64_t position = random() % (size / kSmallCallSize) * kSmallCallSize;
    VESK_CHECK(file.ReadAt(position, data, kSmallCallSize) == kSmallCallSize);
  })();
}

double SmallestCallRate(const test::ClusterServer& server) {
  const uint32_t ip = server.ip();
  // Obtained once, outside the timed lambda, so that the rate covers the calls alone.
  RpcBinding* binding = RpcBinding::GetBindingTo({&ip, 1}, server.port(), {.clusterName = "c1"});
  RpcTraceRequest request;
  request.set_level(-1);
  return Repeating(1, [&] {
    RpcTraceResponse reply;
    VESK_CHECK(RpcThr::SendRequest(binding, ProgramId::RpcAdminServer, TraceLevelProc, request,
                                   &reply) == 0);
  })();
}

// Answers each order, a word with the sizes of the transfer and of its calls, with one number.
void Serve(std::string_view road) {
  // "local" turns off both security and remote access, "remote" turns on the latter, and
  // "encrypted" turns on both.
  const test::Cluster cluster(
      {.secure = road == "encrypted", .remote = road != "local", .recordRequests = false});
  cluster.WriteFile(kPath);
  std::string order;
  int callSize = 0;
  // Reads three fields for every order, even those that ignore the sizes, so the sender must
  // always supply all three. End of input ends the loop, and the cluster is then destroyed.
  for (uint64_t size = 0; std::cin >> order >> size >> callSize;) {
    // "memory" has no branch of its own: any word not matched falls through to the peak memory.
    // The flush by endl matters, since the other process waits for this line before it goes on.
    std::cout << (order == "write"    ? WriteRate(size, callSize)
                  : order == "read"   ? ReadRate(size, callSize)
                  : order == "random" ? RandomReadRate(size)
                  : order == "call"   ? SmallestCallRate(cluster.FileServer())
                                      : PeakResidentMiB())
              << std::endl;
  }
}

// ---- The measuring process ----

class Client {
 public:
  explicit Client(const char* road) : process_({"/proc/self/exe", road}) {}
  // Lets it remove its cluster's files.
  ~Client() {
    // Must come before Wait: the child leaves its loop only when its input ends, so waiting first
    // would hang.
    process_.CloseInput();
    process_.Wait();
  }

  Measurement Order(std::string order, uint64_t size = kGiB, int callSize = kTransferSize) {
    // Nothing is sent until the measurement is called. It copies the order but keeps a pointer to
    // this Client, which must therefore outlive it.
    return [=, this] {
      process_.WriteLine(order + " " + std::to_string(size) + " " + std::to_string(callSize));
      return std::stod(process_.ReadLine().value());
    };
  }

 private:
  test::ChildProcess process_;
};

void ReportMemory(Client& client) {
  // A peak never falls, so this must be read before the 4 GiB transfers. For the same reason
  // Measure calls this function after its 1 GiB comparisons.
  const double afterOne = client.Order("memory")();
  // Also lengthens the file to 4 GiB, which the read after it needs.
  client.Order("write", 4 * kGiB)();
  client.Order("read", 4 * kGiB)();
  const double afterFour = client.Order("memory")();
  std::printf(
      "| Peak resident memory, 4 GiB / 1 GiB | %.0f MiB | %.0f MiB | %.2f | < %.0f MiB | %s |\n",
      afterFour, afterOne, afterFour / afterOne, kMemoryLimitMiB,
      afterFour < kMemoryLimitMiB ? "met" : "missed");
}

void Measure() {
  constexpr int kRounds = 3;
  Client remote("remote");
  // Kept in variables because the shared memory and encrypted comparisons use them again as
  // baselines.
  const Measurement write = remote.Order("write");
  const Measurement read = remote.Order("read");
  Compare({"Sequential write with close, network / bare loopback TCP", "B", 0.4, kRounds}, write,
          LoopbackExchanges(kSmallFrameSize + kTransferSize, kSmallFrameSize, kTransferSize));
  Compare({"Sequential read, network / bare loopback TCP", "B", 0.5, kRounds}, read,
          LoopbackExchanges(kSmallFrameSize, kSmallFrameSize + kTransferSize, kTransferSize));
  Compare({"Sequential write, 4 KiB calls / 1 MiB calls", "B", 0.5, kRounds},
          remote.Order("write", kGiB, kSmallCallSize), remote.Order("write", kGiB, kLargeCallSize));
  Compare({"Sequential read, 4 KiB calls / 1 MiB calls", "B", 0.5, kRounds},
          remote.Order("read", kGiB, kSmallCallSize), remote.Order("read", kGiB, kLargeCallSize));
  // Relies on the 1 GiB that the earlier writes left in the file.
  Compare({"Random 4 KiB reads, network / smallest call", "calls", 0.6}, remote.Order("random"),
          remote.Order("call"));
  {
    // The block ends this child and its cluster before the encrypted one starts, so the two never
    // run side by side.
    Client local("local");
    Compare({"Sequential write, shared memory / network", "B", 1, kRounds}, local.Order("write"),
            write);
    Compare({"Sequential read, shared memory / network", "B", 1, kRounds}, local.Order("read"),
            read);
  }
  {
    Client encrypted("encrypted");
    Compare({"Sequential write, encrypted / plain", "B", 0.5, kRounds}, encrypted.Order("write"),
            write);
    Compare({"Sequential read, encrypted / plain", "B", 0.5, kRounds}, encrypted.Order("read"),
            read);
  }
  ReportMemory(remote);
}

}  // namespace
}  // namespace vesk::fs::bench

int main(int argc, char** argv) {
  if (argc > 1) {
    vesk::fs::bench::Serve(argv[1]);
  } else {
    vesk::fs::bench::Measure();
  }
}
