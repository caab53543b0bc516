// Each misuse of the asynchronous interface, refused as the row objects and the Java natives refuse
// theirs: a handle whose send has not called back is neither sent again nor freed, a handle of
// another kind is told EINVAL, and a call from a callback is queued rather than waited for.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/program_id.h"
#include "dbserver.pb.h"
#include "hb_fixture.h"
#include "row_helpers.h"

namespace vesk::fs::test {
namespace {

using testing::ElementsAre;
using testing::MatchesRegex;

// Runs a table of misuses against a live cluster, where each entry is a lambda that makes its
// calls and returns an Outcome to compare with the expected one. To keep a handle in flight, a put
// is left unflushed and a get is held at the server until the misused call has returned. After
// each entry the rows stored so far are read back, so damage shows up at the entry that caused it.
// The last two entries are calls made from inside callbacks, which must succeed.
constexpr Procedure kGet{ProgramId::DBServer, GetProc};
constexpr char kTable[] = "/t";

// What a misuse came to: what the misused call returned, what its callbacks were told (none when
// it was refused at once), and what the send already in flight was told.
struct Outcome {
  // An expectation written as {EINVAL} sets only this field and leaves both lists empty, so it
  // also demands that the refused call ran no callback.
  int32_t returned = 0;
  std::vector<int32_t> told;
  std::vector<int32_t> first;
  bool operator==(const Outcome&) const = default;
  // GoogleTest finds this through the type's namespace and uses it to show both outcomes when a
  // comparison fails.
  friend void PrintTo(const Outcome& o, std::ostream* out) {
    *out << "returned " << o.returned << ", told " << testing::PrintToString(o.told)
         << ", first told " << testing::PrintToString(o.first);
  }
};

// Gives the errors that have arrived so far and does not wait, so a caller that expects a callback
// must wait for it first. An empty list means that none has come.
std::vector<int32_t> ErrorsOf(Inbox& inbox) {
  std::vector<int32_t> errors;
  for (const Delivery& d : inbox.deliveries()) errors.push_back(d.err);
  return errors;
}

class HbMisuseTest : public HbTest {
 protected:
  // The cluster is already up from the fixture's constructor, so the table can be made before
  // there is a connection. The base method must still run, since it fills client_ and admin_.
  void SetUp() override {
    cluster_.MakeTable(kTable, {.families = {{.name = "f1"}}});
    HbTest::SetUp();
  }

  // The caller owns the get and must destroy it, after its callback if it was sent. The checks are
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  static hb_get_t NewGet(const std::string& key) {
    hb_get_t get = nullptr;
    EXPECT_EQ(hb_get_create(B(Kept(key)), key.size(), &get), 0);
    EXPECT_EQ(hb_get_set_table(get, kTable, std::strlen(kTable)), 0);
    return get;
  }

