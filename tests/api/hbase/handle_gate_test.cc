// Every call on a handle is answered soundly whatever the caller hands in: a NULL handle, one that
// was destroyed, one of another kind, or a length that no buffer has. Nothing is read of a handle
// that is not a live one of its kind, and nothing is allocated for a length before it is checked.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "hb_fixture.h"
#include "row_helpers.h"

namespace vesk::fs::test {
namespace {

using testing::ElementsAre;

constexpr char kTable[] = "/t";
constexpr size_t kHuge = size_t{1} << 40;

// What a call came to: its answer, and what its callbacks were told.
struct Outcome {
  int32_t returned = 0;
  std::vector<int32_t> told;
  bool operator==(const Outcome&) const = default;
  friend void PrintTo(const Outcome& o, std::ostream* out) {
    *out << "returned " << o.returned << ", told " << testing::PrintToString(o.told);
  }
};

std::vector<int32_t> ErrorsOf(Inbox& inbox) {
  std::vector<int32_t> errors;
  for (const Delivery& d : inbox.deliveries()) errors.push_back(d.err);
  return errors;
}

// A connection of its own and a client on it, for a test that destroys them in its own order.
void ConnectWithClient(hb_connection_t* connection, hb_client_t* client) {
  ASSERT_EQ(hb_connection_create(nullptr, nullptr, connection), 0);
  ASSERT_EQ(hb_client_create(*connection, client), 0);
}

// A scanner of the test's table, made on `client`.
hb_scanner_t ScannerOf(hb_client_t client) {
  hb_scanner_t scanner = nullptr;
  EXPECT_EQ(hb_scanner_create(client, &scanner), 0);
  EXPECT_EQ(hb_scanner_set_table(scanner, kTable, 2), 0);
  return scanner;
}

// The kinds of handle the interface hands out, one live handle of each in the fixture.
enum Kind { kConnection, kClient, kAdmin, kFamily, kGet, kPut, kIncrement, kScanner, kResult };

class HbGateTest : public HbTest {
 protected:
  void SetUp() override {
    cluster_.MakeTable(kTable, {.families = {{.name = "f1"}}});
    HbTest::SetUp();
    PutRows(kTable, {"stored"});

    live_[kConnection] = connection_;
    live_[kClient] = client_;
    live_[kAdmin] = admin_;
    ASSERT_EQ(hb_coldesc_create(B("f2"), 2, &live_[kFamily]), 0);
    ASSERT_EQ(hb_get_create(B("stored"), 6, &live_[kGet]), 0);
    ASSERT_EQ(hb_get_set_table(live_[kGet], kTable, 2), 0);
    live_[kPut] = NewCellPut(kTable, "never");
    ASSERT_EQ(hb_increment_create(B("never"), 5, &live_[kIncrement]), 0);
    ASSERT_EQ(hb_scanner_create(client_, &live_[kScanner]), 0);
    const Delivery got = SendGet(kTable, "stored");
    ASSERT_EQ(got.err, 0);
    live_[kResult] = got.result;

    // Made and destroyed after the live ones, and nothing of their kinds is made afterwards, so
    // that no new handle takes one of their addresses.
    ASSERT_EQ(hb_connection_create(nullptr, nullptr, &gone_[kConnection]), 0);
    ASSERT_EQ(hb_connection_destroy(gone_[kConnection]), 0);
    ASSERT_EQ(hb_client_create(connection_, &gone_[kClient]), 0);
    hb_client_t goneClient = gone_[kClient];
    DestroyClient(goneClient);
    ASSERT_EQ(hb_admin_create(connection_, &gone_[kAdmin]), 0);
    Latch adminGone;
    ASSERT_EQ(hb_admin_destroy(gone_[kAdmin], Latch::AdminDone, &adminGone), 0);
    ASSERT_TRUE(adminGone.WaitFor(1));
    ASSERT_EQ(hb_coldesc_create(B("f3"), 2, &gone_[kFamily]), 0);
    ASSERT_EQ(hb_coldesc_destroy(gone_[kFamily]), 0);
    ASSERT_EQ(hb_get_create(B("g"), 1, &gone_[kGet]), 0);
    ASSERT_EQ(hb_get_destroy(gone_[kGet]), 0);
    ASSERT_EQ(hb_put_create(B("p"), 1, &gone_[kPut]), 0);
    ASSERT_EQ(hb_mutation_destroy(gone_[kPut]), 0);
    gone_[kIncrement] = gone_[kPut];
    ASSERT_EQ(hb_scanner_create(client_, &gone_[kScanner]), 0);
    Inbox scannerGone;
    ASSERT_EQ(hb_scanner_destroy(gone_[kScanner], Inbox::ScannerGone, &scannerGone), 0);
    ASSERT_TRUE(scannerGone.WaitFor(1));
    const Delivery again = SendGet(kTable, "stored");
    ASSERT_EQ(again.err, 0);
    gone_[kResult] = again.result;
    ASSERT_EQ(hb_result_destroy(gone_[kResult]), 0);
  }

