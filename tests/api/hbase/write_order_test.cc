// One writer's puts and deletes of a key take effect in the order it made them, however its
// mutations are spread over the workers and its rows over put buffers in flight together.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/program_id.h"
#include "client/settings.h"
#include "dbserver.pb.h"
#include "hb_fixture.h"
#include "row_helpers.h"
#include "rpc/rpc_binding.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace vesk::fs::test {
namespace {

constexpr char kTable[] = "/t";
constexpr Procedure kPut{ProgramId::DBServer, PutProc};
constexpr char kAbsent[] = "(absent)";

// A mutation's bytes, which it refers to until its callback, and where that callback reports.
struct Sent {
  std::string key;
  std::string value;
  Latch* done = nullptr;
  int32_t* outcome = nullptr;  // Where the error goes too, when given.

  static void Complete(int32_t err, hb_client_t, hb_mutation_t mutation, hb_result_t result,
                       void* context) {
    std::unique_ptr<Sent> sent(static_cast<Sent*>(context));
    if (result != nullptr) hb_result_destroy(result);
    hb_mutation_destroy(mutation);
    if (sent->outcome != nullptr) *sent->outcome = err;
    sent->done->Done(err);
  }
};

// f1:q of one cell, for appends and increments.
hb_cell_t CellOfQ(const std::string& value) {
  hb_cell_t cell = {};
  cell.family = const_cast<byte_t*>(B("f1"));
  cell.family_len = 2;
  cell.qualifier = const_cast<byte_t*>(B("q"));
  cell.qualifier_len = 1;
  cell.value = const_cast<byte_t*>(B(value));
  cell.value_len = value.size();
  return cell;
}

// A small counter as its cell holds it: 8 bytes, least significant first.
std::string Counter(char value) {
  std::string bytes(8, '\0');
  bytes[0] = value;
  return bytes;
}

class HbWriteOrderTest : public HbTest {
 protected:
  // `poolThreads` workers; a put buffer holds a handful of rows, so that many are in flight.
  explicit HbWriteOrderTest(int poolThreads = 1, uint64_t bufferBytes = 1 << 10)
      : poolThreads_(poolThreads) {
    Settings().TARGET_PUTBUFFER_SIZE = bufferBytes;
  }
  ~HbWriteOrderTest() override { Settings().TARGET_PUTBUFFER_SIZE = 128 << 10; }

  void SetUp() override {
    cluster_.home().Write(
        "conf/dbclient.conf",
        "fs.vesk.pool.threads=" + std::to_string(poolThreads_) + "\nfs.vesk.threads=8\n");
    cluster_.WriteCoreSite(coreSite_);
    cluster_.MakeTable(kTable, {.splitKeys = {"m"}, .families = {{.name = "f1"}}});
    HbTest::SetUp();
  }

  // Sends a put of f1:q (an empty value sends a row delete); its callback reports to `done`, and
  // its error to `*outcome` when given.
  void Send(const std::string& key, const std::string& value, bool bufferable, Latch* done,
            int32_t* outcome = nullptr) {
    auto* sent = new Sent{key, value, done, outcome};
    hb_mutation_t mutation = nullptr;
    if (value.empty()) {
      ASSERT_EQ(hb_delete_create(B(sent->key), sent->key.size(), &mutation), 0);
    } else {
      ASSERT_EQ(hb_put_create(B(sent->key), sent->key.size(), &mutation), 0);
      ASSERT_EQ(hb_put_add_column(mutation, "f1", 2, B("q"), 1, B(sent->value), sent->value.size()),
                0);
    }
    ASSERT_EQ(hb_mutation_set_table(mutation, kTable, 2), 0);
    ASSERT_EQ(hb_mutation_set_bufferable(mutation, bufferable ? 1 : 0), 0);
    ASSERT_EQ(hb_mutation_send(client_, mutation, Sent::Complete, sent), 0);
  }

  // Sends an append of `value` to f1:q, or an increment of it by `amount` when that is not 0.
  void SendAppendOrIncrement(const std::string& key, const std::string& value, int64_t amount,
                             Latch* done, int32_t* outcome = nullptr) {
    auto* sent = new Sent{key, value, done, outcome};
    const hb_cell_t cell = CellOfQ(sent->value);
    hb_mutation_t mutation = nullptr;
    if (amount != 0) {
      ASSERT_EQ(hb_increment_create(B(sent->key), sent->key.size(), &mutation), 0);
      ASSERT_EQ(hb_increment_add_column(mutation, &cell, amount), 0);
    } else {
      ASSERT_EQ(hb_append_create(B(sent->key), sent->key.size(), &mutation), 0);
      ASSERT_EQ(hb_append_add_column(mutation, &cell), 0);
    }
    ASSERT_EQ(hb_mutation_set_table(mutation, kTable, 2), 0);
    ASSERT_EQ(hb_mutation_send(client_, mutation, Sent::Complete, sent), 0);
  }

