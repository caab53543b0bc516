// Whole transfers over each road, and through the loss of a server.

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "client/settings.h"
#include "client/shmem.h"
#include "data_fixture.h"
#include "support/child_process.h"

namespace vesk::fs::test {
namespace {

// The tests make every road but kLocal remote, so kEncrypted is a remote road with security
// switched on.
enum Road { kRemote, kLocal, kEncrypted };

// A file and what it should hold. Operations on the same stripe take turns, so that their order is
// known; what they leave in the write buffers and the caches still meets in every order.
class Model {
 public:
  static constexpr int kSize = 1 * MiB;

  // Runs on several threads at once, each with its own seed, and stops early once a check has
  // failed anywhere.
  void Exercise(InodePlus& stream, int seed, int operations) {
    std::mt19937 random(seed);
    int next = 0;
    for (int i = 0; i < operations && !testing::Test::HasFailure(); ++i) {
      const int longest[] = {100, 20 * KiB, 200 * KiB};
      // Starts up to 8999 bytes before a multiple of 64 KiB, so that many operations cross a
      // border between fids. The factor of 1 to 15 keeps it between 56,537 and 960 KiB, inside the
      // file.
      const int nearBorder = static_cast<int>(random() % 15 + 1) * 64 * KiB - random() % 9000;
      const int starts[] = {next % kSize, nearBorder, static_cast<int>(random() % kSize)};
      const int start = starts[random() % 3];
      // At least 1 byte and never past kSize. An operation that ends at kSize makes the next
      // sequential one start at 0.
      const int length = std::min<int>(random() % longest[random() % 3] + 1, kSize - start);
      next = start + length;

      std::vector<std::unique_lock<std::mutex>> locks;
      // Locked in ascending order by every thread, so that two overlapping ranges cannot deadlock.
      // The last stripe is that of byte next - 1: 1000 bytes at 16,000 take stripes 0 and 1, while
      // a range that ends on a border does not take the stripe behind it.
      for (int s = start / kStripe; s <= (next - 1) / kStripe; ++s) locks.emplace_back(stripes_[s]);
      if (random() % 5 < 3) {
        WriteAt(stream, start, (random() % 4 == 0 ? noise_ : text_).substr(random() % 999, length));
      } else {
        CheckRead(stream, start, length, kAllWays[random() % std::size(kAllWays)]);
      }
    }
  }

  std::string_view contents() const { return std::string_view(bytes_).substr(0, size_); }

 private:
  static constexpr int kStripe = 16 * KiB;

  void WriteAt(InodePlus& stream, int start, const std::string& bytes) {
    ASSERT_EQ(Write(stream, start, bytes), 0);
    // The held stripes cover these bytes, so no other thread reads or writes them in the model
    // meanwhile.
    bytes.copy(bytes_.data() + start, bytes.size());
    const int end = start + static_cast<int>(bytes.size());
    // Raises the size to end but never lowers it. A failed exchange reloads size: going from 100
    // to 300, a thread that finds 200 tries again, and one that finds 400 stops.
    for (int size = size_; size < end && !size_.compare_exchange_weak(size, end);) {
    }
  }

  // The file may grow meanwhile, by writes to other stripes.
  void CheckRead(InodePlus& stream, int start, int length, Way way) {
    // Taken before the read, so these bytes must come back: with size 1000, 300 bytes at 900 give
    // at least 100. Behind the end the difference is negative and becomes 0. A longer result is
    // fine if other writes made the file grow, and all of it is compared.
    const size_t atLeast = std::clamp(size_ - start, 0, length);
    const std::string got = Read(stream, start, length, way);
    EXPECT_TRUE(SameBytes(got, {bytes_.data() + start, std::max(got.size(), atLeast)}))
        << length << " bytes at " << start << " in way " << static_cast<int>(way);
  }

  // The longest piece is 200 KiB and starts at 998 at most, so 201 KiB never cut it short.
  const std::string text_ = RandomText(201 * KiB);
  const std::string noise_ = RandomBytes(201 * KiB);
  std::mutex stripes_[kSize / kStripe];
  // Zeros from the start, as the gaps between writes have to read.
  std::string bytes_ = std::string(kSize, '\0');
  std::atomic<int> size_ = 0;
};

class TransferTest : public DataTest {
 protected:
  // Two threads share a stream, one has its own, and one writes inline.
  void CompareWithModel() {
    const Stream shared = Create("/f");
    const Stream own = Open("/f", READ_WRITE_STREAM);
    const Stream inlined = Open("/f", READ_WRITE_STREAM);
    inlined->setFlushInline(true);

    Model model;
    std::vector<std::jthread> threads;
    int seed = 0;
    for (InodePlus* stream : {shared.get(), shared.get(), own.get(), inlined.get()}) {
      threads.emplace_back([&model, stream, seed = ++seed] { model.Exercise(*stream, seed, 150); });
    }
    // Joins the threads; the model and the file are complete only after that.
    threads.clear();
    ASSERT_EQ(shared->closeFile(true), 0);
    EXPECT_TRUE(SameBytes(cluster().ReadFile("/f"), model.contents()));
  }