  // Lets a get held at the server go on, and frees what its one callback brought.
  static void FinishGet(Fault& held, Inbox& first, hb_get_t get) {
    // The order matters: until the release no callback can come, and until the callback the get is
    // still busy and its destroy would return EBUSY. The delivery stays in the inbox afterwards,
    // but its result is gone, so callers read only the error.
    held.Release();
    ASSERT_TRUE(first.WaitFor(1));
    if (first.at(0).result != nullptr) {
      EXPECT_EQ(hb_result_destroy(first.at(0).result), 0);
    }
    EXPECT_EQ(hb_get_destroy(get), 0) << "once called back, the get is the caller's again";
  }
};

TEST_F(HbMisuseTest, EachMisuseIsRefusedAsOnTheOtherRoads) {
  // Rows that must be readable after each case; it starts with these two and grows by what each
  // case stores.
  std::vector<std::string> stored = {"a", "b"};
  PutRows(kTable, stored);
  // Handles of each kind to hand where another is asked for; neither is ever sent.
  hb_put_t put = NewCellPut(kTable, "never");
  hb_get_t get = NewGet("a");
  // The handle types convert to one another, so the compiler accepts a get where a result is asked
  // for, and only a check at run time can refuse it.
  hb_result_t noResult = get;
  const byte_t* key = nullptr;
  size_t keyLen = 0;

  // A refusal told through the callback, which runs on the caller before the call returns.
  const auto mutationSend = [&](hb_client_t client, hb_mutation_t mutation) {
    Inbox told;
    const int32_t returned = hb_mutation_send(client, mutation, Inbox::Mutation, &told);
    return Outcome{returned, ErrorsOf(told)};
  };
  const auto getSend = [&](hb_client_t client, hb_get_t g) {
    Inbox told;
    const int32_t returned = hb_get_send(client, g, Inbox::Get, &told);
    return Outcome{returned, ErrorsOf(told)};
  };

  const struct {
    const char* misuse;
    const char* call;
    Outcome expected;
    // Runs in the loop below, not while the table is built. The lambdas capture by reference and
    // share put, get and the fixture's handles, so a refused call must leave those usable for
    // later cases.
    std::function<Outcome()> run;
    // Rows this case adds to the table; left out where the case stores nothing.
    std::vector<std::string> stores = {};
  } cases[] = {
      {"a put sent again before its callback",
       "hb_mutation_send",
       {EBUSY, {}, {0}},
       [&] {
         hb_put_t again = NewCellPut(kTable, "again");
         // Separate inboxes tell the two sends apart: the accepted one must call back once, the
         // refused one not at all.
         Inbox first, second;
         EXPECT_EQ(hb_mutation_send(client_, again, Inbox::Mutation, &first), 0);
         // The flush comes only after this call. Flushing first would let the put finish, and the
         // second send would then no longer be a misuse.
         const int32_t returned = hb_mutation_send(client_, again, Inbox::Mutation, &second);
         Flush();
         EXPECT_TRUE(first.WaitFor(1));
         EXPECT_EQ(hb_mutation_destroy(again), 0);
         return Outcome{returned, ErrorsOf(second), ErrorsOf(first)};
       },
       {"again"}},
      {"a mutation destroyed while in flight",
       "hb_mutation_destroy",
       {EBUSY, {}, {0}},
       [&] {
         hb_put_t sent = NewCellPut(kTable, "destroyed");
         Inbox first;
         EXPECT_EQ(hb_mutation_send(client_, sent, Inbox::Mutation, &first), 0);
         // A refused destroy must leave the put whole, because the same handle is still written by
         // the flush and destroyed again below.
         const int32_t returned = hb_mutation_destroy(sent);
         Flush();
         EXPECT_TRUE(first.WaitFor(1));
         EXPECT_EQ(hb_mutation_destroy(sent), 0) << "once called back, the put is the caller's";
         return Outcome{returned, {}, ErrorsOf(first)};
       },
       {"destroyed"}},
      {"a get sent again while it is read",
       "hb_get_send",
       {EBUSY, {}, {0}},
       [&] {
         hb_get_t read = NewGet("a");
         // The hold is set before the send; set later, it could miss the request.
         Fault held = cluster_.HoldNext(kGet);
         Inbox first, second;
         EXPECT_EQ(hb_get_send(client_, read, Inbox::Get, &first), 0);
         // Waiting until the request has reached the server makes sure the get is in flight when
         // it is sent again.
         held.AwaitHits();
         const int32_t returned = hb_get_send(client_, read, Inbox::Get, &second);
         FinishGet(held, first, read);
         return Outcome{returned, ErrorsOf(second), ErrorsOf(first)};
       }},
      {"a get destroyed while it is read",
       "hb_get_destroy",
       {EBUSY, {}, {0}},
       [&] {
         hb_get_t read = NewGet("b");
         Fault held = cluster_.HoldNext(kGet);
         Inbox first;
         EXPECT_EQ(hb_get_send(client_, read, Inbox::Get, &first), 0);
         held.AwaitHits();
         const int32_t returned = hb_get_destroy(read);
         FinishGet(held, first, read);
         return Outcome{returned, {}, ErrorsOf(first)};
       }},

      {"a get as the mutation",
       "hb_mutation_send",
       {EINVAL},
       [&] { return mutationSend(client_, get); }},
      {"an admin as the client",
       "hb_mutation_send",
       {EINVAL},
       [&] { return mutationSend(admin_, put); }},
      {"a get as the mutation",
       "hb_mutation_set_table",
       {EINVAL},
       [&] { return Outcome{hb_mutation_set_table(get, kTable, 2)}; }},
      {"a get as the mutation",
       "hb_mutation_destroy",
       {EINVAL},
       [&] { return Outcome{hb_mutation_destroy(get)}; }},
      {"a put as the get", "hb_get_send", {EINVAL}, [&] { return getSend(client_, put); }},
      {"an admin as the client", "hb_get_send", {EINVAL}, [&] { return getSend(admin_, get); }},
      {"a put as the get",
       "hb_get_set_table",
       {EINVAL},
       [&] { return Outcome{hb_get_set_table(put, kTable, 2)}; }},
      {"a put as the get",
       "hb_get_destroy",
       {EINVAL},
       [&] { return Outcome{hb_get_destroy(put)}; }},
      {"an admin as the client",
       "hb_scanner_create",
       {EINVAL},
       [&] {
         hb_scanner_t scanner = nullptr;
         return Outcome{hb_scanner_create(admin_, &scanner)};
       }},
      {"a get as the scanner",
       "hb_scanner_set_table",
       {EINVAL},
       [&] { return Outcome{hb_scanner_set_table(get, kTable, 2)}; }},
      {"a get as the scanner",
       "hb_scanner_next",
       {EINVAL},
       [&] {
         Inbox told;
         const int32_t returned = hb_scanner_next(get, Inbox::Batch, &told);
         return Outcome{returned, ErrorsOf(told)};
       }},
      {"a client as the scanner",
       "hb_scanner_destroy",
       {EINVAL},
       [&] {
         Inbox told;
         const int32_t returned = hb_scanner_destroy(client_, Inbox::ScannerGone, &told);
         return Outcome{returned, ErrorsOf(told)};
       }},
      {"a get as the result",
       "hb_result_get_key",
       {EINVAL},
       [&] { return Outcome{hb_result_get_key(noResult, &key, &keyLen)}; }},
      {"a get as the result",
       "hb_result_destroy",
       {EINVAL},
       [&] { return Outcome{hb_result_destroy(noResult)}; }},
      {"an admin as the client",
       "hb_client_flush",
       {EINVAL},
       [&] {
         Latch told;
         const int32_t returned = hb_client_flush(admin_, Latch::ClientDone, &told);
         return Outcome{returned, told.errors()};
       }},
      {"an admin as the client",
       "hb_client_destroy",
       {EINVAL},
       [&] {
         Latch told;
         // The refusal must not harm admin_: later cases still pass it, and TearDown destroys it
         // properly.
         const int32_t returned = hb_client_destroy(admin_, Latch::ClientDone, &told);
         return Outcome{returned, told.errors()};
       }},
      {"a client as the admin",
       "hb_admin_destroy",
       {EINVAL},
       [&] {
         Latch told;
         const int32_t returned = hb_admin_destroy(client_, Latch::AdminDone, &told);
         return Outcome{returned, told.errors()};
       }},
      {"a client as the admin",
       "hb_admin_table_exists",
       {EINVAL},
       [&] { return Outcome{hb_admin_table_exists(client_, nullptr, kTable)}; }},
      {"a client as the family",
       "hb_coldesc_destroy",
       {EINVAL},
       [&] { return Outcome{hb_coldesc_destroy(client_)}; }},
      {"an admin as the connection",
       "hb_client_create",
       {EINVAL},
       [&] {
         hb_client_t client = nullptr;
         return Outcome{hb_client_create(admin_, &client)};
       }},
      {"a client as the connection",
       "hb_connection_destroy",
       {EINVAL},
       [&] { return Outcome{hb_connection_destroy(client_)}; }},

      // The get is held at the server, so the put's callback returns while the get it sent is still
      // out: the call was queued, not waited for.
      {"a get sent from a put's callback",
       "hb_get_send",
       {0, {0}, {0}},
       [&] {
         // The callback is a plain C function, so all it needs travels in this object as its
         // context. The object lives on the test's stack and must outlast both the put's callback
         // and the get's.
         struct FromCallback {
           hb_client_t client;
           hb_get_t read = NewGet("a");
           // Set by the callback and read by the test; -1 shows that the callback never got as far
           // as sending.
           std::atomic<int32_t> returned = -1;
           Inbox first, told;
           static void Done(int32_t err, hb_client_t, hb_mutation_t mutation, hb_result_t,
                            void* ctx) {
             auto* self = static_cast<FromCallback*>(ctx);
             EXPECT_EQ(hb_mutation_destroy(mutation), 0);
             self->returned = hb_get_send(self->client, self->read, Inbox::Get, &self->told);
             // Comes last, because the test waits on this inbox and then relies on `returned`
             // being set.
             self->first.Add({.err = err});
           }
         } calling{client_};
         // Set before the put goes out, since the get is sent from the put's callback, at a moment
         // the test does not control.
         Fault held = cluster_.HoldNext(kGet);
         EXPECT_EQ(hb_mutation_send(client_, NewCellPut(kTable, "from-put"), FromCallback::Done,
                                    &calling),
                   0);
         Flush();
         EXPECT_TRUE(calling.first.WaitFor(1));
         held.AwaitHits();
         EXPECT_EQ(calling.told.size(), 0U) << "the get is still held at the server";
         FinishGet(held, calling.told, calling.read);
         return Outcome{calling.returned, ErrorsOf(calling.told), ErrorsOf(calling.first)};
       },
       {"from-put"}},
      {"a put and a flush sent from a get's callback",
       "hb_mutation_send, hb_client_flush",
       {0, {0, 0}, {0}},
       [&] {
         struct FromCallback {
           hb_client_t client;
           std::atomic<int32_t> returned = -1;
           Inbox first, put;
           Latch flushed;
           static void Done(int32_t err, hb_client_t, hb_get_t get, hb_result_t result, void* ctx) {
             auto* self = static_cast<FromCallback*>(ctx);
             EXPECT_EQ(hb_get_destroy(get), 0);
             if (result != nullptr) {
               EXPECT_EQ(hb_result_destroy(result), 0);
             }
             const int32_t sent = hb_mutation_send(self->client, NewCellPut(kTable, "from-get"),
                                                   Inbox::MutationDestroying, &self->put);
             // The flush is asked for after the put is sent, so it covers that put. The two codes
             // are joined with a bitwise or, which is 0 only if both are 0; 0 and 22, for example,
             // give 22.
             self->returned =
                 sent | hb_client_flush(self->client, Latch::ClientDone, &self->flushed);
             self->first.Add({.err = err});
           }
         } calling{client_};
         EXPECT_EQ(hb_get_send(client_, NewGet("b"), FromCallback::Done, &calling), 0);
         EXPECT_TRUE(calling.first.WaitFor(1));
         // The put's and the flush's callbacks both write into `calling`, so both must have come
         // before the lambda returns and the object goes away.
         EXPECT_TRUE(calling.put.WaitFor(1));
         EXPECT_TRUE(calling.flushed.WaitFor(1));
         // The put's error is listed first and the flush's after it, so the outcome does not
         // depend on which callback came first.
         std::vector<int32_t> told = ErrorsOf(calling.put);
         for (int32_t err : calling.flushed.errors()) told.push_back(err);
         return Outcome{calling.returned, told, ErrorsOf(calling.first)};
       },
       {"from-get"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.misuse) + ", " + c.call);
    EXPECT_EQ(c.run(), c.expected);
    // Added after the run and before the reads, so the first case is checked against a, b and
    // again, and later ones against those rows as well.
    stored.insert(stored.end(), c.stores.begin(), c.stores.end());
    // Nothing stored is lost or torn by the misuse, and nothing refused was stored.
    for (const std::string& row : stored) {
      EXPECT_THAT(RowCells(kTable, row), ElementsAre(MatchesRegex("f1:q@[0-9]+=" + row))) << row;
    }
    // An empty list means that the get succeeded and brought a result without cells; a failed get
    // or a missing result would give one entry of text.
    EXPECT_EQ(RowCells(kTable, "never"), std::vector<std::string>{}) << "never sent";
  }
  // Both handles were passed as the wrong kind many times and never sent, so they must still be
  // whole and free to destroy.
  EXPECT_EQ(hb_mutation_destroy(put), 0);
  EXPECT_EQ(hb_get_destroy(get), 0);
}

}  // namespace
}  // namespace vesk::fs::test
