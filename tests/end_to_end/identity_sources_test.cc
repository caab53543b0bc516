// A user is allowed by one client and serves that client alone. Every way of naming a user (a FUSE
// requester, a handle or a builder as another user, a table connection, a link into the other
// cluster, a callback of each front) is tried against every client that could take it from the
// thread (C handles, FUSE handles, table calls and producers, of a plain cluster and of a secure
// one, with and without a grant).
//
// The tests run as root, who may do anything: whom a call acted as shows in the owner of what it
// made.

#include <fcntl.h>
#include <pwd.h>
#include <vesk_fuse.h>
#include <vesk_hb.h>
#include <vesk_streams.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "end_to_end/hdfs_fixture.h"
#include "end_to_end/two_clusters.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace vesk::fs::test {
namespace {

constexpr int64_t kRefused = -1;

// The cluster's connection as `user` (null: the process user), with a client and an admin.
class Tables {
 public:
  Tables(const Cluster& cluster, const char* user) {
    EXPECT_EQ(hb_connection_create_as_user(QuorumOf(cluster).c_str(), nullptr, user, &connection_),
              0);
    EXPECT_EQ(hb_client_create(connection_, &client_), 0);
    EXPECT_EQ(hb_admin_create(connection_, &admin_), 0);
  }
  ~Tables() {
    std::atomic<bool> gone = false;
    EXPECT_EQ(hb_client_destroy(
                  client_,
                  [](int32_t, hb_client_t, void* done) {
                    static_cast<std::atomic<bool>*>(done)->store(true);
                  },
                  &gone),
              0);
    EXPECT_TRUE(WaitFor([&] { return gone.load(); }));
    EXPECT_EQ(hb_admin_destroy(admin_, nullptr, nullptr), 0);
    EXPECT_EQ(hb_connection_destroy(connection_), 0);
  }

  // Runs `body` in the callback of a get of a row of `table`, and waits for it.
  void InGetCallback(const char* table, const std::function<void()>& body) {
    struct Context {
      const std::function<void()>* body;
      std::atomic<bool> done = false;
    } context{&body};
    hb_get_t get = nullptr;
    ASSERT_EQ(hb_get_create(reinterpret_cast<const byte_t*>("row"), 3, &get), 0);
    ASSERT_EQ(hb_get_set_table(get, table, std::strlen(table)), 0);
    ASSERT_EQ(hb_get_send(
                  client_, get,
                  [](int32_t, hb_client_t, hb_get_t sent, hb_result_t result, void* extra) {
                    auto* context = static_cast<Context*>(extra);
                    (*context->body)();
                    if (result != nullptr) hb_result_destroy(result);
                    hb_get_destroy(sent);
                    context->done.store(true);
                  },
                  &context),
              0);
    ASSERT_TRUE(WaitFor([&] { return context.done.load(); }));
  }

  // Runs `body` in the callback of a flush of the client, and waits for it.
  void InFlushCallback(const std::function<void()>& body) {
    struct Context {
      const std::function<void()>* body;
      std::atomic<bool> done = false;
    } context{&body};
    ASSERT_EQ(hb_client_flush(
                  client_,
                  [](int32_t, hb_client_t, void* extra) {
                    auto* context = static_cast<Context*>(extra);
                    (*context->body)();
                    context->done.store(true);
                  },
                  &context),
              0);
    ASSERT_TRUE(WaitFor([&] { return context.done.load(); }));
  }

  // The owner of a table that this connection makes, or kRefused.
  int64_t OwnerOfNew(const Cluster& cluster) {
    static int n = 0;
    const std::string path = "/table" + std::to_string(++n);
    hb_columndesc family = nullptr;
    EXPECT_EQ(hb_coldesc_create(reinterpret_cast<const byte_t*>("f"), 1, &family), 0);
    const int err = hb_admin_table_create(admin_, nullptr, path.c_str(), &family, 1);
    EXPECT_EQ(hb_coldesc_destroy(family), 0);
    return err == 0 ? cluster.Stat(path).uid : kRefused;
  }