  void TearDown() override {
    // Every live handle came through the misuse whole.
    EXPECT_EQ(hb_result_destroy(live_[kResult]), 0);
    Inbox scannerGone;
    EXPECT_EQ(hb_scanner_destroy(live_[kScanner], Inbox::ScannerGone, &scannerGone), 0);
    EXPECT_TRUE(scannerGone.WaitFor(1));
    EXPECT_THAT(ErrorsOf(scannerGone), ElementsAre(0));
    EXPECT_EQ(hb_mutation_destroy(live_[kIncrement]), 0);
    EXPECT_EQ(hb_mutation_destroy(live_[kPut]), 0);
    EXPECT_EQ(hb_get_destroy(live_[kGet]), 0);
    EXPECT_EQ(hb_coldesc_destroy(live_[kFamily]), 0);
    HbTest::TearDown();
  }

  std::map<Kind, void*> live_;
  std::map<Kind, void*> gone_;
};

const char* const kKindNames[] = {"connection", "client",    "admin",   "family", "get",
                                  "put",        "increment", "scanner", "result"};

// One handle argument of one call: the kind it asks for, and the call with that argument given.
struct Door {
  const char* call;
  Kind kind;
  std::function<Outcome(void*)> run;
  // A NULL handle is told through the callback, as the call's other early failures are; handles
  // that are not live ones of their kind are refused at once, since the callback would be handed
  // what is no handle of its kind.
  bool nullToCallback = false;
};

TEST_F(HbGateTest, EveryCallRefusesANullDestroyedOrOtherKindOfHandleAtOnce) {
  const byte_t* key = nullptr;
  size_t length = 0;
  const char* text = nullptr;
  const hb_cell_t* cell = nullptr;
  const hb_cell_t** cells = nullptr;
  hb_cell_t given = {.family = const_cast<byte_t*>(B("f1")), .family_len = 2};
  hb_client_t madeClient = nullptr;
  hb_admin_t madeAdmin = nullptr;
  hb_scanner_t madeScanner = nullptr;
  const auto at = [](int32_t returned) { return Outcome{returned}; };
  const auto mutationSend = [](hb_client_t client, hb_mutation_t mutation) {
    Inbox told;
    return Outcome{hb_mutation_send(client, mutation, Inbox::Mutation, &told), ErrorsOf(told)};
  };
  const auto getSend = [](hb_client_t client, hb_get_t get) {
    Inbox told;
    return Outcome{hb_get_send(client, get, Inbox::Get, &told), ErrorsOf(told)};
  };
  void* const client = live_[kClient];
  void* const admin = live_[kAdmin];
  void* const put = live_[kPut];
  void* const get = live_[kGet];
  void* const family = live_[kFamily];

  const std::vector<Door> doors = {
      {"hb_connection_destroy", kConnection, [&](void* h) { return at(hb_connection_destroy(h)); }},
      {"hb_client_create", kConnection,
       [&](void* h) { return at(hb_client_create(h, &madeClient)); }},
      {"hb_admin_create", kConnection, [&](void* h) { return at(hb_admin_create(h, &madeAdmin)); }},
      {"hb_client_flush", kClient,
       [&](void* h) {
         Latch told;
         return Outcome{hb_client_flush(h, Latch::ClientDone, &told), told.errors()};
       },
       true},
      {"hb_client_destroy", kClient,
       [&](void* h) {
         Latch told;
         return Outcome{hb_client_destroy(h, Latch::ClientDone, &told), told.errors()};
       },
       true},
      {"hb_scanner_create", kClient,
       [&](void* h) { return at(hb_scanner_create(h, &madeScanner)); }},
      {"hb_admin_destroy", kAdmin,
       [&](void* h) {
         Latch told;
         return Outcome{hb_admin_destroy(h, Latch::AdminDone, &told), told.errors()};
       },
       true},
      {"hb_admin_table_exists", kAdmin,
       [&](void* h) { return at(hb_admin_table_exists(h, nullptr, kTable)); }},
      {"hb_admin_table_enabled", kAdmin,
       [&](void* h) { return at(hb_admin_table_enabled(h, nullptr, kTable)); }},
      {"hb_admin_table_create", kAdmin,
       [&](void* h) { return at(hb_admin_table_create(h, nullptr, "/new", nullptr, 0)); }},
      {"hb_admin_table_add_column_family", kAdmin,
       [&](void* h) { return at(hb_admin_table_add_column_family(h, nullptr, kTable, family)); }},
      {"hb_admin_table_modify_column_family", kAdmin,
       [&](void* h) {
         return at(hb_admin_table_modify_column_family(h, nullptr, kTable, family));
       }},
      {"hb_admin_table_disable", kAdmin,
       [&](void* h) { return at(hb_admin_table_disable(h, nullptr, kTable)); }},
      {"hb_admin_table_enable", kAdmin,
       [&](void* h) { return at(hb_admin_table_enable(h, nullptr, kTable)); }},
      {"hb_admin_table_delete", kAdmin,
       [&](void* h) { return at(hb_admin_table_delete(h, nullptr, kTable)); }},
      {"hb_admin_table_create's family", kFamily,
       [&](void* h) {
         hb_columndesc families[] = {family, h};
         return at(hb_admin_table_create(admin, nullptr, "/new", families, 2));
       }},
      {"hb_admin_table_add_column_family's family", kFamily,
       [&](void* h) { return at(hb_admin_table_add_column_family(admin, nullptr, kTable, h)); }},
      {"hb_coldesc_destroy", kFamily, [&](void* h) { return at(hb_coldesc_destroy(h)); }},
      {"hb_coldesc_set_maxversions", kFamily,
       [&](void* h) { return at(hb_coldesc_set_maxversions(h, 3)); }},
      {"hb_coldesc_set_minversions", kFamily,
       [&](void* h) { return at(hb_coldesc_set_minversions(h, 1)); }},
      {"hb_coldesc_set_ttl", kFamily, [&](void* h) { return at(hb_coldesc_set_ttl(h, 60)); }},
      {"hb_coldesc_set_inmemory", kFamily,
       [&](void* h) { return at(hb_coldesc_set_inmemory(h, 1)); }},
      {"hb_get_send's client", kClient, [&](void* h) { return getSend(h, get); }, true},
      {"hb_get_send", kGet, [&](void* h) { return getSend(client, h); }, true},
      {"hb_get_set_table", kGet, [&](void* h) { return at(hb_get_set_table(h, kTable, 2)); }},
      {"hb_get_set_namespace", kGet, [&](void* h) { return at(hb_get_set_namespace(h, "ns", 2)); }},
      {"hb_get_set_row", kGet, [&](void* h) { return at(hb_get_set_row(h, B("r"), 1)); }},
      {"hb_get_add_column", kGet,
       [&](void* h) { return at(hb_get_add_column(h, "f1", 2, nullptr, 0)); }},
      {"hb_get_set_filter", kGet,
       [&](void* h) { return at(hb_get_set_filter(h, B("PageFilter(1)"), 13)); }},
      {"hb_get_set_num_versions", kGet, [&](void* h) { return at(hb_get_set_num_versions(h, 2)); }},
      {"hb_get_set_timestamp", kGet, [&](void* h) { return at(hb_get_set_timestamp(h, 5)); }},
      {"hb_get_set_timerange", kGet, [&](void* h) { return at(hb_get_set_timerange(h, 1, 5)); }},
      {"hb_get_destroy", kGet, [&](void* h) { return at(hb_get_destroy(h)); }},
      {"hb_mutation_send's client", kClient, [&](void* h) { return mutationSend(h, put); }, true},
      {"hb_mutation_send", kPut, [&](void* h) { return mutationSend(client, h); }, true},
      {"hb_mutation_destroy", kPut, [&](void* h) { return at(hb_mutation_destroy(h)); }},
      {"hb_mutation_set_namespace", kPut,
       [&](void* h) { return at(hb_mutation_set_namespace(h, "ns", 2)); }},
      {"hb_mutation_set_table", kPut,
       [&](void* h) { return at(hb_mutation_set_table(h, kTable, 2)); }},
      {"hb_mutation_set_bufferable", kPut,
       [&](void* h) { return at(hb_mutation_set_bufferable(h, 0)); }},
      {"hb_mutation_set_row", kPut, [&](void* h) { return at(hb_mutation_set_row(h, B("r"), 1)); }},
      {"hb_mutation_set_durability", kPut,
       [&](void* h) { return at(hb_mutation_set_durability(h, DURABILITY_USE_DEFAULT)); }},
      {"hb_put_add_cell", kPut, [&](void* h) { return at(hb_put_add_cell(h, &given)); }},
      {"hb_put_add_column", kPut,
       [&](void* h) { return at(hb_put_add_column(h, "f1", 2, B("q"), 1, B("v"), 1)); }},
      {"hb_put_add_ts_column", kPut,
       [&](void* h) { return at(hb_put_add_ts_column(h, "f1", 2, B("q"), 1, B("v"), 1, 7)); }},
      {"hb_delete_add_column", kPut,
       [&](void* h) { return at(hb_delete_add_column(h, "f1", 2, nullptr, 0, 7)); }},
      {"hb_delete_add_column_exact", kPut,
       [&](void* h) { return at(hb_delete_add_column_exact(h, "f1", 2, B("q"), 1, 7)); }},
      {"hb_delete_set_timestamp", kPut, [&](void* h) { return at(hb_delete_set_timestamp(h, 7)); }},
      {"hb_increment_add_column", kIncrement,
       [&](void* h) { return at(hb_increment_add_column(h, &given, 1)); }},
      {"hb_append_add_column", kIncrement,
       [&](void* h) { return at(hb_append_add_column(h, &given)); }},
      {"hb_result_get_key", kResult,
       [&](void* h) { return at(hb_result_get_key(h, &key, &length)); }},
      {"hb_result_get_table", kResult,
       [&](void* h) { return at(hb_result_get_table(h, &text, &length)); }},
      {"hb_result_get_namespace", kResult,
       [&](void* h) { return at(hb_result_get_namespace(h, &text, &length)); }},
      {"hb_result_get_cell_count", kResult,
       [&](void* h) { return at(hb_result_get_cell_count(h, &length)); }},
      {"hb_result_get_cell", kResult,
       [&](void* h) { return at(hb_result_get_cell(h, B("f1"), 2, B("q"), 1, &cell)); }},
      {"hb_result_get_cell_at", kResult,
       [&](void* h) { return at(hb_result_get_cell_at(h, 0, &cell)); }},
      {"hb_result_get_cells", kResult,
       [&](void* h) { return at(hb_result_get_cells(h, &cells, &length)); }},
      {"hb_result_destroy", kResult, [&](void* h) { return at(hb_result_destroy(h)); }},
      {"hb_scanner_next", kScanner,
       [&](void* h) {
         Inbox told;
         return Outcome{hb_scanner_next(h, Inbox::Batch, &told), ErrorsOf(told)};
       },
       true},
      {"hb_scanner_destroy", kScanner,
       [&](void* h) {
         Inbox told;
         return Outcome{hb_scanner_destroy(h, Inbox::ScannerGone, &told), ErrorsOf(told)};
       },
       true},
      {"hb_scanner_set_table", kScanner,
       [&](void* h) { return at(hb_scanner_set_table(h, kTable, 2)); }},
      {"hb_scanner_set_namespace", kScanner,
       [&](void* h) { return at(hb_scanner_set_namespace(h, "ns", 2)); }},
      {"hb_scanner_set_start_row", kScanner,
       [&](void* h) { return at(hb_scanner_set_start_row(h, B("a"), 1)); }},
      {"hb_scanner_set_end_row", kScanner,
       [&](void* h) { return at(hb_scanner_set_end_row(h, B("z"), 1)); }},
      {"hb_scanner_set_num_versions", kScanner,
       [&](void* h) { return at(hb_scanner_set_num_versions(h, 2)); }},
      {"hb_scanner_set_num_max_rows", kScanner,
       [&](void* h) { return at(hb_scanner_set_num_max_rows(h, 10)); }},
      {"hb_scanner_set_filter", kScanner,
       [&](void* h) { return at(hb_scanner_set_filter(h, B("PageFilter(1)"), 13)); }},
      {"hb_scanner_add_column", kScanner,
       [&](void* h) { return at(hb_scanner_add_column(h, B("f1"), 2, nullptr, 0)); }},
      {"hb_scanner_set_timestamp", kScanner,
       [&](void* h) { return at(hb_scanner_set_timestamp(h, 5)); }},
      {"hb_scanner_set_timerange", kScanner,
       [&](void* h) { return at(hb_scanner_set_timerange(h, 1, 5)); }},
  };

  const Outcome atOnce{EINVAL};
  const Outcome toCallback{0, {EINVAL}};
  for (const Door& door : doors) {
    SCOPED_TRACE(door.call);
    EXPECT_EQ(door.run(nullptr), door.nullToCallback ? toCallback : atOnce) << "NULL";
    EXPECT_EQ(door.run(gone_[door.kind]), atOnce) << "destroyed";
    // A put where an increment is asked for is of another kind of mutation too.
    const Kind other = door.kind == kIncrement ? kPut : door.kind == kResult ? kGet : kResult;
    EXPECT_EQ(door.run(live_[other]), atOnce) << "a " << kKindNames[other];
  }
  EXPECT_EQ(madeClient, nullptr);
  EXPECT_EQ(madeAdmin, nullptr);
  EXPECT_EQ(madeScanner, nullptr);
}

// Threads reading a result while another destroys it: each call either reads the live result or
// is refused, the destroy waits for the calls in it, and nothing reaches the freed result.
TEST_F(HbGateTest, ADestroyWaitsForTheCallsInItsHandleAndRefusesTheCallsAfterIt) {
  constexpr int kRounds = 50;
  constexpr int kReaders = 3;
  for (int round = 0; round < kRounds; ++round) {
    const Delivery got = SendGet(kTable, "stored");
    ASSERT_EQ(got.err, 0);
    hb_result_t result = got.result;
    std::atomic<int> started = 0;
    std::atomic<bool> destroyed = false;
    std::atomic<int> unsound = 0;
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
      readers.emplace_back([&] {
        ++started;
        for (;;) {
          const bool after = destroyed.load();
          size_t cells = 0;
          const int32_t err = hb_result_get_cell_count(result, &cells);
          if (err == EINVAL) return;
          if (err != 0 || cells != 1 || after) ++unsound;
        }
      });
    }
    while (started.load() < kReaders) std::this_thread::yield();
    EXPECT_EQ(hb_result_destroy(result), 0);
    destroyed = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(unsound.load(), 0) << "a call ran after the destroy, or read something else";
    EXPECT_EQ(hb_result_destroy(result), EINVAL) << "destroyed once";
  }
}

// A flush with nothing to wait for calls back on the caller's thread, inside the flush's call on
// the client: a destroy from that callback is carried out once the flush has left the client.
TEST_F(HbGateTest, AClientDestroyedFromACallbackInsideItsFlushEndsOnceTheFlushReturns) {
  struct Context {
    hb_client_t client = nullptr;
    int32_t destroyed = -1;
    Latch gone;
    static void Flushed(int32_t, hb_client_t client, void* context) {
      auto* self = static_cast<Context*>(context);
      self->destroyed = hb_client_destroy(client, Latch::ClientDone, &self->gone);
      EXPECT_EQ(self->gone.calls(), 0U) << "not while the flush is still in the client";
    }
  } context;
  ASSERT_EQ(hb_client_create(connection_, &context.client), 0);
  ASSERT_EQ(hb_client_flush(context.client, Context::Flushed, &context), 0);
  EXPECT_EQ(context.destroyed, 0);
  ASSERT_TRUE(context.gone.WaitFor(1));
  EXPECT_THAT(context.gone.errors(), ElementsAre(0));
  Latch again;
  EXPECT_EQ(hb_client_flush(context.client, Latch::ClientDone, &again), EINVAL);
  EXPECT_EQ(again.calls(), 0U);
}

// The clients and admins of a connection reach their tables and user through it: its destroy is
// refused while one of them lives, and they go on working; once they are gone it goes.
TEST_F(HbGateTest, AConnectionIsNotDestroyedUnderItsLiveClientsAndAdmins) {
  hb_connection_t connection = nullptr;
  hb_client_t client = nullptr;
  ASSERT_NO_FATAL_FAILURE(ConnectWithClient(&connection, &client));
  hb_admin_t admin = nullptr;
  ASSERT_EQ(hb_admin_create(connection, &admin), 0);

  EXPECT_EQ(hb_connection_destroy(connection), EBUSY);
  Inbox inbox;
  ASSERT_EQ(
      hb_mutation_send(client, NewCellPut(kTable, "after"), Inbox::MutationDestroying, &inbox), 0);
  DestroyClient(client);
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.at(0).err, 0);

