// Usage: data-reader CLUSTER PATH
// Copies a file of the cluster to the standard output, as a process that has cached nothing.

#include <cstdio>
#include <vector>

#include "client/tulm_client.h"
#include "cluster/cluster_conf.h"
#include "data/inode_plus.h"

int main(int argc, char** argv) {
  using namespace vesk::fs;
  if (argc != 3) return 2;
  const std::vector<uint64_t> radis = ClusterConfParser().FindEntry(argv[1])->HostPorts();
  const auto client = TulmClient::GetClient({.clusterName = argv[1], .ips = radis}, nullptr);
  InodeRef inode;
  if (client == nullptr || client->Open(argv[2], &inode) != 0) return 1;

  InodePlus stream(std::move(inode), INPUT_STREAM);
  if (stream.createRACache(INPUT_STREAM, stream.getCacheSize()) != 0) return 1;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const int length = stream.readNext(buffer.data(), static_cast<int>(buffer.size()));
    if (length <= 0) return -length;
    fwrite(buffer.data(), 1, length, stdout);
  }
}