  int Exists(const char* table) { return hb_admin_table_exists(admin_, nullptr, table); }

  // The error that the callback of a put of one cell into `table` was told.
  int Put(const char* table) {
    static constexpr char kRow[] = "row";
    static constexpr char kFamily[] = "f";
    hb_put_t put = nullptr;
    EXPECT_EQ(hb_put_create(reinterpret_cast<const byte_t*>(kRow), 3, &put), 0);
    EXPECT_EQ(hb_mutation_set_table(put, table, std::strlen(table)), 0);
    hb_cell_t cell{};
    cell.row = reinterpret_cast<byte_t*>(const_cast<char*>(kRow));
    cell.row_len = 3;
    cell.family = reinterpret_cast<byte_t*>(const_cast<char*>(kFamily));
    cell.family_len = 1;
    cell.qualifier = cell.value = cell.family;
    cell.qualifier_len = cell.value_len = 1;
    EXPECT_EQ(hb_put_add_cell(put, &cell), 0);
    struct Context {
      std::atomic<bool> done = false;
      int told = -1;
    } context;
    EXPECT_EQ(
        hb_mutation_send(
            client_, put,
            [](int32_t err, hb_client_t, hb_mutation_t sent, hb_result_t result, void* extra) {
              auto* context = static_cast<Context*>(extra);
              context->told = err;
              if (result != nullptr) hb_result_destroy(result);
              hb_mutation_destroy(sent);
              context->done.store(true);
            },
            &context),
        0);
    EXPECT_TRUE(WaitFor([&] { return context.done.load(); }));
    return context.told;
  }

 private:
  hb_connection_t connection_ = nullptr;
  hb_client_t client_ = nullptr;
  hb_admin_t admin_ = nullptr;
};

// A secure cluster "c1", whose ticket may act for any user, and a plain one "c2" in the same
// process, where the process has no right to act for others unless a test grants it. Each has a
// FUSE handle as a daemon keeps it, and a C handle of the process user.
class IdentitySourcesTest : public testing::Test {
 protected:
  IdentitySourcesTest() {
    secure_.MakeStream("/s", /*autoCreate=*/true);
    secure_.SetAttributes("/s", {.mode = 0600});
    // Links into the plain cluster: a directory that anyone may write, and a table.
    plain_.MakeDirectory("/pub", {.mode = 0777, .uid = kDaemon});
    plain_.MakeTable("/t", {.families = {{.name = "f"}}});
    secure_.MakeSymlink("/hopdir", "/vesk/c2/pub");
    secure_.MakeSymlink("/hopt", "/vesk/c2/t");
  }
  ~IdentitySourcesTest() override {
    if (producer_ != nullptr) {
      EXPECT_EQ(streams_producer_destroy(producer_), 0);
    }
    for (hdfsFS fs : {secureC_, plainC_}) {
      if (fs != nullptr) {
        EXPECT_EQ(hdfsDisconnect(fs), 0);
      }
    }
    unsetenv("VESK_IMPERSONATION_ENABLED");
  }

  // Makes the clients, `grant` letting the process act for others on the plain cluster. Each
  // client decides when it is made, and looks again at a use five minutes after its last look.
  void Start(bool grant = false) {
    if (grant) grant_ = Grant(plain_);
    init_params_t params{.ra_sessions = 2, .lib_index = 3};
    EXPECT_EQ(fuseInit(nullptr, &params), 0);
    secureFuse_ = NewFuse("c1");
    plainFuse_ = NewFuse("c2");
    secureC_ = hdfsConnectAsUser("default", 0, nullptr);
    plainC_ = ConnectPlain(nullptr);
    EXPECT_TRUE(secureC_ && plainC_);
    EXPECT_EQ(streams_producer_create(nullptr, &producer_), 0);
  }

