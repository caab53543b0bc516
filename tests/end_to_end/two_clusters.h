// What the tests of whom a call acts as share: the users they name, where a cluster answers, and
// the grant that lets the process act for others on a cluster that is not secure.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "cluster_fixture/cluster.h"
#include "hdfs.h"
#include "support/temp_dir.h"
#include "vesk_streams.h"

namespace vesk::fs::test {

constexpr uid_t kDaemon = 1;
constexpr uid_t kBin = 2;

inline std::string ProcessUserName() { return getpwuid(getuid())->pw_name; }
inline uid_t Nobody() { return getpwnam("nobody")->pw_uid; }

inline std::string HostOf(const Cluster& cluster) {
  const uint64_t address = cluster.Radi().address();
  return std::to_string(address >> 56 & 0xff) + "." + std::to_string(address >> 48 & 0xff) + "." +
         std::to_string(address >> 40 & 0xff) + "." + std::to_string(address >> 32 & 0xff);
}
inline tPort PortOf(const Cluster& cluster) { return cluster.Radi().address() & 0xffff; }
inline std::string QuorumOf(const Cluster& cluster) {
  return HostOf(cluster) + ":" + std::to_string(PortOf(cluster));
}

// Lets the process user act for others on a cluster that is not secure. Clients decide when they
// are made, and look again at a use five minutes after their last look.
inline std::filesystem::path Grant(const Cluster& cluster) {
  const std::filesystem::path grant = cluster.home().Write("conf/proxy/" + ProcessUserName(), "");
  std::filesystem::permissions(grant.parent_path(), std::filesystem::perms(0755));
  setenv("VESK_IMPERSONATION_ENABLED", "1", 1);
  return grant;
}

// The error that the callback of one record sent to `topic` was told; `inCallback` runs in that
// callback. A new topic for each record keeps it out of the buffers that earlier sends made.
inline int SendOne(
    streams_producer_t producer, const std::string& topic,
    const std::function<void()>& inCallback = [] {}) {
  static constexpr char kValue[] = "value";
  streams_topic_partition_t tp = nullptr;
  EXPECT_EQ(streams_topic_partition_create(topic.c_str(), 0, &tp), 0);
  streams_producer_record_t record = nullptr;
  EXPECT_EQ(streams_producer_record_create(tp, nullptr, 0, kValue, 5, &record), 0);
  struct Context {
    const std::function<void()>* body;
    int told = -1;
  } context{&inCallback};
  streams_producer_send(
      producer, record,
      [](int32_t err, streams_producer_record_t, int, int64_t, void* ctx) {
        auto* context = static_cast<Context*>(ctx);
        (*context->body)();
        context->told = err;
      },
      &context);
  EXPECT_EQ(streams_producer_flush(producer), 0);
  streams_producer_record_destroy(record);
  streams_topic_partition_destroy(tp);
  return context.told;
}

}  // namespace vesk::fs::test