  EXPECT_EQ(hb_connection_destroy(connection), EBUSY) << "the admin is still live";
  EXPECT_EQ(hb_admin_table_exists(admin, nullptr, kTable), 0);
  ASSERT_EQ(hb_admin_destroy(admin, nullptr, nullptr), 0);
  EXPECT_EQ(hb_connection_destroy(connection), 0);
  EXPECT_EQ(hb_connection_destroy(connection), EINVAL);
}

// A scanner reaches its client at each next and at its destroy: the client's destroy is refused
// while one lives, and the scanner goes on reading; once it is destroyed the client goes.
TEST_F(HbGateTest, AClientIsNotDestroyedUnderItsLiveScanners) {
  hb_client_t client = nullptr;
  ASSERT_EQ(hb_client_create(connection_, &client), 0);
  hb_scanner_t scanner = ScannerOf(client);
  ASSERT_NE(scanner, nullptr);

  Latch refused;
  ASSERT_EQ(hb_client_destroy(client, Latch::ClientDone, &refused), 0);
  ASSERT_TRUE(refused.WaitFor(1));
  EXPECT_THAT(refused.errors(), ElementsAre(EBUSY));

  Inbox batches;
  ASSERT_EQ(hb_scanner_next(scanner, Inbox::Batch, &batches), 0);
  ASSERT_TRUE(batches.WaitFor(1));
  ASSERT_EQ(batches.at(0).err, 0);
  ASSERT_EQ(batches.at(0).batch.size(), 1U);
  EXPECT_EQ(KeyOf(batches.at(0).batch[0]), "stored");
  EXPECT_EQ(hb_result_destroy(batches.at(0).batch[0]), 0);
  Inbox scannerGone;
  ASSERT_EQ(hb_scanner_destroy(scanner, Inbox::ScannerGone, &scannerGone), 0);
  DestroyClient(client);
  ASSERT_TRUE(scannerGone.WaitFor(1));
}

