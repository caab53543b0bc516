#include "table/scanner.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/arena.h"
#include "base/byte_reader.h"
#include "base/errors.h"
#include "compress/compression_type.h"
#include "rowformat/byte_streams.h"
#include "rowformat/document.h"
#include "rowformat/time_descriptor.h"
#include "support/bytes.h"
#include "support/test_put_row.h"
#include "support/wait_for.h"
#include "table_fixture.h"

namespace vesk::fs {
namespace {

using namespace std::string_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;

inline constexpr test::Procedure kScan = TableCall(ScanProc);

std::string KeyOf(const ScannedRow& row) { return {row.data, row.keyLength}; }

class ScannerTest : public TableTest {
 protected:
  // Rows "r00000"... of about `bytes` each, put in batches that stay within a tablet of
  // `splitEvery` rows; their keys.
  std::vector<std::string> PutRows(Inode& table, int count, size_t bytes, int splitEvery) {
    // One column with one value of a 2-byte length.
    const std::string family =
        "\x84" + Le(1, 2) + "c" + "\x91" + Le(1, 8) + Le(bytes, 2) + std::string(bytes, 'v');
    std::vector<std::string> keys;
    std::vector<PutRow> rows;
    for (int i = 0; i < count; ++i) {
      char key[16];
      snprintf(key, sizeof key, "r%05d", i);
      keys.push_back(key);
      rows.push_back({key, {{1, family}}});
      if (rows.size() == 40 || (i + 1) % splitEvery == 0 || i + 1 == count) {
        PutResponse response;
        EXPECT_EQ(Put(table, rows, &response), 0) << i;
        EXPECT_THAT(response.row_status(), testing::Each(0)) << i;
        rows.clear();
      }
    }
    return keys;
  }

  // Scans [start, stop) to the end; the keys seen, and the last result.
  std::vector<std::string> ScanKeys(Inode& table, std::string_view start, std::string_view stop,
                                    int* result = nullptr, bool shouldFlush = false,
                                    const FilterMsg& filter = {}) {
    Scanner scanner;
    scanner.set_filter(filter);
    const StringRef startKey = start;
    const StringRef stopKey = stop;
    EXPECT_EQ(scanner.Init(client_.get(), &table, &startKey, &stopKey, RowConstraint(), shouldFlush,
                           /*shouldDecompress=*/false),
              0);
    std::vector<std::string> keys;
    ScannedRow rows[64];
    int err = 0;
    for (int got = 1; got > 0;) {
      err = scanner.Next(64, rows, &got);
      if (err != 0) break;
      for (int i = 0; i < got; ++i) keys.push_back(KeyOf(rows[i]));
    }
    EXPECT_EQ(scanner.Close(), 0);
    if (result != nullptr) *result = err;
    return keys;
  }

  // A streams consumer's scanner over the whole table, with its 8 fetched buffers.
  static int InitConsumer(Scanner& scanner, TulmClient* client, Inode* table, bool decompress) {
    const StringRef none;
    return scanner.InitInternal(client, table, &none, &none, RowConstraint(), false, decompress,
                                /*isStreamsConsumer=*/true, 8, Scanner::kFirstPageBytes);
  }

