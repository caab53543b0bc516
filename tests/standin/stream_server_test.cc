// The stand-in's stream server on the wire: fetches, measures and consumer groups, by requests
// built here against message rows put through the table server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/arena.h"
#include "base/program_id.h"
#include "cluster_fixture/cluster.h"
#include "dbserver.pb.h"
#include "rowformat/document.h"
#include "rowformat/family_split.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_thr.h"
#include "security/cluster_options.h"
#include "security/security.h"
#include "server_call.h"
#include "standin/cluster/control_socket.h"
#include "support/row_bytes.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "tovrinserver.pb.h"

namespace vesk::fs::test {
namespace {

using namespace std::string_literals;
using std::chrono::steady_clock;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

constexpr Procedure Stream(TovrinProg id) {
  return {ProgramId::TovrinServer, static_cast<uint16_t>(id)};
}

// The key prefix of partition `feed` of the topic "t", whose unique number is 1.
std::string Prefix(int feed) {
  // The buffer fits three hex digits and the terminating nul, so `feed` must stay within 0 to
  // 0xfff; partition 2 gives the byte 3 followed by "p002tt:00000001".
  char id[4];
  std::snprintf(id, sizeof(id), "%03x", feed);
  return "\x03p"s + id + "tt:00000001";
}
std::string MessageKey(int feed, int64_t seq) {
  // Sixteen zero-padded hex digits and the nul. The fixed width makes the byte order of the keys
  // the order of the offsets, so 9 sorts before 10 ("...09" before "...0a"), which the scans and
  // the split keys rely on.
  char digits[17];
  std::snprintf(digits, sizeof(digits), "%016llx", static_cast<unsigned long long>(seq));
  return Prefix(feed) + digits;
}
// The largest offset there is, so this key sorts after every message of the partition. It serves
// both as the key that new rows are put under and as the end of a scan.
std::string EndKey(int feed) { return MessageKey(feed, 0x7fffffffffffffff); }

constexpr int32_t kMessages = 1;
constexpr int32_t kTopicMeta = 2;

// The families of a row whose document has these integer fields, and an array of them at
// `arrayPath`.
std::vector<std::pair<int32_t, std::string>> Families(
    const std::vector<std::pair<std::string, int64_t>>& fields, const std::string& arrayPath = {},
    const std::vector<int64_t>& array = {}) {
  // Owns the document and its values while the row is built. The result has to hold copies, as the
  // arena is gone when the function returns.
  Arena arena;
  FamilyPaths paths{8, IntHash, eqint};
  // The empty path makes the first family take the fields at the root, such as "c", while anything
  // below "topicMeta" goes to the second.
  paths.Insert(kMessages, "");
  paths.Insert(kTopicMeta, "topicMeta");
  const uint32_t ids[] = {kMessages, kTopicMeta};
  Document* document = Document::Alloc(&arena, /*isRoot=*/true, /*isArray=*/false);
  for (const auto& [path, value] : fields) document->set(StringRef(path.c_str()), value);
  std::vector<JsonValue*> elements;
  for (const int64_t element : array) {
    DocValue* value = JsonValueAlloc(&arena);
    value->SetInt64(element);
    elements.push_back(value);
  }
  // An empty path means that the row has no array; `array` is then ignored.
  if (!arrayPath.empty()) document->setArray(StringRef(arrayPath.c_str()), elements);
  const std::optional<std::span<SerFamInfo>> shares =
      getPerFamilySerBuffers(&arena, document, paths, ids);
  std::vector<std::pair<int32_t, std::string>> families;
  // A split that fails yields a row without families rather than an error, so it shows up later,
  // at the put or in what a fetch finds.
  if (!shares) return families;
  for (const SerFamInfo& share : *shares) {
    // A family that got no field is left out, so a message row carries just the first family. The
    // string copies the bytes out of the arena's reach.
    if (!share.serBuf.empty()) families.emplace_back(share.famId, std::string(share.serBuf));
  }
  return families;
}

void SetFid(const Fid& fid, FidMsg* message) {
  message->set_cid(fid.cid);
  message->set_cinum(fid.cinum);
  message->set_uniq(fid.uniq);
}

// What a fetch brought back.
struct Fetched {
  // Stays -1 until the call has returned, so it can't be taken for success.
  int status = -1;
  MessageFetchResponse response;
  // One entry per scan response, in their order, with an empty one where a scan found nothing;
  // tests can thus match partitions by position.
  std::vector<std::vector<std::string>> keys;  // Of the rows of each response.
  std::string data;                            // As it arrived.
};

// Runs a cluster and its control socket for a test. Tests set up rows and scripted behaviour
// through the helpers, then send raw requests and look at the raw replies.
class StreamServerTest : public testing::Test {
 protected:
  explicit StreamServerTest(const ClusterOptions& options = {.secure = false})
      : cluster_(options),
        control_(standin::ControlSocket::Connect(
            standin::StateDirectory(cluster_.home().path(), cluster_.name()))) {
    // EXPECT and not ASSERT, because ASSERT returns from the function, which a constructor doesn't
    // allow.
    EXPECT_GE(RpcThr::Initialize(0), 0);
  }

  standin::Table Tell(const standin::Row& command) { return control_.Ask(command); }

  // A stream with the topic "t" of 8 partitions, whose unique number is 1.
  void MakeStream(const std::vector<std::string>& splitKeys = {}) {
    // The stream has to exist before it can be split or take the topic's row. Further splits made
    // by a test later are equally fine, since each put looks its tablet up anew.
    Tell({"stream", "/s"});
    for (const std::string& key : splitKeys) cluster_.SplitTablet("/s", key);
    PutOne("\x03Tt", Families({{"topicMeta.topicUniq", 1}, {"topicMeta.updateSeq", 1}},
                              "topicMeta.feedIds", {0, 1, 2, 3, 4, 5, 6, 7}));
  }

