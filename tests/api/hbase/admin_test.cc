// Tables made, changed, flagged and deleted through the admin calls, and the ends of clients and
// admins.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "api/hbase/connection.h"
#include "api/hbase/handle.h"
#include "api/hbase/hb_fixture.h"
#include "api/hbase/row_helpers.h"
#include "api/posix/registry.h"
#include "base/errors.h"
#include "base/program_id.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "dbserver.pb.h"
#include "dbserver_schema.pb.h"
#include "fileserver.pb.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "table/api_common.h"
#include "table/api_tables.h"
#include "table/worker_pool.h"

namespace vesk::fs::test {
namespace {

using testing::ElementsAre;

constexpr int32_t kDisabled = -10001;

class HbAdminTest : public HbTest {
 protected:
  // The family as the table's schema holds it; nullopt when the table has none of that name.
  std::optional<SchemaFamily> FamilyOf(const char* path, const char* name) {
    TulmClient* client = posix::connectVeskDBCluster("default");
    int err = 0;
    Inode* inode = apiCommonOpenTable(client, path, nullptr, &err);
    if (inode == nullptr) return std::nullopt;
    std::optional<SchemaFamily> family;
    int id = 0;
    if (apiCommonGetFamilyId(client, inode, name, &id) == 0) {
      family.emplace();
      if (inode->GetSchemaFamily(static_cast<uint32_t>(id), &*family) != 0) family.reset();
    }
    (void)client->Close(InodeRef::Adopt(inode), true);
    return family;
  }