  // A FUSE connection, kept for the process's life as a daemon keeps it.
  static hdfsFS NewFuse(const char* cluster) {
    hdfsFS fs = nullptr;
    EXPECT_EQ(fuseConnectCluster(cluster, &fs), 0);
    return fs;
  }

  hdfsFS ConnectPlain(const char* user) {
    return hdfsConnectAsUser(HostOf(plain_).c_str(), PortOf(plain_), user);
  }

  static std::string NewPath(const char* kind) {
    static int n = 0;
    return std::string("/") + kind + std::to_string(++n);
  }

  // The owner of a directory that `fs` makes, or kRefused.
  static int64_t OwnerOfNew(hdfsFS fs, const Cluster& cluster) {
    const std::string path = NewPath("c");
    return hdfsCreateDirectory(fs, path.c_str()) == 0 ? cluster.Stat(path).uid : kRefused;
  }
  static int64_t FuseOwnerOfNew(hdfsFS fuse, const Cluster& cluster) {
    const std::string path = NewPath("fuse");
    return fuseCreateDirectory(fuse, path.c_str(), 022, 0755) == 0 ? cluster.Stat(path).uid
                                                                   : kRefused;
  }

  // The error that the callback of one record was told; `inCallback` runs in that callback.
  int Send(const std::function<void()>& inCallback = [] {}) {
    return SendOne(producer_, "/s:t" + std::to_string(++topics_), inCallback);
  }

  // Runs `inCallback` in the callback of an asynchronous commit of a consumer of the stream, and
  // waits for it.
  static void InCommitCallback(const std::function<void()>& inCallback) {
    streams_consumer_t consumer = nullptr;
    ASSERT_EQ(streams_consumer_create(nullptr, &consumer), 0);
    streams_topic_partition_t partition = nullptr;
    ASSERT_EQ(streams_topic_partition_create("/s:t0", 0, &partition), 0);
    ASSERT_EQ(streams_consumer_assign_partitions(consumer, &partition, 1), 0);
    struct Context {
      const std::function<void()>* body;
      std::atomic<bool> done = false;
    } context{&inCallback};
    ASSERT_EQ(streams_consumer_commit_all_async(
                  consumer,
                  [](int32_t, streams_topic_partition_t*, int64_t*, uint32_t, void* ctx) {
                    auto* context = static_cast<Context*>(ctx);
                    (*context->body)();
                    context->done.store(true);
                  },
                  &context),
              0);
    EXPECT_TRUE(WaitFor([&] { return context.done.load(); }));
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
    EXPECT_EQ(streams_topic_partition_destroy(partition), 0);
  }

