// One writer's puts and deletes of a key take effect in the order it made them, however its
// mutations are spread over the workers and its rows over put buffers in flight together.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/program_id.h"
#include "client/settings.h"
#include "dbserver.pb.h"
#include "hb_fixture.h"
#include "row_helpers.h"
#include "support/temp_dir.h"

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

  static void Complete(int32_t err, hb_client_t, hb_mutation_t mutation, hb_result_t result,
                       void* context) {
    std::unique_ptr<Sent> sent(static_cast<Sent*>(context));
    if (result != nullptr) hb_result_destroy(result);
    hb_mutation_destroy(mutation);
    sent->done->Done(err);
  }
};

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
    // Buffers go when they are full or flushed, not by age.
    cluster_.WriteCoreSite({{"db.vesk.putbuffer.threshold.sec", "600"}});
    cluster_.MakeTable(kTable, {.splitKeys = {"m"}, .families = {{.name = "f1"}}});
    HbTest::SetUp();
  }

  // Sends a put of f1:q (an empty value sends a row delete); its callback reports to `done`.
  void Send(const std::string& key, const std::string& value, bool bufferable, Latch* done) {
    auto* sent = new Sent{key, value, done};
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

  void Flush() {
    Latch flushed;
    ASSERT_EQ(hb_client_flush(client_, Latch::ClientDone, &flushed), 0);
    ASSERT_TRUE(flushed.WaitFor(1));
  }

  // The value of f1:q as a get reads it, kAbsent when the row has none.
  std::string ValueOf(const std::string& key) {
    hb_get_t get = nullptr;
    EXPECT_EQ(hb_get_create(B(key), key.size(), &get), 0);
    EXPECT_EQ(hb_get_set_table(get, kTable, 2), 0);
    Inbox inbox;
    EXPECT_EQ(hb_get_send(client_, get, Inbox::GetDestroying, &inbox), 0);
    EXPECT_TRUE(inbox.WaitFor(1));
    const Delivery got = inbox.at(0);
    if (got.err != 0) return "error " + std::to_string(got.err);
    std::string value = kAbsent;
    if (got.result != nullptr) {
      const std::vector<std::string> cells = CellsOf(got.result);
      if (!cells.empty()) value = cells.front().substr(cells.front().find('=') + 1);
      EXPECT_EQ(hb_result_destroy(got.result), 0);
    }
    return value;
  }

  const int poolThreads_;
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
  // A put of the other tablet, sent by the one worker after the delete was handed on: once it
  // is answered, the delete's buffer has been queued long since, or is waiting its turn.
  Latch other;
  Send("z-row", "z", false, &other);
  ASSERT_TRUE(other.WaitFor(1));
  held.Release();
  ASSERT_TRUE(put.WaitFor(1));
  ASSERT_TRUE(deleted.WaitFor(1));
  EXPECT_EQ(put.errors(), std::vector<int32_t>{0});
  EXPECT_EQ(deleted.errors(), std::vector<int32_t>{0});
  EXPECT_EQ(ValueOf("a-row"), kAbsent);
  EXPECT_EQ(ValueOf("z-row"), "z");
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

}  // namespace
}  // namespace vesk::fs::test