// A result is the caller's until it destroys it, also past the client and the connection that
// gave it: the connection's destroy is refused with EBUSY while it lives, since it reaches its
// table through the connection.
TEST_F(HbGateTest, AConnectionIsNotDestroyedUnderTheResultsOfItsTables) {
  hb_connection_t connection = nullptr;
  hb_client_t client = nullptr;
  ASSERT_NO_FATAL_FAILURE(ConnectWithClient(&connection, &client));
  hb_get_t get = nullptr;
  ASSERT_EQ(hb_get_create(B("stored"), 6, &get), 0);
  ASSERT_EQ(hb_get_set_table(get, kTable, 2), 0);
  Inbox inbox;
  ASSERT_EQ(hb_get_send(client, get, Inbox::GetDestroying, &inbox), 0);
  ASSERT_TRUE(inbox.WaitFor(1));
  hb_result_t result = inbox.at(0).result;
  ASSERT_NE(result, nullptr);
  DestroyClient(client);
  EXPECT_EQ(hb_connection_destroy(connection), EBUSY);
  const byte_t* key = nullptr;
  size_t length = 0;
  EXPECT_EQ(hb_result_get_key(result, &key, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key), length), "stored");
  EXPECT_EQ(hb_result_destroy(result), 0);
  EXPECT_EQ(hb_result_destroy(result), EINVAL);
  EXPECT_EQ(hb_connection_destroy(connection), 0);
}

