// One stream's transfers of 1 GiB to and from a stand-in cluster, against bare exchanges of 128 KiB
// on one loopback connection. Each road has a client process of its own, which takes its orders
// from this one: a process knows only one cluster's security, and its memory is to be its own.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/program_id.h"
#include "client/tulm_client.h"
#include "cluster/cluster_conf.h"
#include "cluster_fixture/cluster.h"
#include "data/inode_plus.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_thr.h"
#include "rpcadminserver.pb.h"
#include "support/bytes.h"
#include "support/child_process.h"
#include "support/loopback.h"

namespace vesk::fs::bench {
namespace {

constexpr uint64_t kGiB = 1 << 30;
constexpr int kTransferSize = 128 << 10;
constexpr int kSmallReadSize = 4 << 10;
constexpr size_t kSmallFrameSize = 40;
constexpr double kMemoryLimitMiB = 96;
constexpr char kPath[] = "/file";

// All that the transfers ask of the library.
class File {
 public:
  File(const char* path, bool forWriting) {
    static TulmClient* const client = Connect();
    InodeRef inode;
    VESK_CHECK(client->Open(path, &inode) == 0);
    const hdfsStreamType type = forWriting ? OUTPUT_STREAM : INPUT_STREAM;
    stream_ = std::make_unique<InodePlus>(std::move(inode), type);
    VESK_CHECK(stream_->createRACache(type, stream_->getCacheSize()) == 0);
  }
  ~File() { VESK_CHECK(stream_->closeFile(/*flush=*/true) == 0); }

  int Write(const void* data, int length) { return stream_->write(false, data, 0, length); }
  int Read(void* data, int length) { return stream_->read(data, stream_->getPos(), length); }
  int ReadAt(uint64_t position, void* data, int length) {
    return stream_->pread(data, position, length);
  }

 private:
  static TulmClient* Connect() {
    const std::vector<uint64_t> radis = ClusterConfParser().FindEntry("c1")->HostPorts();
    auto client = TulmClient::GetClient({.clusterName = "c1", .ips = radis}, nullptr);
    VESK_CHECK(client != nullptr);
    return client.release();
  }

  std::unique_ptr<InodePlus> stream_;
};

// ---- The client process ----

double WriteRate(uint64_t size) {
  const std::string data = test::RandomBytes(kTransferSize);
  return size / Seconds([&] {
           File file(kPath, /*forWriting=*/true);
           for (uint64_t done = 0; done < size; done += kTransferSize) {
             VESK_CHECK(file.Write(data.data(), kTransferSize) == kTransferSize);
           }
         });
}

double ReadRate(uint64_t size) {
  std::string data(kTransferSize, 0);
  return size / Seconds([&] {
           File file(kPath, /*forWriting=*/false);
           for (uint64_t done = 0; done < size; done += kTransferSize) {
             VESK_CHECK(file.Read(data.data(), kTransferSize) == kTransferSize);
           }
         });
}

double RandomReadRate(uint64_t size) {
  File file(kPath, /*forWriting=*/false);
  std::mt19937_64 random;
  char data[kSmallReadSize];
  return Repeating(1, [&] {
    const uint64_t position = random() % (size / kSmallReadSize) * kSmallReadSize;
    VESK_CHECK(file.ReadAt(position, data, kSmallReadSize) == kSmallReadSize);
  })();
}

double SmallestCallRate(const test::ClusterServer& server) {
  const uint32_t ip = server.ip();
  RpcBinding* binding = RpcBinding::GetBindingTo({&ip, 1}, server.port(), {.clusterName = "c1"});
  RpcTraceRequest request;
  request.set_level(-1);
  return Repeating(1, [&] {
    RpcTraceResponse reply;
    VESK_CHECK(RpcThr::SendRequest(binding, ProgramId::RpcAdminServer, TraceLevelProc, request,
                                   &reply) == 0);
  })();
}

double PeakResidentMiB() {
  std::ifstream status("/proc/self/status");
  double kibibytes = 0;
  for (std::string word; status >> word && word != "VmHWM:";) {
  }
  status >> kibibytes;
  return kibibytes / 1024;
}

// Answers each order, a word and a size, with one number.
void Serve(std::string_view road) {
  const test::Cluster cluster(
      {.secure = road == "encrypted", .remote = road != "local", .recordRequests = false});
  cluster.WriteFile(kPath);
  std::string order;
  for (uint64_t size = 0; std::cin >> order >> size;) {
    std::cout << (order == "write"    ? WriteRate(size)
                  : order == "read"   ? ReadRate(size)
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
    process_.CloseInput();
    process_.Wait();
  }

  Measurement Order(std::string order, uint64_t size = kGiB) {
    return [=, this] {
      process_.WriteLine(order + " " + std::to_string(size));
      return std::stod(process_.ReadLine().value());
    };
  }

 private:
  test::ChildProcess process_;
};

void ReportMemory(Client& client) {
  const double afterOne = client.Order("memory")();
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
  const Measurement write = remote.Order("write");
  const Measurement read = remote.Order("read");
  Compare({"Sequential write with close, network / bare loopback TCP", "B", 0.4, kRounds}, write,
          LoopbackExchanges(kSmallFrameSize + kTransferSize, kSmallFrameSize, kTransferSize));
  Compare({"Sequential read, network / bare loopback TCP", "B", 0.5, kRounds}, read,
          LoopbackExchanges(kSmallFrameSize, kSmallFrameSize + kTransferSize, kTransferSize));
  Compare({"Random 4 KiB reads, network / smallest call", "calls", 0.6}, remote.Order("random"),
          remote.Order("call"));
  {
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
