#include "table/table_calls.h"

#include <future>

#include "base/arena.h"
#include "base/iov.h"
#include "client/client_stats.h"
#include "dbserver_bulkload.pb.h"
#include "location/cid_cache.h"
#include "radi.pb.h"
#include "security.pb.h"
#include "security/security.h"
#include "table_fixture.h"
#include "tovrinserver.pb.h"

namespace vesk::fs {
namespace {

using testing::HasSubstr;
using testing::Not;

// Copies by length, so zero bytes inside binary cells survive.
std::string Bytes(const iovec& iov) {
  return {static_cast<const char*>(iov.iov_base), iov.iov_len};
}

// Adds raw get and scan helpers to the table fixture. Security is off and the mount soft unless a
// subclass passes other options, which have to be settled here because the base class connects the
// client in its constructor.
class TableCallsTest : public TableTest {
 protected:
  explicit TableCallsTest(const test::ClusterOptions& options = {.secure = false},
                          bool hardMount = false)
      : TableTest(options, hardMount) {}

  void StopAllFileServers() {
    for (const auto& server : cluster_.fileServers()) server.Stop();
  }

  // The bytes of the rows that a get brings, or the error.
  int Get(Inode& table, const std::vector<std::string>& keys, std::string* bytes,
          GetResponse* response) {
    // No credentials are added here, unlike in Scan and Put.
    GetRequest request;
    request.set_schemaversion(1);
    for (const std::string& key : keys) request.add_keys()->set_key(key);
    iovec payload = {reinterpret_cast<void*>(1), 1};
    // The first key alone picks the tablet, so keys must not be empty and the others should lie in
    // that same tablet.
    const int err = client_->DBGetRPC(table, TabletOf(table, keys.front()).fid, &request, response,
                                      &payload, &arena_);
    *bytes = payload.iov_base != nullptr ? Bytes(payload) : "<none>";
    return err;
  }

  // Scans the one tablet that holds start. The received count is preset to 12345, so a test that
  // finds 0 after a failure knows that the call wrote it.
  int Scan(Inode& table, const std::string& start, ScanBuffer* buffer, uint64_t* received,
           ScanResponse* response, std::vector<RpcBinding*>* bindings = nullptr) {
    ScanRequest request;
    request.set_schemaversion(1);
    request.set_startkey(start);
    request.set_bufsz(1 << 20);
    EXPECT_EQ(client_->AddCredentials(request.mutable_creds()), 0);
    *received = 12345;
    return client_->DBScanRPC(table, TabletOf(table, start).fid, &request, response, bindings,
                              buffer, received);
  }

  // Backs the payloads of Get, which copies them into a string before it returns.
  Arena arena_;
};

const std::string kCell1 = Cell("c", 1, "value one");
const std::string kCell2 = Cell("c", 2, "value two");

// Covers the layout of returned rows: a get gives cells alone, in the order asked, while a scan
// puts the row key before its cells.
TEST_F(TableCallsTest, RowsLandInTheCallersMemory) {
  InodeRef table = MakeTable("/t");
  ASSERT_EQ(Put(*table, {{"a", {{1, kCell1}}}, {"b", {{1, kCell2}, {2, kCell1}}}}), 0);
  // Rows are counted, not cells: "a" has one cell and "b" two, which makes 2 and not 3. The exact
  // match needs a count of 0 when the test starts.
  EXPECT_EQ(clientStats().putnumrows.load(), 2U);

  std::string bytes;
  GetResponse got;
  ASSERT_EQ(Get(*table, {"b", "nothing", "a"}, &bytes, &got), 0);
  // "b" was asked first and gives its two cells, "nothing" adds no bytes, and "a" comes last with
  // one.
  EXPECT_EQ(bytes, kCell2 + kCell1 + kCell1);

  ScanBuffer buffer;
  uint64_t received = 0;
  ScanResponse scanned;
  std::vector<RpcBinding*> bindings;
  ASSERT_EQ(Scan(*table, "", &buffer, &received, &scanned, &bindings), 0);
  const std::string rows = "a" + kCell1 + "b" + kCell2 + kCell1;
  EXPECT_EQ(received, rows.size());
  // The buffer is sized by the bytes that came, not by the 1 MiB that the request allows.
  EXPECT_EQ(buffer.capacity, rows.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data.get()), received), rows);
  EXPECT_FALSE(bindings.empty());