// The results of one scan batch share their hold on the table: destroyed one by one, on threads of
// their own, they keep the connection and the table until the last of them goes.
TEST_F(HbGateTest, AConnectionIsNotDestroyedUnderTheLastResultOfAScanBatch) {
  PutRows(kTable, {"stored1", "stored2", "stored3"});
  hb_connection_t connection = nullptr;
  hb_client_t client = nullptr;
  ASSERT_NO_FATAL_FAILURE(ConnectWithClient(&connection, &client));
  hb_scanner_t scanner = ScannerOf(client);
  ASSERT_NE(scanner, nullptr);
  Inbox batches;
  ASSERT_EQ(hb_scanner_next(scanner, Inbox::Batch, &batches), 0);
  ASSERT_TRUE(batches.WaitFor(1));
  const std::vector<hb_result_t> batch = batches.at(0).batch;
  ASSERT_EQ(batch.size(), 4U);
  Inbox scannerGone;
  ASSERT_EQ(hb_scanner_destroy(scanner, Inbox::ScannerGone, &scannerGone), 0);
  ASSERT_TRUE(scannerGone.WaitFor(1));
  DestroyClient(client);

  std::vector<std::thread> destroyers;
  for (size_t i = 0; i + 1 < batch.size(); ++i) {
    destroyers.emplace_back([result = batch[i]] { EXPECT_EQ(hb_result_destroy(result), 0); });
  }
  for (std::thread& destroyer : destroyers) destroyer.join();
  EXPECT_EQ(hb_connection_destroy(connection), EBUSY);
  // Naming a family reads the table that the last result still holds.
  const hb_cell_t* cell = nullptr;
  EXPECT_EQ(hb_result_get_cell(batch.back(), B("f1"), 2, B("q"), 1, &cell), 0);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(KeyOf(batch.back()), "stored3");
  EXPECT_EQ(hb_result_destroy(batch.back()), 0);
  EXPECT_EQ(hb_connection_destroy(connection), 0);
}

