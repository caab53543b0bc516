// What each callback of a mutation is told, and what a result needs once its operation and client
// are gone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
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

constexpr Procedure kGet{ProgramId::DBServer, GetProc};
constexpr Procedure kPut{ProgramId::DBServer, PutProc};
constexpr char kTable[] = "/t";

class HbCompletionTest : public HbTest {
 protected:
  void SetUp() override {
    cluster_.MakeTable(kTable, {.families = {{.name = "f1"}}});
    HbTest::SetUp();
  }
};

// Rows of one buffer are answered one by one: a refused row fails alone, the rows stored beside it
// succeed, a row that was still to be retried when the flush failed has the flush's error, and a
// row sent again on its own hears what the retry answered.
TEST_F(HbCompletionTest, EachBufferedPutIsToldItsOwnRowsAnswer) {
  const struct {
    const char* name;
    std::vector<int> statuses;
    std::vector<int32_t> told;
    std::vector<int> retried = {};  // The answer to the put that sends the retried rows again.
  } cases[] = {
      {"the middle row refused", {0, EINVAL, 0}, {0, EINVAL, 0}},
      {"the first row denied, the last to retry", {EACCES, 0, EAGAIN}, {EACCES, 0, EACCES}},
      {"an unknown status", {0, 0, 99}, {0, 0, EINVAL}},
      {"the middle row retried, then refused", {0, EAGAIN, 0}, {0, EINVAL, 0}, {EINVAL}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = std::to_string(n++);
    const std::vector<std::string> keys = {prefix + "a", prefix + "b", prefix + "c"};
    const size_t putsBefore = cluster_.Count(kPut);
    cluster_.ScriptPutRowStatuses(c.statuses);
    if (!c.retried.empty()) cluster_.ScriptPutRowStatuses(c.retried);
    std::array<Inbox, 3> inboxes;
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_EQ(hb_mutation_send(client_, NewCellPut(kTable, keys[i]), Inbox::MutationDestroying,
                                 &inboxes[i]),
                0);
    }
    Flush();
    ASSERT_EQ(cluster_.Count(kPut), putsBefore + 1 + (c.retried.empty() ? 0 : 1))
        << "the three rows went in one put";
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(inboxes[i].WaitFor(1));
      EXPECT_EQ(inboxes[i].size(), 1u);
      EXPECT_EQ(inboxes[i].at(0).err, c.told[i]) << keys[i];
      const std::vector<std::string> stored = RowCells(kTable, keys[i]);
      if (c.told[i] == 0) {
        EXPECT_THAT(stored, ElementsAre(MatchesRegex("f1:q@[0-9]+=" + keys[i]))) << keys[i];
      } else {
        EXPECT_TRUE(stored.empty()) << keys[i];
      }
    }
    cluster_.ClearFaults();
  }
}

// The second send would put the same row into the buffer twice, and a destroy would free it under
// the buffer; both are refused at once, without a callback that might destroy the mutation, and
// the first goes on to its one callback. Once called
// back, the mutation may be sent again.
TEST_F(HbCompletionTest, AMutationSentAgainWhileInFlightIsRefusedAndTheFirstSendCompletes) {
  hb_put_t put = NewCellPut(kTable, "k");
  Inbox first;
  Inbox second;
  ASSERT_EQ(hb_mutation_send(client_, put, Inbox::Mutation, &first), 0);
  EXPECT_EQ(hb_mutation_send(client_, put, Inbox::MutationDestroying, &second), EBUSY);
  EXPECT_EQ(hb_mutation_destroy(put), EBUSY) << "the buffer still holds the put";
  EXPECT_EQ(first.size(), 0u) << "a bufferable put waits for its buffer";

  Flush();
  ASSERT_TRUE(first.WaitFor(1));
  EXPECT_EQ(first.at(0).err, 0);
  EXPECT_EQ(RowCells(kTable, "k").size(), 1u);

  Inbox again;
  ASSERT_EQ(hb_mutation_send(client_, put, Inbox::MutationDestroying, &again), 0);
  Flush();
  ASSERT_TRUE(again.WaitFor(1));
  EXPECT_EQ(again.at(0).err, 0);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 0u);
}