  // A page that fits stays in the same buffer.
  const uint8_t* kept = buffer.data.get();
  // Starting at "b" leaves out the key "a" and its cell, hence the size less 1 less one cell
  // below. The smaller page must not cause a new allocation.
  ASSERT_EQ(Scan(*table, "b", &buffer, &received, &scanned), 0);
  EXPECT_EQ(buffer.data.get(), kept);
  EXPECT_EQ(received, rows.size() - 1 - kCell1.size());
}

// A reply that describes more bytes than follow it gives no rows, plain or not.
TEST_F(TableCallsTest, AShortPayloadIsAnErrorWithNoRows) {
  InodeRef table = MakeTable("/t");
  ASSERT_EQ(Put(*table, {{"a", {{1, kCell1}}}}), 0);

  // Armed after the put and for one reply only; a single missing byte is enough to refuse the
  // whole payload.
  cluster_.ShortenNextReplyData(TableCall(GetProc), 1);
  std::string bytes;
  GetResponse got;
  EXPECT_EQ(Get(*table, {"a"}, &bytes, &got), EINVAL);
  EXPECT_EQ(bytes, "<none>");

  cluster_.ShortenNextReplyData(TableCall(ScanProc), 3);
  ScanBuffer buffer;
  uint64_t received = 0;
  ScanResponse scanned;
  EXPECT_EQ(Scan(*table, "", &buffer, &received, &scanned), EINVAL);
  EXPECT_EQ(received, 0U);
  // One request shows that a short reply is reported at once and not fetched again.
  EXPECT_EQ(cluster_.Count(TableCall(ScanProc)), 1U);
}

TEST_F(TableCallsTest, RowsWithLengthsButNoPayloadAreAnError) {
  InodeRef table = MakeTable("/t");
  GetResponse lying;
  lying.set_status(0);
  // The row claims 10 bytes while the crafted answer carries no data at all, so a client that
  // trusted the length would hand out memory that nothing filled.
  lying.add_rows()->add_values()->set_length(10);
  cluster_.AnswerNext(TableCall(GetProc), lying);
  std::string bytes;
  GetResponse got;
  EXPECT_EQ(Get(*table, {"a"}, &bytes, &got), EINVAL);
}

// A put and the imports go as their caller built them; a check-and-put takes the caller's
// credentials in place of any it was given.
TEST_F(TableCallsTest, EachCallSendsTheCredentialsThatItsProcedureWants) {
  InodeRef table = MakeTable("/t");
  const TabletEntry te = TabletOf(*table, "a");
  // An identity that the client does not have, planted so that the check-and-put case can show it
  // being replaced.
  CredentialsMsg stranger;
  stranger.set_uid(4242);
  const struct {
    DBProg procedure;
    std::function<void()> call;
    bool withCreds;
  } cases[] = {
      {PutProc,
       [&] {
         PutRequest request;
         PutResponse response;
         (void)client_->DBPutRPC(*table, te.fid, &request, &response, {});
       },
       false},
      {ImportBucketProc,
       [&] {
         ImportBucketRequest request;
         ImportBucketResponse response;
         (void)client_->SendBucketImportRequest(te.fid, &request, &response);
       },
       false},
      {CheckAndPutProc,
       [&] {
         CheckAndPutRequest request;
         *request.mutable_creds() = stranger;
         CheckAndPutResponse response;
         (void)client_->DBCheckAndPutRPC(*table, te.fid, &request, &response);
       },
       true},
  };
  for (const auto& c : cases) {
    // The results are dropped because the requests are empty; what matters is what reached the
    // server.
    c.call();
    const std::vector<test::Request> sent = cluster_.Requests(TableCall(c.procedure));
    // Each case uses a procedure of its own, so one request is expected without forgetting those
    // of the case before.
    ASSERT_EQ(sent.size(), 1U) << DBProg_Name(c.procedure);
    if (c.withCreds) {
      EXPECT_NE(sent[0].claimedUid, -1) << DBProg_Name(c.procedure);
      EXPECT_NE(sent[0].claimedUid, stranger.uid()) << DBProg_Name(c.procedure);
    } else {
      // A claimed uid of -1 stands for a request that carried no credentials.
      EXPECT_EQ(sent[0].claimedUid, -1) << DBProg_Name(c.procedure);
    }
  }
}