  size_t BytesOnSocket() {
    size_t bytes = 0;
    for (const Request& call : cluster().Requests()) bytes += call.requestData + call.replyData;
    return bytes;
  }
};

class RoadTest : public TransferTest, public testing::WithParamInterface<std::tuple<Road, int>> {};

TEST_P(RoadTest, OverlappingWritesAndReadsOfSeveralThreadsMatchAModel) {
  const auto [road, compressor] = GetParam();
  Start({.secure = road == kEncrypted,
         .remote = road != kLocal,
         .chunkSize = 256 * KiB,
         .compressor = compressor});
  CompareWithModel();

  bool compressed = false;
  for (const auto& request : cluster().Messages<WriteFileRequest>(FileWriteProc)) {
    EXPECT_EQ(request.has_datakey(), road == kEncrypted);
    // One compressed block is enough, since random bytes may be stored as they are. Without a
    // compressor there must be none.
    for (const auto& block : request.blockinfo()) compressed |= block.iscompressed();
  }
  EXPECT_EQ(compressed, compressor != 0);
}

INSTANTIATE_TEST_SUITE_P(EveryRoadAndCompressor, RoadTest,
                         testing::Combine(testing::Values(kRemote, kLocal, kEncrypted),
                                          testing::Values<int>(0, FCT_LZF, FCT_LZ4, FCT_ZLIB)));

TEST_F(TransferTest, TheModelHoldsWithoutStagingAndWithAnEmptyPool) {
  Start({.chunkSize = 256 * KiB, .compressor = FCT_LZ4});
  const auto unaligned = Override(Settings().flushUnaligned, true);
  // Leaves 20 pages of the shared pool for all the threads together.
  std::vector<iovec> hoard(shmem().GetNumAvailPages() - 20);
  ASSERT_TRUE(shmem().AllocIov(hoard));
  CompareWithModel();
  shmem().FreeIov(hoard);
}

TEST_F(TransferTest, TheModelHoldsWithoutGatheringAndWithFewBuffers) {
  Start({.chunkSize = 256 * KiB, .compressor = FCT_LZF});
  // The guards need names: a temporary would put the setting back before the transfer starts.
  const auto apart = Override(Settings().aggregateWrites, false);
  const auto few = Override(Settings().NumWBufToWaitBehind, 1);
  CompareWithModel();
}

TEST_F(TransferTest, ALocalTransferPutsNoDataOnTheSocketAndReturnsEveryPage) {
  Start({.chunkSize = 16 * MiB});
  const std::string data = RandomBytes(1 * MiB + 64);
  cluster().WriteFile("/f");
  const Stream out = Open("/f", OUTPUT_STREAM);
  // Not a positioned write, so the bytes go to the stream's own position although 0 is passed.
  // Each MiB starts one byte further into the data, so one that lands in another's place does not
  // compare equal.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(out->write(false, data.data() + i, 0, MiB), MiB);
  ASSERT_EQ(out->closeFile(true), 0);

  const Stream in = Open("/f");
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(SameBytes(Read(*in, in->getPos(), MiB, Way::kRead), data.substr(i, MiB)));
  }
  EXPECT_EQ(in->totalBytesRead(), 64u * MiB);
  EXPECT_EQ(in->localBytesRead(), 64u * MiB);
  ASSERT_EQ(in->closeFile(true), 0);

  EXPECT_EQ(BytesOnSocket(), 0u);
  EXPECT_EQ(shmem().GetNumAvailPages(), shmem().TotalPages());
}

class MasterLossTest : public DataTest, public testing::WithParamInterface<Road> {};

TEST_P(MasterLossTest, ALargeWriteSurvivesAndAnotherProcessReadsItBack) {
  Start({.secure = GetParam() == kEncrypted, .remote = GetParam() != kLocal, .chunkSize = 4 * MiB});
  const std::string data = RandomBytes(12 * MiB);
  const Stream out = Create("/f");
  // Ten replies pass; the eleventh is lost and the server stops. The client cannot tell whether
  // that write was done and has to finish it elsewhere.
  Fault stop = cluster().FileServer(0).DropNextReply(FileWriteProc, {1, /*after=*/10}).ThenStop();
  ASSERT_EQ(Write(*out, 0, data), 0);
  ASSERT_EQ(out->closeFile(true), 0);
  // Without this, a write that never met the fault would pass as well.
  ASSERT_EQ(stop.hits(), 1);

  ChildProcess reader({BuildPath("tests/data-reader"), cluster().name(), "/f"},
                      cluster().environment());
  EXPECT_TRUE(SameBytes(reader.ReadAll(), data));
  // The reader exits with the negated result of its last read, so 0 means that it came to the end
  // of the file and not to an error.
  EXPECT_EQ(reader.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, MasterLossTest, testing::Values(kRemote, kLocal, kEncrypted));

}  // namespace
}  // namespace vesk::fs::test
