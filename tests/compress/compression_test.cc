/*
 * Runs the compression and encryption jobs from a thread registered as the CpuQ_FS dispatcher, and
 * checks both the error they give and where they ran. A call gets Done and the fixture; Await then
 * dispatches on this thread until Done has stored the error in err_. If the error is there before
 * any dispatching, the job ran inside the call, otherwise on a worker. As err_ and wa_ are shared
 * by the calls of a test, a call must be awaited before the next one starts.
 */
#include "compress/compression.h"

#include <gmock/gmock.h>

#include <optional>
#include <thread>

#include "security.pb.h"
#include "security/security.h"
#include "support/bytes.h"
#include "support/wait_for.h"

namespace vesk::fs::test {
namespace {

constexpr uint32_t kChunk = CompressChunkSize;
constexpr uint8_t kLzf = CompressionType::LZF;

uint8_t* Data(std::string& bytes) { return reinterpret_cast<uint8_t*>(bytes.data()); }

// The test's thread is the dispatcher of CpuQ_FS, in an instance of its own.
class CompressionTest : public testing::Test {
 protected:
  struct Outcome {
    int err;
    bool ranInline;
  };

  // The counter is static, so a second Start, in the same test or a later one in this process,
  // gets an instance number of its own.
  void Start(int workers) {
    static int instances = 0;
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, ++instances);
    compression_.Initialize(workers, instances);
  }

  // Even when a worker did the job, the answer has to come back on the queue of the caller.
  static void Done(void* arg, int err) {
    auto* test = static_cast<CompressionTest*>(arg);
    EXPECT_EQ(GlobalDispatch::GetMyCpuQid(), GlobalDispatch::CpuQ_FS);
    test->err_ = err;
  }

  Outcome Await() {
    // Must be read before the first Dispatch, which may itself deliver a worker's answer.
    const bool ranInline = err_.has_value();
    EXPECT_TRUE(WaitFor([&] { return GlobalDispatch::Dispatch(false), err_.has_value(); }));
    // Emptying err_ keeps this result from passing for the next call's; -1 stands for an answer
    // that did not come in time.
    return {std::exchange(err_, std::nullopt).value_or(-1), ranInline};
  }

