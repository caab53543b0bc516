/*
 * Checks creation, scans and single lookups of key-value stores through the client, against a
 * store whose pages are kept shorter than its contents. A scan therefore needs several requests,
 * each starting from the cookie of the reply before. The tests read the collected entries as one
 * string and count requests to see where paging stopped. Faults put into chosen replies show which
 * errors end a scan and what the list then holds.
 */
#include "namespace_fixture.h"

namespace vesk::fs {
namespace {

KvStoreKey KeyOf(uint32_t number) {
  KvStoreKey key;
  key.set_type(UintKey);
  key.set_intkey(number);
  return key;
}

// A store of the keys 0 to 9, which it hands out four at a time.
class KvStoreTest : public NamespaceTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(client_->CreateKvStore(root_, "store", {.mode = 0644, .keytype = UintKey}), 0);
    store_ = Lookup("/store");
    for (int i = 0; i < 10; ++i) cluster_.PutKey("/store", std::to_string(i), std::to_string(i));
    cluster_.SetPageLimit(4);
  }

  int Scan(const KvStoreKey* start = nullptr, const KvStoreKey* end = nullptr, int maxKeys = 0) {
    return client_->ScanKV(store_, "/store", start, end, maxKeys, &list_);
  }

  // Each value is a single digit, so a gap, a repeat or a wrong order shows in the joined string.
  std::string Values() const {
    std::string values;
    for (const KvMsg& entry : list_.entries()) values += entry.value();
    return values;
  }

  Fid store_;
  KvList list_;
};

// A store that stands is EEXIST; one that a try whose reply was lost may have made is not known.
TEST_F(KvStoreTest, ACreationWhoseReplyWasLostIsNotToldThatTheStoreExists) {
  const TulmClntFileAttr attr{.mode = 0644, .keytype = UintKey};
  EXPECT_EQ(client_->CreateKvStore(root_, "store", attr), EEXIST);
  test::Fault dropped = cluster_.DropNextReply(CreateKvstoreProc);
  EXPECT_EQ(client_->CreateKvStore(root_, "other", attr), ETIMEDOUT);
  EXPECT_EQ(dropped.hits(), 1);
  EXPECT_TRUE(cluster_.Exists("/other"));
}

TEST_F(KvStoreTest, AScanFollowsCookiesAndStopsAtItsLimit) {
  EXPECT_EQ(Scan(), 0);
  EXPECT_EQ(Values(), "0123456789");
  const KvStoreKey two = KeyOf(2), eight = KeyOf(8);
  // The end key is part of the range: 8 is returned.
  EXPECT_EQ(Scan(&two, &eight), 0);
  EXPECT_EQ(Values(), "2345678");

  cluster_.ForgetRequests();
  EXPECT_EQ(Scan(nullptr, nullptr, 5), 0);
  EXPECT_EQ(Values(), "01234");
  // Five keys at four a page take two requests, and the limit keeps the second from adding more
  // than "4".
  EXPECT_EQ(cluster_.Count(KvstoreScanProc), 2);
}

TEST_F(KvStoreTest, OnlyTheWholeScanGoesToTheMasterAndTakesAFullReplyForGood) {
  cluster_.MoveContainer(store_.cid, {2, 0});
  client_ = Connect();
  KvstoreScanResponse batch;
  batch.set_status(ENOSPC);
  // The four amended replies are used up by the three pages of the whole scan (4 + 4 + 2 keys) and
  // the first ScanKVBatch. Scan takes ENOSPC as a page like any other, while ScanKVBatch hands it
  // to its caller.
  cluster_.AmendNextReply(KvstoreScanProc, batch, 4);
  EXPECT_EQ(Scan(), 0);
  EXPECT_EQ(Values(), "0123456789");
  EXPECT_EQ(cluster_.FileServer(2).Count(KvstoreScanProc), 3);

  EXPECT_EQ(client_->ScanKVBatch(store_, KeyOf(3), nullptr, &batch), ENOSPC);
  EXPECT_EQ(client_->ScanKVBatch(store_, KeyOf(3), nullptr, &batch), 0);
  // The batch holds keys 3 to 6, so the cookie names 7 as the next one.
  EXPECT_EQ(batch.cookie().intkey(), 7);
  EXPECT_EQ(cluster_.FileServer(0).Count(KvstoreScanProc), 2);
}

TEST_F(KvStoreTest, AFailedScanKeepsWhatItHas) {
  // The fault lets one request pass first, so the page "0123" arrives before the error.
  cluster_.FailNext(KvstoreScanProc, EACCES, {1, /*after=*/1});
  EXPECT_EQ(Scan(), EACCES);
  EXPECT_EQ(Values(), "0123");

  KvstoreScanResponse stuck;
  *stuck.mutable_cookie() = KeyOf(4);
  cluster_.AmendNextReply(KvstoreScanProc, stuck, test::kAlways);
  // The first page may well end with cookie 4, but the request that starts at 4 gets 4 back.
  // Without the EIO the scan would ask for the same page forever.
  EXPECT_EQ(Scan(), EIO);
  EXPECT_EQ(client_->ScanKVBatch(store_, KeyOf(4), nullptr, &stuck), EIO);

  store_.cid = 424242;
  EXPECT_EQ(Scan(), -ENOENT);
}

TEST_F(KvStoreTest, LooksSingleKeysUp) {
  KvstoreLookupResponse found;
  EXPECT_EQ(client_->LookupKV(store_, KeyOf(7), &found), 0);
  EXPECT_EQ(found.value(), "7");
  EXPECT_EQ(client_->LookupKV(store_, KeyOf(70), &found), ENOENT);
  EXPECT_EQ(client_->CreateKvStore(root_, "store", {}), EEXIST);
  // No store "other" exists here, so the EINVAL is about the key type and not the name.
  EXPECT_EQ(client_->CreateKvStore(root_, "other", {.keytype = 4}), EINVAL);
}

}  // namespace
}  // namespace vesk::fs
