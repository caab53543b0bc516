// Put buffers as rows find them: which buffer a row joins, which one leaves first, and how the
// rows are laid out for the servers.
#include "table/put_buffer.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/file_locks.h"
#include "client/settings.h"
#include "rowformat/row_encoder.h"
#include "support/test_put_row.h"
#include "support/wait_for.h"
#include "table/put_buffer_map.h"
#include "table/row_encoding.h"
#include "table/row_interfaces.h"
#include "table/table_state.h"
#include "table_fixture.h"

namespace vesk::fs {
namespace {

using test::TestRow;

constexpr test::Procedure kPut = TableCall(PutProc);

// Buffers for the records alone, given back at the end.
class Buffers {
 public:
  // The buffer carries a byte count but no rows, so map, size and flush decisions can be checked
  // without encoding anything. The pointer is remembered here, and the caller must not give it
  // back itself.
  DbClntPutBuffer* New(uint64_t bytesUsed = 0) {
    DbClntPutBuffer* pbuf = DbClntPutBuffer::AllocatePutBuffer();
    pbuf->bytesUsed_ = bytesUsed;
    taken_.push_back(pbuf);
    return pbuf;
  }
  // Reset comes before Push, so a buffer enters the available list without the counts and flags a
  // test set by hand. Tests declare Buffers ahead of the map or lock that uses it, so that one is
  // destroyed first and the map never outlives its buffers.
  ~Buffers() {
    for (DbClntPutBuffer* pbuf : taken_) {
      pbuf->Reset();
      PutBufferAvail().Push(pbuf);
    }
  }