  Compression compression_;
  CompressionWA wa_;
  std::optional<int> err_;
};

// FieldsAre matches by position, so these two depend on the order of Outcome's fields.
auto Inline(int err) { return testing::FieldsAre(err, true); }
auto FromWorker(int err) { return testing::FieldsAre(err, false); }

TEST_F(CompressionTest, ChunksAreDoneInlineAndVerifiedOnAWorker) {
  Start(2);
  std::string text = RandomText(kChunk);
  std::string packed(kChunk, 0);
  iovec vectors[] = {{packed.data(), 101}, {packed.data() + 101, kChunk - 101}};
  uint16_t length = 0;
  uint32_t crc = 0;
  compression_.Compress(kLzf, Data(text), kChunk, vectors, 2, &length, &crc, Done, this, &wa_);
  ASSERT_THAT(Await(), Inline(0));
  // The vectors now cover just the compressed bytes: 101 in the first and the rest in the second.
  vectors[1].iov_len = length - 101;

  std::string out(kChunk, '?');
  compression_.DecompressAndVerifyCRC(kLzf, vectors, 2, Data(out), kChunk, crc ^ 1, Done, this,
                                      &wa_);
  EXPECT_THAT(Await(), FromWorker(EBADE));
  // The check word is compared before anything is written to the output.
  EXPECT_TRUE(out == std::string(kChunk, '?'));
  compression_.DecompressAndVerifyCRC(kLzf, vectors, 2, Data(out), kChunk, crc, Done, this, &wa_);
  EXPECT_THAT(Await(), FromWorker(0));
  EXPECT_TRUE(out == text);
}

TEST_F(CompressionTest, CompressionErrorsAreNegativeAndDecompressionErrorsPositive) {
  Start(1);
  std::string large(20000, 0);
  // One literal byte, then a repeat from two bytes back, which lies before the start of the
  // output.
  std::string malformed = FromHex("00 61 20 01");
  const iovec out = {large.data(), large.size()};
  const iovec in = {malformed.data(), malformed.size()};
  compression_.Compress(kLzf, Data(large), large.size(), &out, 1, nullptr, nullptr, Done, this,
                        &wa_);
  EXPECT_THAT(Await(), FromWorker(-7));
  compression_.Compress(9, Data(large), kChunk, &out, 1, nullptr, nullptr, Done, this, &wa_);
  EXPECT_THAT(Await(), Inline(-EINVAL));
  compression_.Decompress(kLzf, &in, 1, Data(large), kChunk, Done, this, &wa_);
  EXPECT_THAT(Await(), Inline(7));
  // The size decides the place: the same bad type failed inline for one chunk above, and goes to a
  // worker for 20000 bytes.
  compression_.Decompress(9, &in, 1, Data(large), large.size(), Done, this, &wa_);
  EXPECT_THAT(Await(), FromWorker(EINVAL));
}

// A job that gives the queue it ran on as its error.
void ReportQueue(void* wa, void* scratch) {
  EXPECT_NE(scratch, nullptr);
  static_cast<CompressionWA*>(wa)->err = GlobalDispatch::GetMyCpuQid();
}

TEST_F(CompressionTest, JobsGoRoundAtMostThreeWorkers) {
  Start(5);
  // Five workers are asked for, but the fourth job is back on the first one's queue.
  for (const int queue : {16, 17, 15, 16}) {
    compression_.RunWorker(&wa_, ReportQueue, Done, this, &wa_);
    EXPECT_THAT(Await(), FromWorker(queue));
  }
}

TEST_F(CompressionTest, JobsRunInlineWithoutWorkersOrAQueueToAnswerOn) {
  Start(0);
  compression_.RunWorker(&wa_, ReportQueue, Done, this, &wa_);
  EXPECT_THAT(Await(), Inline(GlobalDispatch::CpuQ_FS));

  Start(1);
  // A new thread has no queue, so the callback must have run by the time RunWorker returns,
  // although there is a worker now.
  std::thread([&] {
    bool called = false;
    compression_.RunWorker(
        &wa_, ReportQueue, [](void* flag, int) { *static_cast<bool*>(flag) = true; }, &called,
        &wa_);
    EXPECT_TRUE(called);
  }).join();
}

TEST_F(CompressionTest, EncryptsBuffersAndDecryptsVectors) {
  Start(1);
  Key key;
  key.set_key(RandomBytes(32));
  SecurityWA wa;
  for (const int size : {100, 20000}) {
    std::string plain = RandomText(size);
    std::string sealed(Security::GetEncryptedSize(size), 0);
    std::string opened(size, 0);
    int length = 0;
    compression_.EncryptDecryptCommon(true, nullptr, &key, Data(plain), size, nullptr, 0,
                                      Data(sealed), sealed.size(), nullptr, 0, &length, Done, this,
                                      &wa);
    EXPECT_THAT(Await(), testing::FieldsAre(0, size == 100));
    EXPECT_EQ(length, sealed.size());

    const iovec in = {sealed.data(), sealed.size()};
    const iovec out = {opened.data(), opened.size()};
    const auto decrypt = [&] {
      compression_.EncryptDecryptCommon(false, nullptr, &key, nullptr, 0, &in, 1, nullptr, 0, &out,
                                        1, &length, Done, this, &wa);
      return Await();
    };
    EXPECT_THAT(decrypt(), testing::FieldsAre(0, size == 100));
    EXPECT_TRUE(opened == plain);
    // One flipped bit must make decryption fail, not yield altered text.
    sealed.back() ^= 1;
    EXPECT_EQ(decrypt().err, EINVAL);
  }
}

}  // namespace
}  // namespace vesk::fs::test