// Each row call, answered ENOSYS by the transport once: no second try.
TEST_F(TableCallsTest, AnUnknownProcedureEndsEveryCall) {
  InodeRef table = MakeTable("/t");
  const TabletEntry te = TabletOf(*table, "a");
  const struct {
    DBProg procedure;
    std::function<int()> call;
  } cases[] = {
      {PutProc, [&] { return Put(*table, {{"a", {{1, kCell1}}}}); }},
      {GetProc,
       [&] {
         std::string bytes;
         GetResponse response;
         return Get(*table, {"a"}, &bytes, &response);
       }},
      {IncrementProc,
       [&] {
         IncrementRequest request;
         IncrementResponse response;
         return client_->DBIncrementRPC(*table, te.fid, &request, &response);
       }},
      {ImportBucketProc,
       [&] {
         ImportBucketRequest request;
         ImportBucketResponse response;
         return client_->SendBucketImportRequest(te.fid, &request, &response);
       }},
  };
  for (const auto& c : cases) {
    // Only one call is rejected, so a retry would meet a working server and show up both in the
    // result and in the count.
    cluster_.RejectNext(TableCall(c.procedure));
    EXPECT_EQ(c.call(), ENOSYS) << DBProg_Name(c.procedure);
    EXPECT_EQ(cluster_.Count(TableCall(c.procedure)), 1U) << DBProg_Name(c.procedure);
  }
}

// The caller looks the tablet up again at once; nothing is retried.
TEST_F(TableCallsTest, AWrongTabletEndsASingleRowCallAfterOneTry) {
  InodeRef table = MakeTable("/t");
  const TabletEntry te = TabletOf(*table, "a");
  for (const int status : {ESTALE, ERANGE}) {
    // Both passes use the same procedure; without this the second would count 2 requests.
    cluster_.ForgetRequests();
    cluster_.FailNext(TableCall(AppendProc), status);
    AppendRequest request;
    AppendResponse response;
    EXPECT_EQ(client_->DBAppendRPC(*table, te.fid, &request, &response), status);
    EXPECT_EQ(cluster_.Count(TableCall(AppendProc)), 1U);
    // The request started out empty, so the credentials found in it were written by the call, into
    // the caller's own message.
    EXPECT_TRUE(request.has_creds());
  }
}

TEST_F(TableCallsTest, ASoftMountGivesUpAfterThreeTries) {
  InodeRef table = MakeTable("/t");
  const TabletEntry te = TabletOf(*table, "a");
  // The fault never runs out, so only the client's own limit can end the call. Each server answer
  // is a plain refusal, which is why the result is EAGAIN and not the ETIMEDOUT of an unknown
  // outcome below.
  cluster_.FailNext(TableCall(PutProc), kErrServerRetry, test::kAlways);
  EXPECT_EQ(Put(*table, {{"a", {{1, kCell1}}}}), EAGAIN);
  EXPECT_EQ(cluster_.Count(TableCall(PutProc)), 3U);

  // With no server left at all. A stopped server takes the put in and closes its connection, as
  // one that fails while it stores the rows: whether it did is not known.
  cluster_.ClearFaults();
  // The tablet entry was taken while the servers still ran, so the direct call below needs no
  // tablet lookup from them.
  StopAllFileServers();
  PutRequest request;
  PutResponse response;
  EXPECT_EQ(client_->DBPutRPC(*table, te.fid, &request, &response, {}), ETIMEDOUT);
}

// The same fixture with hard mounting left on, so calls wait for a server instead of giving up.
class HardMountedTableCallsTest : public TableCallsTest {
 protected:
  HardMountedTableCallsTest() : TableCallsTest({.secure = false}, /*hardMount=*/true) {}
};

