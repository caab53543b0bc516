/*
 * Lets a test play the RADIs for a real cache without a network. The cache sends each request
 * through Send, which records the RADI's host and passes the messages to the handler registered
 * for that procedure. Handlers are set with the On... and Answer... methods and stay until
 * replaced. A test normally sets its answers, calls Mount, makes requests with Reader or Updater,
 * and then reads the record with TakeAsked.
 */
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/server_address.h"
#include "location/cid_cache.h"
#include "radi.pb.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_thr.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vesk::fs::test {

// Hosts are small numbers: the last byte of an address that nothing ever connects to.
constexpr uint32_t HostIp(int host) { return 0xCB007100 + host; }  // 203.0.113.host
constexpr uint64_t RadiAddress(int host) { return MakeServerAddress(HostIp(host), 7222); }
inline int HostOf(RpcBinding* binding) { return IpOf(binding->GetPeer()) & 0xff; }

inline Server FileServer(int host) {
  Server server;
  IPAddress* address = server.add_ips();
  address->set_host(HostIp(host));
  address->set_port(5660);
  return server;
}

// Master 0 is none.
inline radi::ContainerInfo Location(const std::vector<int>& hosts, int master) {
  radi::ContainerInfo cinfo;
  for (const int host : hosts) *cinfo.add_aservers() = FileServer(host);
  if (master != 0) *cinfo.mutable_mserver() = FileServer(master);
  return cinfo;
}

// A cache with real bindings whose RADIs are played by the test.
class LocationTest : public ::testing::Test, public CacheOwner {
 protected:
  static constexpr uint32_t kRootCid = 2049;
  static constexpr uint32_t kCid = 2050;

  void SetUp() override {
    ASSERT_GE(RpcThr::Initialize(0), 0);
    // The cluster list is looked for under this directory, so a test can supply its own
    // conf/vesk-clusters.conf.
    setenv("VESK_HOME", dir_.path().c_str(), 1);
    // Tests that call Start without Mount run with this setting.
    DisableHardMount(false);
    // Start needs an answer to its root lookup, so there is one before the test sets its own.
    AnswerRoot(kRootCid);
  }

  // Starts `cache_` anew. Only what is asked afterwards is recorded.
  void Mount(bool hard, const std::vector<int>& radis = {1}) {
    // Set before Start, so that Init already runs under it.
    DisableHardMount(!hard);
    ASSERT_EQ(Start(radis), 0);
    TakeAsked();
    clock_.TakeBackoffs();
  }

  // Returns the result of Init, so a test can expect a start to fail, where Mount asserts success.
  int Start(const std::vector<int>& radis, bool dontCache = false) {
    cache_ = MakeCache();
    std::vector<uint64_t> addresses;
    for (const int host : radis) addresses.push_back(RadiAddress(host));
    uint32_t rootCid = 0;
    return cache_->Init("root", addresses, &rootCid, dontCache);
  }

  // Leaves cache_ alone, so a test can have a second client beside it. The cache sends through
  // this fixture and must not be used after it is gone.
  std::unique_ptr<CidCache> MakeCache() {
    return std::make_unique<CidCache>(
        "c1", this, RadiEnvironment{std::bind_front(&LocationTest::Send, this), dir_.Path("info")});
  }

  // `answer(radi, request, response)` returns the transport's result.
  template <typename Request, typename Response, typename Answer>
  void On(uint16_t procedure, Answer answer) {
    // The casts are unchecked, so Request and Response must be the types the cache uses for this
    // procedure. The lambda is mutable because an answer may keep state between calls, such as a
    // position in a script.
    answers_[procedure] = [answer](int radi, const MessageLite& req, MessageLite* resp) mutable {
      return answer(radi, static_cast<const Request&>(req), static_cast<Response*>(resp));
    };
  }
  void OnRootLookup(auto answer) {
    On<radi::ContainerRootLookupRequest, radi::ContainerRootLookupResponse>(
        radi::ContainerRootLookupProc, answer);
  }
  void OnLookup(auto answer) {
    On<radi::ContainerLookupRequest, radi::ContainerLookupResponse>(radi::ContainerLookupProc,
                                                                    answer);
  }
  void OnReport(auto answer) {
    On<radi::ContainerOnFileServerFailRequest, radi::ContainerOnFileServerFailResponse>(
        radi::ContainerOnFileServerFailProc, answer);
  }
  void OnClusterInfo(auto answer) {
    On<radi::ClusterInfoRequest, radi::ClusterInfoResponse>(radi::ClusterInfoProc, answer);
  }

  static void SetRoot(radi::ContainerInfo* root, uint32_t cid) {
    *root = Location({11}, 11);
    root->set_containerid(cid);
  }
  void AnswerRoot(uint32_t cid) {
    OnRootLookup([cid](int, const auto&, auto* resp) {
      SetRoot(resp->mutable_container(), cid);
      return 0;
    });
  }
  void AnswerLookups(const radi::ContainerInfo& cinfo) {
    // Captures a copy, so the test may change its message afterwards without changing the answers.
    OnLookup([cinfo](int, const auto&, auto* resp) {
      *resp->add_containers() = cinfo;
      return 0;
    });
  }

  // The RADIs that were asked since the last call, in order.
  std::vector<int> TakeAsked() {
    const std::lock_guard lock(mutex_);
    return std::exchange(asked_, {});
  }

  // The host that a read or an update of the container goes to, or the negated error.
  int Reader(uint32_t cid = kCid) { return Chosen(cid, false); }
  int Updater(uint32_t cid = kCid) { return Chosen(cid, true); }

  int FillCredentials(CredentialsMsg* creds) override {
    // A fixed id that handlers can look for, to see that requests carry the owner's credentials.
    creds->set_uid(1234);
    return 0;
  }
  void SetZkConnectString(std::string_view text) override { zkConnectString_ = text; }

  TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<CidCache> cache_;
  std::string zkConnectString_;

 private:
  using MessageLite = google::protobuf::MessageLite;

  int Chosen(uint32_t cid, bool isUpdate) {
    int serverId = 0;
    int err = 0;
    RpcBinding* binding = cache_->GetBinding(cid, isUpdate, &serverId, &err);
    // Hosts are positive and errors negative, so one number holds either: 12 is a server, -2 is
    // ENOENT.
    return binding != nullptr ? HostOf(binding) : -err;
  }

  int Send(RpcBinding* radi, uint16_t procedure, const MessageLite& req, MessageLite* resp) {
    {
      // The lock covers only the record. The handler runs outside it, so one that blocks does not
      // keep other threads from sending.
      const std::lock_guard lock(mutex_);
      asked_.push_back(HostOf(radi));
    }
    // A procedure without a handler makes at() throw.
    return answers_.at(procedure)(HostOf(radi), req, resp);
  }

  // Not guarded by mutex_, so handlers are to be set while no request is under way.
  std::map<uint16_t, std::function<int(int, const MessageLite&, MessageLite*)>> answers_;
  std::mutex mutex_;
  std::vector<int> asked_;
};

}  // namespace vesk::fs::test