  std::vector<Tablet> Tablets() { return cluster_.TabletsOf("/s"); }
  // Finds the tablet whose range, from its start up to but not including its end, holds the key;
  // an empty end is unbounded. The list is read at each call, so the answer is right after a split
  // or a move. The empty key finds the first tablet.
  Tablet TabletFor(const std::string& key) {
    for (const Tablet& tablet : Tablets()) {
      if (key >= tablet.start && (tablet.end.empty() || key < tablet.end)) return tablet;
    }
    throw std::runtime_error("no tablet holds the key");
  }

  // Sends one request to the server given and returns the status of the call, 0 for success.
  // Errors of single rows or scans are in the response instead and must be checked there.
  template <typename Request, typename Response>
  int Call(const ClusterServer& server, Procedure procedure, const Request& request,
           Response* response, std::string_view data = {}, std::string* replyData = nullptr) {
    return CallServer(cluster_, server, procedure, request, response, data, replyData);
  }

  static void AddCreds(CredentialsMsg* creds) {
    creds->set_uid(0);
    creds->add_gids(0);
  }

  // Puts a row of `count` messages at the end of a partition, as a producer does.
  void Put(int feed, int64_t count) { PutOne(EndKey(feed), Families({{"c", count}})); }

  // Sends a single row to the master of its tablet's container and expects it to be accepted. A
  // failed ASSERT leaves this helper alone, so the calling test runs on, though marked as failed.
  void PutOne(const std::string& key, const std::vector<std::pair<int32_t, std::string>>& row) {
    const Tablet tablet = TabletFor(key);
    PutRequest request;
    SetFid(tablet.fid, request.mutable_tablet());
    request.set_schemaversion(1);
    AddCreds(request.mutable_creds());
    // `AddRows` describes the rows in the request and returns their bytes, which travel beside the
    // message as the call's data.
    const std::string data = AddRows({{key, row}}, &request);
    PutResponse response;
    ASSERT_EQ(Call(cluster_.MasterOf(tablet.fid.cid), {ProgramId::DBServer, PutProc}, request,
                   &response, data),
              0);
    ASSERT_THAT(response.row_status(), ElementsAre(0));
  }

  // One scan of a partition from offset `from`, as the consumer adds it to a fetch.
  ScanRequest ScanOf(int feed, int64_t from = 0) {
    ScanRequest scan;
    SetFid(TabletFor(MessageKey(feed, from)).fid, scan.mutable_tablet());
    scan.set_startkey(MessageKey(feed, from));
    scan.set_endkey(EndKey(feed));
    scan.set_bufsz(65536);
    scan.set_schemaversion(1);
    return scan;
  }

  // Asks for the partitions in the order given, each from its start. `canWait` sets two flags at
  // once, leave to wait and being a notification fetch; a test that needs them apart changes the
  // request afterwards.
  MessageFetchRequest FetchOf(const std::string& listener, const std::vector<int>& feeds,
                              bool canWait) {
    MessageFetchRequest request;
    for (const int feed : feeds) *request.add_requests() = ScanOf(feed);
    request.set_bufsz(262144);
    AddCreds(request.mutable_creds());
    request.set_listenerid(listener);
    request.set_canwait(canWait);
    request.set_isnotificationrpc(canWait);
    return request;
  }

  // Sends the fetch to the server with the index given, whether or not it serves the partitions,
  // then cuts the reply's data into row keys.
  Fetched Fetch(const MessageFetchRequest& request, int server = 0) {
    Fetched fetched;
    fetched.status = Call(cluster_.FileServer(server), Stream(MessageFetchProc), request,
                          &fetched.response, {}, &fetched.data);
    // Without a key in the response the data is already plain. With one, the bytes are decrypted
    // into `plain`, and `data` keeps what came over the wire.
    std::string plain = fetched.data;
    if (fetched.response.has_msgfetchkey()) {
      EXPECT_EQ(fetched.response.encryptedlength(), fetched.data.size());
      EXPECT_EQ(Security::Decrypt(fetched.response.msgfetchkey(), fetched.data, &plain), 0);
    }
    // The rows of all responses lie back to back in one buffer: a key, then the values of its
    // families, then the next key. The offset runs on from one response to the next and is not
    // reset.
    size_t offset = 0;
    for (const ScanResponse& response : fetched.response.responses()) {
      // Added before the rows are looked at, so that a response without rows still has its entry.
      std::vector<std::string>& keys = fetched.keys.emplace_back();
      for (const ScanRow& row : response.rows()) {
        keys.push_back(plain.substr(offset, row.keylength()));
        offset += row.keylength();
        // Values are skipped by their lengths; tests compare keys alone.
        for (const FamilyValueIndex& value : row.values()) offset += value.length();
      }
    }
    // The lengths in the response must account for the data to the last byte, with nothing left
    // over. This holds for an empty reply too, at 0.
    EXPECT_EQ(offset, plain.size());
    return fetched;
  }

  // How many fetches are waiting at the moment, from the first cell of the command's one answer.
  size_t Held() { return std::stoul(Tell({"held-fetches"}).at(0).at(0)); }

  // The `topicname` field holds the key prefix of a partition here, not the bare topic, which is
  // why tests compare it with `Prefix`.
  static std::vector<std::string> Prefixes(
      const google::protobuf::RepeatedPtrField<MessageFetchResponse_FeedInfo>& feeds) {
    std::vector<std::string> prefixes;
    for (const MessageFetchResponse_FeedInfo& feed : feeds) prefixes.push_back(feed.topicname());
    return prefixes;
  }