  // A put of the other tablet, sent by the one worker after the mutations before it were handed
  // on: once it is answered, their buffers have been queued long since, or wait their turn.
  void SendBehind() {
    Latch other;
    Send("z-row", "z", false, &other);
    ASSERT_TRUE(other.WaitFor(1));
  }

  // The value of f1:q as a get reads it, kAbsent when the row has none.
  std::string ValueOf(const std::string& key) {
    const std::vector<std::string> cells = RowCells(kTable, key);
    if (cells.empty()) return kAbsent;
    const size_t value = cells.front().find('=');
    // Otherwise "error N", or "no result".
    return value == std::string::npos ? cells.front() : cells.front().substr(value + 1);
  }

  const int poolThreads_;
  // Buffers go when they are full or flushed, not by age.
  std::map<std::string, std::string> coreSite_ = {{"db.vesk.putbuffer.threshold.sec", "600"}};
};

// One worker, so that the mutations reach the buffers in the order sent: what is left is the
// order in which buffers of one key range reach the tablet.
TEST_F(HbWriteOrderTest, AKeyOverwrittenAmongFillerRowsKeepsItsLastValue) {
  const struct {
    const char* name;
    std::function<void(Cluster&)> fault;
  } cases[] = {
      {"no fault", [](Cluster&) {}},
      // The oldest buffer waits out a back-off while the younger ones are written.
      {"first put answered 11", [](Cluster& c) { c.ScriptPutRowStatuses({EAGAIN}, 1); }},
  };
  constexpr int kOverwrites = 200;
  for (const auto& [name, fault] : cases) {
    SCOPED_TRACE(name);
    const std::string key = std::string("key-") + name;
    fault(cluster_);
    Latch done;
    for (int i = 0; i < kOverwrites; ++i) {
      for (int f = 0; f < 3; ++f) {
        Send("filler-" + std::to_string(i * 3 + f), std::string(200, 'x'), true, &done);
      }
      Send(key, "v" + std::to_string(i), true, &done);
    }
    Flush();
    ASSERT_TRUE(done.WaitFor(kOverwrites * 4));
    EXPECT_THAT(done.errors(), testing::Each(0));
    EXPECT_GT(cluster_.Count(kPut), 20u);  // The rows went in many buffers.
    EXPECT_EQ(ValueOf(key), "v" + std::to_string(kOverwrites - 1));
    cluster_.ClearFaults();
    cluster_.ForgetRequests();
  }
}

// The put's buffer is held at the server before it is carried out; the delete's, of the same
// row, must not overtake it.
TEST_F(HbWriteOrderTest, ADeleteIsNotUndoneByAnOlderPutOfTheRowHeldAtTheServer) {
  Fault held = cluster_.HoldNext(kPut);
  Latch put;
  Send("a-row", "old", false, &put);
  held.AwaitHits();
  Latch deleted;
  Send("a-row", "", false, &deleted);
  SendBehind();
  held.Release();
  ASSERT_TRUE(put.WaitFor(1));
  ASSERT_TRUE(deleted.WaitFor(1));
  EXPECT_EQ(put.errors(), std::vector<int32_t>{0});
  EXPECT_EQ(deleted.errors(), std::vector<int32_t>{0});
  EXPECT_EQ(ValueOf("a-row"), kAbsent);
  EXPECT_EQ(ValueOf("z-row"), "z");
}

// A call held at the server past its time-out is given up there too. Its copy and the later call
// of the row are acknowledged; when the hold is let go, the first copy is not carried out behind
// them. An increment given up may end ETIMEDOUT (not known), and then counts at most once.
TEST_F(HbWriteOrderTest, ACallHeldPastItsTimeoutDoesNotLandAfterALaterOne) {
  constexpr Procedure kIncrement{ProgramId::DBServer, IncrementProc};
  const int timeout = RpcBinding::timeoutSeconds_;
  RpcBinding::timeoutSeconds_ = 1;
  const struct {
    const char* name;
    Procedure procedure;
    int64_t amount;  // 0: a put of the value.
  } cases[] = {{"put", kPut, 0}, {"increment", kIncrement, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("held-") + c.name;
    const auto send = [&](const std::string& value, int32_t* outcome) {
      Latch done;
      c.amount == 0 ? Send(key, value, false, &done, outcome)
                    : SendAppendOrIncrement(key, "", c.amount, &done, outcome);
      ASSERT_TRUE(done.WaitFor(1));
    };
    int32_t first = -1;
    send("A", &first);
    ASSERT_EQ(first, 0);
    Fault held = cluster_.HoldNext(c.procedure);
    int32_t given = -1;
    send("B", &given);
    ASSERT_EQ(held.hits(), 1);
    int32_t last = -1;
    send("C", &last);
    EXPECT_EQ(last, 0);
    held.Release();
    ASSERT_TRUE(WaitFor([&] { return held.unsettled() == 0; }));
    if (c.amount == 0) {
      EXPECT_EQ(given, 0);
      EXPECT_EQ(ValueOf(key), "C");
    } else {
      EXPECT_THAT(given, testing::AnyOf(0, ETIMEDOUT));
      EXPECT_EQ(ValueOf(key), Counter(given == 0 ? 3 : 2));
    }
  }
  RpcBinding::timeoutSeconds_ = timeout;
}

// The server carries the call out and its reply is lost. A second copy would count or append
// again, so the call is not sent again: it ends ETIMEDOUT, its outcome not known, and the row
// holds its effect once.
TEST_F(HbWriteOrderTest, AnIncrementOrAppendWhoseReplyIsLostIsNotAppliedTwice) {
  const struct {
    const char* name;
    Procedure procedure;
    std::string before;
    int64_t amount;  // 0: an append of "B".
    std::string after;
  } cases[] = {{"increment", {ProgramId::DBServer, IncrementProc}, Counter(1), 1, Counter(2)},
               {"append", {ProgramId::DBServer, AppendProc}, "A", 0, "AB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("lost-") + c.name;
    Latch put;
    Send(key, c.before, false, &put);
    ASSERT_TRUE(put.WaitFor(1));
    Fault dropped = cluster_.DropNextReply(c.procedure);
    Latch done;
    int32_t outcome = -1;
    SendAppendOrIncrement(key, "B", c.amount, &done, &outcome);
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_EQ(outcome, ETIMEDOUT);
    EXPECT_EQ(dropped.hits(), 1);
    EXPECT_EQ(ValueOf(key), c.after);
    EXPECT_EQ(cluster_.Count(c.procedure), 1u);
    cluster_.ForgetRequests();
  }
}

// A client that gives a call up after its third try.
class HbSoftMountTest : public HbWriteOrderTest {
 protected:
  HbSoftMountTest() { coreSite_["fs.vesk.hardmount"] = "false"; }
};

// Each of the put's three tries is stored and loses its reply. The put is not told that it failed,
// since it may have been stored: ETIMEDOUT, its outcome not known, as a get then shows.
TEST_F(HbSoftMountTest, APutWhoseTriesLostTheirRepliesIsNotToldItFailed) {
  Fault dropped = cluster_.DropNextReply({ProgramId::DBServer, PutProc}, 3);
  Latch done;
  int32_t outcome = -1;
  Send("lost", "v", false, &done, &outcome);
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(outcome, ETIMEDOUT);
  EXPECT_EQ(dropped.hits(), 3);
  EXPECT_EQ(ValueOf("lost"), "v");
}

// The put's buffer is answered stale by its tablet, which the lookup after it still names, once
// or again and again; the overwrite's buffer waits behind it meanwhile. The put is sent again
// before the overwrite goes.
TEST_F(HbWriteOrderTest, AnOverwriteIsNotUndoneByAnOlderPutAnsweredStale) {
  constexpr Procedure kTabletLookup{ProgramId::DBServer, TabletLookupProc};
  Latch warm;  // The key's tablet is cached, so that the put's lookup follows the stale answer.
  Send("a-row", "v0", false, &warm);
  ASSERT_TRUE(warm.WaitFor(1));
  for (const int stale : {1, 2, 4}) {
    SCOPED_TRACE(std::to_string(stale) + " stale answers");
    cluster_.FailNext(kPut, ESTALE);
    Fault lookup = cluster_.HoldNext(kTabletLookup);
    Latch first;
    Send("a-row", "v1", false, &first);
    lookup.AwaitHits();
    Latch second;
    Send("a-row", "v2", false, &second);
    SendBehind();
    if (stale > 1) cluster_.FailNext(kPut, ESTALE, stale - 1);  // The put's next sends.
    lookup.Release();
    ASSERT_TRUE(first.WaitFor(1));
    ASSERT_TRUE(second.WaitFor(1));
    EXPECT_EQ(first.errors(), std::vector<int32_t>{0});
    EXPECT_EQ(second.errors(), std::vector<int32_t>{0});
    EXPECT_EQ(ValueOf("a-row"), "v2");
    cluster_.ClearFaults();
  }
}

// The put's buffer is answered stale by its tablet, which its lookup still names, on every send
// until the flush gives up. An overwrite waiting meanwhile in a later buffer goes then: the put
// fails rather than be sent again over it. One in the same buffer fails with it, and both are sent
// again in their order.
TEST_F(HbWriteOrderTest, AnOverwriteIsNotUndoneByAnOlderPutWhoseBufferFailedStale) {
  constexpr Procedure kTabletLookup{ProgramId::DBServer, TabletLookupProc};
  constexpr int kSendsOfAFailedFlush = 12;
  const struct {
    const char* name;
    bool sameBuffer;
    int32_t firstErr;
  } cases[] = {{"later buffer", false, ESTALE}, {"same buffer", true, 0}};
  Latch warm;  // Both tablets are cached, so that only the put's buffer meets a lookup or a put.
  Send("a-row", "v0", false, &warm);
  Send("z-row", "z", false, &warm);
  ASSERT_TRUE(warm.WaitFor(2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_.ForgetRequests();
    cluster_.FailNext(kPut, ESTALE, kSendsOfAFailedFlush);
    Latch first;
    int32_t firstErr = -1;
    Latch second;
    if (c.sameBuffer) {
      Send("a-row", "one", true, &first, &firstErr);
      Send("a-row", "two", true, &second);
      Flush();
    } else {
      Fault lookup = cluster_.HoldNext(kTabletLookup);  // The one after the first stale answer.
      Send("a-row", "one", false, &first, &firstErr);
      lookup.AwaitHits();
      Send("a-row", "two", false, &second);
      // The one worker reads this after it has handed the overwrite to its buffer.
      EXPECT_EQ(ValueOf("z-row"), "z");
      lookup.Release();
    }
    ASSERT_TRUE(first.WaitFor(1));
    ASSERT_TRUE(second.WaitFor(1));
    EXPECT_EQ(firstErr, c.firstErr);
    EXPECT_EQ(second.errors(), std::vector<int32_t>{0});
    EXPECT_EQ(ValueOf("a-row"), "two");
    // The failed buffer's sends, and the overwrite's alone: the put was not sent again.
    if (!c.sameBuffer) {
      EXPECT_EQ(cluster_.Count(kPut), kSendsOfAFailedFlush + 1u);
    }
    cluster_.ClearFaults();
  }
}

// The row's put waits in its buffer when an append or increment of the row comes, which writes
// the buffer first; that flush is answered stale until it gives up. The put fails, or takes effect
// before the call: it is not sent again over what the call made of the row.
TEST_F(HbWriteOrderTest, ACallIsNotUndoneByAnOlderPutWhoseBufferFailedStale) {
  constexpr int kSendsOfAFailedFlush = 12;
  const std::string two = Counter(2);
  const std::string five = Counter(5);
  const std::string three = Counter(3);
  const std::string six = Counter(6);
  const struct {
    const char* name;
    std::string before, put;
    int64_t amount;  // 0: an append of "cd".
    std::string afterFailedPut, afterPut;
  } cases[] = {{"append", "xy", "ab", 0, "xycd", "abcd"}, {"increment", two, five, 1, three, six}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("call-") + c.name;
    Latch warm;
    Send(key, c.before, false, &warm);
    ASSERT_TRUE(warm.WaitFor(1));
    cluster_.FailNext(kPut, ESTALE, kSendsOfAFailedFlush);
    Latch put;
    int32_t putErr = -1;
    Send(key, c.put, true, &put, &putErr);
    Latch call;
    SendAppendOrIncrement(key, "cd", c.amount, &call);
    ASSERT_TRUE(put.WaitFor(1));
    ASSERT_TRUE(call.WaitFor(1));
    EXPECT_EQ(call.errors(), std::vector<int32_t>{0});
    EXPECT_THAT(putErr, testing::AnyOf(0, ESTALE));
    EXPECT_EQ(ValueOf(key), putErr == 0 ? c.afterPut : c.afterFailedPut) << "put " << putErr;
    cluster_.ClearFaults();
  }
}

// Two mutations of a key share a buffer. The server asks for the first again and stores the
// second: the second is sent again after it, or the retry would undo it.
TEST_F(HbWriteOrderTest, ARowAskedForAgainDoesNotOvertakeTheLaterRowOfItsKeyStoredBesideIt) {
  const struct {
    const char* name;
    const char* second;  // Empty: a delete of the row.
    const char* expected;
  } cases[] = {{"overwrite", "v2", "v2"}, {"delete", "", kAbsent}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("row-") + c.name;
    cluster_.ForgetRequests();
    cluster_.ScriptPutRowStatuses({EAGAIN, 0}, 1);
    Latch done;
    Send(key, "v1", true, &done);
    Send(key, c.second, true, &done);
    Flush();
    ASSERT_TRUE(done.WaitFor(2));
    EXPECT_THAT(done.errors(), testing::Each(0));
    EXPECT_EQ(cluster_.Count(kPut), 2u);  // One buffer, and its retry.
    EXPECT_EQ(ValueOf(key), c.expected);
  }
}

// An increment or an append is a call of its own, made at once; the row's earlier put still in
// its buffer must be written before it, or the put overwrites what the call made of it.
TEST_F(HbWriteOrderTest, AnIncrementOrAppendAppliesToTheRowsBufferedPut) {
  const std::string five = Counter(5);
  const std::string six = Counter(6);
  const struct {
    const char* name;
    std::string put;
    std::function<hb_mutation_t(const std::string& key, const hb_cell_t& cell)> make;
    std::string expected;
  } cases[] = {
      {"increment", five,
       [](const std::string& key, const hb_cell_t& cell) {
         hb_increment_t inc = nullptr;
         EXPECT_EQ(hb_increment_create(B(key), key.size(), &inc), 0);
         EXPECT_EQ(hb_increment_add_column(inc, &cell, 1), 0);
         return static_cast<hb_mutation_t>(inc);
       },
       six},
      {"append", "ab",
       [](const std::string& key, const hb_cell_t& cell) {
         hb_append_t append = nullptr;
         EXPECT_EQ(hb_append_create(B(key), key.size(), &append), 0);
         EXPECT_EQ(hb_append_add_column(append, &cell), 0);
         return static_cast<hb_mutation_t>(append);
       },
       "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("row-") + c.name;
    Latch done;
    Send(key, c.put, /*bufferable=*/true, &done);
    const std::string value = "cd";  // Read when the call is made, after the send.
    const hb_cell_t cell = CellOfQ(value);
    hb_mutation_t mutation = c.make(key, cell);
    ASSERT_EQ(hb_mutation_set_table(mutation, kTable, 2), 0);
    auto* sent = new Sent{key, "", &done};
    ASSERT_EQ(hb_mutation_send(client_, mutation, Sent::Complete, sent), 0);
    Flush();
    ASSERT_TRUE(done.WaitFor(2));
    EXPECT_THAT(done.errors(), testing::Each(0));
    EXPECT_EQ(ValueOf(key), c.expected);
  }
}

// Ten workers and buffers that hold everything: what is left is the order in which the workers
// hand one thread's mutations of a key to the buffers.
class HbSendOrderTest : public HbWriteOrderTest {
 protected:
  HbSendOrderTest() : HbWriteOrderTest(/*poolThreads=*/10, /*bufferBytes=*/128 << 10) {}
};

TEST_F(HbSendOrderTest, MutationsOfOneKeyFromOneThreadReachTheBuffersInTheOrderSent) {
  constexpr int kRounds = 40;
  int wrong = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "k" + std::to_string(round);
    Latch done;
    Send(key, "old", true, &done);
    Send(key, "new", true, &done);
    // And a row put and then deleted.
    Send(key + "-gone", "here", true, &done);
    Send(key + "-gone", "", true, &done);
    Flush();
    ASSERT_TRUE(done.WaitFor(4));
    EXPECT_THAT(done.errors(), testing::Each(0));
    if (ValueOf(key) != "new") ++wrong;
    if (ValueOf(key + "-gone") != kAbsent) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "of " << 2 * kRounds << " keys";
}

// Several writers, each the only one of its keys, put, overwrite and delete them through buffers
// small enough to be in flight together, while the tablets hold replies, ask for retries, and
// split. Each key ends as its writer left it.
class HbWritersUnderFaultsTest : public HbWriteOrderTest {
 protected:
  HbWritersUnderFaultsTest() : HbWriteOrderTest(/*poolThreads=*/10, /*bufferBytes=*/2 << 10) {}
};

// A put is held at the server, and the calls behind it on its connection wait their turn, as on a
// server that carries out one connection's requests in order. The put times out, and its
// connection closes with all of them: the server drops those it had not carried out. Each put is
// sent again and lands once. An increment or an append of the put's tablet waits behind the put
// in the client and never goes out: it is sent again and counts once. One of the other tablet that
// goes out and waits at the server is not sent again, ends ETIMEDOUT and never counts.
TEST_F(HbWritersUnderFaultsTest, CallsBehindOneGivenUpOnTheirConnectionTakeEffectOnce) {
  // Both tablets on one server, so that their calls share its connection.
  const std::vector<Tablet> tablets = cluster_.TabletsOf(kTable);
  cluster_.MoveTablet(kTable, tablets.back().start, tablets.front().fid.cid);
  const int timeout = RpcBinding::timeoutSeconds_.exchange(1);
  const struct {
    const char* prefix;
    bool wentOut;
  } cases[] = {{"a-", false}, {"z-", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string p = c.prefix;
    Latch before;
    Send(p + "append", "A", false, &before);
    ASSERT_TRUE(before.WaitFor(1));
    Fault held = cluster_.HoldNextWithItsLine(kPut);
    Latch put;
    int32_t heldPut = -1;
    Send("a-held", p, false, &put, &heldPut);
    held.AwaitHits();
    Latch behind;
    int32_t putBehind = -1, increment = -1, append = -1;
    Send("a-behind", p, false, &behind, &putBehind);
    SendAppendOrIncrement(p + "count", "", 1, &behind, &increment);
    SendAppendOrIncrement(p + "append", "B", 0, &behind, &append);
    ASSERT_TRUE(behind.WaitFor(3));
    ASSERT_TRUE(put.WaitFor(1));
    held.Release();
    ASSERT_TRUE(WaitFor([&] { return held.unsettled() == 0; }));
    EXPECT_EQ(heldPut, 0);
    EXPECT_EQ(putBehind, 0);
    EXPECT_EQ(ValueOf("a-held"), p);
    EXPECT_EQ(ValueOf("a-behind"), p);
    // Those of the other tablet go out in turn: the first waits at the server, and any behind it
    // in the client is sent again.
    if (c.wentOut) {
      EXPECT_EQ(increment, ETIMEDOUT);
    }
    EXPECT_THAT(increment, testing::AnyOf(0, ETIMEDOUT));
    EXPECT_THAT(append, testing::AnyOf(0, ETIMEDOUT));
    EXPECT_EQ(ValueOf(p + "count"), increment == 0 ? Counter(1) : kAbsent);
    EXPECT_EQ(ValueOf(p + "append"), append == 0 ? "AB" : "A");
  }
  RpcBinding::timeoutSeconds_ = timeout;
}

TEST_F(HbWritersUnderFaultsTest, EachKeyEndsAsItsOneWriterLeftIt) {
  constexpr int kWriters = 4;
  constexpr int kKeysEach = 12;
  constexpr int kSteps = 400;
  const std::string kPadding(100, '.');  // About twenty rows to a buffer.
  std::vector<std::map<std::string, std::string>> last(kWriters);
  std::atomic<int> stepsDone = 0;
  Latch done;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 dice(1000 + w);
      for (int step = 0; step < kSteps; ++step) {
        char key[16];
        // Keys of every writer on both sides of each split.
        std::snprintf(key, sizeof key, "%c%02d-w%d", "dhpx"[step % 4],
                      static_cast<int>(dice() % kKeysEach), w);
        const bool remove = dice() % 5 == 0;
        const std::string value =
            remove ? "" : "w" + std::to_string(w) + "s" + std::to_string(step) + kPadding;
        last[w][key] = remove ? kAbsent : value;
        Send(key, value, dice() % 8 != 0, &done);
        ++stepsDone;
      }
    });
  }
  const auto after = [&](int steps) {
    while (stepsDone < steps) std::this_thread::yield();
  };
  after(kWriters * kSteps / 8);
  Fault heldReplies = cluster_.HoldNextReply(kPut, 3);
  cluster_.ScriptPutRowStatuses({0, EAGAIN, ERANGE, EAGAIN, 0}, 6);
  after(kWriters * kSteps / 4);
  cluster_.SplitTablet(kTable, "f");
  after(kWriters * kSteps / 2);
  heldReplies.Release();
  cluster_.SplitTablet(kTable, "t");
  cluster_.ScriptPutRowStatuses({ERANGE, 0, EAGAIN}, 6);
  for (std::thread& writer : writers) writer.join();
  Flush();
  ASSERT_TRUE(done.WaitFor(kWriters * kSteps));
  EXPECT_THAT(done.errors(), testing::Each(0));
  EXPECT_GT(cluster_.Count(kPut), 50u);
  for (int w = 0; w < kWriters; ++w) {
    for (const auto& [key, value] : last[w]) EXPECT_EQ(ValueOf(key), value) << key;
  }
}

// Ten workers and small buffers, many of them in flight, while the table is made again behind the
// client: the mutations of the old copy's failed buffers are sent again to the new one, and new
// ones of their rows wait for them.
class HbRecreatedTableTest : public HbWriteOrderTest {
 protected:
  HbRecreatedTableTest() : HbWriteOrderTest(/*poolThreads=*/10, /*bufferBytes=*/2 << 10) {}
};

// One change of a key: a put of `value`, an append of it, or a delete of the row.
struct Change {
  enum Kind { kPut, kAppend, kDelete } kind;
  std::string value;
  bool sentAfterRecreate;
  int32_t err = -1;  // The callback's.
};

// The values that f1:q may hold after `changes`, in their order, have been applied to a table
// made again before the first one sent after that: from any change up to that one on (the ones
// before it may have gone to the old copy), with or without each change that failed.
std::set<std::string> PossibleEnds(const std::deque<Change>& changes) {
  size_t firstAfter = 0;
  while (firstAfter < changes.size() && !changes[firstAfter].sentAfterRecreate) ++firstAfter;
  std::set<std::string> ends;
  for (size_t from = 0; from <= firstAfter; ++from) {
    std::set<std::string> states = {kAbsent};
    for (size_t i = from; i < changes.size(); ++i) {
      const Change& change = changes[i];
      std::set<std::string> next;
      for (const std::string& state : states) {
        if (change.err != 0) next.insert(state);
        switch (change.kind) {
          case Change::kPut:
            next.insert(change.value);
            break;
          case Change::kAppend:
            next.insert(state == kAbsent ? change.value : state + change.value);
            break;
          case Change::kDelete:
            next.insert(kAbsent);
            break;
        }
      }
      states = std::move(next);
    }
    ends.insert(states.begin(), states.end());
  }
  return ends;
}

TEST_F(HbRecreatedTableTest, EachKeyEndsAsItsWritersChangesInTheirOrderLeaveIt) {
  constexpr int kRounds = 3;  // Each with keys of its own, on the table made again.
  constexpr int kWriters = 4;
  constexpr int kKeysEach = 10;
  constexpr int kSteps = 300;
  const std::string kPadding(100, '.');  // About twenty rows to a buffer.
  int failed = 0;
  int wrong = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::map<std::string, std::deque<Change>>> changes(kWriters);
    std::atomic<int> stepsDone = 0;
    std::atomic<bool> holding = false;
    std::atomic<bool> recreated = false;
    Latch done;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        std::mt19937 dice(2000 + 10 * round + w);
        for (int step = 0; step < kSteps; ++step) {
          while (step == kSteps / 4 && !holding) std::this_thread::yield();
          const bool sentAfter = recreated;
          char key[24];
          std::snprintf(key, sizeof key, "%c%02d-w%d-r%d", "dhpx"[step % 4],
                        static_cast<int>(dice() % kKeysEach), w, round);
          const unsigned roll = dice() % 20;
          const std::string number = "w" + std::to_string(w) + "s" + std::to_string(step);
          std::deque<Change>& log = changes[w][key];
          if (roll < 3) {
            log.push_back({Change::kDelete, "", sentAfter});
            Send(key, "", true, &done, &log.back().err);
          } else if (roll < 6) {
            log.push_back({Change::kAppend, "+" + number, sentAfter});
            SendAppendOrIncrement(key, log.back().value, 0, &done, &log.back().err);
          } else {
            log.push_back({Change::kPut, number + kPadding, sentAfter});
            Send(key, log.back().value, roll % 8 != 0, &done, &log.back().err);
          }
          ++stepsDone;
          // Spread out, so that the client goes on sending while it finds the table made again.
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    const auto after = [&](int steps) {
      while (stepsDone < steps) std::this_thread::yield();
    };
    // Buffers pile up behind the held one of each tablet; their table goes meanwhile. The writers
    // wait for the fault a quarter of the way, so that their later puts meet it.
    after(kWriters * kSteps / 4);
    Fault held = cluster_.HoldNext(kPut, 2);
    holding = true;
    // One held put is enough for buffers to pile up behind it. A second, of another tablet, mostly
    // follows at once; a slow machine may have its writers wait behind the first instead.
    const bool heldOne = WaitFor([&] { return held.hits() >= 1; });
    if (heldOne) {
      (void)WaitFor([&] { return held.hits() >= 2; }, std::chrono::seconds(2));
      cluster_.RecreateTable(kTable);
      recreated = true;
      after(kWriters * kSteps / 2);
    }
    held.Release();
    for (std::thread& writer : writers) writer.join();
    // Every callback has run before the changes that it writes to go, whatever failed.
    Flush();
    const bool allDone = done.WaitFor(kWriters * kSteps);
    ASSERT_TRUE(heldOne) << "the writers' puts were not held";
    ASSERT_TRUE(allDone);
    for (int w = 0; w < kWriters; ++w) {
      for (const auto& [key, log] : changes[w]) {
        for (const Change& change : log) failed += change.err != 0 ? 1 : 0;
        const std::string value = ValueOf(key);
        if (PossibleEnds(log).count(value) == 0) {
          ++wrong;
          ADD_FAILURE() << key << " holds " << value.substr(0, 40) << " after " << log.size()
                        << " changes";
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << kRounds * kWriters * kKeysEach << " keys";
  EXPECT_LT(failed, kRounds * kWriters * kSteps / 100) << "changes failed";
}

// An increment or an append of a row whose put waits in a buffer of the old copy: the call
// flushes that buffer, which fails, and fails itself; both are sent again, in their order.
TEST_F(HbRecreatedTableTest, AnAppendOrIncrementAmongTheRowsPutsEndsAndKeepsItsPlace) {
  const std::string five = Counter(5);
  const std::string seven = Counter(7);
  const struct {
    const char* name;
    std::string put;
    int64_t amount;
    std::string expected;
  } cases[] = {{"increment", five, 1, seven}, {"append", "ab", 0, "abcdcd"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("row-") + c.name;
    Latch warm;  // The table is cached.
    Send("z-row", "z", false, &warm);
    ASSERT_TRUE(warm.WaitFor(1));
    cluster_.RecreateTable(kTable);
    Latch done;
    Send(key, c.put, /*bufferable=*/true, &done);
    SendAppendOrIncrement(key, "cd", c.amount, &done);
    SendAppendOrIncrement(key, "cd", c.amount, &done);
    Flush();
    ASSERT_TRUE(done.WaitFor(3));
    EXPECT_THAT(done.errors(), testing::Each(0));
    EXPECT_EQ(ValueOf(key), c.expected);
  }
}

// One worker: a put waits in a buffer of the old copy, its table is made again, and a get of a
// row of the other tablet finds it so and opens the new copy. A later mutation of the put's row,
// bound to the new copy, writes the old copy's buffers and waits for the put to be sent again,
// also when nothing but the client's destroy would write them.
TEST_F(HbWriteOrderTest, ALaterMutationOfTheNewCopyWaitsForTheOldCopysPutUntilDestroy) {
  const struct {
    const char* name;
    std::function<void(const std::string&, Latch*)> send;
    std::string expected;
  } cases[] = {
      {"put", [this](const std::string& k, Latch* d) { Send(k, "new", true, d); }, "new"},
      {"unbuffered put", [this](const std::string& k, Latch* d) { Send(k, "new", false, d); },
       "new"},
      {"delete", [this](const std::string& k, Latch* d) { Send(k, "", true, d); }, kAbsent},
      {"append", [this](const std::string& k, Latch* d) { SendAppendOrIncrement(k, "cd", 0, d); },
       "oldcd"},
      {"put of no cells",
       [this](const std::string& k, Latch* d) {
         auto* sent = new Sent{k, "", d};
         hb_mutation_t mutation = nullptr;
         ASSERT_EQ(hb_put_create(B(sent->key), sent->key.size(), &mutation), 0);
         ASSERT_EQ(hb_mutation_set_table(mutation, kTable, 2), 0);
         ASSERT_EQ(hb_mutation_send(client_, mutation, Sent::Complete, sent), 0);
       },
       "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("a-") + c.name;
    Latch warm;
    Send("z-row", "z", false, &warm);
    ASSERT_TRUE(warm.WaitFor(1));
    Latch done;
    Send(key, "old", true, &done);
    SendBehind();  // The put is in its buffer.
    cluster_.RecreateTable(kTable);
    EXPECT_EQ(ValueOf("zz-other"), kAbsent);  // Stale, then read from the new copy.
    c.send(key, &done);
    DestroyClient(client_);
    EXPECT_EQ(done.calls(), 2u);
    EXPECT_EQ(done.errors(), (std::vector<int32_t>{0, 0}));
    ASSERT_EQ(hb_client_create(connection_, &client_), 0);
    EXPECT_EQ(ValueOf(key), c.expected);
  }
}

// As above, but the table goes for good after the later put was bound to the new copy: neither
// retry can open it again, and both puts fail rather than wait.
TEST_F(HbWriteOrderTest, PutsOfATableGoneForGoodFailAfterTheirRetryCannotOpenIt) {
  Latch warm;
  Send("z-row", "z", false, &warm);
  ASSERT_TRUE(warm.WaitFor(1));
  Latch done;
  Send("a-row", "old", true, &done);
  SendBehind();
  cluster_.RecreateTable(kTable);
  EXPECT_EQ(ValueOf("zz-other"), kAbsent);
  Send("a-row", "new", true, &done);
  cluster_.Remove(kTable);
  Flush();
  ASSERT_TRUE(done.WaitFor(2));
  EXPECT_THAT(done.errors(), testing::Each(testing::Ne(0)));
  DestroyClient(client_);
  ASSERT_EQ(done.calls(), 2u);
}

}  // namespace
}  // namespace vesk::fs::test