// Lengths that no caller's buffer has, such as a size_t that went negative, are refused before
// anything is read or allocated for them: E2BIG, as the put path answers a row of 2147483647 bytes
// or more, which such a key, name, qualifier or value alone would make.
TEST_F(HbGateTest, LengthsBeyondAnyRowAreRefusedBeforeAnythingIsReadOrAllocated) {
  hb_get_t get = live_[kGet];
  hb_put_t put = live_[kPut];
  hb_increment_t increment = live_[kIncrement];
  hb_scanner_t scanner = live_[kScanner];
  hb_result_t result = live_[kResult];
  hb_delete_t del = nullptr;
  ASSERT_EQ(hb_delete_create(B("never"), 5, &del), 0);
  void* made = nullptr;
  const hb_cell_t* cell = nullptr;
  const byte_t* bytes = B("f1q");

  const struct {
    const char* call;
    std::function<int32_t(size_t)> run;
  } cases[] = {
      {"hb_get_create", [&](size_t n) { return hb_get_create(bytes, n, &made); }},
      {"hb_put_create", [&](size_t n) { return hb_put_create(bytes, n, &made); }},
      {"hb_delete_create", [&](size_t n) { return hb_delete_create(bytes, n, &made); }},
      {"hb_increment_create", [&](size_t n) { return hb_increment_create(bytes, n, &made); }},
      {"hb_append_create", [&](size_t n) { return hb_append_create(bytes, n, &made); }},
      {"hb_coldesc_create", [&](size_t n) { return hb_coldesc_create(bytes, n, &made); }},
      {"hb_get_set_table", [&](size_t n) { return hb_get_set_table(get, "/t", n); }},
      {"hb_get_set_namespace", [&](size_t n) { return hb_get_set_namespace(get, "ns", n); }},
      {"hb_get_set_row", [&](size_t n) { return hb_get_set_row(get, bytes, n); }},
      {"hb_get_add_column family",
       [&](size_t n) { return hb_get_add_column(get, "f1", n, nullptr, 0); }},
      {"hb_get_add_column qualifier",
       [&](size_t n) { return hb_get_add_column(get, "f1", 2, bytes, n); }},
      {"hb_mutation_set_table", [&](size_t n) { return hb_mutation_set_table(put, "/t", n); }},
      {"hb_mutation_set_namespace",
       [&](size_t n) { return hb_mutation_set_namespace(put, "ns", n); }},
      {"hb_mutation_set_row", [&](size_t n) { return hb_mutation_set_row(put, bytes, n); }},
      {"hb_put_add_column family",
       [&](size_t n) { return hb_put_add_column(put, "f1", n, bytes, 1, bytes, 1); }},
      {"hb_put_add_column qualifier",
       [&](size_t n) { return hb_put_add_column(put, "f1", 2, bytes, n, bytes, 1); }},
      {"hb_put_add_ts_column value",
       [&](size_t n) { return hb_put_add_ts_column(put, "f1", 2, bytes, 1, bytes, n, 1); }},
      {"hb_put_add_cell family",
       [&](size_t n) {
         const hb_cell_t c = {.family = const_cast<byte_t*>(bytes), .family_len = n};
         return hb_put_add_cell(put, &c);
       }},
      {"hb_put_add_cell qualifier",
       [&](size_t n) {
         const hb_cell_t c = {.family = const_cast<byte_t*>(bytes),
                              .family_len = 2,
                              .qualifier = const_cast<byte_t*>(bytes),
                              .qualifier_len = n};
         return hb_put_add_cell(put, &c);
       }},
      {"hb_increment_add_column value",
       [&](size_t n) {
         const hb_cell_t c = {.family = const_cast<byte_t*>(bytes),
                              .family_len = 2,
                              .value = const_cast<byte_t*>(bytes),
                              .value_len = n};
         return hb_increment_add_column(increment, &c, 1);
       }},
      {"hb_delete_add_column family",
       [&](size_t n) { return hb_delete_add_column(del, "f1", n, nullptr, 0, 1); }},
      {"hb_delete_add_column qualifier",
       [&](size_t n) { return hb_delete_add_column(del, "f1", 2, bytes, n, 1); }},
      {"hb_delete_add_column_exact qualifier",
       [&](size_t n) { return hb_delete_add_column_exact(del, "f1", 2, bytes, n, 1); }},
      {"hb_result_get_cell family",
       [&](size_t n) { return hb_result_get_cell(result, bytes, n, bytes, 1, &cell); }},
      {"hb_result_get_cell qualifier",
       [&](size_t n) { return hb_result_get_cell(result, bytes, 2, bytes, n, &cell); }},
      {"hb_scanner_set_table", [&](size_t n) { return hb_scanner_set_table(scanner, "/t", n); }},
      {"hb_scanner_set_namespace",
       [&](size_t n) { return hb_scanner_set_namespace(scanner, "ns", n); }},
      {"hb_scanner_set_start_row",
       [&](size_t n) { return hb_scanner_set_start_row(scanner, bytes, n); }},
      {"hb_scanner_set_end_row",
       [&](size_t n) { return hb_scanner_set_end_row(scanner, bytes, n); }},
      {"hb_scanner_add_column family",
       [&](size_t n) { return hb_scanner_add_column(scanner, bytes, n, nullptr, 0); }},
      {"hb_scanner_add_column qualifier",
       [&](size_t n) { return hb_scanner_add_column(scanner, bytes, 2, bytes, n); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    for (const size_t n : {kHuge, SIZE_MAX, size_t{2147483647}}) {
      EXPECT_EQ(c.run(n), E2BIG) << n;
    }
    EXPECT_EQ(made, nullptr);
  }
  EXPECT_EQ(hb_mutation_destroy(del), 0);

  // What was refused left the handles as they were: the put still stores its one cell.
  Inbox sent;
  ASSERT_EQ(hb_mutation_send(client_, put, Inbox::Mutation, &sent), 0);
  Flush();
  ASSERT_TRUE(sent.WaitFor(1));
  EXPECT_THAT(ErrorsOf(sent), ElementsAre(0));
  EXPECT_THAT(RowCells(kTable, "never"), ElementsAre(testing::MatchesRegex("f1:q@[0-9]+=never")));
  const Delivery got = SendGet(
      kTable, "stored", [](hb_get_t g) { EXPECT_EQ(hb_get_set_row(g, B("f1q"), kHuge), E2BIG); });
  ASSERT_EQ(got.err, 0);
  EXPECT_EQ(KeyOf(got.result), "stored");
  EXPECT_EQ(hb_result_destroy(got.result), 0);
}

}  // namespace
}  // namespace vesk::fs::test
