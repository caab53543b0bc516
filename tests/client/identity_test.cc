#include "client/identity.h"

#include <gmock/gmock.h>
#include <pwd.h>

#include <filesystem>
#include <thread>

#include "client/settings.h"
#include "client/uid_cache.h"
#include "client/user_database.h"
#include "cluster/cluster_conf.h"
#include "cluster/init_params.h"
#include "cluster_fixture/cluster.h"
#include "fresh_process.h"
#include "scripted_servers.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vesk::fs {
namespace {

using test::ScriptedServers;
using testing::Contains;
using testing::ElementsAre;

constexpr uid_t kUnknownUid = 1234567;
constexpr char kOtherUser[] = "daemon";  // Every Debian system has it, and runs no test as it.

// "uid:gid,gid,"
std::string Describe(const CredentialsMsg& creds) {
  std::string text = std::to_string(creds.uid()) + ":";
  for (const uint32_t gid : creds.gids()) text += std::to_string(gid) + ",";
  return text;
}

class IdentityTest : public testing::Test {
 protected:
  int Fill(const char* userName = nullptr) {
    return client_->AddCredentials(&creds_, userName, &owner_);
  }

  std::unique_ptr<TulmClient> client_ = ScriptedServers::Start().Connect();
  const uid_t otherUid_ = getpwnam(kOtherUser)->pw_uid;
  const gid_t otherGid_ = getpwnam(kOtherUser)->pw_gid;
  CredentialsMsg creds_;
  SetattrMsg owner_;
};

TEST_F(IdentityTest, TheProcessUserAlwaysHasItsOwnGroups) {
  ASSERT_EQ(Fill(), 0);
  EXPECT_EQ(creds_.uid(), getuid());
  EXPECT_EQ(creds_.gids(0), getegid());
  EXPECT_TRUE(creds_.has_isprivilegedprocess());
  const std::string process = Describe(creds_);

  const gid_t foreign[] = {4242};
  const ScopedIdentity self(getuid(), foreign, 4242);
  ASSERT_EQ(Fill(), 0);
  EXPECT_EQ(Describe(creds_), process);
  EXPECT_EQ(owner_.gid(), getgid());
}

TEST_F(IdentityTest, AnotherUsersGroupsAreLookedUpUnlessGiven) {
  {
    const ScopedIdentity fuseCaller(otherUid_, {}, 1500);
    ASSERT_EQ(Fill(), 0);
    EXPECT_EQ(creds_.gids(0), otherGid_);
    EXPECT_THAT(creds_.gids(), Contains(1500));
    EXPECT_EQ(std::pair(owner_.uid(), owner_.gid()), std::pair(otherUid_, 1500U));
  }
  const gid_t given[] = {100, 200};
  const ScopedIdentity withGroups(kUnknownUid, given);
  ASSERT_EQ(Fill(), 0);
  EXPECT_EQ(Describe(creds_), "1234567:100,200,");
  EXPECT_EQ(owner_.gid(), 100);

  ASSERT_EQ(Fill(kOtherUser), 0);
  EXPECT_EQ(std::pair(creds_.uid(), owner_.gid()), std::pair(otherUid_, otherGid_));
  EXPECT_TRUE(client_->IsPartOfGroup(otherUid_, otherGid_));
}

TEST_F(IdentityTest, UnknownUsersAreRefusedOrShownByNumber) {
  const ScopedIdentity unknown(kUnknownUid);
  EXPECT_EQ(Fill(), EINVAL);
  EXPECT_EQ(GetUserName(kUnknownUid), "1234567");
  int id = 0;
  EXPECT_EQ(GetUid("no such user", &id), EINVAL);
  EXPECT_EQ(GetGid("no such group", &id), EINVAL);
}

TEST_F(IdentityTest, ABorrowedIdentityLeavesNoTraceEvenForTheSameUser) {
  const gid_t own[] = {10};
  const gid_t borrowed[] = {20, 30};
  {
    const ScopedIdentity outer(7, own, 11);
    {
      const ScopedIdentity sameUser(7, borrowed);
    }
    {
      const ScopedIdentity nobodyRecorded(kNoUid);
      EXPECT_EQ(client_->GetThreadLocalUserId(), getuid());
    }
    EXPECT_EQ(SaveThreadLocalUserInfo(), (currentUserInfo{7, {10}, 11}));
  }
  EXPECT_EQ(ThreadLocalUserInfo(), nullptr);
}

TEST_F(IdentityTest, GroupsAreRememberedForHalfAnHour) {
  test::FakeClock clock;
  UidCache cache;
  cache.setGroups(kUnknownUid, {5});
  std::vector<gid_t> gids;
  clock.Advance(29min);
  EXPECT_EQ(cache.getGroups(kUnknownUid, &gids), 0);
  EXPECT_THAT(gids, ElementsAre(5));
  clock.Advance(1min);
  EXPECT_EQ(cache.getGroups(kUnknownUid, &gids), -1);
}

TEST_F(IdentityTest, OnlyRootGrantsImpersonation) {
  namespace stdfs = std::filesystem;
  EXPECT_FALSE(client_->ImpersonationEnabled());
  EXPECT_TRUE(client_->UserValidForOperation(otherUid_, kOtherUser));

  test::FakeClock clock;
  const test::TempDir home;
  const stdfs::path grant =
      home.Write("conf/proxy/" + std::string(getpwuid(client_->clientUid())->pw_name), "");
  stdfs::permissions(grant.parent_path(), stdfs::perms{0755});
  setenv("VESK_HOME", home.path().c_str(), 1);
  setenv("VESK_IMPERSONATION_ENABLED", "false", 1);
  client_ = ScriptedServers::Start().Connect();
  const auto mayImpersonate = [&] {
    clock.Advance(301s);
    return client_->UserValidForOperation(otherUid_, kOtherUser);
  };

  EXPECT_EQ(mayImpersonate(), getuid() == 0);
  EXPECT_FALSE(client_->UserValidForOperation(otherUid_, nullptr));
  stdfs::permissions(grant.parent_path(), stdfs::perms{0775});
  EXPECT_FALSE(mayImpersonate());
  stdfs::permissions(grant.parent_path(), stdfs::perms{0755});
  stdfs::remove(grant);
  stdfs::create_symlink(home.path(), grant);
  EXPECT_FALSE(mayImpersonate());
  EXPECT_TRUE(client_->UserValidForOperation(getuid(), nullptr));
  unsetenv("VESK_IMPERSONATION_ENABLED");
}

std::unique_ptr<TulmClient> ConnectToCluster(TulmClientInitParams* params = nullptr) {
  const std::vector<uint64_t> radis = ClusterConfParser().FindEntry("c1")->HostPorts();
  return TulmClient::GetClient({.clusterName = "c1", .ips = radis, .clientInitParams = params},
                               nullptr);
}

TEST(ClusterIdentityTest, TheRadiMayResolveUserNames) {
  test::InFreshProcess([] {
    const test::Cluster cluster;
    cluster.AddUser({"remote", 4000, {41, 42}});
    TulmClientInitParams params{.resolveUserAtServer = true};
    const auto client = ConnectToCluster(&params);
    CredentialsMsg creds;
    ASSERT_EQ(client->AddCredentials(&creds, "remote"), 0);
    EXPECT_EQ(Describe(creds), "4000:41,42,");
    EXPECT_EQ(client->AddCredentials(&creds, kOtherUser), EINVAL);
  });
}

TEST(ClusterIdentityTest, ThreadsKeepTheirIdentitiesWhileTicketsAreReplaced) {
  test::InFreshProcess([] {
    const test::Cluster cluster({.secure = true});
    const Fid file = cluster.WriteFile("/file");
    const auto logIn = [&](uint32_t id) { cluster.IssueTicket({"user", id, {id + 1}}); };
    logIn(5000);
    auto client = ConnectToCluster();
    ASSERT_TRUE(client && client->IsSecurityEnabled());
    EXPECT_FALSE(Settings().configuredLocalIO);

    test::FakeClock clock;
    const auto awaitUser = [&](uint32_t id) {
      EXPECT_TRUE(clock.AdvanceUntil(1s, [&] { return client->clientUid() == id; }));
    };
    {
      std::vector<std::jthread> threads;
      for (const uid_t uid : {100U, 200U, kNoUid}) {
        threads.emplace_back([&, uid](const std::stop_token& stop) {
          const gid_t groups[] = {uid + 1};
          const ScopedIdentity user(uid, groups);
          do {
            GetattrRequest request;
            file.CopyTo(request.mutable_node());
            GetattrResponse response;
            EXPECT_EQ(ServerCall(client.get(), GetattrProc, file, kRead).Send(&request, &response),
                      0);
            EXPECT_TRUE(uid == kNoUid || request.creds().uid() == uid);
          } while (!stop.stop_requested());
        });
      }
      for (const uint32_t id : {6000, 7000}) {
        cluster.AwaitCount(GetattrProc, cluster.Count(GetattrProc) + 10);
        logIn(id);
        awaitUser(id);
      }
    }
    logIn(8000);
    ASSERT_EQ(ConnectToCluster()->clientUid(), 8000);  // Reads the new file first.
    awaitUser(8000);
    client.reset();  // With the last refresh still under way.

    for (const auto& request : cluster.Messages<GetattrRequest>(GetattrProc)) {
      ASSERT_THAT(Describe(request.creds()),
                  testing::AnyOf("100:101,", "200:201,", "5000:5001,", "6000:6001,", "7000:7001,"));
    }
  });
}

}  // namespace
}  // namespace vesk::fs
