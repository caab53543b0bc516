// What a client's flush and destroy wait for, driven step by step through the calls that the
// operations make.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/hbase/client.h"
#include "api/hbase/hb_fixture.h"
#include "api/hbase/row_helpers.h"
#include "base/program_id.h"
#include "dbserver.pb.h"
#include "support/wait_for.h"
#include "table/worker_pool.h"

namespace vesk::fs::test {
namespace {

using db::VeskDBClientHandle;
using testing::ElementsAre;
using testing::IsEmpty;

// An operation whose worker does nothing: the test reports its steps itself.
class StepOp final : public db::VeskDBHandle {
 public:
  StepOp() : VeskDBHandle(db::OP) {}
  ~StepOp() override {
    EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
  }
  void doWork() override { ran = true; }
  void resetForSend() override { ++sends; }

  std::atomic<bool> ran = false;
  int sends = 0;
};

class HbFlushTrackingTest : public HbTest {
 protected:
  VeskDBClientHandle& client() { return *db::HandleObject<VeskDBClientHandle>(client_); }

  void Send(StepOp& op, bool isMutation) {
    ASSERT_TRUE(client().enqueueOperation(&op, isMutation));
  }
  void HandOn(StepOp& op) { client().dequeueMutation(&op); }
  void Complete(StepOp& op, bool isMutation) {
    client().operationFlushed(isMutation, isMutation ? op.sequenceNumber : UINT64_MAX);
  }
  void Flush(Latch& latch) { ASSERT_EQ(hb_client_flush(client_, Latch::ClientDone, &latch), 0); }
};

TEST_F(HbFlushTrackingTest, AFlushWaitsForExactlyTheMutationsSentBeforeIt) {
  StepOp first, second;
  Latch before, after;
  Send(first, true);
  EXPECT_EQ(first.sends, 1);
  Flush(before);
  Send(second, true);
  Flush(after);
  EXPECT_LT(first.sequenceNumber, second.sequenceNumber);

  HandOn(first);
  HandOn(second);
  EXPECT_THAT(before.errors(), IsEmpty());
  Complete(first, true);
  EXPECT_THAT(before.errors(), ElementsAre(0));
  EXPECT_THAT(after.errors(), IsEmpty());

  // The second flush comes out of order with the mutation's own end, whatever came first.
  Complete(second, true);
  EXPECT_THAT(after.errors(), ElementsAre(0));
}

TEST_F(HbFlushTrackingTest, GetsDelayADestroyButNoFlush) {
  StepOp get, put;
  Send(get, false);
  EXPECT_EQ(get.sequenceNumber, UINT64_MAX);
  EXPECT_EQ(get.sends, 0);
  Latch flushed, gone;
  Flush(flushed);
  EXPECT_THAT(flushed.errors(), ElementsAre(0));

  Send(put, true);
  ASSERT_EQ(hb_client_destroy(client_, Latch::ClientDone, &gone), 0);
  // A second destroy while the first waits is refused; the client is freed once.
  Latch again;
  EXPECT_EQ(hb_client_destroy(client_, Latch::ClientDone, &again), EINVAL);
  EXPECT_EQ(again.calls(), 0U);

  HandOn(put);
  Complete(put, true);
  EXPECT_THAT(gone.errors(), IsEmpty());
  Complete(get, false);
  EXPECT_THAT(gone.errors(), ElementsAre(0));
  client_ = nullptr;
}

TEST_F(HbFlushTrackingTest, AMutationSentAgainDrawsANewNumber) {
  StepOp put;
  Latch flushed;
  Send(put, true);
  HandOn(put);
  Complete(put, true);
  const uint64_t firstNumber = put.sequenceNumber;
  ASSERT_TRUE(WaitFor([&] { return put.ran.load(); }));
  put.ran = false;
  Send(put, true);
  EXPECT_GT(put.sequenceNumber, firstNumber);
  EXPECT_EQ(put.sends, 2);
  Flush(flushed);
  HandOn(put);
  Complete(put, true);
  EXPECT_THAT(flushed.errors(), ElementsAre(0));
}

// A flush whose mutations are all written already, or on their way, pushes the buffers out itself
// and waits for them on the caller's thread, as the header says: until the write that the server
// holds is answered, and no longer.
TEST_F(HbFlushTrackingTest, AFlushOfAPutOnItsWayBlocksItsCallerUntilTheWriteEnds) {
  ASSERT_EQ(CreateTable("/t", {"f1"}), 0);
  Fault held = cluster_.HoldNext({ProgramId::DBServer, PutProc});
  hb_put_t put = NewCellPut("/t", "k");
  ASSERT_EQ(hb_mutation_set_bufferable(put, 0), 0);
  Inbox inbox;
  ASSERT_EQ(hb_mutation_send(client_, put, Inbox::MutationDestroying, &inbox), 0);
  held.AwaitHits();

  Latch flushed;
  std::atomic<bool> returned = false;
  std::thread flusher([&] {
    EXPECT_EQ(hb_client_flush(client_, Latch::ClientDone, &flushed), 0);
    returned = true;
  });
  EXPECT_FALSE(returned);
  held.Release();
  flusher.join();
  ASSERT_TRUE(flushed.WaitFor(1));
  EXPECT_THAT(flushed.errors(), ElementsAre(0));
  ASSERT_EQ(inbox.size(), 1U);
  EXPECT_EQ(inbox.at(0).err, 0);
}

// One pool worker, so that an operation queued behind a put runs once the put has been handed on.
class HbOneWorkerFlushTest : public HbTest {
 protected:
  void SetUp() override {
    cluster_.home().Write("conf/dbclient.conf", "fs.vesk.pool.threads=1\n");
    cluster_.WriteCoreSite({{"db.vesk.putbuffer.threshold.sec", "600"}});
    HbTest::SetUp();
  }
  // Returns once every operation queued so far has been worked.
  static void AwaitWorker() {
    Hold fence;
    ASSERT_TRUE(VeskThreadPool::EnqueueHandle(&fence, false));
    fence.AwaitRunning();
    fence.Release();
  }
};

// A put handed on while a flush call pushes the buffers out lands in a buffer that the push has
// passed. The flush calls back all the same: it waits only for what it counted before its push.
TEST_F(HbOneWorkerFlushTest, AFlushWaitsForNoBufferLeftOpenBehindItsPush) {
  ASSERT_EQ(CreateTable("/t", {"f1"}), 0);
  Inbox inbox;
  ASSERT_EQ(hb_mutation_send(client_, NewCellPut("/t", "a"), Inbox::MutationDestroying, &inbox), 0);
  AwaitWorker();
  Fault held = cluster_.HoldNext({ProgramId::DBServer, PutProc});
  Latch flushed;
  std::thread flusher([&] { EXPECT_EQ(hb_client_flush(client_, Latch::ClientDone, &flushed), 0); });
  // The flush's push of the first put is at the server.
  held.AwaitHits();
  ASSERT_EQ(hb_mutation_send(client_, NewCellPut("/t", "b"), Inbox::MutationDestroying, &inbox), 0);
  AwaitWorker();
  held.Release();
  flusher.join();
  EXPECT_TRUE(flushed.WaitFor(1));
  EXPECT_THAT(flushed.errors(), ElementsAre(0));
  // Whichever flush it belongs to, the next one writes it.
  Latch again;
  ASSERT_EQ(hb_client_flush(client_, Latch::ClientDone, &again), 0);
  ASSERT_TRUE(again.WaitFor(1));
  ASSERT_TRUE(inbox.WaitFor(2));
  EXPECT_EQ(inbox.at(0).err, 0);
  EXPECT_EQ(inbox.at(1).err, 0);
}

}  // namespace
}  // namespace vesk::fs::test
