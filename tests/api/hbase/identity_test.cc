// Connections that act as other users: each user's rows travel with that user's credentials, and
// a user the process may no longer act for is refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdlib>
#include <filesystem>

#include "api/hbase/connection.h"
#include "api/hbase/hb_fixture.h"
#include "api/hbase/row_helpers.h"
#include "dbserver.pb.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vesk::fs::test {
namespace {

using testing::UnorderedElementsAre;

constexpr Procedure kPut{ProgramId::DBServer, PutProc};
constexpr char kFirstUser[] = "daemon";
constexpr char kSecondUser[] = "bin";

// Rights to act for others come from a file of the process user's name in conf/proxy, which only
// root may have written, and are looked at when the client starts and then every five minutes.
class HbIdentityTest : public HbTest {
 protected:
  // Without `grant` the process may act for nobody but itself.
  // The requests are read as they arrive, so the cluster sends them in the clear.
  explicit HbIdentityTest(bool grant = true) : HbTest({.secure = false}) {
    grant_ = cluster_.home().Write("conf/proxy/" + std::string(ProcessUserName()), "");
    std::filesystem::permissions(grant_.parent_path(), std::filesystem::perms{0755});
    if (!grant) std::filesystem::remove(grant_);
    setenv("VESK_IMPERSONATION_ENABLED", "true", 1);
    cluster_.MakeTable("/t", {.families = {{.name = "f"}}});
  }
  ~HbIdentityTest() override { unsetenv("VESK_IMPERSONATION_ENABLED"); }

  struct User {
    hb_connection_t connection = nullptr;
    hb_client_t client = nullptr;
  };

  static User ConnectAs(const char* name) {
    User user;
    EXPECT_EQ(hb_connection_create_as_user(nullptr, nullptr, name, &user.connection), 0);
    EXPECT_EQ(hb_client_create(user.connection, &user.client), 0);
    return user;
  }
  static void Disconnect(User& user) {
    DestroyClient(user.client);
    EXPECT_EQ(hb_connection_destroy(user.connection), 0);
  }

  // Sends one buffered put of `row`, whose callback comes to `inbox`.
  static void Send(const User& user, const char* row, Inbox& inbox) {
    hb_put_t put = nullptr;
    ASSERT_EQ(hb_put_create(B(row), strlen(row), &put), 0);
    ASSERT_EQ(hb_mutation_set_table(put, "/t", 2), 0);
    ASSERT_EQ(hb_put_add_column(put, "f", 1, B("q"), 1, B(row), strlen(row)), 0);
    ASSERT_EQ(hb_mutation_send(user.client, put, Inbox::MutationDestroying, &inbox), 0);
  }
  static void Flush(const User& user) {
    Latch flushed;
    ASSERT_EQ(hb_client_flush(user.client, Latch::ClientDone, &flushed), 0);
    ASSERT_TRUE(flushed.WaitFor(1));
  }
  // One put, flushed; the error its callback got.
  static int32_t Put(const User& user, const char* row) {
    Inbox inbox;
    Send(user, row, inbox);
    Flush(user);
    EXPECT_TRUE(inbox.WaitFor(1));
    return inbox.at(0).err;
  }

  static const char* ProcessUserName() { return getpwuid(getuid())->pw_name; }
  std::vector<int64_t> ClaimedUids() {
    std::vector<int64_t> claimed;
    for (const Request& request : cluster_.Requests(kPut)) claimed.push_back(request.claimedUid);
    return claimed;
  }

  std::filesystem::path grant_;
};

class HbUngrantedIdentityTest : public HbIdentityTest {
 protected:
  HbUngrantedIdentityTest() : HbIdentityTest(/*grant=*/false) {}
};

TEST_F(HbIdentityTest, EachUsersRowsGoWithItsOwnCredentials) {
  User first = ConnectAs(kFirstUser);
  User second = ConnectAs(kSecondUser);
  cluster_.ForgetRequests();
  // Both wait in the table's buffers at once, and still travel apart.
  Inbox inbox;
  Send(first, "r1", inbox);
  Send(second, "r2", inbox);
  Flush(first);
  Flush(second);
  ASSERT_TRUE(inbox.WaitFor(2));
  EXPECT_EQ(inbox.at(0).err, 0);
  EXPECT_EQ(inbox.at(1).err, 0);

  const int64_t firstUid = getpwnam(kFirstUser)->pw_uid;
  const int64_t secondUid = getpwnam(kSecondUser)->pw_uid;
  EXPECT_THAT(ClaimedUids(), UnorderedElementsAre(firstUid, secondUid));
  EXPECT_EQ(cluster_.RowsOf("/t").size(), 2U);
  Disconnect(first);
  Disconnect(second);
}

TEST_F(HbIdentityTest, AUserTheProcessMayNoLongerActForIsRefused) {
  FakeClock clock;
  User other = ConnectAs(kFirstUser);
  ASSERT_EQ(Put(other, "r1"), 0);
  std::filesystem::remove(grant_);
  clock.Advance(std::chrono::seconds(301));

  EXPECT_EQ(Put(other, "r2"), 243);
  EXPECT_EQ(Put(other, "r2"), 243);  // And not as the process user either, once that is known.
  // The fixture's connection acts as the process user, who needs no right.
  User self{connection_, client_};
  EXPECT_EQ(Put(self, "r3"), 0);
  EXPECT_EQ(cluster_.RowsOf("/t").size(), 2U);
  Disconnect(other);
}

// Without the grant the process acts for nobody but itself: a connection as another user is
// refused, with a trace that names what would allow it, while one as the process user is made.
TEST_F(HbUngrantedIdentityTest, AConnectionAsAnotherUserIsRefused) {
  hb_connection_t other = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(hb_connection_create_as_user(nullptr, nullptr, kFirstUser, &other), EPERM);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("VESK_IMPERSONATION_ENABLED"));
  EXPECT_EQ(other, nullptr);

  User self = ConnectAs(ProcessUserName());
  EXPECT_FALSE(db::HandleObject<db::VeskDBConnectionHandle>(self.connection)
                   ->getUserInfo()
                   ->isImpersonatedUser());
  cluster_.ForgetRequests();
  EXPECT_EQ(Put(self, "r1"), 0);
  EXPECT_THAT(ClaimedUids(), testing::ElementsAre(static_cast<int64_t>(getuid())));
  Disconnect(self);
}

}  // namespace
}  // namespace vesk::fs::test