  // A page as the consumer hands one over: allocated with new[], which the scanner takes.
  static iovec PageOf(const std::string& bytes) {
    iovec iov = {new char[bytes.size()], bytes.size()};
    memcpy(iov.iov_base, bytes.data(), bytes.size());
    return iov;
  }
};

TEST_F(ScannerTest, RowsComeInKeyOrderAcrossEmptyTabletsWithinOneFetch) {
  InodeRef table = MakeTable("/t", {"b", "d", "f", "h"});
  ASSERT_EQ(Put(*table, {{"a1", {{1, Cell("c", 1, "1")}}}, {"a2", {{2, Cell("c", 1, "2")}}}}), 0);
  ASSERT_EQ(Put(*table, {{"h1", {{1, Cell("c", 1, "3")}}}}), 0);
  cluster_.ForgetRequests();

  int result = -1;
  EXPECT_THAT(ScanKeys(*table, "", "", &result), ElementsAre("a1", "a2", "h1"));
  EXPECT_EQ(result, 0);
  // The first page, then the three empty tablets and the last in the second fetch.
  const auto requests = cluster_.Messages<ScanRequest>(kScan);
  ASSERT_EQ(requests.size(), 5U);
  EXPECT_EQ(requests[1].startkey(), "b");
  EXPECT_EQ(requests[4].startkey(), "h");

  // A range that only empty tablets hold ends quietly.
  EXPECT_THAT(ScanKeys(*table, "b", "h", &result), ElementsAre());
  EXPECT_EQ(result, 0);
}

TEST_F(ScannerTest, EqualStartAndStopKeysReturnThatOneRow) {
  InodeRef table = MakeTable("/t");
  ASSERT_EQ(Put(*table, {{"a", {{1, Cell("c", 1, "1")}}},
                         {"a\0"s, {{1, Cell("c", 1, "2")}}},
                         {"ab", {{1, Cell("c", 1, "3")}}}}),
            0);
  EXPECT_THAT(ScanKeys(*table, "a", "a"), ElementsAre("a"));
  EXPECT_EQ(cluster_.Last<ScanRequest>(kScan).endkey(), "a\0"s);
  EXPECT_THAT(ScanKeys(*table, "b", "b"), ElementsAre());
}

TEST_F(ScannerTest, PagesGrowFromTheFourthFetchAndLaterOnesComeAhead) {
  InodeRef table = MakeTable("/t", {"r00200", "r00400"});
  const std::vector<std::string> keys = PutRows(*table, 600, 1500, 200);
  cluster_.ForgetRequests();

  EXPECT_THAT(ScanKeys(*table, "", ""), ElementsAreArray(keys));
  std::vector<uint32_t> sizes;
  for (const ScanRequest& request : cluster_.Messages<ScanRequest>(kScan)) {
    sizes.push_back(request.bufsz());
  }
  ASSERT_GT(sizes.size(), 6U);
  EXPECT_THAT(std::vector(sizes.begin(), sizes.begin() + 4),
              ElementsAre(65536, 65536, 65536, 131072));
  EXPECT_TRUE(std::all_of(sizes.begin() + 3, sizes.end(), [](uint32_t s) { return s == 131072; }));

  // Once the fourth page is taken, the fifth is fetched with no further call.
  cluster_.ForgetRequests();
  Scanner scanner;
  const StringRef none;
  ASSERT_EQ(scanner.Init(client_.get(), table.get(), &none, &none, RowConstraint(), false, false),
            0);
  auto fetches = [&] { return cluster_.Messages<ScanRequest>(kScan).size(); };
  ScannedRow row;
  int got = 0;
  while (fetches() < 4) {
    ASSERT_EQ(scanner.Next(1, &row, &got), 0);
    ASSERT_EQ(got, 1);
  }
  EXPECT_TRUE(test::WaitFor([&] { return fetches() == 5; }));
  EXPECT_EQ(scanner.Close(), 0);
}

TEST_F(ScannerTest, TheFiltersStateGoesWithTheNextRequest) {
  InodeRef table = MakeTable("/t", {"m"});
  ASSERT_EQ(Put(*table, {{"n", {{1, Cell("c", 1, "1")}}}}), 0);
  ScanResponse amended;
  amended.mutable_filter()->set_id("f1");
  amended.mutable_filter()->set_serializedstate("state two");
  cluster_.AmendNextReply(kScan, amended);

  // The empty first tablet's reply carries the state; the stand-in runs no filters, so the request
  // into the next tablet is refused once it carries one.
  int result = 0;
  EXPECT_THAT(ScanKeys(*table, "", "", &result), ElementsAre());
  EXPECT_EQ(result, ENOSYS);
  const auto requests = cluster_.Messages<ScanRequest>(kScan);
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_FALSE(requests[0].has_filter() && requests[0].filter().ByteSizeLong() > 0);
  EXPECT_EQ(requests[1].startkey(), "m");
  EXPECT_EQ(requests[1].filter().id(), "f1");
  EXPECT_EQ(requests[1].filter().serializedstate(), "state two");
}

struct ErrorCase {
  int status;
  int result;
};

TEST_F(ScannerTest, ServerErrorsEndTheScanWithTheirOwnSigns) {
  InodeRef table = MakeTable("/t");
  ASSERT_EQ(Put(*table, {{"a", {{1, Cell("c", 1, "1")}}}}), 0);
  for (const ErrorCase& c : {ErrorCase{EACCES, -EACCES},
                             {EINVAL, -EINVAL},
                             {EFBIG, -EFBIG},
                             {EOPNOTSUPP, -EOPNOTSUPP},
                             {EIO, EIO},
                             {ESTALE, ESTALE}}) {
    cluster_.FailNext(kScan, c.status);
    int result = 0;
    EXPECT_THAT(ScanKeys(*table, "", "", &result), ElementsAre()) << c.status;
    EXPECT_EQ(result, c.result) << c.status;
  }
  // A key outside the tablet is asked again of a fresh lookup.
  cluster_.FailNext(kScan, ERANGE);
  int result = -1;
  EXPECT_THAT(ScanKeys(*table, "", "", &result), ElementsAre("a"));
  EXPECT_EQ(result, 0);
}

TEST_F(ScannerTest, ATabletThatMovedIsScannedAgainUnderItsNewFid) {
  InodeRef table = MakeTable("/t");
  ASSERT_EQ(Put(*table, {{"a", {{1, Cell("c", 1, "1")}}}}), 0);
  (void)TabletOf(*table, "a");  // Cached.
  const test::Tablet moved = cluster_.MoveTablet("/t", "a", cluster_.TabletsOf("/t")[0].fid.cid);
  cluster_.ForgetRequests();
  int result = -1;
  EXPECT_THAT(ScanKeys(*table, "", "", &result), ElementsAre("a"));
  EXPECT_EQ(result, 0);
  const auto requests = cluster_.Messages<ScanRequest>(kScan);
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(Fid::From(requests[1].tablet()), moved.fid);
}

TEST_F(ScannerTest, MoreFlushingScannersThanQueueThreadsAllFinish) {
  InodeRef table = MakeTable("/t", {"r00100", "r00200", "r00300"});
  // Empty tablets follow the rows, and there are pages enough for background fetches.
  const std::vector<std::string> keys = PutRows(*table, 100, 3000, 100);

  std::vector<std::thread> scanners;
  std::vector<std::vector<std::string>> seen(20);
  for (auto& keysSeen : seen) {
    scanners.emplace_back(
        [&, out = &keysSeen] { *out = ScanKeys(*table, "", "", nullptr, /*shouldFlush=*/true); });
  }
  for (std::thread& scanner : scanners) scanner.join();
  for (const auto& keysSeen : seen) EXPECT_THAT(keysSeen, ElementsAreArray(keys));
}

TEST_F(ScannerTest, FlushingScannersFinishWhilePutsGoOn) {
  InodeRef table = MakeTable("/t", {"p", "q", "r00100", "r00200", "r00300"});
  const std::vector<std::string> keys = PutRows(*table, 100, 3000, 100);
  constexpr int kWriters = 4;
  constexpr int kRowsEach = 200;
  std::vector<std::unique_ptr<test::TestRow>> puts;
  for (int i = 0; i < kWriters * kRowsEach; ++i) {
    char key[16];
    snprintf(key, sizeof key, "p%05d", i);
    puts.push_back(std::make_unique<test::TestRow>(key, "v"));
  }
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = w * kRowsEach; i < (w + 1) * kRowsEach; ++i) {
        test::TestRow& row = *puts[i];
        if (table->PutRow(*client_, &row, row.Size(), false, nullptr, nullptr) != 0) ++refused;
      }
    });
  }
  // More scanners than the write queue has threads, each flushing before every fetch.
  std::vector<std::vector<std::string>> seen(20);
  for (auto& keysSeen : seen) {
    threads.emplace_back(
        [&, out = &keysSeen] { *out = ScanKeys(*table, "q", "", nullptr, /*shouldFlush=*/true); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(refused, 0);
  for (const auto& keysSeen : seen) EXPECT_THAT(keysSeen, ElementsAreArray(keys));
  // A flushing scan finds every put completed and written, once each, in key order.
  const std::vector<std::string> stored = ScanKeys(*table, "p", "q", nullptr, true);
  std::vector<std::string> all;
  for (const auto& row : puts) {
    EXPECT_EQ(row->completions(), 1) << *row->getKey();
    EXPECT_EQ(row->status(), 0) << *row->getKey();
    all.emplace_back(*row->getKey());
  }
  EXPECT_THAT(stored, ElementsAreArray(all));
}

char* KeyAfter(StringRef lastKey, size_t* length) {
  *length = lastKey.size() + 1;
  char* key = new char[*length];
  memcpy(key, lastKey.data(), lastKey.size());
  key[lastKey.size()] = '\0';
  return key;
}

TEST_F(ScannerTest, AStreamsConsumerGoesOnPastTheLastKeyWhereATableScanEnds) {
  InodeRef table = MakeTable("/t");
  ASSERT_EQ(Put(*table, {{"a", {{1, Cell("c", 1, "1")}}}, {"b", {{1, Cell("c", 1, "2")}}}}), 0);
  Scanner scanner;
  ASSERT_EQ(InitConsumer(scanner, client_.get(), table.get(), /*decompress=*/false), 0);
  std::vector<std::string> keys;
  auto fetch = [&] {
    bool needsRefill = false;
    int32_t added = -1;
    scanner.FetchData(&needsRefill, KeyAfter, nullptr, &added);
    EXPECT_EQ(scanner.fetchererr(), 0);
    EXPECT_TRUE(needsRefill);
    ScannedRow* row = nullptr;
    while (scanner.GetRowFromBuffer(&row, nullptr, nullptr) == 0 && row != nullptr) {
      keys.push_back(KeyOf(*row));
      scanner.Advance();
    }
  };
  // The end of the data does not end the scan: each fetch asks from just past the last key seen.
  fetch();
  fetch();
  ASSERT_EQ(Put(*table, {{"c", {{1, Cell("c", 1, "3")}}}}), 0);
  fetch();
  EXPECT_THAT(keys, ElementsAre("a", "b", "c"));
  std::vector<std::string> starts;
  for (const ScanRequest& request : cluster_.Messages<ScanRequest>(kScan)) {
    starts.push_back(request.startkey());
    EXPECT_TRUE(request.streamsconsumer());
  }
  EXPECT_THAT(starts, ElementsAre("", "b\0"s, "b\0"s));

  // An error ends even a consumer's scan, and later fetches leave it in place.
  cluster_.FailNext(kScan, EACCES);
  for (int i = 0; i < 2; ++i) {
    scanner.FetchData(nullptr, KeyAfter, nullptr, nullptr);
    EXPECT_EQ(scanner.fetchererr(), -EACCES) << i;
  }
  EXPECT_EQ(cluster_.Messages<ScanRequest>(kScan).size(), 4U);
  EXPECT_EQ(scanner.Close(), 0);
}

// A serialized document with one long text field, plain.
std::string PlainDocument(Arena* arena) {
  Document* document = Document::Alloc(arena, /*isRoot=*/true, /*isArray=*/false);
  document->mutableTimeDescriptor() = {kRowTimeMarker, kRowTimeMarker, {}};
  static const std::string text(2000, 'a');
  document->set("f", StringRef(text));
  std::string bytes(document->GetRowColSerializedSize(/*storeFullTs=*/false), '\0');
  ByteWriter buffer(AsMutableBytes(bytes));
  {
    DocByteWriter writer(CopyEncBytes, &buffer);
    EXPECT_EQ(document->RowColSerialize(&writer, /*storeFullTs=*/false), 0);
  }
  return bytes;
}

TEST_F(ScannerTest, StreamValuesThatLieAboutTheirSizeFailTheirRowsAlone) {
  cluster_.MakeTable("/s", {.stream = true, .families = {{.name = "m"}}});
  InodeRef stream = OpenInode("/s");
  ASSERT_TRUE(stream->tovrin());
  Arena arena;
  const std::string plain = PlainDocument(&arena);
  std::string lying(Document::CompressSerializedDoc(plain, CompressionType::LZ4, &arena));
  ASSERT_LT(lying.size(), plain.size());
  // The header is the plain one but for its first byte; the chunk list follows: 'Z', flags, the
  // number of chunks and the expanded size of the last, then each chunk's stored size.
  size_t body = 1;
  while (lying[body] == plain[body]) ++body;
  ASSERT_EQ(lying[body], 'Z');
  ASSERT_EQ(lying.substr(body + 2, 2), Le(1, 2));
  const size_t chunk = lying.size() - body - 8;
  ASSERT_EQ(lying.substr(body + 6, 2), Le(chunk, 2));
  // It claims to expand to one byte more than its chunk holds, 7 bytes less than the value, and
  // its chunk does not expand at all.
  lying.replace(body + 4, 2, Le(chunk + 1, 2));
  lying.replace(body + 8, chunk, std::string(chunk, '\xf0'));

  // So many of them that what they claim falls short of what they hold by far more than the
  // room a page is given beyond its claims.
  constexpr int kLiars = 2000;
  ScanResponse response;
  std::string page;
  for (int i = 0; i <= kLiars; ++i) {
    char key[16];
    snprintf(key, sizeof key, "k%05d", i);
    const std::string& value = i < kLiars ? lying : plain;
    ScanRow* row = response.add_rows();
    row->set_keylength(6);
    FamilyValueIndex* family = row->add_values();
    family->set_id(1);
    family->set_length(value.size());
    page += key + value;
  }
  response.set_nextkey("k99999");
  iovec iov = PageOf(page);

  Scanner scanner;
  ASSERT_EQ(InitConsumer(scanner, client_.get(), stream.get(), /*decompress=*/true), 0);
  bool needsRefill = false;
  int32_t added = 0;
  scanner.UpdateScanAheadBuffer(&response, &iov, &needsRefill, nullptr, nullptr, &added);
  EXPECT_EQ(iov.iov_base, nullptr);
  EXPECT_GT(added, 0);

  ScannedRow* row = nullptr;
  int32_t freed = -1;
  for (int i = 0; i < kLiars; ++i) {
    ASSERT_EQ(scanner.GetRowFromBuffer(&row, &freed, nullptr), 0);
    ASSERT_NE(row, nullptr);
    EXPECT_NE(row->err, 0) << i;
    scanner.Advance();
  }
  ASSERT_EQ(scanner.GetRowFromBuffer(&row, &freed, nullptr), 0);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->err, 0);
  EXPECT_EQ(KeyOf(*row), "k02000");
  EXPECT_EQ(std::string(row->data + row->keyLength, row->fLengths[0]), plain);
  scanner.Advance();
  // Nothing more: the page it came from is let go, and its bytes counted.
  EXPECT_EQ(scanner.GetRowFromBuffer(&row, &freed, nullptr), 0);
  EXPECT_EQ(row, nullptr);
  EXPECT_EQ(freed, added);
  EXPECT_EQ(scanner.MemoryUsage(), 0);
  EXPECT_EQ(scanner.Close(), 0);
}

// A stream value of 1,000 bytes of 'a' after a two-byte header, packed as LZF in one chunk of
// 16 KiB: an 'a', a repeat of 999, a zero and repeats of it up to the whole chunk, which expansion
// writes out. Its row has the key "k".
struct PackedStreamRow {
  PackedStreamRow() {
    std::string lzf = test::FromHex("00 61  e0 ff 00  e0 ff 00  e0 ff 00  e0 c6 00  00 00");
    for (int i = 0; i < 58; ++i) lzf += test::FromHex("e0 ff 00");
    lzf += test::FromHex("e0 3e 00");
    EXPECT_EQ(lzf.size(), 0xc1U);
    packed = test::FromHex("10 00  5a 12 0100 e803 c100") + lzf;
    ScanRow* described = response.add_rows();
    described->set_keylength(1);
    FamilyValueIndex* family = described->add_values();
    family->set_id(1);
    family->set_length(packed.size());
  }

  std::string packed;
  const std::string plain = test::FromHex("00 00") + std::string(1000, 'a');
  ScanResponse response;
};

// What a row decoder keeps of a row: a view of its first value.
int KeepFirstValue(Inode* /*inode*/, Arena* /*arena*/, ScannedRow* row) {
  row->topic = StringRef(row->data + row->keyLength, static_cast<size_t>(row->fLengths[0]));
  return 0;
}

// With a row decoder too, which sees the value expanded.
TEST_F(ScannerTest, AStreamValueInChunksLargerThanThePagesSlackExpandsAtItsEnd) {
  cluster_.MakeTable("/s", {.stream = true, .families = {{.name = "m"}}});
  InodeRef stream = OpenInode("/s");
  const PackedStreamRow packed;
  for (const DecodeScannedRow decode : {DecodeScannedRow{nullptr}, &KeepFirstValue}) {
    iovec iov = PageOf("k" + packed.packed);
    Scanner scanner;
    ASSERT_EQ(InitConsumer(scanner, client_.get(), stream.get(), /*decompress=*/true), 0);
    scanner.UpdateScanAheadBuffer(&packed.response, &iov, nullptr, nullptr, decode, nullptr);
    ScannedRow* row = nullptr;
    ASSERT_EQ(scanner.GetRowFromBuffer(&row, nullptr, nullptr), 0);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->err, 0);
    EXPECT_EQ(KeyOf(*row), "k");
    EXPECT_TRUE(std::string(row->data + row->keyLength, row->rowLength) == packed.plain);
    if (decode != nullptr) {
      // The view lies in the page the row is handed out from, which holds the expanded value.
      EXPECT_EQ(row->topic.data(), row->data + row->keyLength);
      EXPECT_TRUE(std::string(row->topic) == packed.plain);
    }
    EXPECT_EQ(scanner.Close(), 0);
  }
}