TEST_F(HardMountedTableCallsTest, APutWaitsForAServerToComeBack) {
  InodeRef table = MakeTable("/t");
  const TabletEntry te = TabletOf(*table, "a");
  StopAllFileServers();
  // The put blocks until a server returns, so it runs on its own thread while this one watches and
  // restarts the servers.
  auto put = std::async(std::launch::async, [&] { return Put(*table, {{"a", {{1, kCell1}}}}); });
  // Twelve failure reports put the call well past the three tries at which a soft mount stops.
  cluster_.AwaitCount(radi::ContainerOnFileServerFailProc, 12);
  // A zero wait only polls: timeout here means that the put is still pending.
  EXPECT_EQ(put.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  for (const auto& server : cluster_.fileServers()) server.Restart();
  // Must come after the restart, or it would wait for ever.
  EXPECT_EQ(put.get(), 0);
  EXPECT_EQ(cluster_.RowsOf("/t").size(), 1U);
}

TEST_F(TableCallsTest, NoContainerGivesTheLookupsErrorNegated) {
  InodeRef table = MakeTable("/t");
  PutRequest request;
  PutResponse response;
  // Container 0 cannot be looked up. The minus sign lets a caller tell this from an EINVAL that is
  // an answer to the call itself.
  EXPECT_EQ(client_->DBPutRPC(*table, Fid{0, 1, 1}, &request, &response, {}), -EINVAL);
  IncrementRequest increment;
  IncrementResponse incremented;
  EXPECT_EQ(client_->DBIncrementRPC(*table, Fid{0, 1, 1}, &increment, &incremented), -EINVAL);
}

TEST_F(TableCallsTest, APutFinishesOnTheNewMasterWhenItsMasterStops) {
  InodeRef table = MakeTable("/t");
  const TabletEntry te = TabletOf(*table, "a");
  // The put below starts with the stopped server as the master it knew, and has to find the new
  // one within its tries.
  cluster_.MasterOf(te.fid.cid).Stop();
  ASSERT_EQ(Put(*table, {{"a", {{1, kCell1}}}}), 0);
  EXPECT_EQ(cluster_.RowsOf("/t").size(), 1U);
}

// The RADI names no master for the tablet's container, which it calls a mirror's.
TEST_F(TableCallsTest, AMirrorWithoutAMasterIsReadFromAReplica) {
  InodeRef table = MakeTable("/t");
  ASSERT_EQ(Put(*table, {{"a", {{1, kCell1}}}}), 0);
  const TabletEntry te = TabletOf(*table, "a");
  radi::ContainerLookupResponse crafted;
  const uint32_t cids[] = {te.fid.cid};
  // The true answer is fetched first and only two fields are changed, so the replicas it names are
  // real and can serve the get.
  ASSERT_EQ(client_->getContainerInfo(cids, &crafted), 0);
  ASSERT_EQ(crafted.containers_size(), 1);
  crafted.mutable_containers(0)->clear_mserver();
  crafted.mutable_containers(0)->set_mirrorcontainer(static_cast<int32_t>(te.fid.cid));
  cluster_.AnswerNext(radi::ContainerLookupProc, crafted, test::kAlways);
  // Without this the client could go on using the master it had cached from the put, and the
  // crafted answer would not be asked for.
  client_->cidCache().RemoveEntryForCid(te.fid.cid);

  std::string bytes;
  GetResponse got;
  EXPECT_EQ(Get(*table, {"a"}, &bytes, &got), 0);
  EXPECT_EQ(bytes, kCell1);
  EXPECT_EQ(cluster_.Count(TableCall(GetProc)), 1U);

  // An update has nowhere to go, and says so without sending anything.
  PutRequest request;
  PutResponse response;
  EXPECT_LT(client_->DBPutRPC(*table, te.fid, &request, &response, {}), 0);
}

// ---- The reply-data callbacks, called as the transport calls them ----

TEST(ReplyDataTest, OnlyTheRowsThatWereFoundTakeRoom) {
  // The missing row claims 100 bytes and the found one 7. Only the found one counts, so 7 bytes on
  // the way fit and 107, the sum of both, do not.
  GetResponse response;
  GetResponse::Row* missing = response.add_rows();
  missing->set_row_status(EFBIG);
  missing->add_values()->set_length(100);
  response.add_rows()->add_values()->set_length(7);
  Arena arena;
  iovec iov = {};
  SetupGetIovArg arg{.getResp = &response, .allocator = &arena, .iov = &iov};
  const std::span<const iovec> room = SetupGetIovCB(&arg, 7);
  ASSERT_EQ(room.size(), 1U);
  EXPECT_EQ(room[0].iov_len, 7U);
  EXPECT_EQ(arg.err, 0);

  // The bytes that follow decide: the server's lengths alone never place rows.
  SetupGetIovArg wrong{.getResp = &response, .allocator = &arena, .iov = &iov};
  EXPECT_TRUE(SetupGetIovCB(&wrong, 107).empty());
  EXPECT_EQ(wrong.err, EINVAL);
}

// Three responses, of which the second is empty.
TEST(ReplyDataTest, AMessageFetchGetsOneBufferForEachResponseWithRows) {
  MessageFetchResponse response;
  // Kept so that its length can be falsified further down.
  ScanRow* row = response.add_responses()->add_rows();
  row->set_keylength(3);
  row->add_values()->set_length(5);
  response.add_responses();
  response.add_responses()->add_rows()->set_keylength(4);

  IovArray plain;
  SetupMessageFetchIovArg arg{.resp = &response, .iovArray = &plain};
  // The sizes are 3 + 5 = 8 and 4, together the 12 bytes on the way. The empty response gets no
  // buffer, so the second buffer belongs to the third response.
  const std::span<const iovec> iovs = SetupMessageFetchIovCB(&arg, 12);
  ASSERT_EQ(iovs.size(), 2U);
  EXPECT_EQ(iovs[0].iov_len, 8U);
  EXPECT_EQ(iovs[1].iov_len, 4U);

  // A key in the response marks the data as sealed, which changes how the same lengths are laid
  // out.
  response.mutable_msgfetchkey()->set_key(std::string(32, 'k'));
  IovArray sealed;
  SetupMessageFetchIovArg sealedArg{.resp = &response, .iovArray = &sealed};
  // Sealing adds 32 bytes, so 12 + 32 = 44 arrive in one piece, while the array gets the two plain
  // buffers.
  const std::span<const iovec> one = SetupMessageFetchIovCB(&sealedArg, 12 + 32);
  ASSERT_EQ(one.size(), 1U);
  EXPECT_EQ(one[0].iov_len, 44U);
  EXPECT_EQ(sealed.niovs(), 2);  // The caller opens the data into these.

  // Lengths that the bytes on the way do not bear out take no memory.
  response.clear_msgfetchkey();
  // Claims 1 GiB against 12 real bytes; the check has to come before any allocation, as the empty
  // array shows.
  row->mutable_values(0)->set_length(1 << 30);
  IovArray lied;
  SetupMessageFetchIovArg liedArg{.resp = &response, .iovArray = &lied};
  EXPECT_TRUE(SetupMessageFetchIovCB(&liedArg, 12).empty());
  EXPECT_EQ(liedArg.err, EINVAL);
  EXPECT_EQ(lied.niovs(), 0);
}

// ---- Sealed payloads ----

class SealedTableCallsTest : public TableCallsTest {
 protected:
  SealedTableCallsTest() : TableCallsTest({.secure = true}) {}

  // Asks for wire security on the table itself, on top of the secure cluster.
  InodeRef MakeSealedTable() { return MakeTable("/t", {}, {.wireSecurity = true}); }
};

TEST_F(SealedTableCallsTest, APutShowsNoPlainBytesAndARetrySendsTheSameOnes) {
  InodeRef table = MakeSealedTable();
  const std::string secret = Cell("c", 1, "a secret value");
  PutRequest sent;
  // Builds the same bytes that Put will build, as the plain text to compare with; this request
  // itself is not sent.
  const std::string plain = AddRows({{"row", {{1, secret}}}}, &sent);
  // One refusal forces a second send, which gives two requests to compare.
  cluster_.FailNext(TableCall(PutProc), ESRCH);
  ASSERT_EQ(Put(*table, {{"row", {{1, secret}}}}), 0);

  const std::vector<test::Request> puts = cluster_.Requests(TableCall(PutProc));
  ASSERT_EQ(puts.size(), 2U);
  const auto first = puts[0].As<PutRequest>();
  const auto second = puts[1].As<PutRequest>();
  // The IV, the ciphertext and the tag.
  EXPECT_EQ(puts[0].data.size(), plain.size() + 16 + 16);
  EXPECT_THAT(puts[0].data, Not(HasSubstr("a secret value")));
  EXPECT_EQ(first.encryptedlength(), puts[0].data.size());
  EXPECT_EQ(first.putkey().key().size(), 32U);
  // The payload is sealed once, ahead of the retries. Sealing again with a fresh key or IV would
  // change these bytes.
  EXPECT_EQ(puts[1].data, puts[0].data);
  EXPECT_EQ(second.putkey().key(), first.putkey().key());

  std::string opened;
  // The key travels in the message, so the captured request is enough to open its data.
  ASSERT_EQ(Security::Decrypt(first.putkey(), puts[0].data, &opened), 0);
  EXPECT_EQ(opened, plain);
  EXPECT_EQ(cluster_.RowsOf("/t").size(), 1U);
}

TEST_F(SealedTableCallsTest, BothUpdateAndGetCallsSealTheirRows) {
  InodeRef table = MakeSealedTable();
  const TabletEntry te = TabletOf(*table, "a");
  const std::string plain = "a" + kCell1;
  const iovec payload = {const_cast<char*>(plain.data()), plain.size()};
  // Member pointers let both calls share one loop, since their signatures are the same.
  const struct {
    DBProg procedure;
    int (TulmClient::*call)(Inode&, const Fid&, UpdateAndGetRequest*, UpdateAndGetResponse*,
                            std::span<const iovec>);
    // The stand-in opens the data of both and finds a row without a key: the plain call
    // answers it with a row status, the documents' call refuses a table of plain rows.
    int status;
  } cases[] = {{UpdateAndGetProc, &TulmClient::DBUpdateAndGetRPC, 0},
               {JsonUpdateAndGetProc, &TulmClient::DBJsonUpdateAndGetRPC, EINVAL}};
  for (const auto& c : cases) {
    UpdateAndGetRequest request;
    request.set_schemaversion(1);
    // The mutation gives the plain length; the sealed length goes in a field of its own, checked
    // below.
    request.add_rows()->add_mutations()->set_payloadlength(plain.size());
    UpdateAndGetResponse response;
    EXPECT_EQ((client_.get()->*c.call)(*table, te.fid, &request, &response, {&payload, 1}),
              c.status);
    const test::Request sent = cluster_.Requests(TableCall(c.procedure)).back();
    const auto message = sent.As<UpdateAndGetRequest>();
    // 16 bytes of IV and 16 of tag around the plain text.
    EXPECT_EQ(sent.data.size(), plain.size() + 32) << DBProg_Name(c.procedure);
    EXPECT_EQ(message.encryptedlength(), sent.data.size());
    std::string opened;
    ASSERT_EQ(Security::Decrypt(message.putencryptkey(), sent.data, &opened), 0);
    EXPECT_EQ(opened, plain);
  }
}

TEST_F(SealedTableCallsTest, SealedRowsComeBackOpenedAndDamagedOnesGiveNone) {
  InodeRef table = MakeSealedTable();
  ASSERT_EQ(Put(*table, {{"a", {{1, kCell1}}}}), 0);

  std::string bytes;
  GetResponse got;
  ASSERT_EQ(Get(*table, {"a"}, &bytes, &got), 0);
  // Shows that the reply really was sealed, so the plain bytes below come from opening it.
  EXPECT_TRUE(got.has_getkey());
  EXPECT_EQ(bytes, kCell1);

  cluster_.DamageNextCheckWord(TableCall(GetProc));
  EXPECT_EQ(Get(*table, {"a"}, &bytes, &got), EINVAL);
  EXPECT_EQ(bytes, "<none>");

  ScanBuffer buffer;
  uint64_t received = 0;
  ScanResponse scanned;
  ASSERT_EQ(Scan(*table, "", &buffer, &received, &scanned), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data.get()), received), "a" + kCell1);
  // The buffer fits the opened rows, without room for the 32 bytes of sealing.
  EXPECT_EQ(buffer.capacity, received);

  cluster_.DamageNextCheckWord(TableCall(ScanProc));
  EXPECT_EQ(Scan(*table, "", &buffer, &received, &scanned), EINVAL);
  // The buffer was filled by the scan before, so a caller has to go by this count and not by the
  // buffer's contents.
  EXPECT_EQ(received, 0U);
}

}  // namespace
}  // namespace vesk::fs
