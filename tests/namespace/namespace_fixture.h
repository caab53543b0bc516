#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "client/fid_cache.h"
#include "client/inode_table.h"
#include "client/tulm_client.h"
#include "cluster/cluster_conf.h"
#include "cluster_fixture/cluster.h"
#include "data/file_io.h"
#include "fileserver.pb.h"
#include "namespace/options.h"
#include "namespace/paths.h"
#include "radi.pb.h"
#include "support/fake_clock.h"

namespace vesk::fs {

inline void PrintTo(const Fid& fid, std::ostream* out) { *out << fid.ToString(); }

// A stand-in cluster with one client. Back-offs take no time.
class NamespaceTest : public testing::Test {
 protected:
  std::unique_ptr<TulmClient> Connect(bool dontCache = false) {
    // Reading the cluster list is also what tells the library whether the cluster is secure.
    const std::vector<uint64_t> radis = ClusterConfParser().FindEntry("c1")->HostPorts();
    int err = 0;
    auto client =
        TulmClient::GetClient({.clusterName = "c1", .ips = radis, .dontCache = dontCache}, &err);
    if (client == nullptr) throw std::runtime_error(STRERROR(err));
    return client;
  }

  // The fid of a path that has to exist.
  Fid Lookup(std::string_view path, const LookupOptions& options = {.resolve_last = true}) {
    Fid fid;
    EXPECT_EQ(client_->LookupFid(path, &fid, options), 0) << path;
    return fid;
  }

  int LookupError(std::string_view path, const LookupOptions& options = {.resolve_last = true}) {
    Fid fid;
    return client_->LookupFid(path, &fid, options);
  }

  std::optional<Fid> Cached(std::string_view path) {
    Fid fid;
    if (!client_->fidCache().GetFidFromCache(path, client_->PathWalker(), &fid)) return {};
    return fid;
  }

  InodeRef Open(std::string_view path) {
    InodeRef inode;
    if (int err = client_->Open(path, &inode)) throw std::runtime_error(STRERROR(err));
    return inode;
  }

  // The bytes stay in the file's write buffers.
  void Write(const InodeRef& inode, uint64_t offset, std::string bytes) {
    const iovec data = {bytes.data(), bytes.size()};
    const int length = static_cast<int>(bytes.size());
    EXPECT_EQ(client_->WriteBuffered(*inode, offset, length, {&data, 1}, {}), length);
  }

  TulmClntFileAttr AttrOf(const Fid& fid) {
    TulmClntFileAttr fattr;
    EXPECT_EQ(client_->GetAttr(fid, &fattr), 0);
    return fattr;
  }

  // The next call of the procedure gets status 0 and nothing else.
  void AnswerNextWithBareSuccess(FSProg procedure, test::Times times = 1) {
    UnlinkResponse bare;
    bare.set_status(0);
    cluster_.AnswerNext(procedure, bare, times);
  }

  test::FakeClock clock_;
  test::Cluster cluster_;
  std::unique_ptr<TulmClient> client_ = Connect();
  const Fid root_ = cluster_.VolumeNamed().root;
};

}  // namespace vesk::fs