TEST_F(ScannerTest, StreamRowsFromOneThatRunsPastItsPageOnComeEmptyWithAnError) {
  InodeRef table = MakeTable("/t");
  ScanResponse response;
  // The second row runs past the page; the third would fit where the second starts.
  for (const uint32_t length : {4, 40, 2}) {
    ScanRow* row = response.add_rows();
    row->set_keylength(2);
    FamilyValueIndex* family = row->add_values();
    family->set_id(1);
    family->set_length(length);
  }
  iovec iov = PageOf("k1abcdk2xy");

  Scanner scanner;
  ASSERT_EQ(InitConsumer(scanner, client_.get(), table.get(), /*decompress=*/false), 0);
  scanner.UpdateScanAheadBuffer(&response, &iov, nullptr, nullptr, nullptr, nullptr);
  ScannedRow* row = nullptr;
  ASSERT_EQ(scanner.GetRowFromBuffer(&row, nullptr, nullptr), 0);
  EXPECT_EQ(row->err, 0);
  EXPECT_EQ(std::string(row->data, row->keyLength + row->rowLength), "k1abcd");
  scanner.Advance();
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(scanner.GetRowFromBuffer(&row, nullptr, nullptr), 0);
    EXPECT_EQ(row->err, EINVAL) << i;
    EXPECT_EQ(row->keyLength + row->rowLength, 0U) << i;
    scanner.Advance();
  }
  EXPECT_EQ(scanner.Close(), 0);
}

}  // namespace
}  // namespace vesk::fs