  // Declared before `control_` because members are built in this order and the control socket
  // needs the home directory and name of a cluster that is already there.
  Cluster cluster_;
  standin::ControlSocket control_;
};

TEST_F(StreamServerTest, AWaitingFetchIsHeldUntilAMessageComesAndIdlePartitionsAreNoticed) {
  MakeStream();
  Tell({"fetch-hold", "60000"});
  // A listener that the server doesn't know yet is answered at once, even with leave to wait. Both
  // partitions are empty, so both are reported as idle, and are parked from here on.
  const Fetched introduced = Fetch(FetchOf("l1", {0, 1}, /*canWait=*/true));
  ASSERT_EQ(introduced.status, 0);
  EXPECT_TRUE(introduced.response.isnewlistener());
  EXPECT_EQ(introduced.response.responses_size(), 2);
  EXPECT_THAT(Prefixes(introduced.response.activetoinactivefeeds()),
              UnorderedElementsAre(Prefix(0), Prefix(1)));

  // A message ends the wait, in a partition that the fetch asks for (0), or in one that is parked
  // (1) while the fetch asks for another (2).
  for (const int feed : {0, 1}) {
    // Partition 0 is asked for directly. For partition 1 the fetch asks for the empty partition 2,
    // so that news of 1 can come just from its being parked.
    const int asked = feed == 0 ? 0 : 2;
    // The fetch blocks until it is answered, so it runs on a thread of its own while this one puts
    // the message.
    auto fetch =
        std::async(std::launch::async, [&] { return Fetch(FetchOf("l1", {asked}, true)); });
    // The put must wait until the fetch is held. Put any earlier, the message would be found by
    // the scan itself and nothing would have been woken.
    ASSERT_TRUE(WaitFor([&] { return Held() == 1; }));
    const Request logged = cluster_.Requests(Stream(MessageFetchProc)).back();
    // A request in the log has status -1 as long as it has no answer, which shows that the server
    // has received this one and keeps it.
    EXPECT_EQ(logged.status, -1);
    EXPECT_EQ(logged.As<MessageFetchRequest>().listenerid(), "l1");
    Put(feed, 3);
    // Taken after the put has returned, so the limit below covers the waking alone. It is far too
    // short for the long hold to have ended the wait.
    const auto put = steady_clock::now();
    const Fetched fetched = fetch.get();
    EXPECT_LT(steady_clock::now() - put, std::chrono::milliseconds(100));
    ASSERT_EQ(fetched.status, 0);
    EXPECT_FALSE(fetched.response.isnewlistener());
    if (feed == 0) {
      // Rows park nothing, not even the last ones: the next scan finds the end empty.
      EXPECT_THAT(fetched.keys, ElementsAre(ElementsAre(MessageKey(0, 1))));
      EXPECT_THAT(fetched.response.activetoinactivefeeds(), testing::IsEmpty());
      // Partition 0 was parked by the first fetch, but this one asks for it and gets its row, so
      // it isn't announced as revived as well.
      EXPECT_THAT(fetched.response.inactivetoactivefeeds(), testing::IsEmpty());
    } else {
      // The row of partition 1 is not delivered, only its name; the consumer has to ask for it in
      // a later fetch.
      EXPECT_THAT(fetched.keys, ElementsAre(testing::IsEmpty()));
      EXPECT_THAT(Prefixes(fetched.response.activetoinactivefeeds()), ElementsAre(Prefix(2)));
      EXPECT_THAT(Prefixes(fetched.response.inactivetoactivefeeds()), ElementsAre(Prefix(1)));
      // The entry also says which stream the partition belongs to, by the stream's own fid.
      EXPECT_EQ(fetched.response.inactivetoactivefeeds(0).tablefid().cid(),
                cluster_.FidOf("/s").cid);
    }
  }
  // Without leave to wait, an empty answer comes at once; with it, once the time is up.
  const Fetched quick = Fetch(FetchOf("l1", {3}, false));
  EXPECT_THAT(quick.keys, ElementsAre(testing::IsEmpty()));
  Tell({"fetch-hold", "1"});
  const Fetched waited = Fetch(FetchOf("l1", {4}, true));
  EXPECT_EQ(waited.status, 0);
  EXPECT_THAT(waited.keys, ElementsAre(testing::IsEmpty()));
  EXPECT_THAT(Prefixes(waited.response.activetoinactivefeeds()), ElementsAre(Prefix(4)));
  EXPECT_EQ(Held(), 0u);
}

TEST_F(StreamServerTest, APartitionThatASplitCutsIsIdleOnlyPastItsLastRow) {
  MakeStream();
  for (int i = 0; i < 4; ++i) Put(0, 1);
  // Cuts the partition between offsets 2 and 3. The request is built after this, as `ScanOf` has
  // to find the tablets as they are now.
  cluster_.SplitTablet("/s", MessageKey(0, 3));
  MessageFetchRequest request = FetchOf("l", {0}, false);
  const Fetched head = Fetch(request);
  EXPECT_THAT(head.keys, ElementsAre(ElementsAre(MessageKey(0, 1), MessageKey(0, 2))));
  // Rows 1 and 2 are the last of this tablet but not of the partition, so it must not be called
  // idle.
  EXPECT_THAT(head.response.activetoinactivefeeds(), testing::IsEmpty());
  *request.mutable_requests(0) = ScanOf(0, 3);
  const Fetched tail = Fetch(request);
  EXPECT_THAT(tail.keys, ElementsAre(ElementsAre(MessageKey(0, 3), MessageKey(0, 4))));
  EXPECT_THAT(tail.response.activetoinactivefeeds(), testing::IsEmpty());
  *request.mutable_requests(0) = ScanOf(0, 5);
  const Fetched end = Fetch(request);
  EXPECT_THAT(end.keys, ElementsAre(testing::IsEmpty()));
  // Offset 5 is past the last row, 4, and nothing follows in another tablet: now the partition is
  // idle.
  EXPECT_THAT(Prefixes(end.response.activetoinactivefeeds()), ElementsAre(Prefix(0)));
}

TEST_F(StreamServerTest, AServerTellsOfTheParkedPartitionsThatItServesAlone) {
  MakeStream({Prefix(4)});
  const uint32_t low = TabletFor(Prefix(0)).fid.cid;
  // The moves below carry whole containers. If both halves shared one, the second move would take
  // partitions 0 to 3 to server 2 as well, and the servers could not be told apart.
  if (TabletFor(Prefix(4)).fid.cid == low) {
    cluster_.MoveTablet("/s", Prefix(4), TabletFor("").fid.cid);
  }
  const uint32_t high = TabletFor(Prefix(4)).fid.cid;
  cluster_.MoveContainer(low, {1});
  cluster_.MoveContainer(high, {2});
  // These first fetches park partition 0 at server 1 and partition 4 at server 2, both still
  // empty. The puts must come after them, or there would be nothing to park.
  ASSERT_EQ(Fetch(FetchOf("l", {0}, false), 1).response.activetoinactivefeeds_size(), 1);
  ASSERT_EQ(Fetch(FetchOf("l", {4}, false), 2).response.activetoinactivefeeds_size(), 1);
  Put(0, 1);
  Put(4, 1);
  // Each server is asked for an empty neighbour of its parked partition, 5 for 4 and 1 for 0, so a
  // revived partition shows up in the list and not as rows.
  const struct {
    int server;
    int scanned;
    std::string revived;
  } cases[] = {{2, 5, Prefix(4)}, {1, 1, Prefix(0)}};
  for (const auto& c : cases) {
    // Only a notification fetch hears of the news; a helper's fetch does not.
    MessageFetchRequest request = FetchOf("l", {c.scanned}, false);
    EXPECT_THAT(Fetch(request, c.server).response.inactivetoactivefeeds(), testing::IsEmpty());
    // The same news is still there after the fetch above, which neither reported it nor used it
    // up.
    request.set_isnotificationrpc(true);
    const Fetched fetched = Fetch(request, c.server);
    ASSERT_EQ(fetched.status, 0);
    EXPECT_THAT(Prefixes(fetched.response.inactivetoactivefeeds()), ElementsAre(c.revived));
  }
}

TEST_F(StreamServerTest, HeldFetchesDelayNoOtherCall) {
  MakeStream();
  Tell({"fetch-hold", "60000"});
  std::vector<std::future<Fetched>> fetches;
  for (int i = 0; i < 20; ++i) {
    const std::string listener = "w" + std::to_string(i);
    // Makes the listener known first, since the fetch of a new one would be answered at once and
    // not held. It also parks the empty partition 0.
    ASSERT_EQ(Fetch(FetchOf(listener, {0}, false)).status, 0);
    fetches.push_back(std::async(std::launch::async,
                                 [this, listener] { return Fetch(FetchOf(listener, {0}, true)); }));
  }
  // The clock starts once all 20 are held, so the three calls that follow run against the full
  // load.
  ASSERT_TRUE(WaitFor([&] { return Held() == 20; }));
  const auto start = steady_clock::now();
  Put(5, 1);
  const Fetched other = Fetch(FetchOf("other", {5}, false));
  // The same partition is also read by a plain scan at the table server, marked as a consumer's,
  // to show that this way is not blocked either.
  ScanRequest scan = ScanOf(5);
  scan.set_streamsconsumer(true);
  AddCreds(scan.mutable_creds());
  ScanResponse scanned;
  EXPECT_EQ(
      Call(cluster_.MasterOf(scan.tablet().cid()), {ProgramId::DBServer, ScanProc}, scan, &scanned),
      0);
  EXPECT_LT(steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_THAT(other.keys, ElementsAre(ElementsAre(MessageKey(5, 1))));
  EXPECT_EQ(scanned.rows_size(), 1);
  // The message in partition 5 woke none of them: they asked for partition 0 and have nothing else
  // parked.
  EXPECT_EQ(Held(), 20u);
  // One message is enough to release all 20, and each gets the row.
  Put(0, 1);
  for (auto& fetch : fetches)
    EXPECT_THAT(fetch.get().keys, ElementsAre(ElementsAre(MessageKey(0, 1))));
}

TEST_F(StreamServerTest, AHeldFetchEndsWhenItsServerStops) {
  MakeStream();
  Tell({"fetch-hold", "60000"});
  // Introduces the listener, so that the next fetch waits instead of being answered as a new
  // one's.
  ASSERT_EQ(Fetch(FetchOf("l", {0}, false)).status, 0);
  auto fetch = std::async(std::launch::async, [&] { return Fetch(FetchOf("l", {0}, true)); });
  ASSERT_TRUE(WaitFor([&] { return Held() == 1; }));
  const auto stop = steady_clock::now();
  cluster_.FileServer(0).Stop();
  // Any failure will do; what matters is that the caller gets an answer and the fetch is no longer
  // counted as held.
  EXPECT_NE(fetch.get().status, 0);
  EXPECT_LT(steady_clock::now() - stop, std::chrono::seconds(30));
  EXPECT_EQ(Held(), 0u);
}

TEST_F(StreamServerTest, ScriptedFetchFaultsChangeTheResponses) {
  MakeStream();
  Put(0, 1);
  Put(1, 1);
  // The number after the server is how many fetches the script strikes, 1 here, so no case spills
  // into the next. Listed statuses go to the scans in turn, 116 (ESTALE) to the first and 0 to the
  // second, while a lone one goes to both. The last two cases change the number of responses from
  // 2 to 3 and to 1.
  const struct {
    std::vector<std::string> script;
    std::vector<int> statuses;
  } cases[] = {
      {{"fetch-status", "all", "1", "116", "0"}, {ESTALE, 0}},
      {{"fetch-status", "fs0", "1", "19"}, {ENODEV, ENODEV}},
      {{"fetch-responses", "all", "1", "1"}, {0, 0, 0}},
      {{"fetch-responses", "all", "1", "-1"}, {0}},
  };
  for (const auto& c : cases) {
    Tell(c.script);
    const Fetched fetched = Fetch(FetchOf("l", {0, 1}, false));
    // The call as a whole succeeds; the faults are in the statuses of the single responses.
    ASSERT_EQ(fetched.status, 0);
    std::vector<int> statuses;
    for (const ScanResponse& response : fetched.response.responses()) {
      statuses.push_back(response.status());
    }
    EXPECT_EQ(statuses, c.statuses);
  }
  // A scan that starts outside its tablet answers for itself.
  MessageFetchRequest astray = FetchOf("l", {0}, false);
  // The tablet named is still the one of partition 0, but 'T' sorts before the 'p' of the
  // partition keys, so the start lies before its range.
  astray.mutable_requests(0)->set_startkey("\x03T");
  EXPECT_EQ(Fetch(astray).response.responses(0).status(), ERANGE);
}

// Whole calls of a consumer's that fail: its notification fetches and its own scans, at the
// servers named. Its other fetches and other scans go on.
TEST_F(StreamServerTest, ScriptedNotificationsAndConsumerScansFailWhole) {
  MakeStream();
  Put(0, 1);
  ASSERT_EQ(Fetch(FetchOf("l", {0}, false)).status, 0);  // Known from now on.
  Tell({"notification-status", "all", "1", "5"});
  Tell({"consumer-scan-status", "all", "2", "116"});
  // A fetch that is no notification neither fails nor uses the script up: the next one still meets
  // it.
  EXPECT_EQ(Fetch(FetchOf("l", {0}, false)).status, 0);
  const Fetched failed = Fetch(FetchOf("l", {0}, true));
  EXPECT_EQ(failed.status, EIO);
  EXPECT_EQ(failed.response.responses_size(), 0);
  Tell({"fetch-hold", "1"});
  // The script was good for one failure, so the same fetch now succeeds.
  EXPECT_EQ(Fetch(FetchOf("l", {0}, true)).status, 0);

  // Scans through the table server's procedure at server 0; the consumer flag is the only thing
  // that varies between the calls.
  const auto scan = [&](bool consumer) {
    ScanRequest request = ScanOf(0);
    request.set_streamsconsumer(consumer);
    AddCreds(request.mutable_creds());
    ScanResponse response;
    return Call(cluster_.FileServer(0), {ProgramId::DBServer, ScanProc}, request, &response);
  };
  // The ordinary scan passes and leaves the count of 2 untouched, so exactly the next two consumer
  // scans fail and the third passes.
  EXPECT_EQ(scan(false), 0);
  EXPECT_EQ(scan(true), ESTALE);
  EXPECT_EQ(scan(true), ESTALE);
  EXPECT_EQ(scan(true), 0);

  // A script needs a count and a status that is an error.
  for (const char* status : {"0", "-5", "x"}) {
    EXPECT_ANY_THROW(Tell({"notification-status", "all", "1", status})) << status;
    EXPECT_ANY_THROW(Tell({"consumer-scan-status", "all", "1", status})) << status;
    EXPECT_ANY_THROW(Tell({"unsubscription-status", "1", status})) << status;
  }
  // A count of zero is refused, and so is a word too many.
  EXPECT_ANY_THROW(Tell({"notification-status", "all", "0", "5"}));
  EXPECT_ANY_THROW(Tell({"consumer-scan-status", "all", "1", "5", "5"}));
  // None of the refused commands has left a script behind.
  EXPECT_EQ(scan(true), 0);
}

// Only the rows of message puts, from the row scripted on; the refused ones take no offset.
TEST_F(StreamServerTest, ScriptedStreamRowStatusesRefuseTheRestOfAPut) {
  MakeStream();
  // The script comes after `MakeStream`, whose own put of the topic's row would otherwise meet it.
  // It strikes one put: the first row gets 0, the second 11 (EAGAIN), and the last status listed
  // holds for the rows after that.
  Tell({"row-status", "all", "put", "1", "table", "/s", "0", "11"});
  const Tablet tablet = TabletFor(EndKey(0));
  PutRequest request;
  SetFid(tablet.fid, request.mutable_tablet());
  request.set_schemaversion(1);
  AddCreds(request.mutable_creds());
  const auto row = Families({{"c", 2}});
  // Three rows under the same key in one put are not duplicates, as each accepted message row gets
  // an offset of its own.
  const std::string data =
      AddRows({{EndKey(0), row}, {EndKey(0), row}, {EndKey(0), row}}, &request);
  PutResponse response;
  ASSERT_EQ(Call(cluster_.MasterOf(tablet.fid.cid), {ProgramId::DBServer, PutProc}, request,
                 &response, data),
            0);
  EXPECT_THAT(response.row_status(), ElementsAre(0, EAGAIN, EAGAIN));
  // The accepted row starts at 1 and takes 1 and 2, for its two messages. A refused row reports 0,
  // which is no valid offset.
  EXPECT_THAT(response.tovrinseqnum(), ElementsAre(1, 0, 0));
  // Nor does a script strike once cleared.
  Tell({"row-status", "all", "put", "5", "table", "/s", "22"});
  // This script names no table, so clearing those of "/s" leaves it: that removes one script, then
  // none, and the clearing without a table removes this last one. The answer is the number
  // removed.
  Tell({"row-status", "all", "get", "1", "27"});
  EXPECT_THAT(Tell({"clear-row-status", "table", "/s"}), ElementsAre(ElementsAre("1")));
  EXPECT_THAT(Tell({"clear-row-status", "table", "/s"}), ElementsAre(ElementsAre("0")));
  EXPECT_THAT(Tell({"clear-row-status"}), ElementsAre(ElementsAre("1")));
  Put(0, 1);
  const Fetched fetched = Fetch(FetchOf("l", {0}, false));
  // The second row lies at 3, right after the two messages of the first, so the refused rows left
  // no gap.
  EXPECT_THAT(fetched.keys, ElementsAre(ElementsAre(MessageKey(0, 1), MessageKey(0, 3))));
}

TEST_F(StreamServerTest, MeasuresAddUpOverTheTabletsOfATopic) {
  MakeStream({Prefix(3), Prefix(6)});
  // The splits put partitions 0 to 2, 3 to 5 and 6 to 7 into separate tablets. The counts add up
  // to 17, and partitions 1 and 5 stay empty to test that they add nothing.
  const int counts[] = {2, 0, 5, 1, 3, 0, 4, 2};
  int64_t total = 0;
  for (int feed = 0; feed < 8; ++feed) {
    for (int i = 0; i < counts[feed]; ++i) Put(feed, 1);
    total += counts[feed];
  }
  int64_t measured = 0;
  int measuredTablets = 0;
  for (const Tablet& tablet : Tablets()) {
    TopicFeedStatRequest request;
    SetFid(tablet.fid, request.mutable_tabletfid());
    AddCreds(request.mutable_creds());
    TopicFeedStatResponse response;
    ASSERT_EQ(
        Call(cluster_.MasterOf(tablet.fid.cid), Stream(TopicFeedStatProc), request, &response), 0);
    for (const TopicFeedStatInfo& info : response.feedinfos()) {
      // Both ends are included: offsets 1 to 5 make 5 - 1 + 1 = 5 messages. The total comes out
      // right only if the empty partitions contribute 0 by the same sum.
      measured += info.maxseq() - info.minseq() + 1;
    }
    // Counts the tablets that report partitions, so a tablet with none of them does not matter.
    measuredTablets += response.feedinfos_size() > 0 ? 1 : 0;
  }
  EXPECT_EQ(measured, total);
  EXPECT_EQ(measuredTablets, 3);

  // One partition's range: its head alone holds no message but knows the last one.
  TopicFeedStatRequest head;
  SetFid(TabletFor(EndKey(2)).fid, head.mutable_tabletfid());
  head.set_startkey(EndKey(2));
  // One byte more sorts just after the end key itself, so the range takes in that key and none of
  // the partition's messages.
  head.set_endkey(EndKey(2) + "\x01");
  AddCreds(head.mutable_creds());
  TopicFeedStatResponse response;
  ASSERT_EQ(Call(cluster_.MasterOf(TabletFor(EndKey(2)).fid.cid), Stream(TopicFeedStatProc), head,
                 &response),
            0);
  ASSERT_EQ(response.feedinfos_size(), 1);
  EXPECT_EQ(response.feedinfos(0).maxseq(), 5);
  EXPECT_EQ(response.feedinfos(0).physicalsize(), 0u);

  // A partition cut in two is measured tablet by tablet, each reply naming where the next begins.
  cluster_.SplitTablet("/s", MessageKey(2, 3));
  // The cut at offset 3 leaves 1 and 2 in the first tablet and 3 to 5 in the second. The first
  // reply names the cut as the next key; the second has an empty one, as the range is done.
  const struct {
    std::string start;
    std::string nextKey;
    int64_t minSeq;
  } walk[] = {{MessageKey(2, 0), MessageKey(2, 3), 1}, {MessageKey(2, 3), "", 3}};
  for (const auto& step : walk) {
    TopicFeedStatRequest part;
    SetFid(TabletFor(step.start).fid, part.mutable_tabletfid());
    part.set_startkey(step.start);
    part.set_endkey(EndKey(2));
    AddCreds(part.mutable_creds());
    ASSERT_EQ(Call(cluster_.MasterOf(TabletFor(step.start).fid.cid), Stream(TopicFeedStatProc),
                   part, &response),
              0);
    EXPECT_EQ(response.nextkey(), step.nextKey);
    ASSERT_EQ(response.feedinfos_size(), 1);
    EXPECT_EQ(response.feedinfos(0).minseq(), step.minSeq);
    // Both halves report 5, although the first holds nothing beyond 2: the last offset is the
    // partition's, while the first offset is the tablet's own.
    EXPECT_EQ(response.feedinfos(0).maxseq(), 5);
    EXPECT_GT(response.feedinfos(0).physicalsize(), 0u);
  }
}

// Adds the calls of a consumer group. Members subscribe, learn of changed shares by heartbeat and
// acknowledge the sequence number of a share once they have taken it up; all of them belong to the
// group "g".
class StreamGroupTest : public StreamServerTest {
 protected:
  void SetUp() override {
    MakeStream();
    for (int feed = 0; feed < 8; ++feed) Put(feed, 1);
    // The group's calls go by the first tablet, whose container decides which server coordinates.
    first_ = TabletFor("");
  }

  // Looked up at each call, so requests follow the container when it moves to another master.
  const ClusterServer& Coordinator() { return cluster_.MasterOf(first_.fid.cid); }

  // Subscribes to the topics, or with `drop` gives them up. The status is that of the call; a
  // topic that can't be had is reported in its own entry of the response.
  int Subscribe(const std::string& member, const std::vector<std::string>& topics,
                SubscriptionResponse* response, bool drop = false) {
    SubscriptionRequest request;
    request.set_listenerid(member);
    request.set_listenergrpid("g");
    SetFid(first_.fid, request.mutable_tabletfid());
    // The conditional evaluates just one of the two `add` calls, so a request fills either the
    // list to add or the list to drop.
    for (const std::string& topic : topics) {
      *(drop ? request.add_unsubscriptiontopics() : request.add_subscriptiontopics()) = topic;
    }
    return Call(Coordinator(), Stream(ListenerSubscriptionProc), request, response);
  }

  // Names the stream as a whole and not a tablet. The response has an entry for the stream only
  // when there is news for this member or an error.
  int Heartbeat(const std::string& member, HeartbeatResponse* response) {
    HeartbeatRequest request;
    request.set_listenerid(member);
    request.set_listenergrpid("g");
    SetFid(cluster_.FidOf("/s"), request.add_streamfids());
    return Call(Coordinator(), Stream(ListenerHeartbeatProc), request, response);
  }

  // Tells the coordinator that the member now works by the share of topic "t" with this sequence
  // number.
  int Acknowledge(const std::string& member, int64_t seq) {
    SubscriptionUpdateAck request;
    request.set_listenerid(member);
    request.set_listenergrpid("g");
    SetFid(first_.fid, request.mutable_tabletfid());
    TopicSubscription* ack = request.add_topicacks();
    ack->set_topic("t");
    ack->set_assignseqnum(seq);
    SubscriptionUpdateAckResponse response;
    return Call(Coordinator(), Stream(ListenerSubscrUpdateAckProc), request, &response);
  }

  // Iterators don't convert to `int32_t`, so the braces build the vector from the range and not
  // from a list of two elements.
  static std::vector<int32_t> Feeds(const TopicSubscription& share) {
    return {share.feedids().begin(), share.feedids().end()};
  }

  Tablet first_;
};

TEST_F(StreamGroupTest, MembersSplitATopicAndSilentOnesLoseTheirPartitions) {
  SubscriptionResponse one;
  ASSERT_EQ(Subscribe("a", {"t"}, &one), 0);
  ASSERT_EQ(one.subscriptions_size(), 1);
  // The only member gets the whole topic in the reply itself, with no heartbeat needed.
  EXPECT_EQ(Feeds(one.subscriptions(0)), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(one.subscriptions(0).topicuniq(), 1);
  EXPECT_EQ(one.fid().cinum(), cluster_.FidOf("/s").cinum);
  ASSERT_EQ(Acknowledge("a", one.subscriptions(0).assignseqnum()), 0);

  // The partitions aimed at "b" are still "a"'s: "b" is told of none of them yet.
  SubscriptionResponse two;
  ASSERT_EQ(Subscribe("b", {"t"}, &two), 0);
  EXPECT_THAT(Feeds(two.subscriptions(0)), testing::IsEmpty());
  EXPECT_GT(two.subscriptions(0).assignseqnum(), one.subscriptions(0).assignseqnum());
  ASSERT_EQ(Acknowledge("b", two.subscriptions(0).assignseqnum()), 0);
  HeartbeatResponse beat;
  ASSERT_EQ(Heartbeat("a", &beat), 0);
  ASSERT_EQ(beat.perstreamsubscrresp_size(), 1);
  ASSERT_EQ(beat.perstreamsubscrresp(0).subscriptions_size(), 1);
  // A copy, because `beat` is overwritten by the next heartbeat while this share is compared
  // further down. The same goes for the later ones.
  const TopicSubscription shrunk = beat.perstreamsubscrresp(0).subscriptions(0);
  EXPECT_EQ(Feeds(shrunk), (std::vector<int32_t>{0, 1, 2, 3}));
  // The cut in the share of "a" and the empty share of "b" stem from one and the same
  // reassignment, so they bear the same number.
  EXPECT_EQ(shrunk.assignseqnum(), two.subscriptions(0).assignseqnum());
  // Until "a" has taken up its smaller share, "b" hears nothing new.
  ASSERT_EQ(Heartbeat("b", &beat), 0);
  EXPECT_EQ(beat.perstreamsubscrresp_size(), 0);
  // Taken up, a share is not repeated, and what "a" let go of goes to "b" at a new sequence.
  ASSERT_EQ(Acknowledge("a", shrunk.assignseqnum()), 0);
  ASSERT_EQ(Heartbeat("a", &beat), 0);
  EXPECT_EQ(beat.perstreamsubscrresp_size(), 0);
  ASSERT_EQ(Heartbeat("b", &beat), 0);
  ASSERT_EQ(beat.perstreamsubscrresp_size(), 1);
  const TopicSubscription handed = beat.perstreamsubscrresp(0).subscriptions(0);
  EXPECT_EQ(Feeds(handed), (std::vector<int32_t>{4, 5, 6, 7}));
  EXPECT_GT(handed.assignseqnum(), shrunk.assignseqnum());
  ASSERT_EQ(Acknowledge("b", handed.assignseqnum()), 0);
  // After the topic come its current sequence and the last one that the member acknowledged, then
  // its partitions. The handover to "b" made the sequence 3; "a" had no change in it and stands at
  // 2.
  EXPECT_THAT(Tell({"group", "/s", "g"}),
              ElementsAre(ElementsAre("a", "t", "3", "2", "0", "1", "2", "3"),
                          ElementsAre("b", "t", "3", "3", "4", "5", "6", "7")));

  // "b" falls silent.
  Tell({"listener-silence", "0"});
  ASSERT_TRUE(
      WaitFor([&] { return Heartbeat("a", &beat) == 0 && beat.perstreamsubscrresp_size() > 0; }));
  // Set back to a long time, so that "a" is not dropped in turn during the rest of the test.
  Tell({"listener-silence", "60000"});
  const TopicSubscription grown = beat.perstreamsubscrresp(0).subscriptions(0);
  EXPECT_EQ(Feeds(grown), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_GT(grown.assignseqnum(), shrunk.assignseqnum());
  // A dropped member is unknown to the group, for heartbeats as well as acknowledgements, and its
  // old sequence numbers count for nothing.
  EXPECT_EQ(Heartbeat("b", &beat), ENOENT);
  EXPECT_EQ(Acknowledge("b", 1), ENOENT);

  SubscriptionResponse dropped;
  ASSERT_EQ(Subscribe("a", {"t"}, &dropped, /*drop=*/true), 0);
  // The reply to giving up a topic still names it, with no partitions left.
  ASSERT_EQ(dropped.subscriptions_size(), 1);
  EXPECT_EQ(dropped.subscriptions(0).topic(), "t");
  EXPECT_THAT(dropped.subscriptions(0).feedids(), testing::IsEmpty());
}

TEST_F(StreamGroupTest, AScriptedUnsubscriptionFailsAndKeepsTheMember) {
  SubscriptionResponse response;
  ASSERT_EQ(Subscribe("a", {"t"}, &response), 0);
  Tell({"unsubscription-status", "1", "5"});
  // An ordinary subscription passes and does not use the script up, which waits for one that drops
  // topics.
  ASSERT_EQ(Subscribe("b", {"t"}, &response), 0);
  EXPECT_EQ(Subscribe("a", {"t"}, &response, /*drop=*/true), EIO);
  // The failed call changed nothing: both members are still in the group.
  EXPECT_EQ(Tell({"group", "/s", "g"}).size(), 2u);
  ASSERT_EQ(Subscribe("a", {"t"}, &response, /*drop=*/true), 0);
  // "b" has never acknowledged anything, hence the 0, and with "a" gone it holds all eight
  // partitions at sequence 3.
  EXPECT_THAT(Tell({"group", "/s", "g"}),
              ElementsAre(ElementsAre("b", "t", "3", "0", "0", "1", "2", "3", "4", "5", "6", "7")));
}

TEST_F(StreamGroupTest, TheCoordinatorIsTheFirstTabletsMasterAndAnswersErangeWhileItMoves) {
  SubscriptionResponse response;
  ASSERT_EQ(Subscribe("a", {"nothing"}, &response), 0);
  // The call succeeds although the topic doesn't exist; the error belongs to the topic's entry.
  EXPECT_EQ(response.subscriptions(0).error(), static_cast<uint32_t>(ENOENT));
  // The error is told once: a member acknowledges no sequence for a topic that it lacks.
  HeartbeatResponse quiet;
  ASSERT_EQ(Heartbeat("a", &quiet), 0);
  EXPECT_EQ(quiet.perstreamsubscrresp_size(), 0);

  Tell({"coordinator-moving", "/s", "1"});
  // A subscription concerns one stream and fails as a whole. A heartbeat may name several streams,
  // so its call succeeds and the error stands in the entry of the stream.
  EXPECT_EQ(Subscribe("a", {"t"}, &response), ERANGE);
  HeartbeatResponse beat;
  ASSERT_EQ(Heartbeat("a", &beat), 0);
  ASSERT_EQ(beat.perstreamsubscrresp_size(), 1);
  EXPECT_EQ(beat.perstreamsubscrresp(0).status(), ERANGE);
  Tell({"coordinator-moving", "/s", "0"});

  // Another master of the container takes the group along.
  const int next = (std::stoi(Coordinator().name().substr(2)) + 1) % 3;
  const int last = (next + 1) % 3;
  // Has to be taken before the move, since `Coordinator` names the new master afterwards.
  const ClusterServer& old = Coordinator();
  // The first server listed becomes the master. The old one stays in the list, at its end, and so
  // still has the container without being its coordinator.
  cluster_.MoveContainer(first_.fid.cid, {next, last, std::stoi(old.name().substr(2))});
  // Built by hand because `Subscribe` would send it to the new coordinator, and it is the old one
  // that must refuse it.
  SubscriptionRequest request;
  request.set_listenerid("a");
  request.set_listenergrpid("g");
  SetFid(first_.fid, request.mutable_tabletfid());
  request.add_subscriptiontopics("t");
  EXPECT_EQ(Call(old, Stream(ListenerSubscriptionProc), request, &response), ENODEV);
  ASSERT_EQ(Subscribe("a", {"t"}, &response), 0);
  EXPECT_EQ(Feeds(response.subscriptions(0)).size(), 8u);
}

// The same fixture on a secure cluster, so `Fetch` takes its decrypting path.
class SealedStreamServerTest : public StreamServerTest {
 protected:
  SealedStreamServerTest() : StreamServerTest({.name = "sealed", .secure = true}) {
    // This tells the test's own process that the cluster is secure; the name must be the one given
    // to the base class, or the options would apply to some other cluster.
    EXPECT_EQ(ParseClusterOptions("sealed", "secure=true"), 0);
    SetClusterConfParsingDone();
  }
};

TEST_F(SealedStreamServerTest, FetchedRowsTravelSealedUnderTheReplysKey) {
  MakeStream();
  Put(0, 2);
  const Fetched fetched = Fetch(FetchOf("l", {0, 1}, false));
  ASSERT_EQ(fetched.status, 0);
  ASSERT_TRUE(fetched.response.has_msgfetchkey());
  // The keys come out whole after decryption, and the empty partition 1 adds an empty entry
  // without upsetting the offsets.
  EXPECT_THAT(fetched.keys, ElementsAre(ElementsAre(MessageKey(0, 1)), testing::IsEmpty()));
  // Searches the bytes as they arrived, in which the key just read must not be visible.
  EXPECT_EQ(fetched.data.find(MessageKey(0, 1)), std::string::npos);
}

}  // namespace
}  // namespace vesk::fs::test