  static hb_columndesc Descriptor(std::string_view name) {
    hb_columndesc descriptor = nullptr;
    EXPECT_EQ(
        hb_coldesc_create(reinterpret_cast<const byte_t*>(name.data()), name.size(), &descriptor),
        0);
    return descriptor;
  }
};

TEST_F(HbAdminTest, ATableIsMadeWithItsFamiliesFoundAndDeleted) {
  // Three bytes of a longer text: the descriptor keeps exactly those.
  hb_columndesc families[] = {Descriptor(std::string_view("f1xyz", 2)), Descriptor("f2")};
  ASSERT_EQ(hb_coldesc_set_maxversions(families[0], 3), 0);
  ASSERT_EQ(hb_coldesc_set_ttl(families[0], 30 * 86400), 0);  // Beyond 32 bits in milliseconds.
  ASSERT_EQ(hb_coldesc_set_inmemory(families[1], 7), 0);
  ASSERT_EQ(hb_coldesc_set_minversions(families[1], 1), 0);

  ASSERT_EQ(hb_admin_table_exists(admin_, nullptr, "/t"), ENOENT);
  ASSERT_EQ(hb_admin_table_create(admin_, "ignored", "/t", families, 2), 0);
  EXPECT_EQ(hb_admin_table_exists(admin_, nullptr, "/t"), 0);
  for (hb_columndesc family : families) EXPECT_EQ(hb_coldesc_destroy(family), 0);

  const std::optional<SchemaFamily> f1 = FamilyOf("/t", "f1");
  ASSERT_TRUE(f1.has_value());
  EXPECT_EQ(f1->maxversions(), 3);
  EXPECT_EQ(f1->ttl(), int64_t{30} * 86400 * 1000);
  const std::optional<SchemaFamily> f2 = FamilyOf("/t", "f2");
  ASSERT_TRUE(f2.has_value());
  EXPECT_TRUE(f2->inmemory());
  EXPECT_EQ(f2->minversions(), 1);
  EXPECT_FALSE(FamilyOf("/t", "f1x").has_value());

  EXPECT_EQ(hb_admin_table_delete(admin_, nullptr, "/t"), 0);
  EXPECT_EQ(hb_admin_table_exists(admin_, nullptr, "/t"), ENOENT);
  EXPECT_FALSE(cluster_.Exists("/t"));
}

TEST_F(HbAdminTest, DeleteLeavesWhatIsNotATable) {
  cluster_.WriteFile("/plain", "kept");
  cluster_.MakeDirectory("/empty");
  EXPECT_EQ(hb_admin_table_delete(admin_, nullptr, "/plain"), EINVAL);
  EXPECT_EQ(hb_admin_table_delete(admin_, nullptr, "/empty"), EINVAL);
  EXPECT_EQ(hb_admin_table_delete(admin_, nullptr, "/missing"), ENOENT);
  EXPECT_EQ(cluster_.ReadFile("/plain"), "kept");
  EXPECT_TRUE(cluster_.Exists("/empty"));
}

TEST_F(HbAdminTest, TheEnabledFlagAndFamiliesOfATableChange) {
  ASSERT_EQ(CreateTable("/t", {"f"}), 0);
  EXPECT_EQ(hb_admin_table_enabled(admin_, nullptr, "/t"), 0);
  EXPECT_EQ(hb_admin_table_disable(admin_, nullptr, "/t"), 0);
  EXPECT_EQ(hb_admin_table_enabled(admin_, nullptr, "/t"), kDisabled);
  EXPECT_EQ(hb_admin_table_enable(admin_, nullptr, "/t"), 0);
  EXPECT_EQ(hb_admin_table_enabled(admin_, nullptr, "/t"), 0);
  EXPECT_EQ(hb_admin_table_enabled(admin_, nullptr, "/missing"), ENOENT);
  EXPECT_EQ(hb_admin_table_disable(admin_, nullptr, "/missing"), ENOENT);

  hb_columndesc added = Descriptor("g");
  EXPECT_EQ(hb_admin_table_add_column_family(admin_, nullptr, "/t", added), 0);
  EXPECT_TRUE(FamilyOf("/t", "g").has_value());

  ASSERT_EQ(hb_coldesc_set_maxversions(added, 5), 0);
  EXPECT_EQ(hb_admin_table_modify_column_family(admin_, nullptr, "/t", added), 0);
  EXPECT_EQ(FamilyOf("/t", "g")->maxversions(), 5);
  EXPECT_EQ(hb_admin_table_add_column_family(admin_, nullptr, "/missing", added), ENOENT);
  EXPECT_EQ(hb_coldesc_destroy(added), 0);
}

TEST_F(HbAdminTest, AFamilyAddedUnderACachedTableTakesTheNextPut) {
  ASSERT_EQ(CreateTable("/t", {"f"}), 0);
  const auto put = [&](const char* family) {
    Inbox inbox;
    hb_put_t mutation = nullptr;
    EXPECT_EQ(hb_put_create(B("r"), 1, &mutation), 0);
    EXPECT_EQ(hb_mutation_set_table(mutation, "/t", 2), 0);
    EXPECT_EQ(hb_mutation_set_bufferable(mutation, 0), 0);
    EXPECT_EQ(hb_put_add_column(mutation, family, 1, B("q"), 1, B("v"), 1), 0);
    EXPECT_EQ(hb_mutation_send(client_, mutation, Inbox::MutationDestroying, &inbox), 0);
    EXPECT_TRUE(inbox.WaitFor(1));
    return inbox.at(0).err;
  };
  ASSERT_EQ(put("f"), 0);  // The table is now open in the connection's cache.

  hb_columndesc added = Descriptor("g");
  ASSERT_EQ(hb_admin_table_add_column_family(admin_, nullptr, "/t", added), 0);
  EXPECT_EQ(hb_coldesc_destroy(added), 0);
  EXPECT_EQ(put("g"), 0);
  // Families are held by their ids: g is the second.
  EXPECT_THAT(cluster_.RowsOf("/t"), ElementsAre(ElementsAre("r", testing::StartsWith("1:q@"),
                                                             testing::StartsWith("2:q@"))));
}

TEST_F(HbAdminTest, CallsRefuseMissingAndWrongArguments) {
  hb_columndesc family = Descriptor("f");
  hb_columndesc none[] = {nullptr};
  const struct {
    const char* call;
    int32_t answer;
  } cases[] = {
      {"exists, no admin", hb_admin_table_exists(nullptr, nullptr, "/t")},
      {"exists, a client as admin", hb_admin_table_exists(client_, nullptr, "/t")},
      {"exists, no name", hb_admin_table_exists(admin_, nullptr, nullptr)},
      {"exists, an unmapped name", hb_admin_table_exists(admin_, nullptr, "plain")},
      {"create, no admin", hb_admin_table_create(nullptr, nullptr, "/t", &family, 1)},
      {"create, a null descriptor", hb_admin_table_create(admin_, nullptr, "/t", none, 1)},
      {"create, no descriptors", hb_admin_table_create(admin_, nullptr, "/t", nullptr, 1)},
      {"add, no family", hb_admin_table_add_column_family(admin_, nullptr, "/t", nullptr)},
      {"add, an admin as family", hb_admin_table_add_column_family(admin_, nullptr, "/t", admin_)},
      {"modify, no name", hb_admin_table_modify_column_family(admin_, nullptr, nullptr, family)},
      {"delete, no admin", hb_admin_table_delete(nullptr, nullptr, "/t")},
      {"enabled, no name", hb_admin_table_enabled(admin_, nullptr, nullptr)},
      {"disable, no admin", hb_admin_table_disable(nullptr, nullptr, "/t")},
      {"enable, an unmapped name", hb_admin_table_enable(admin_, nullptr, "plain")},
      {"admin, no connection", hb_admin_create(nullptr, &admin_)},
      {"admin, no pointer", hb_admin_create(connection_, nullptr)},
      {"coldesc, no name", hb_coldesc_create(nullptr, 1, &family)},
      {"coldesc, empty name", hb_coldesc_create(reinterpret_cast<const byte_t*>("f"), 0, &family)},
      {"coldesc, no pointer", hb_coldesc_create(reinterpret_cast<const byte_t*>("f"), 1, nullptr)},
      {"coldesc destroy, none", hb_coldesc_destroy(nullptr)},
      {"coldesc destroy, a client", hb_coldesc_destroy(client_)},
      {"maxversions, none", hb_coldesc_set_maxversions(nullptr, 1)},
      {"minversions, none", hb_coldesc_set_minversions(nullptr, 1)},
      {"ttl, none", hb_coldesc_set_ttl(nullptr, 1)},
      {"inmemory, an admin", hb_coldesc_set_inmemory(admin_, 1)},
      {"client, no connection", hb_client_create(nullptr, &client_)},
      {"client, an admin as connection", hb_client_create(admin_, &client_)},
      {"client, no pointer", hb_client_create(connection_, nullptr)},
      {"connection, no pointer", hb_connection_create(nullptr, nullptr, nullptr)},
      {"connection as a user, no pointer",
       hb_connection_create_as_user(nullptr, nullptr, "nobody", nullptr)},
      {"connection destroy, none", hb_connection_destroy(nullptr)},
  };
  for (const auto& [call, answer] : cases) EXPECT_EQ(answer, EINVAL) << call;
  EXPECT_FALSE(cluster_.Exists("/t"));
  EXPECT_EQ(hb_coldesc_destroy(family), 0);
}

TEST_F(HbAdminTest, AFamilyTheServerRefusesEndsTheCreateAndKeepsWhatCameBefore) {
  hb_columndesc families[] = {Descriptor("f"), Descriptor("f")};
  EXPECT_NE(hb_admin_table_create(admin_, nullptr, "/t", families, 2), 0);
  EXPECT_EQ(hb_admin_table_exists(admin_, nullptr, "/t"), 0);
  EXPECT_TRUE(FamilyOf("/t", "f").has_value());
  for (hb_columndesc family : families) EXPECT_EQ(hb_coldesc_destroy(family), 0);
}

// The server makes the table or the family, and its reply is lost. The copy sent again finds it
// made, and answers EEXIST; that answer is about the lost try, which may have been this call's own,
// so the call ends ETIMEDOUT, its outcome not known, and the caller looks. A name that stood before
// the call is still told EEXIST.
TEST_F(HbAdminTest, ACreationWhoseReplyWasLostIsNotToldThatItsObjectExists) {
  hb_columndesc family = Descriptor("f");
  ASSERT_EQ(hb_admin_table_create(admin_, nullptr, "/before", &family, 1), 0);
  EXPECT_EQ(hb_admin_table_create(admin_, nullptr, "/before", &family, 1), EEXIST);
  EXPECT_EQ(hb_admin_table_add_column_family(admin_, nullptr, "/before", family), EEXIST);

  Fault table = cluster_.DropNextReply({ProgramId::DBServer, TableCreateProc});
  EXPECT_EQ(hb_admin_table_create(admin_, nullptr, "/t", &family, 1), ETIMEDOUT);
  EXPECT_EQ(table.hits(), 1);
  EXPECT_EQ(hb_admin_table_exists(admin_, nullptr, "/t"), 0);
  EXPECT_FALSE(FamilyOf("/t", "f").has_value());

  Fault added = cluster_.DropNextReply({ProgramId::DBServer, ColumnFamilyCreateProc});
  EXPECT_EQ(hb_admin_table_add_column_family(admin_, nullptr, "/t", family), ETIMEDOUT);
  EXPECT_EQ(added.hits(), 1);
  EXPECT_TRUE(FamilyOf("/t", "f").has_value());
  EXPECT_EQ(hb_coldesc_destroy(family), 0);

  // Below the C calls: a family's removal, whose copy answers ENOENT, and the naming of a table
  // made with split keys.
  TulmClient* client = posix::connectVeskDBCluster("default");
  Fault removed = cluster_.DropNextReply({ProgramId::DBServer, ColumnFamilyDeleteProc});
  EXPECT_EQ(apiCommonDeleteColumnFamily(client, cluster_.FidOf("/t"), "f"), ETIMEDOUT);
  EXPECT_EQ(removed.hits(), 1);
  EXPECT_FALSE(FamilyOf("/t", "f").has_value());
  Fault named = cluster_.DropNextReply(DirConnectProc);
  const StringRef splitKeys[] = {"m"};
  Fid split;
  EXPECT_EQ(apiCommonCreateTable(client, "/split", &split, nullptr, 0755, nullptr, nullptr,
                                 splitKeys, -1),
            ETIMEDOUT);
  EXPECT_EQ(named.hits(), 1);
  EXPECT_EQ(hb_admin_table_exists(admin_, nullptr, "/split"), 0);
}

// A client that gives a call up after its third try.
class HbSoftMountAdminTest : public HbAdminTest {
 protected:
  void SetUp() override {
    cluster_.WriteCoreSite({{"fs.vesk.hardmount", "false"}});
    HbAdminTest::SetUp();
  }
};

// The server makes the table or the family and its reply is lost; the copies are asked to retry
// until the tries run out. The call is not told EAGAIN, as if nothing had been made.
TEST_F(HbSoftMountAdminTest, ACreationWhoseReplyWasLostIsNotToldEagainWhenItsTriesRunOut) {
  hb_columndesc family = Descriptor("f");
  Fault table = cluster_.DropNextReply({ProgramId::DBServer, TableCreateProc});
  Fault retried = cluster_.FailNext({ProgramId::DBServer, TableCreateProc}, kErrServerRetry, 20);
  EXPECT_EQ(hb_admin_table_create(admin_, nullptr, "/t", &family, 1), ETIMEDOUT);
  EXPECT_EQ(table.hits(), 1);
  EXPECT_GE(retried.hits(), 1);
  cluster_.ClearFaults();
  EXPECT_EQ(hb_admin_table_exists(admin_, nullptr, "/t"), 0);

  Fault added = cluster_.DropNextReply({ProgramId::DBServer, ColumnFamilyCreateProc});
  retried = cluster_.FailNext({ProgramId::DBServer, ColumnFamilyCreateProc}, kErrServerRetry, 20);
  EXPECT_EQ(hb_admin_table_add_column_family(admin_, nullptr, "/t", family), ETIMEDOUT);
  EXPECT_EQ(added.hits(), 1);
  EXPECT_GE(retried.hits(), 1);
  cluster_.ClearFaults();
  EXPECT_TRUE(FamilyOf("/t", "f").has_value());
  EXPECT_EQ(hb_coldesc_destroy(family), 0);
}

TEST_F(HbAdminTest, AnAdminEndsOnAWorkerAndCallsBackOnce) {
  Latch gone;
  ASSERT_EQ(hb_admin_destroy(admin_, Latch::AdminDone, &gone), 0);
  ASSERT_TRUE(gone.WaitFor(1));
  EXPECT_THAT(gone.errors(), ElementsAre(0));
  EXPECT_NE(gone.threads()[0], std::this_thread::get_id());
  admin_ = nullptr;

  // A NULL admin is told through the callback; a handle of another kind at once, since the
  // callback would be handed what is no admin.
  Latch unknown;
  EXPECT_EQ(hb_admin_destroy(nullptr, Latch::AdminDone, &unknown), 0);
  EXPECT_EQ(hb_admin_destroy(client_, Latch::AdminDone, &unknown), EINVAL);
  EXPECT_THAT(unknown.errors(), ElementsAre(EINVAL));
  hb_admin_t silent = nullptr;
  ASSERT_EQ(hb_admin_create(connection_, &silent), 0);
  EXPECT_EQ(hb_admin_destroy(silent, nullptr, nullptr), 0);  // Freed on a worker, no call.
}

// A pool of one worker, which a test can keep busy.
class HbHeldPoolTest : public HbAdminTest {
 protected:
  HbHeldPoolTest() { cluster_.home().Write("conf/dbclient.conf", "fs.vesk.pool.threads=1\n"); }
};

TEST_F(HbHeldPoolTest, ASecondDestroyOfAnAdminIsRefusedAndTheAdminEndsOnce) {
  Hold hold;
  ASSERT_TRUE(VeskThreadPool::EnqueueHandle(&hold, false));
  hold.AwaitRunning();
  Latch first, second;
  ASSERT_EQ(hb_admin_destroy(admin_, Latch::AdminDone, &first), 0);
  EXPECT_EQ(hb_admin_destroy(admin_, Latch::AdminDone, &second), EINVAL);
  EXPECT_EQ(second.calls(), 0U);
  EXPECT_EQ(first.calls(), 0U);
  hold.Release();
  ASSERT_TRUE(first.WaitFor(1));
  EXPECT_THAT(first.errors(), ElementsAre(0));
  admin_ = nullptr;

  // Without a first callback the second destroy is refused all the same.
  hb_admin_t silent = nullptr;
  ASSERT_EQ(hb_admin_create(connection_, &silent), 0);
  Hold again;
  ASSERT_TRUE(VeskThreadPool::EnqueueHandle(&again, false));
  again.AwaitRunning();
  Latch refused;
  ASSERT_EQ(hb_admin_destroy(silent, nullptr, nullptr), 0);
  EXPECT_EQ(hb_admin_destroy(silent, Latch::AdminDone, &refused), EINVAL);
  EXPECT_EQ(refused.calls(), 0U);
  again.Release();
}

// Without a callback the caller cannot tell when the admin's disconnect has run, so the
// connection's destroy waits for it.
TEST_F(HbHeldPoolTest, DestroyingTheConnectionWaitsForAnAdminDestroyedWithoutACallback) {
  DestroyClient(client_);
  Hold hold;
  ASSERT_TRUE(VeskThreadPool::EnqueueHandle(&hold, false));
  hold.AwaitRunning();
  ASSERT_EQ(hb_admin_destroy(admin_, nullptr, nullptr), 0);
  admin_ = nullptr;

  auto& connection = *db::HandleObject<db::VeskDBConnectionHandle>(connection_);
  std::atomic<bool> destroyed = false;
  std::thread destroyer([&] {
    EXPECT_EQ(hb_connection_destroy(connection_), 0);
    destroyed = true;
  });
  // The disconnect is queued behind the held worker, and the connection stays for it.
  ASSERT_TRUE(WaitFor([&] { return connection.isShuttingDown(); }));
  EXPECT_FALSE(destroyed);
  hold.Release();
  destroyer.join();
  connection_ = nullptr;
}

TEST_F(HbAdminTest, AFlushWithNothingOutstandingCallsBackAtOnceOnTheCaller) {
  Latch flushed;
  ASSERT_EQ(hb_client_flush(client_, Latch::ClientDone, &flushed), 0);
  EXPECT_THAT(flushed.errors(), ElementsAre(0));
  EXPECT_THAT(flushed.threads(), ElementsAre(std::this_thread::get_id()));

  EXPECT_EQ(hb_client_flush(client_, nullptr, nullptr), EINVAL);
  EXPECT_EQ(hb_client_destroy(client_, nullptr, nullptr), EINVAL);
  Latch unknown;
  EXPECT_EQ(hb_client_flush(nullptr, Latch::ClientDone, &unknown), 0);
  EXPECT_EQ(hb_client_destroy(admin_, Latch::ClientDone, &unknown), EINVAL);
  EXPECT_THAT(unknown.errors(), ElementsAre(EINVAL));
}

TEST_F(HbAdminTest, AConnectionAsAnUnknownUserIsNotMade) {
  hb_connection_t untouched = &untouched;
  EXPECT_NE(hb_connection_create_as_user(nullptr, nullptr, "no-such-user-here", &untouched), 0);
  EXPECT_EQ(untouched, &untouched);

  // As the process's own user no impersonation is needed.
  const passwd* self = getpwuid(getuid());
  ASSERT_NE(self, nullptr);
  hb_connection_t own = nullptr;
  ASSERT_EQ(hb_connection_create_as_user(nullptr, "ignored", self->pw_name, &own), 0);
  hb_admin_t admin = nullptr;
  ASSERT_EQ(hb_admin_create(own, &admin), 0);
  ASSERT_EQ(hb_admin_table_create(admin, nullptr, "/t", nullptr, 0), 0);
  EXPECT_EQ(hb_admin_table_exists(admin_, nullptr, "/t"), 0);
  Latch gone;
  ASSERT_EQ(hb_admin_destroy(admin, Latch::AdminDone, &gone), 0);
  ASSERT_TRUE(gone.WaitFor(1));
  EXPECT_EQ(hb_connection_destroy(own), 0);
}

// A file that is not there is no cluster that cannot be reached.
TEST(HbConnectionTest, WithoutTheTableClientsFileNoConnectionIsMade) {
  Cluster cluster({.secure = false});
  std::filesystem::remove(cluster.home().Path("conf/dbclient.conf"));
  hb_connection_t connection = &connection;
  EXPECT_EQ(hb_connection_create(nullptr, nullptr, &connection), ENOENT);
  EXPECT_EQ(connection, nullptr);
}

}  // namespace
}  // namespace vesk::fs::test