 private:
  std::vector<DbClntPutBuffer*> taken_;
};

TEST(PutBufferMapTest, ARangeInTheWayIsUsedOnlyWithTheSameBounds) {
  // Bounds are half-open: the start belongs to the range, the end does not, and an empty string
  // leaves that side open. With "b" to "d" already present, a range starting at "d" or ending at
  // "b" only touches it and is accepted, while "bb" to "c" overlaps it and gets EEXIST.
  const struct {
    const char* name;
    const char* start;
    const char* end;
    uint32_t uid;
    int result;
  } cases[] = {
      {"the same bounds for another user", "b", "d", 2, 0},
      {"the same bounds for the same user", "b", "d", 1, EEXIST},
      {"over its start", "a", "c", 2, EEXIST},
      {"over its end, unbounded", "c", "", 2, EEXIST},
      {"inside it, after a split", "bb", "c", 2, EEXIST},
      {"around it, after a merge", "", "", 2, EEXIST},
      {"around it, bounded", "a", "e", 2, EEXIST},
      {"right after it", "d", "f", 2, 0},
      {"right before it", "", "b", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffers buffers;
    // A fresh map for each case keeps an accepted range from getting in the way of the next one.
    PutBufferMap map(nullptr);
    DbClntPutBuffer* first = buffers.New();
    DbClntPutBuffer* second = buffers.New();
    ASSERT_EQ(map.Insert("b", "d", first, 1), 0);
    EXPECT_EQ(map.Insert(c.start, c.end, second, c.uid), c.result);
    // Whatever happened to the second insert, the first user's buffer must still be found; a
    // refused insert may not displace it.
    EXPECT_EQ(map.Lookup("c", 1), first);
    // The second buffer is found exactly when its insert succeeded. For the same user and bounds,
    // the lookup yields the first buffer instead.
    EXPECT_EQ(map.Lookup(c.start, c.uid) == second, c.result == 0);
    EXPECT_EQ(map.GetNumPutBuffers(), c.result == 0 ? 2u : 1u);
  }
}

TEST(PutBufferMapTest, RangesKeepTheirUsersBuffers) {
  Buffers buffers;
  PutBufferMap map(nullptr);
  DbClntPutBuffer* a1 = buffers.New(100);
  DbClntPutBuffer* a2 = buffers.New(100);
  DbClntPutBuffer* c1 = buffers.New(300);
  // User 2 goes in before user 1, so the tie between equal sizes checked at the end cannot be
  // settled by insertion order.
  ASSERT_EQ(map.Insert("a", "c", a2, 2), 0);
  ASSERT_EQ(map.Insert("a", "c", a1, 1), 0);
  ASSERT_EQ(map.Insert("c", "e", c1, 1), 0);
  ASSERT_EQ(map.Insert("e", "", buffers.New(), 7), 0);
  // Remove returns how many buffers it took out: one the first time, none when the user has no
  // buffer left in that range.
  EXPECT_EQ(map.Remove("e", "", 7), 1);
  EXPECT_EQ(map.Remove("e", "", 7), 0);

  EXPECT_EQ(map.GetNumPutBuffers(), 3u);
  EXPECT_EQ(map.Lookup("b", 2), a2);
  // "c" is the end of one range and the start of the next, and belongs to the one it starts.
  EXPECT_EQ(map.Lookup("c", 1), c1);
  // The range from "c" to "e" exists but holds a buffer for user 1 alone, so user 2 gets null
  // rather than another user's buffer.
  EXPECT_EQ(map.Lookup("d", 2), nullptr);
  EXPECT_EQ(map.Lookup("zz", 7), nullptr);  // The emptied range stays.
  ASSERT_NE(map.RangeOf("zz"), nullptr);
  // "0" sorts before "a", the lowest start in the map, so no range covers it.
  EXPECT_EQ(map.RangeOf("0"), nullptr);
  // Equal sizes: the smaller uid.
  EXPECT_EQ(map.RangeOf("a")->getLargestPutBuffer(), a1);
}

TEST(PutBufferTest, ABufferTakesRowsUpToItsTargetAndOneLargeRow) {
  // The target is 131072 bytes. 100000 + 31072 reaches it exactly and still fits, one byte more
  // asks for a flush. A row that is over the target by itself, such as 131073 bytes, could never
  // fit, so it is let in once, even into an empty buffer.
  const struct {
    uint64_t bytesUsed;
    bool hasLargeRow;
    uint64_t needed;
    bool flush;
  } cases[] = {
      {100000, false, 31072, false},  // Exactly at the target.
      {100000, false, 31073, true},
      {5000, false, 200000, false},  // A large row joins a buffer without one...
      {205000, true, 1, true},       // ...which then takes nothing more,
      {205000, true, 200000, true},  // not even another large row.
      {0, false, 131073, false},
  };
  Buffers buffers;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytesUsed << " + " << c.needed);
    DbClntPutBuffer* pbuf = buffers.New(c.bytesUsed);
    pbuf->hasLargeRow_ = c.hasLargeRow;
    // shouldFlush is called with the buffer's lock held, as its answer depends on fields that
    // other writers change.
    pbuf->Lock();
    EXPECT_EQ(pbuf->shouldFlush(c.needed), c.flush);
    pbuf->Unlock();
  }
}

TEST(PutBufferTest, PagesFillExactlyAndGoOnInTheNext) {
  Buffers buffers;
  DbClntPutBuffer* pbuf = buffers.New();
  // Two pages are set up by hand: the vector count and array must be in place before AllocIovs
  // fills in the pages, and bytesAlloced_ states the room that AddBytes may use.
  pbuf->nsiov_ = 2;
  pbuf->sendIov_ = new iovec[2]{};
  ASSERT_EQ(pbuf->AllocIovs(), 0);
  pbuf->bytesAlloced_ = 2 * kPutBufferPageSize;
  const std::string page(kPutBufferPageSize, 'p');
  // Adding no bytes must leave the position alone; otherwise the full page that follows would not
  // end exactly at the first page's end.
  pbuf->AddBytes(page.data(), 0);
  pbuf->AddBytes(page.data(), page.size());
  // A page filled to its last byte stays the current one, with the offset equal to the page size.
  // Moving on waits for the next byte, so a row ending here never leaves the position on an
  // untouched page.
  EXPECT_EQ(pbuf->currentIov_, 0);
  EXPECT_EQ(pbuf->currentOffset_, static_cast<size_t>(kPutBufferPageSize));
  pbuf->AddBytes("q", 1);
  EXPECT_EQ(pbuf->currentIov_, 1);
  EXPECT_EQ(pbuf->currentOffset_, 1u);
  EXPECT_EQ(static_cast<const char*>(pbuf->sendIov_[1].iov_base)[0], 'q');
  EXPECT_EQ(pbuf->bytesCopied_, page.size() + 1);
}

// The row check word is the XOR of little-endian words counted from the row's first byte, however
// the row lies across the pages.
TEST(PutBufferTest, TheCheckWordOfARowDoesNotDependOnItsPages) {
  // For "abc" the bytes 61, 62, 63 form the word 0x00636261, with zero in the missing top byte.
  // For "abcde" the first word 0x64636261 is XORed with 0x00000065, and 61 ^ 65 = 04 gives
  // 0x64636204. A page break, a start offset or an empty page must not shift a byte's place in its
  // word.
  const struct {
    const char* name;
    std::vector<std::string> pages;
    size_t startOffset;  // In the first page.
    uint32_t crc;
  } cases[] = {
      {"abc in one page", {"abc"}, 0, 0x00636261},
      {"abc a byte a page", {"a", "b", "c"}, 0, 0x00636261},
      {"abcde over two pages", {"ab", "cde"}, 0, 0x64636204},
      {"abcde from inside a page", {"xyab", "cde"}, 2, 0x64636204},
      {"abcde past an empty page", {"ab", "", "cde"}, 0, 0x64636204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The vectors point into this copy, since iov_base needs writable memory and the table is
    // const. The strings must not be moved or resized after that.
    std::vector<std::string> pages = c.pages;
    std::vector<iovec> iovs;
    for (std::string& page : pages) iovs.push_back({page.data(), page.size()});
    const int last = static_cast<int>(iovs.size()) - 1;
    // The row runs from startOffset in the first vector to the end of the last one, so the end
    // offset passed is the last vector's full length.
    EXPECT_EQ(ComputeCRC(0, c.startOffset, last, iovs[last].iov_len, iovs.data(),
                         static_cast<int>(iovs.size())),
              c.crc);
  }
}

TEST(PutBufferTest, RequestBuffersUseLargerPagesRatherThanMorePages) {
  EXPECT_EQ(IovBuffer::PageSizeFor(0), 8192u);
  // 1048575 pages of 8192 bytes is the most that keeps the small page. One byte more would need
  // another page, so the page size doubles; 8 GiB, which is 1048576 small pages, then takes 524288
  // pages.
  EXPECT_EQ(IovBuffer::PageSizeFor(8192ull * 1048575), 8192u);
  EXPECT_EQ(IovBuffer::PageSizeFor(8192ull * 1048575 + 1), 16384u);
  EXPECT_EQ(IovBuffer::PageSizeFor(8ull << 30), 16384u);
  IovBuffer empty;
  // An empty request gets no vectors at all, rather than one of length zero.
  empty.AllocSpace(0);
  EXPECT_EQ(empty.nsiov_, 0);
}

TEST(RowEncodingTest, KeysInRange) {
  // The start is inside and the end outside, and an empty end has no upper limit, so even "\xff"
  // is in. Keys compare byte by byte: "b\x01" lies before "bb" because 01 is less than 62.
  const struct {
    const char* start;
    const char* end;
    const char* key;
    bool in;
  } cases[] = {
      {"", "", "", true},     {"", "", "zz", true},   {"b", "d", "b", true},
      {"b", "d", "d", false}, {"b", "d", "a", false}, {"b", "", "\xff", true},
      {"b", "d", "cz", true}, {"", "b", "ab", true},  {"b", "bb", "b\x01", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InRange(c.start, c.end, c.key), c.in) << c.start << " " << c.end << " " << c.key;
  }
}

TEST(RowEncodingTest, CopiesAcrossVectorsEndExactlyFull) {
  char first[4];
  char second[4];
  iovec iovs[] = {{first, sizeof first}, {second, sizeof second}};
  int iov = 0;
  int offset = 0;
  // The position is passed by reference and carries over between calls. Four bytes fill the first
  // vector, leaving it current with offset 4; the next call steps to the second before it writes.
  CreateIov("abcd", 4, iovs, 2, iov, offset);
  EXPECT_EQ(iov, 0);
  EXPECT_EQ(offset, 4);
  CreateIov("efg", 3, iovs, 2, iov, offset);
  EXPECT_EQ(iov, 1);
  EXPECT_EQ(offset, 3);
  EXPECT_EQ(std::string(first, 4) + std::string(second, 3), "abcdefg");
}

// A row encoded as a put sends it: its tokens after the key, its families indexed.
TEST(RowEncodingTest, RowsEncodeAsTheirTokensAndDeletesAsTheirMarker) {
  // Deleting columns still encodes cells and a family like a put. Only deleting the whole row
  // leaves the bytes empty and sets the marker, and then the timestamp is present for a plain
  // table but absent for a JSON one.
  const struct {
    const char* name;
    char type;
    bool isJson;
    std::string bytes;
    bool isDelete;
    int64_t timestamp;  // 0: none set.
  } cases[] = {
      {"a put", kPutSync, false, test::Cell("c", 1, "v-1"), false, 0},
      {"a delete of columns", kDeleteColumnsAsync, false, test::Cell("c", 1, "v-1"), false, 0},
      {"a row delete", kDeleteRowAsync, false, "", true, 1},
      {"a row delete of a JSON table", kDeleteRowBuffered, true, "", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRow row("k", "v-1", c.type);
    char bytes[64];
    // The encoder writes through CopyTempBytes into this buffer, and off ends up as the number of
    // bytes written. The comparison below uses that length, since the tokens may contain zero
    // bytes.
    TempBuf out{bytes, sizeof bytes, 0};
    RowColEncoder encoder;
    encoder.Init(CopyTempBytes, &out);
    CompressedRow crow;
    size_t counter = 0;
    ASSERT_EQ(ParseRow(&row, &crow, nullptr, &encoder, 0, &counter, c.isJson), 0);
    EXPECT_EQ(std::string(bytes, out.off), c.bytes);
    EXPECT_EQ(crow.isdelete(), c.isDelete);
    // Presence is checked apart from the value, because an unset timestamp also reads as 0.
    EXPECT_EQ(crow.has_timestamp(), c.timestamp != 0);
    EXPECT_EQ(crow.timestamp(), c.timestamp);
    EXPECT_EQ(crow.families_size(), c.isDelete ? 0 : 1);
  }
  // A row delete has no tokens to write, so it must pass even with no encoder, no counter and no
  // output row.
  TestRow row("k", "v", kDeleteRowSync);
  EXPECT_EQ(ParseRowNoReleaseRef(&row, nullptr, nullptr, nullptr, 0, nullptr, false), 0);
}

// A row whose completion runs `then`, as a binding's callback may put rows from there.
class ChainingRow final : public test::QuietRow {
 public:
  // Only a reference to the wrapped row is kept, so that row must outlive this one.
  ChainingRow(TestRow& row, std::function<void()> then) : row_(row), then_(std::move(then)) {}

  char getType() override { return row_.getType(); }
  int getNumCells() override { return row_.getNumCells(); }
  int getNumFamilies() override { return row_.getNumFamilies(); }
  int getRowSize() override { return row_.getRowSize(); }
  void getKey(StringRef* key) override { row_.getKey(key); }
  const StringRef* getKey() override { return row_.getKey(); }
  using QuietRow::encodeRow;
  int encodeRow(CompressedRow* crow, BulkLoadRow* brow, RowColEncoder* encoder, size_t start,
                size_t* counter, bool isJson) override {
    return row_.encodeRow(crow, brow, encoder, start, counter, isJson);
  }
  // The wrapped row records its completion before `then_` runs, so a put made from there already
  // sees this row as finished.
  void callBack(int status) override {
    row_.callBack(status);
    then_();
  }
  void setNext(ApiCommonPut* next) override { row_.setNext(next); }
  void setStatus(int status) override { row_.setStatus(status); }

 private:
  TestRow& row_;
  const std::function<void()> then_;
};

class PutRowTest : public TableTest {
 protected:
  // The settings outlive a single test, so the values that tests here lower are put back even when
  // an assertion ends a test early.
  ~PutRowTest() override {
    Settings().PUT_BUFFER_MEMORY_THRESHOLD = 32 << 20;
    Settings().TARGET_PUTBUFFER_SIZE = 128 << 10;
  }

  // Writer threads and completion callbacks add rows at the same time, hence the lock. Each row
  // has its own allocation, so the returned reference stays good when the vector grows.
  TestRow& Row(const std::string& key) {
    const std::lock_guard lock(rowsMutex_);
    rows_.push_back(std::make_unique<TestRow>(key, "v-" + key));
    return *rows_.back();
  }
  // Sizes cover the encoded row with room to spare, as the common layer's do.
  int Put(Inode& table, const std::string& key, uint64_t size = 100) {
    return table.PutRow(*client_, &Row(key), size, false, nullptr, nullptr);
  }
  // The map is read under the lock of the table's primary fid, so a caller must not already hold
  // that lock.
  static size_t NumBuffers(Inode& table) {
    MutexLock locked(GetFWLock(table.primaryFid()).m);
    return TableOf(table).puts.putbufMap_.GetNumPutBuffers();
  }
  static uint32_t MemoryWaiters(Inode& table) {
    MutexLock locked(GetFWLock(table.primaryFid()).m);
    return TableOf(table).puts.memFullWaiters_;
  }
  std::mutex rowsMutex_;
  std::vector<std::unique_ptr<TestRow>> rows_;
};

TEST_F(PutRowTest, RowsOfOneTabletAndUserShareABufferUntilItIsFlushed) {
  InodeRef table = MakeTable("/t", {"m"});
  ASSERT_EQ(Put(*table, "a"), 0);
  ASSERT_EQ(Put(*table, "b"), 0);
  EXPECT_EQ(NumBuffers(*table), 1u);
  // The table is split at "m", so "n" belongs to the second tablet and needs a buffer of its own.
  // Up to here nothing has been sent.
  ASSERT_EQ(Put(*table, "n"), 0);
  EXPECT_EQ(NumBuffers(*table), 2u);
  EXPECT_EQ(cluster_.Count(kPut), 0u);

  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
  EXPECT_EQ(NumBuffers(*table), 0u);
  ASSERT_EQ(Put(*table, "c"), 0);
  EXPECT_EQ(NumBuffers(*table), 1u);
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
  EXPECT_THAT(StoredKeys("/t"), testing::ElementsAre("a", "b", "c", "n"));
  // Exactly one completion for each row: none was lost between buffers, and none was reported
  // again by the second flush.
  for (const auto& row : rows_) EXPECT_EQ(row->completions(), 1) << row->getKey()->data();
}

TEST_F(PutRowTest, RefusedRowsStayOutOfEveryBuffer) {
  InodeRef table = MakeTable("/t");
  // The limit itself is already too large; a row must be smaller than kMaxPutRowSize.
  EXPECT_EQ(Put(*table, "a", kMaxPutRowSize), E2BIG);
  // A failed background flush is told to the next writer alone.
  table->set_periodic_flush_failed(EIO);
  // The pending error is handed over instead of taking the row, so "b" is in no buffer. Reporting
  // it clears it, and "c" goes in normally.
  EXPECT_EQ(Put(*table, "b"), EIO);
  EXPECT_EQ(NumBuffers(*table), 0u);
  EXPECT_EQ(Put(*table, "c"), 0);
  EXPECT_EQ(NumBuffers(*table), 1u);
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
}

TEST_F(PutRowTest, TheRowsOfAMutationShareOneBufferInTheirOrder) {
  InodeRef table = MakeTable("/t");
  std::deque<ApiCommonPut*> rows = {&Row("m"), &Row("m"), &Row("m")};
  // The last argument is the sum of the sizes, 100 + 200 + 300, and is what the buffer's byte
  // count must grow by.
  ASSERT_EQ(table->PutRowMut(*client_, "m", rows, {100, 200, 300}, nullptr, nullptr, 600), 0);
  {
    MutexLock locked(GetFWLock(table->primaryFid()).m);
    // Buffers are kept by range and user, so the lookup needs the same user id under which this
    // thread put the rows.
    DbClntPutBuffer* pbuf =
        TableOf(*table).puts.putbufMap_.Lookup("m", client_->GetThreadLocalUserId());
    ASSERT_NE(pbuf, nullptr);
    EXPECT_EQ(pbuf->bytesUsed(), 600u);
    EXPECT_EQ(pbuf->veskPutVec_, std::vector<ApiCommonPut*>(rows.begin(), rows.end()));
  }
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
  for (const auto& row : rows_) EXPECT_EQ(row->status(), 0);
}

TEST_F(PutRowTest, AMutationWithoutABufferIsOutOfMemoryWhateverTheCause) {
  InodeRef table = MakeTable("/t");
  cluster_.Remove("/t");
  // Without this the cached tablet would still serve the key, and the removal of the table would
  // go unnoticed here.
  table->ClearTabletCache();
  // A single put passes on the real cause. A mutation reports ENOMEM for the same failure, so its
  // callers cannot tell the two apart by the code.
  const int putErr = Put(*table, "a");
  EXPECT_NE(putErr, 0);
  EXPECT_NE(putErr, ENOMEM);
  std::deque<ApiCommonPut*> rows = {&Row("b")};
  EXPECT_EQ(table->PutRowMut(*client_, "b", rows, {100}, nullptr, nullptr, 100), ENOMEM);
  EXPECT_EQ(NumBuffers(*table), 0u);
}

TEST_F(PutRowTest, AFullBufferIsSentBeforeTheRowThatWouldOverfillIt) {
  InodeRef table = MakeTable("/t");
  // 100000 + 31072 is exactly the target of 131072, so both rows wait together. The one byte of
  // "c" no longer fits: the full buffer is sent, and "c" stays behind in a new one.
  ASSERT_EQ(Put(*table, "a", 100000), 0);
  ASSERT_EQ(Put(*table, "b", 31072), 0);
  EXPECT_EQ(cluster_.Count(kPut), 0u);
  ASSERT_EQ(Put(*table, "c", 1), 0);
  // A put is counted when it arrives, and stored a moment later.
  ASSERT_TRUE(test::WaitFor([&] { return StoredKeys("/t").size() == 2; }));
  EXPECT_EQ(cluster_.Count(kPut), 1u);
  EXPECT_THAT(StoredKeys("/t"), testing::ElementsAre("a", "b"));
  // The rows outlive every flush that reports to them.
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
}

TEST_F(PutRowTest, AfterAMergeARowIsFoundByTheRangeOfItsKey) {
  // Three tablets, with "c1" in the middle one from "c" to "d". After both merges a single tablet
  // covers every key, so the buffer for "a" overlaps the one still holding "c1".
  InodeRef table = MakeTable("/t", {"c", "d"});
  ASSERT_EQ(Put(*table, "c1"), 0);
  cluster_.MergeTablets("/t", "a");
  cluster_.MergeTablets("/t", "a");
  table->ClearTabletCache();
  // The new buffer spans the old one's range, which goes first.
  ASSERT_EQ(Put(*table, "a"), 0);
  // One buffer, not two: the old one has left the map, though its row may still be on its way.
  EXPECT_EQ(NumBuffers(*table), 1u);
  ASSERT_EQ(table->FlushRange(*client_, "a"), 0);
  EXPECT_EQ(rows_[1]->status(), 0);
  // The old range's buffer finds the merged tablet in its own time.
  ASSERT_TRUE(test::WaitFor([&] { return rows_[0]->completions() == 1; }));
  EXPECT_EQ(rows_[0]->status(), 0);
  EXPECT_THAT(StoredKeys("/t"), testing::ElementsAre("a", "c1"));
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
}

TEST_F(PutRowTest, WritersWaitWhileTooMuchIsInFlightAndGoOnAfterwards) {
  // Two full buffers make up the 32 KiB threshold, so a third one in flight takes the table over
  // it and the writer has to wait.
  Settings().TARGET_PUTBUFFER_SIZE = 16 << 10;
  Settings().PUT_BUFFER_MEMORY_THRESHOLD = 32 << 10;
  InodeRef table = MakeTable("/t");
  // Every put reply is held until Release, so memory in flight can only grow and the wait is
  // certain to come.
  test::Fault held = cluster_.HoldNextReply(kPut, test::kAlways);
  constexpr int kRows = 8;
  std::atomic<int> done = 0;
  std::thread writer([&] {
    for (int i = 0; i < kRows; ++i) {
      // Each row fills a buffer, so that the next one sends it.
      EXPECT_EQ(Put(*table, "k" + std::to_string(i), 16 << 10), 0);
      ++done;
    }
  });
  ASSERT_TRUE(test::WaitFor([&] { return MemoryWaiters(*table) == 1; }));
  EXPECT_LT(done, kRows);
  held.Release();
  writer.join();
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
  EXPECT_EQ(StoredKeys("/t").size(), static_cast<size_t>(kRows));
}

TEST_F(PutRowTest, ACallbackOnAQueueThreadPutsWithoutWaitingForMemory) {
  Settings().TARGET_PUTBUFFER_SIZE = 16 << 10;
  Settings().PUT_BUFFER_MEMORY_THRESHOLD = 32 << 10;
  InodeRef table = MakeTable("/t", {"m"});
  std::atomic<int> putFromCallback = -1;
  // "z" lies in the second tablet, away from the writer's key "a", so its flush does not queue
  // behind the held reply. Its completion then puts a full-sized row while memory is still over
  // the threshold.
  ChainingRow chaining(Row("z"), [&] { putFromCallback = Put(*table, "y", 16 << 10); });
  ASSERT_EQ(table->PutRow(*client_, &chaining, 100, false, nullptr, nullptr), 0);

  // Three buffers of one key in flight, the first with its reply held and the others waiting
  // behind it: the next writer waits for memory.
  test::Fault held = cluster_.HoldNextReply(kPut, 1);
  std::thread writer([&] {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Put(*table, "a", 16 << 10), 0);
  });
  ASSERT_TRUE(test::WaitFor([&] { return MemoryWaiters(*table) == 1; }));
  // The held reply is theirs only once the first call has arrived: the waiter is counted when
  // the third buffer is marked, maybe before the first is sent.
  cluster_.AwaitCount(kPut, 1);
  // The flush gets its own thread, so a callback that did block would show up as a timeout below
  // and not hang the test before the held reply is released.
  std::thread flusher([&] { EXPECT_EQ(table->FlushRange(*client_, "z"), 0); });
  // The initial -1 means the callback has not put yet. A failed expectation goes on to the release
  // and the joins, where returning would destroy threads that are still running.
  EXPECT_TRUE(test::WaitFor([&] { return putFromCallback != -1; }, std::chrono::seconds(10)));
  EXPECT_EQ(putFromCallback, 0);
  held.Release();
  writer.join();
  flusher.join();
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
  // The keys are "a", "y" and "z"; the writer's four rows share one key and count once.
  EXPECT_EQ(StoredKeys("/t").size(), 3u);
}

TEST_F(PutRowTest, SizeBucketsGiveTheLargestBufferAndTakeBackOneSetAside) {
  InodeRef table = MakeTable("/t");
  Buffers buffers;
  // A bucket spans 8192 bytes, so 8191 falls in 0 and 131071 in 15. From 131072 on, everything
  // shares the last bucket, 16.
  EXPECT_EQ(PutBufferSizeBucket(0), 0);
  EXPECT_EQ(PutBufferSizeBucket(8191), 0);
  EXPECT_EQ(PutBufferSizeBucket(8192), 1);
  EXPECT_EQ(PutBufferSizeBucket(131071), 15);
  EXPECT_EQ(PutBufferSizeBucket(131072), 16);
  EXPECT_EQ(PutBufferSizeBucket(10 << 20), 16);

  MutexLock locked(GetFWLock(table->primaryFid()).m);
  DbClntPutBuffer* small = buffers.New();
  DbClntPutBuffer* large = buffers.New();
  // The byte count is still zero at the insert, so the bucket follows from the size passed: 9000
  // gives 1 and 20000 gives 2. The count is set afterwards, as the later insert with size 0 has
  // only that to go by.
  for (auto [pbuf, size] : {std::pair{small, 9000u}, std::pair{large, 20000u}}) {
    table->InsertPbufInSizeBucket(pbuf, size);
    pbuf->bytesUsed_ = size;
  }
  // The buffer comes back out of its bucket and locked, so each successful call is paired with an
  // Unlock.
  DbClntPutBuffer* taken = table->GetLargestPutBuffer();
  ASSERT_EQ(taken, large);
  taken->Unlock();
  EXPECT_EQ(large->sizeListBucketId_, -1);
  // A buffer that may not be flushed yet goes back to the bucket of its size.
  table->InsertPbufInSizeBucket(large, 0);
  taken = table->GetLargestPutBuffer();
  ASSERT_EQ(taken, large);
  taken->Unlock();
  taken = table->GetLargestPutBuffer();
  ASSERT_EQ(taken, small);
  taken->Unlock();
  // Both buffers are out of their buckets by now, so null is the answer for empty buckets, and
  // there is nothing to unlock.
  EXPECT_EQ(table->GetLargestPutBuffer(), nullptr);
}

}  // namespace
}  // namespace vesk::fs