  Cluster secure_{{.secure = true}};
  Cluster plain_{secure_, {.name = "c2", .secure = false}};
  hdfsFS secureFuse_ = nullptr;
  hdfsFS plainFuse_ = nullptr;
  hdfsFS secureC_ = nullptr;
  hdfsFS plainC_ = nullptr;
  streams_producer_t producer_ = nullptr;
  int topics_ = 0;
  std::filesystem::path grant_;
};

// A FUSE requester that the secure cluster may serve is no requester of the plain one: its FUSE
// handles, old or new, refuse it rather than act for it, even once the secure handle that could
// also have named it is gone.
TEST_F(IdentitySourcesTest, ARequesterNamedOnOneClusterIsRefusedByTheOther) {
  Start();
  plain_.WriteFile("/secret", "secret", {.mode = 0600, .uid = kDaemon});
  hdfsFS secureDaemon = hdfsConnectAsUser("default", 0, "daemon");
  ASSERT_NE(secureDaemon, nullptr);
  EXPECT_ERRNO(fusePopulateUid(plainFuse_, kDaemon, kDaemon), -1, EPERM);
  ASSERT_EQ(fusePopulateUid(secureFuse_, kDaemon, kDaemon), 0);
  EXPECT_EQ(FuseOwnerOfNew(secureFuse_, secure_), kDaemon);
  ASSERT_EQ(hdfsDisconnect(secureDaemon), 0);

  for (hdfsFS plain : {plainFuse_, NewFuse("c2")}) {
    EXPECT_ERRNO(fuseOpenFile(plain, "/secret", O_RDONLY, 0, 0), nullptr, EPERM);
    EXPECT_EQ(FuseOwnerOfNew(plain, plain_), kRefused);
  }
  EXPECT_EQ(OwnerOfNew(plainC_, plain_), getuid());
}

// A table callback runs as the process user: the user of the connection whose get it ends is not
// lent to the calls made in it, on either cluster.
TEST_F(IdentitySourcesTest, ATableCallbackActsAsTheProcessUser) {
  Start();
  secure_.MakeTable("/t", {.families = {{.name = "f"}}});
  Tables daemon(secure_, "daemon");
  daemon.InGetCallback("/t", [&] {
    EXPECT_EQ(FuseOwnerOfNew(plainFuse_, plain_), getuid());
    EXPECT_EQ(FuseOwnerOfNew(secureFuse_, secure_), getuid());
    EXPECT_EQ(OwnerOfNew(plainC_, plain_), getuid());
  });
  EXPECT_EQ(daemon.OwnerOfNew(secure_), kDaemon);
}

// A requester named while the grant held is refused once a look finds it gone, by the thread that
// named it as by every other.
TEST_F(IdentitySourcesTest, ARequesterIsRefusedOnceItsGrantIsGone) {
  Start(/*grant=*/true);
  FakeClock clock;
  hdfsFS fuse = NewFuse("c2");
  ASSERT_EQ(fusePopulateUid(fuse, kBin, kBin), 0);
  EXPECT_EQ(FuseOwnerOfNew(fuse, plain_), kBin);

  std::filesystem::remove(grant_);
  clock.Advance(std::chrono::seconds(303));
  for (int use = 0; use < 2; ++use) {
    EXPECT_EQ(FuseOwnerOfNew(fuse, plain_), kRefused);
    clock.Advance(std::chrono::seconds(20));
  }
  EXPECT_ERRNO(fusePopulateUid(fuse, kBin, kBin), -1, EPERM);
}

// Once a replaced ticket names another user, the process user's old name is another user: a handle
// asked for by that name acts as it, not as the new ticket's user.
TEST_F(IdentitySourcesTest, AReplacedTicketMakesTheOldNameAnotherUser) {
  Start();
  secure_.IssueTicket({"nobody", Nobody(), {Nobody()}}, /*canImpersonate=*/true);
  FakeClock clock;
  const auto processUser = [&] {
    hdfsFS fs = hdfsConnectAsUser("default", 0, nullptr);
    const int64_t owner = OwnerOfNew(fs, secure_);
    EXPECT_EQ(hdfsDisconnect(fs), 0);
    return owner;
  };
  ASSERT_TRUE(
      clock.AdvanceUntil(std::chrono::seconds(1), [&] { return processUser() == Nobody(); }));
  hdfsFS old = hdfsConnectAsUser("default", 0, ProcessUserName().c_str());
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(OwnerOfNew(old, secure_), getuid());
  EXPECT_EQ(hdfsDisconnect(old), 0);
}

// A user is named through FUSE handles alone: a C handle acts as its own user, so naming one
// through it would do nothing, and is refused.
TEST_F(IdentitySourcesTest, OnlyAFuseHandleNamesTheRequester) {
  Start(/*grant=*/true);
  hdfsFS fuse = NewFuse("c2");
  ASSERT_EQ(fusePopulateUid(fuse, 5, 5), 0);
  EXPECT_ERRNO(fusePopulateUid(plainC_, 7, 7), -1, EINVAL);
  EXPECT_ERRNO(fusePopulateUid(secureC_, 7, 7), -1, EINVAL);
  EXPECT_EQ(FuseOwnerOfNew(fuse, plain_), 5);
}

// The five minutes until a removed grant ends are counted on the monotonic clock: setting the time
// of day back does not keep it.
TEST_F(IdentitySourcesTest, ARemovedGrantEndsWhateverTheTimeOfDay) {
  Start(/*grant=*/true);
  FakeClock clock;
  hdfsFS daemon = ConnectPlain("daemon");
  ASSERT_NE(daemon, nullptr);
  EXPECT_EQ(OwnerOfNew(daemon, plain_), kDaemon);
  std::filesystem::remove(grant_);
  clock.ShiftWall(-std::chrono::hours(1));
  clock.Advance(std::chrono::seconds(301));
  EXPECT_EQ(OwnerOfNew(daemon, plain_), kRefused);
  EXPECT_ERRNO(ConnectPlain("daemon"), nullptr, EPERM);
  EXPECT_EQ(hdfsDisconnect(daemon), 0);
}

// Each way of naming a user, against each client that could take it from the thread: one row a
// source, one column a client, the owner of what each made. A user named on the thread serves the
// FUSE handles that may act for it; every other client acts as its own user. Without the grant the
// plain cluster acts for nobody else; the secure one acts for anyone.
class IdentityTableTest : public IdentitySourcesTest, public testing::WithParamInterface<bool> {};

TEST_P(IdentityTableTest, EachClientActsAsAUserItMayActFor) {
  const bool grant = GetParam();
  Start(grant);
  secure_.MakeTable("/t", {.families = {{.name = "f"}}});
  Tables plainTables(plain_, nullptr);
  Tables secureTables(secure_, nullptr);
  Tables secureDaemonTables(secure_, "daemon");
  const int64_t self = getuid();
  // Who a requester named by either cluster is to the plain cluster's FUSE handles.
  const int64_t plainBin = grant ? kBin : kRefused;

  struct Owners {
    int64_t cPlain, cSecure, fusePlain, fuseSecure, tablesPlain, tablesSecure;
  };
  struct Row {
    const char* source;
    // Names the user, then calls `clients` on the thread the user is left on.
    std::function<void(const std::function<void()>& clients)> name;
    Owners owners;
    bool streams = true;  // Whether the row also sends a record; not from a producer's callback.
  };
  const Row rows[] = {
      {"a FUSE requester of the plain cluster",
       [&](auto& clients) {
         (void)fusePopulateUid(plainFuse_, kBin, kBin);
         clients();
       },
       // Refused, the thread serves nobody.
       {self, self, plainBin, plainBin, self, self}},
      {"a FUSE requester of the secure cluster",
       [&](auto& clients) {
         ASSERT_EQ(fusePopulateUid(secureFuse_, kBin, kBin), 0);
         clients();
       },
       {self, self, plainBin, kBin, self, self}},
      {"a secure C handle as another user",
       [&](auto& clients) {
         hdfsFS daemon = hdfsConnectAsUser("default", 0, "daemon");
         ASSERT_NE(daemon, nullptr);
         EXPECT_EQ(OwnerOfNew(daemon, secure_), kDaemon);
         clients();
         EXPECT_EQ(hdfsDisconnect(daemon), 0);
       },
       {self, self, self, self, self, self}},
      {"a plain C handle as another user",
       [&](auto& clients) {
         hdfsFS daemon = ConnectPlain("daemon");
         EXPECT_EQ(OwnerOfNew(daemon, plain_), grant ? kDaemon : kRefused);
         clients();
         if (daemon != nullptr) {
           EXPECT_EQ(hdfsDisconnect(daemon), 0);
         }
       },
       {self, self, self, self, self, self}},
      {"a secure builder given a user",
       [&](auto& clients) {
         hdfsBuilder* builder = hdfsNewBuilder();
         hdfsBuilderSetNameNode(builder, "default");
         hdfsBuilderSetUserName(builder, "nobody");
         hdfsFS nobody = hdfsBuilderConnect(builder);
         hdfsFreeBuilder(builder);
         ASSERT_NE(nobody, nullptr);
         EXPECT_EQ(OwnerOfNew(nobody, secure_), Nobody());
         clients();
         EXPECT_EQ(hdfsDisconnect(nobody), 0);
       },
       {self, self, self, self, self, self}},
      {"a link into the plain cluster, from a secure handle as another user",
       [&](auto& clients) {
         hdfsFS daemon = hdfsConnectAsUser("default", 0, "daemon");
         ASSERT_NE(daemon, nullptr);
         const std::string name = NewPath("hop");
         const int made = hdfsCreateDirectory(daemon, ("/hopdir" + name).c_str());
         EXPECT_EQ(made == 0 ? int64_t{plain_.Stat("/pub" + name).uid} : kRefused,
                   grant ? kDaemon : kRefused);
         clients();
         EXPECT_EQ(hdfsDisconnect(daemon), 0);
       },
       {self, self, self, self, self, self}},
      {"a secure table connection as another user",
       [&](auto& clients) {
         EXPECT_EQ(secureDaemonTables.Exists("/t"), 0);
         clients();
       },
       {self, self, self, self, self, self}},
      {"the callback of a get of that connection",
       [&](auto& clients) { secureDaemonTables.InGetCallback("/t", clients); },
       {self, self, self, self, self, self}},
      {"a secure C handle as another user, made in the callback of a get",
       [&](auto& clients) {
         secureDaemonTables.InGetCallback("/t", [&] {
           hdfsFS daemon = hdfsConnectAsUser("default", 0, "daemon");
           ASSERT_NE(daemon, nullptr);
           EXPECT_EQ(OwnerOfNew(daemon, secure_), kDaemon);
           clients();
           EXPECT_EQ(hdfsDisconnect(daemon), 0);
         });
       },
       {self, self, self, self, self, self}},
      {"the callback of a flush of that connection's client",
       [&](auto& clients) { secureDaemonTables.InFlushCallback(clients); },
       {self, self, self, self, self, self}},
      {"a table call of that connection through a link into the plain cluster",
       [&](auto& clients) {
         // A table name is followed in its connection's cluster alone.
         EXPECT_NE(secureDaemonTables.Put("/hopt"), 0);
         EXPECT_TRUE(plain_.RowsOf("/t").empty());
         clients();
       },
       {self, self, self, self, self, self}},
      {"the callback of a consumer's commit",
       [&](auto& clients) { InCommitCallback(clients); },
       {self, self, self, self, self, self}},
      {"the callback of a producer",
       [&](auto& clients) { EXPECT_EQ(Send(clients), 0); },
       {self, self, self, self, self, self},
       /*streams=*/false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    // Each row starts on a thread that serves the process user as a FUSE requester.
    ASSERT_EQ(fusePopulateUid(plainFuse_, getuid(), getgid()), 0);
    row.name([&] {
      EXPECT_EQ(OwnerOfNew(plainC_, plain_), row.owners.cPlain) << "C, plain";
      EXPECT_EQ(OwnerOfNew(secureC_, secure_), row.owners.cSecure) << "C, secure";
      EXPECT_EQ(FuseOwnerOfNew(plainFuse_, plain_), row.owners.fusePlain) << "FUSE, plain";
      EXPECT_EQ(FuseOwnerOfNew(secureFuse_, secure_), row.owners.fuseSecure) << "FUSE, secure";
      EXPECT_EQ(plainTables.OwnerOfNew(plain_), row.owners.tablesPlain) << "tables, plain";
      EXPECT_EQ(secureTables.OwnerOfNew(secure_), row.owners.tablesSecure) << "tables, secure";
      if (row.streams) {
        EXPECT_EQ(Send(), 0) << "a producer";
      }
    });
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutAGrant, IdentityTableTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Granted" : "NotGranted";
                         });

}  // namespace
}  // namespace vesk::fs::test