// A get sent again, or destroyed, before its first send has called back is refused the same way,
// before the second call changes anything the worker of the first is reading.
TEST_F(HbCompletionTest, AGetSentAgainWhileInFlightIsRefusedAndTheFirstSendCompletes) {
  PutRows(kTable, {"k"});
  hb_get_t get = nullptr;
  ASSERT_EQ(hb_get_create(B("k"), 1, &get), 0);
  ASSERT_EQ(hb_get_set_table(get, kTable, 2), 0);
  Fault held = cluster_.HoldNext(kGet);
  Inbox first;
  Inbox second;
  ASSERT_EQ(hb_get_send(client_, get, Inbox::Get, &first), 0);
  held.AwaitHits();
  EXPECT_EQ(hb_get_send(client_, get, Inbox::GetDestroying, &second), EBUSY);
  EXPECT_EQ(hb_get_destroy(get), EBUSY) << "the worker still reads the get";
  held.Release();
  ASSERT_TRUE(first.WaitFor(1));
  EXPECT_EQ(first.at(0).err, 0);
  ASSERT_NE(first.at(0).result, nullptr);
  EXPECT_EQ(KeyOf(first.at(0).result), "k");
  EXPECT_EQ(hb_result_destroy(first.at(0).result), 0);

  Inbox again;
  ASSERT_EQ(hb_get_send(client_, get, Inbox::GetDestroying, &again), 0);
  ASSERT_TRUE(again.WaitFor(1));
  EXPECT_EQ(again.at(0).err, 0);
  EXPECT_EQ(hb_result_destroy(again.at(0).result), 0);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 0u);
}

// The asynchronous interface has no wait that a callback could make on itself: a flush, a get and
// a put sent from a put's callback are queued, and each calls back in turn.
TEST_F(HbCompletionTest, CallsFromAPutsCallbackAreQueuedAndEachCallsBack) {
  struct FromCallback {
    hb_client_t client;
    Latch flushed;
    Inbox got;
    Inbox put;
    std::atomic<int32_t> sent[3] = {-1, -1, -1};
    static void Done(int32_t, hb_client_t, hb_mutation_t mutation, hb_result_t, void* ctx) {
      auto* self = static_cast<FromCallback*>(ctx);
      EXPECT_EQ(hb_mutation_destroy(mutation), 0);
      self->sent[0] = hb_client_flush(self->client, Latch::ClientDone, &self->flushed);
      hb_get_t get = nullptr;
      EXPECT_EQ(hb_get_create(B("k"), 1, &get), 0);
      EXPECT_EQ(hb_get_set_table(get, kTable, 2), 0);
      self->sent[1] = hb_get_send(self->client, get, Inbox::GetDestroying, &self->got);
      self->sent[2] = hb_mutation_send(self->client, NewCellPut(kTable, "later"),
                                       Inbox::MutationDestroying, &self->put);
    }
  } calling{client_};
  ASSERT_EQ(hb_mutation_send(client_, NewCellPut(kTable, "k"), FromCallback::Done, &calling), 0);
  Flush();
  ASSERT_TRUE(calling.flushed.WaitFor(1));
  ASSERT_TRUE(calling.got.WaitFor(1));
  EXPECT_EQ(calling.got.at(0).err, 0);
  EXPECT_EQ(KeyOf(calling.got.at(0).result), "k");
  EXPECT_EQ(hb_result_destroy(calling.got.at(0).result), 0);
  for (const auto& sent : calling.sent) EXPECT_EQ(sent, 0);
  Flush();
  ASSERT_TRUE(calling.put.WaitFor(1));
  EXPECT_EQ(calling.put.at(0).err, 0);
}

// Results belong before their client's end; one destroyed after it still lets its table go.
TEST_F(HbCompletionTest, AResultDestroyedAfterItsClientStillLetsItsTableGo) {
  Inbox put;
  ASSERT_EQ(hb_mutation_send(client_, NewCellPut(kTable, "k"), Inbox::MutationDestroying, &put), 0);
  Flush();
  ASSERT_TRUE(put.WaitFor(1));

  hb_result_t result = SendGet(kTable, "k").result;
  ASSERT_NE(result, nullptr);

  DestroyClient(client_);
  EXPECT_EQ(KeyOf(result), "k");
  EXPECT_EQ(hb_result_destroy(result), 0);
}

}  // namespace
}  // namespace vesk::fs::test
