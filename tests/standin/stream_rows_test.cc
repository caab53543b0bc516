// The stand-in's stream tables on the wire: message rows put under a partition's end key, topic
// metadata and cursors written under conditions, and scans of both, by requests built here.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/program_id.h"
#include "cluster_fixture/cluster.h"
#include "dbfilters.pb.h"
#include "dbserver.pb.h"
#include "dbserver_schema.pb.h"
#include "rowformat/arena_objects.h"
#include "rowformat/document.h"
#include "rowformat/family_split.h"
#include "rowformat/row_decoder.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_thr.h"
#include "security/cluster_options.h"
#include "security/security.h"
#include "server_call.h"
#include "standin/cluster/control_socket.h"
#include "support/row_bytes.h"
#include "support/temp_dir.h"

namespace vesk::fs::test {
namespace {

using namespace std::string_literals;
using testing::ElementsAre;

// The families of a stream's table, as the stand-in makes it.
constexpr int32_t kMessages = 1;
// Encode sends fields under "topicMeta" and "cursors" to these two families and the remaining
// fields to kMessages. The ids must agree with the schema, which the first test reads back from
// the server.
constexpr int32_t kTopicMeta = 2;
constexpr int32_t kCursors = 3;

// Keys written out by hand: the type byte 3, "p", the partition as three hex digits, "t", the
// topic, ":", its incarnation as eight hex digits, and the sequence as sixteen.
const std::string kFeed0 = "\x03p000tt1:00000001"s;
// The largest signed 64-bit sequence, so it sorts behind every lower sequence of the partition.
// Puts name it to have a sequence chosen for them, and scans use it as their exclusive end.
const std::string kEnd0 = kFeed0 + "7fffffffffffffff";
// "T" is no hex digit, so the escape ends at 03 and the key is the type byte, "T" and the topic.
std::string TopicKey(const std::string& topic) { return "\x03T"s + topic; }

// A field of a document as a test writes it: a 64-bit integer, a flag, a list of integers, or
// text.
struct Field {
  // Dotted, and the first component decides the family: "topicMeta.updateSeq" goes to kTopicMeta,
  // a bare "X" to kMessages.
  std::string path;
  enum { kInt, kBool, kInts, kText } kind;
  // Serves kInt and kBool alike; for a flag, any number but 0 means true.
  int64_t number = 0;
  std::vector<int64_t> numbers = {};
  std::string text = {};
};

// The bytes that each family of the stream's table gets of a document.
std::map<int32_t, std::string> Encode(const std::vector<Field>& fields) {
  // Owns the document, its values and the serialized buffers, so the results are copied into
  // strings before this function returns.
  Arena arena;
  Document* document = Document::Alloc(&arena, /*isRoot=*/true, /*isArray=*/false);
  for (const Field& field : fields) {
    switch (field.kind) {
      case Field::kInt:
        document->set(field.path, field.number);
        break;
      case Field::kBool:
        document->set(field.path, field.number != 0);
        break;
      case Field::kText:
        document->set(field.path, StringRef(field.text));
        break;
      case Field::kInts: {
        std::vector<JsonValue*> values;
        for (const int64_t number : field.numbers) {
          // The array is built from pointers, so its elements live in the arena beside the
          // document and not on the stack.
          values.push_back(NewInArena<DocValue>(&arena));
          values.back()->SetInt64(number);
        }
        document->setArray(field.path, values);
        break;
      }
    }
  }
  // Maps each family to the path of its part of the document. The empty path is the root, which
  // takes whatever the two named paths do not claim.
  FamilyPaths paths{8, IntHash, eqint};
  paths.Insert(kMessages, "");
  paths.Insert(kTopicMeta, "topicMeta");
  paths.Insert(kCursors, "cursors");
  const uint32_t ids[] = {kMessages, kTopicMeta, kCursors};
  const std::optional<std::span<SerFamInfo>> shares =
      getPerFamilySerBuffers(&arena, document, paths, ids);
  EXPECT_TRUE(shares);
  std::map<int32_t, std::string> families;
  // A failed split becomes an empty span here. The loop then does nothing, and a caller that asks
  // the map for a family gets an exception from at().
  for (const SerFamInfo& share : shares.value_or(std::span<SerFamInfo>())) {
    // A family that got no field is left out of the map, so presence in the result means that
    // there are bytes to write.
    if (!share.serBuf.empty()) families[share.famId] = std::string(share.serBuf);
  }
  return families;
}

// A topic's metadata row.
std::string TopicMeta(int64_t uniq, int64_t updateSeq, bool deleted, std::vector<int64_t> feeds) {
  // Conditions and reads see these fields under "v" within their family: what is written here as
  // "topicMeta.updateSeq" is compared as "v.updateSeq".
  return Encode({{"topicMeta.topicUniq", Field::kInt, uniq},
                 {"topicMeta.updateSeq", Field::kInt, updateSeq},
                 {"topicMeta.isDeleted", Field::kBool, deleted},
                 {"topicMeta.feedIds", Field::kInts, 0, std::move(feeds)}})
      .at(kTopicMeta);
}

// A row of `count` messages, as a producer writes one batch.
std::string Messages(int8_t count) {
  // The rows differ only in their count: each message carries the same five bytes. The document
  // has the list "m", its length "c", which CountIn reads back, and a producer's name "p".
  Arena arena;
  Document* document = Document::Alloc(&arena, /*isRoot=*/true, /*isArray=*/false);
  std::vector<JsonValue*> messages;
  for (int i = 0; i < count; ++i) {
    // An element of the list, hence not a root; it is handed to the array as the DocValue that it
    // wraps.
    Document* message = Document::Alloc(&arena, /*isRoot=*/false, /*isArray=*/false);
    message->set("v", ByteSpan(reinterpret_cast<const uint8_t*>("value"), 5));
    messages.push_back(message->asDocValue());
  }
  document->setArray("m", messages);
  document->set("c", count);
  document->set("p", StringRef("producer"));
  // With the root as the one family, the whole document ends up in the first share.
  FamilyPaths paths{8, IntHash, eqint};
  paths.Insert(kMessages, "");
  const uint32_t ids[] = {kMessages};
  const std::optional<std::span<SerFamInfo>> shares =
      getPerFamilySerBuffers(&arena, document, paths, ids);
  EXPECT_TRUE(shares && !shares->empty());
  return std::string((*shares)[0].serBuf);
}

// The comparison document of a condition: one field, named as each client names it.
std::string Comparable(const std::string& name, int64_t value) {
  // The field must stay clear of "topicMeta" and "cursors", or its bytes would land in another
  // family and at() would throw.
  return Encode({{name, Field::kInt, value}}).at(kMessages);
}

// Filters nest as serialized bytes: the comparator inside its filter message, and that message
// inside the FilterMsg. The id tells the server how to parse the state, so id and message type
// must change together.
FilterMsg Filter(const char* id, const google::protobuf::MessageLite& state) {
  FilterMsg filter;
  filter.set_id(id);
  filter.set_serializedstate(state.SerializeAsString());
  return filter;
}

// Existence is put as a comparison with null: a row that is there is NOT_EQUAL to it, an absent
// one EQUAL.
FilterMsg RowExists(bool exists) {
  RowFilterProto row;
  FilterComparatorProto& compared = *row.mutable_filtercomparator();
  compared.set_compareop(exists ? NOT_EQUAL : EQUAL);
  compared.mutable_comparator()->set_name("8543f5eb");
  compared.mutable_comparator()->set_serializedcomparator(
      NullComparatorProto().SerializeAsString());
  // KeyMatches uses the same filter id and message but leaves this mode unset; the mode and the
  // comparator's name set the two apart.
  compared.set_comparatormode(CMP_VALUE);
  return Filter("469dbd04", row);
}

// The pattern is tried on the row's key, type byte included, so an anchored one begins with
// "^\x03". It is not checked here, which lets a test send a malformed one to the server.
FilterMsg KeyMatches(const std::string& pattern) {
  RowFilterProto row;
  FilterComparatorProto& compared = *row.mutable_filtercomparator();
  compared.set_compareop(EQUAL);
  RegexStringComparatorProto regex;
  regex.set_pattern(pattern);
  regex.set_isutf8(true);
  compared.mutable_comparator()->set_name("e2d7ba40");
  compared.mutable_comparator()->set_serializedcomparator(regex.SerializeAsString());
  return Filter("469dbd04", row);
}

// The stored field stands on the left of the operator: LESS_OR_EQUAL with 5 holds for a stored 5
// or 4, not for 6. An absent row fails the comparison. The name given to the compared value has no
// bearing on the outcome, as the case with "x" shows.
FilterMsg FieldIs(int32_t family, const std::string& path, CompareOpProto op, int64_t value,
                  const std::string& name = "X") {
  ConditionFilterProto condition;
  condition.set_familyid(family);
  condition.set_fieldpath(path);
  condition.mutable_filtercomparator()->set_compareop(op);
  BinaryComparatorProto binary;
  binary.set_comparable(Comparable(name, value));
  condition.mutable_filtercomparator()->mutable_comparator()->set_name("45a94888");
  condition.mutable_filtercomparator()->mutable_comparator()->set_serializedcomparator(
      binary.SerializeAsString());
  return Filter("8cbdcd12", condition);
}

// One filter that holds is enough. Paired with RowExists(false), this gives "write if there is no
// row yet, or if the stored one still satisfies the other condition".
FilterMsg EitherOf(const FilterMsg& one, const FilterMsg& other) {
  FilterListProto list;
  // The trailing underscore is protobuf's, since "operator" is a C++ keyword.
  list.set_operator_(FilterListProto::MUST_PASS_ONE);
  *list.add_filters() = one;
  *list.add_filters() = other;
  return Filter("a42ebf64", list);
}

struct ScannedRow {
  // Raw bytes as the server sent them, with the type byte 3 unescaped.
  std::string key;
  std::string messages;  // The message family's bytes.
};

// Gives each test a cluster of its own with an empty stream "/s". Set-up, splits, moves and
// scripted faults go through the control socket, while the rows themselves travel by RPC through
// Call. Tests find a tablet by key through TabletFor, so they keep working when the tablets
// change.
class StreamRowsTest : public testing::Test {
 protected:
  explicit StreamRowsTest(const ClusterOptions& options = {.secure = false})
      : cluster_(options),
        control_(standin::ControlSocket::Connect(
            standin::StateDirectory(cluster_.home().path(), cluster_.name()))) {
    // The RPC library has to be up before the first Call; the control socket does not go through
    // RpcThr here.
    EXPECT_GE(RpcThr::Initialize(0), 0);
    // Despite auto-create, a put to a topic without metadata is refused with ENOENT, so tests call
    // MakeTopic before they put messages. The 4 is the stream's default, not the partition count
    // of the topics that MakeTopic writes.
    control_.Ask({"stream", "/s", "auto-create=1", "partitions=4"});
  }

  // The tablet that holds a key now. The stream's keys hold no other unprintable byte than 3.
  Fid TabletFor(const std::string& key) {
    // The control socket prints the type byte as the four characters \x03. They are turned back
    // into one byte, or comparing them with real keys would give the wrong order.
    const auto unescaped = [](std::string word) {
      for (size_t at; (at = word.find("\\x03")) != std::string::npos;) word.replace(at, 4, "\x03");
      return word;
    };
    // The list is asked for on every call, so the answer follows splits and moves. A test that
    // wants a stale tablet keeps an earlier result.
    for (const standin::Row& row : control_.Ask({"tablets", "/s"})) {
      const std::string end = unescaped(row.at(4));
      // A tablet covers [start, end), and an empty end means no upper bound. In a new stream the
      // first tablet ends at "\x03p": "\x03T" and "\x03c" sort below that and fall into it, while
      // message keys fall into the second.
      if (key >= unescaped(row.at(3)) && (end.empty() || key < end)) {
        return {static_cast<uint32_t>(std::stoul(row.at(0))),
                static_cast<uint32_t>(std::stoul(row.at(1))),
                static_cast<uint32_t>(std::stoul(row.at(2)))};
      }
    }
    throw std::runtime_error("no tablet holds the key");
  }

  // Addresses the request to a tablet and sends it to the master of that tablet's container. The
  // request is taken by value, so the caller's copy stays as it was and can be sent to another
  // tablet. The result covers the call as a whole; the fate of single rows is in the response.
  template <typename Request, typename Response>
  int Call(const Fid& tablet, uint16_t procedure, Request request, Response* response,
           std::string_view data = {}, std::string* replyData = nullptr) {
    request.mutable_tablet()->set_cid(tablet.cid);
    request.mutable_tablet()->set_cinum(tablet.cinum);
    request.mutable_tablet()->set_uniq(tablet.uniq);
    request.set_schemaversion(1);
    request.mutable_creds()->set_uid(0);
    request.mutable_creds()->add_gids(0);
    return CallServer(cluster_, cluster_.MasterOf(tablet.cid), {ProgramId::DBServer, procedure},
                      request, response, data, replyData);
  }

  // Puts rows of messages, each under the key given, into the tablet of the first.
  PutResponse PutMessages(const std::vector<std::pair<std::string, int8_t>>& rows) {
    // The rows must not be empty, since the first one picks the tablet for all of them. The call
    // is expected to succeed even when rows are refused, so callers look at row_status.
    std::vector<PutRow> puts;
    for (const auto& [key, count] : rows) puts.push_back({key, {{kMessages, Messages(count)}}});
    PutRequest request;
    const std::string data = AddRows(puts, &request);
    PutResponse response;
    EXPECT_EQ(Call(TabletFor(rows.front().first), PutProc, request, &response, data), 0);
    return response;
  }

  // Writes one family of a row when the condition holds: the update's status, and whether the
  // condition held.
  std::pair<int, bool> PutIf(const std::string& key, int32_t family, const std::string& document,
                             const FilterMsg& condition) {
    UpdateAndGetRequest request;
    UpdateAndGetRequest::RowWithCondition& row = *request.add_rows();
    // The bytes after the request are key, document and filter in that order, with nothing between
    // them. The receiver cuts them apart by the lengths set below, so order and lengths must
    // change together.
    const std::string filter = condition.SerializeAsString();
    const std::string bytes = key + document + filter;
    row.set_filtermsglength(filter.size());
    CompressedRow& mutation = *row.add_mutations();
    mutation.set_compressedkeylength(key.size());
    mutation.add_families()->set_id(family);
    mutation.mutable_families(0)->set_length(document.size());
    // Covers the filter too, although its length is given on the row and not in the mutation; the
    // check word spans the same bytes.
    mutation.set_payloadlength(bytes.size());
    mutation.set_crc(CheckWord(bytes));
    UpdateAndGetResponse response;
    EXPECT_EQ(Call(TabletFor(key), JsonUpdateAndGetProc, request, &response, bytes), 0);
    EXPECT_EQ(response.rows_size(), 1);
    if (response.rows_size() != 1) return {-1, false};
    // A condition that fails is no error: the update's status is still 0, and a condition_status
    // other than 0 is the sign that nothing was written.
    return {response.rows(0).update_status(), response.rows(0).condition_status() == 0};
  }

  // A scan of [start, end) that goes on after the last row it got, as a stream's consumer does.
  std::vector<ScannedRow> Scan(const std::string& start, const std::string& end,
                               const FilterMsg* filter = nullptr, bool consumer = true) {
    // Sends one request, to the tablet that holds the start key, and does not follow on into the
    // next tablet. Rows beyond that tablet are missing from the result even if they lie before the
    // end key.
    ScanRequest request;
    request.set_startkey(start);
    request.set_endkey(end);
    request.set_bufsz(1 << 16);
    request.set_streamsconsumer(consumer);
    if (filter) *request.mutable_filter() = *filter;
    ScanResponse response;
    std::string data;
    EXPECT_EQ(Call(TabletFor(start), ScanProc, request, &response, {}, &data), 0);
    hadNextKey_ = response.has_nextkey();
    std::vector<ScannedRow> rows;
    // The reply's bytes are the rows back to back, each a key followed by its family values. A
    // message key of topic "t1" has 33 bytes, so the first row's values begin at offset 33.
    size_t offset = 0;
    for (const ScanRow& row : response.rows()) {
      ScannedRow& scanned = rows.emplace_back(ScannedRow{data.substr(offset, row.keylength())});
      offset += row.keylength();
      for (const FamilyValueIndex& value : row.values()) {
        if (value.id() == kMessages) scanned.messages = data.substr(offset, value.length());
        // Moves past families that are not kept as well, or the next key would be cut from the
        // wrong place.
        offset += value.length();
      }
    }
    return rows;
  }

  // Writes updateSeq 1 and partitions 0 and 1, on condition that the row is absent, so a second
  // call for the same topic fails the test. The uniq must equal the incarnation in the message
  // keys: kEnd0 needs 1.
  void MakeTopic(const std::string& topic, int64_t uniq, bool deleted = false) {
    EXPECT_EQ(
        PutIf(TopicKey(topic), kTopicMeta, TopicMeta(uniq, 1, deleted, {0, 1}), RowExists(false)),
        std::pair(0, true));
  }

  // Must stay ahead of control_: members are built in the order of declaration, and the socket's
  // path comes from the cluster's home and name.
  Cluster cluster_;
  standin::ControlSocket control_;
  bool hadNextKey_ = false;  // Of the last scan.
};

std::vector<std::string> KeysOf(const std::vector<ScannedRow>& rows) {
  std::vector<std::string> keys;
  for (const ScannedRow& row : rows) keys.push_back(row.key);
  return keys;
}

// Returns -1, which no batch has as its count, when there is no document or no "c" in it.
int64_t CountIn(const std::string& messages) {
  Arena arena;
  Document* document = nullptr;
  EXPECT_EQ(
      RowColDecoder::DecodeJsonDocFromBuffer(&arena, messages, true, nullptr, nullptr, &document),
      0);
  const DocValue* count = document ? document->GetValueAtPath("c") : nullptr;
  return count ? count->INT64Value() : -1;
}

TEST_F(StreamRowsTest, TheStreamCommandMakesADocumentTableOfTwoTabletsOnTwoServers) {
  const std::vector<standin::Row> tablets = control_.Ask({"tablets", "/s"});
  ASSERT_EQ(tablets.size(), 2u);
  EXPECT_EQ(tablets[0].at(4), "\\x03p");
  // A topic key and a message key stand for the first and second tablet here; different ports mean
  // different servers.
  EXPECT_NE(cluster_.MasterOf(TabletFor("\x03T").cid).port(),
            cluster_.MasterOf(TabletFor(kEnd0).cid).port());
  GetTableSchemaRequest request;
  const Fid table = cluster_.FidOf("/s");
  request.mutable_table()->set_cid(table.cid);
  request.mutable_table()->set_cinum(table.cinum);
  request.mutable_table()->set_uniq(table.uniq);
  request.set_wantcfs(true);
  request.set_wantattr(true);
  request.mutable_creds()->set_uid(0);
  request.mutable_creds()->add_gids(0);
  GetTableSchemaResponse schema;
  const ClusterServer& server = cluster_.MasterOf(table.cid);
  const uint32_t ip = server.ip();
  // Sent without Call because the request names the table itself and has no tablet to fill in.
  ASSERT_EQ(RpcThr::SendRequest(RpcBinding::GetBindingTo({&ip, 1}, server.port(), {}),
                                ProgramId::DBServer, GetTableSchemaProc, request, &schema, {}),
            0);
  ASSERT_EQ(schema.status(), 0);
  EXPECT_TRUE(schema.attr().json());
  EXPECT_TRUE(schema.attr().istovrintable());
  EXPECT_TRUE(schema.attr().tovrinattr().autocreatetopics());
  EXPECT_EQ(schema.attr().tovrinattr().defaultnumfeedspertopic(), 4);
  // A partition count below zero is refused by the command, which reaches the test as an exception
  // from Ask.
  EXPECT_ANY_THROW(control_.Ask({"stream", "/none", "partitions=-1"}));
  std::vector<std::pair<int32_t, std::string>> families;
  for (const SchemaFamily& family : schema.sflist())
    families.emplace_back(family.id(), family.name());
  EXPECT_THAT(families,
              ElementsAre(std::pair(kMessages, "default"), std::pair(kTopicMeta, "topicMeta"),
                          std::pair(kCursors, "cursors"), std::pair(4, "partitionAssigns")));
}

TEST_F(StreamRowsTest, RowsPutUnderAPartitionsEndKeyTakeItsNextSequencesInOrder) {
  MakeTopic("t1", 1);
  // The row is not stored under the key it was put with: the server replaces the end key's
  // sequence by the first one it assigns, here 1.
  const PutResponse first = PutMessages({{kEnd0, 3}});
  EXPECT_THAT(first.row_status(), ElementsAre(0));
  EXPECT_THAT(first.tovrinseqnum(), ElementsAre(1));
  // The counts set the distance: 3 messages from 1 end at 3, so the next row starts at 4; its 5
  // end at 8, so the last starts at 9.
  const PutResponse more = PutMessages({{kEnd0, 5}, {kEnd0, 2}});
  EXPECT_THAT(more.row_status(), ElementsAre(0, 0));
  EXPECT_THAT(more.tovrinseqnum(), ElementsAre(4, 9));
  EXPECT_FALSE(more.topicmetaold());

  const std::vector<ScannedRow> rows = Scan(kFeed0 + "0000000000000000", kEnd0);
  EXPECT_THAT(KeysOf(rows), ElementsAre(kFeed0 + "0000000000000001", kFeed0 + "0000000000000004",
                                        kFeed0 + "0000000000000009"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(CountIn(rows[0].messages), 3);
  EXPECT_EQ(CountIn(rows[1].messages), 5);
  EXPECT_EQ(CountIn(rows[2].messages), 2);
  // A deleted row's sequences are not given again.
  std::vector<PutRow> deletion = {{kFeed0 + "0000000000000009", {}, /*isDelete=*/true}};
  PutRequest request;
  const std::string data = AddRows(deletion, &request);
  PutResponse deleted;
  ASSERT_EQ(Call(TabletFor(kEnd0), PutProc, request, &deleted, data), 0);
  EXPECT_THAT(deleted.row_status(), ElementsAre(0));
  EXPECT_THAT(KeysOf(Scan(kFeed0 + "0000000000000000", kEnd0)),
              ElementsAre(kFeed0 + "0000000000000001", kFeed0 + "0000000000000004"));
  // The deleted row held 2 messages, sequences 9 and 10, so the count goes on at 11.
  EXPECT_THAT(PutMessages({{kEnd0, 1}}).tovrinseqnum(), ElementsAre(11));
  // Partition 1 counts on its own.
  EXPECT_THAT(PutMessages({{"\x03p001tt1:000000017fffffffffffffff"s, 1}}).tovrinseqnum(),
              ElementsAre(1));
}

TEST_F(StreamRowsTest, APartitionsMessagesStopShortOfItsEndKey) {
  MakeTopic("t1", 1);
  // The cases run in order on one partition. From 7ffffffffffffff0, 16 messages would end on
  // 7fffffffffffffff, the end key itself, and are refused; 15 end one short of it and fit. After
  // that no sequence is left, so even one message under the end key fails.
  const struct {
    std::string key;
    int8_t count;
    int status;
    int64_t seq;
  } rows[] = {
      {kFeed0 + "7ffffffffffffff0", 16, EINVAL, 0},
      {kFeed0 + "7ffffffffffffff0", 15, 0, 0x7ffffffffffffff0},
      {kEnd0, 1, EINVAL, 0},
  };
  for (const auto& row : rows) {
    const PutResponse put = PutMessages({{row.key, row.count}});
    // The count is an int8_t, which a stream would print as a character; the conversion makes it a
    // number.
    EXPECT_THAT(put.row_status(), ElementsAre(row.status)) << row.key << " " << int{row.count};
    EXPECT_THAT(put.tovrinseqnum(), ElementsAre(row.seq));
  }
}

TEST_F(StreamRowsTest, APartitionCountsOnAcrossASplitAndAMoveOfItsTablet) {
  MakeTopic("t1", 1);
  // Kept from before the split, so that a put can be sent to a tablet that no longer covers the
  // key.
  const Fid unsplit = TabletFor(kEnd0);
  EXPECT_THAT(PutMessages({{kEnd0, 4}}).tovrinseqnum(), ElementsAre(1));
  // Splits at sequence 3, inside the first row's range of 1 to 4. The row stays whole in the lower
  // tablet, since its key carries sequence 1, and the upper tablet must still go on at 5 though it
  // holds no row yet.
  control_.Ask({"split-tablet", "/s", "\\x03p000tt1:000000010000000000000003"});
  PutRequest request;
  const std::string data = AddRows({{kEnd0, {{kMessages, Messages(1)}}}}, &request);
  PutResponse response;
  // The old tablet still answers, so the call succeeds and the row alone is refused with ERANGE,
  // taking no sequence.
  ASSERT_EQ(Call(unsplit, PutProc, request, &response, data), 0);
  EXPECT_THAT(response.row_status(), ElementsAre(ERANGE));
  EXPECT_THAT(response.tovrinseqnum(), ElementsAre(0));
  EXPECT_THAT(PutMessages({{kEnd0, 1}}).tovrinseqnum(), ElementsAre(5));

  const Fid split = TabletFor(kEnd0);
  // Moves the upper tablet into the container that holds the topic keys' tablet.
  control_.Ask({"move-tablet", "/s", "\\x03p000tt1:000000017fffffffffffffff",
                std::to_string(TabletFor("\x03T").cid)});
  // After a move the old tablet is gone, so the whole call fails with ESTALE, unlike the split
  // above, where only the row was refused.
  EXPECT_EQ(Call(split, PutProc, request, &response, data), ESTALE);
  EXPECT_THAT(PutMessages({{kEnd0, 1}}).tovrinseqnum(), ElementsAre(6));
  // A consumer's scan reads one tablet to its end, and is not told where the next one begins.
  EXPECT_THAT(KeysOf(Scan(kFeed0 + "0000000000000000", kEnd0)),
              ElementsAre(kFeed0 + "0000000000000001"));
  EXPECT_FALSE(hadNextKey_);
  // Sequence 3 is where the upper tablet starts, so this scan goes there and finds the rows put
  // after the split, at 5 and 6.
  EXPECT_THAT(KeysOf(Scan(kFeed0 + "0000000000000003", kEnd0)),
              ElementsAre(kFeed0 + "0000000000000005", kFeed0 + "0000000000000006"));
}

TEST_F(StreamRowsTest, ARowOfAnotherIncarnationOrPartitionIsRefusedAndToldItsMetadataIsOld) {
  MakeTopic("t1", 1, /*deleted=*/true);
  MakeTopic("t2", 2);
  const struct {
    std::string key;
    const char* why;
  } rows[] = {
      {kEnd0, "a deleted topic"},
      {"\x03p000tt2:000000017fffffffffffffff"s, "an older incarnation"},
      {"\x03p002tt2:000000027fffffffffffffff"s, "a partition that the topic lacks"},
      {"\x03p000tt3:000000017fffffffffffffff"s, "a topic without metadata"},
  };
  // The four reasons look alike to the producer: ENOENT, sequence 0 and the flag that its topic
  // metadata is old.
  for (const auto& [key, why] : rows) {
    SCOPED_TRACE(why);
    const PutResponse put = PutMessages({{key, 1}});
    EXPECT_THAT(put.row_status(), ElementsAre(ENOENT));
    EXPECT_THAT(put.tovrinseqnum(), ElementsAre(0));
    EXPECT_TRUE(put.topicmetaold());
  }
  // The range from "p" to "q" takes in message rows of all topics and partitions, so an empty
  // result shows that no refused row was stored.
  EXPECT_THAT(Scan("\x03p", "\x03q"), testing::IsEmpty());
  // The counterpart that passes: t2 with its current incarnation 2 and partition 1, which
  // MakeTopic gave it.
  EXPECT_THAT(PutMessages({{"\x03p001tt2:000000027fffffffffffffff"s, 1}}).row_status(),
              ElementsAre(0));
}

TEST_F(StreamRowsTest, TopicMetadataIsWrittenOnlyWhereItsConditionHolds) {
  const std::string meta = TopicMeta(1, 1, false, {0});
  const struct {
    const char* what;
    FilterMsg condition;
    bool stored;  // Whether the row exists, with "updateSeq" 1, when the condition is tried.
    bool holds;
  } cases[] = {
      {"absent, of an absent row", RowExists(false), false, true},
      {"absent, of a row", RowExists(false), true, false},
      {"present, of a row", RowExists(true), true, true},
      {"present, of an absent row", RowExists(true), false, false},
      {"updateSeq equal", FieldIs(kTopicMeta, "v.updateSeq", EQUAL, 1), true, true},
      {"updateSeq equal, named x", FieldIs(kTopicMeta, "v.updateSeq", EQUAL, 1, "x"), true, true},
      {"updateSeq changed", FieldIs(kTopicMeta, "v.updateSeq", EQUAL, 2), true, false},
      {"updateSeq of an absent row", FieldIs(kTopicMeta, "v.updateSeq", EQUAL, 1), false, false},
      {"either, of an absent row",
       EitherOf(RowExists(false), FieldIs(kTopicMeta, "v.updateSeq", EQUAL, 2)), false, true},
      {"either, the second",
       EitherOf(RowExists(false), FieldIs(kTopicMeta, "v.updateSeq", EQUAL, 1)), true, true},
      {"neither", EitherOf(RowExists(false), FieldIs(kTopicMeta, "v.updateSeq", EQUAL, 2)), true,
       false},
  };
  int topic = 0;
  for (const auto& [what, condition, stored, holds] : cases) {
    SCOPED_TRACE(what);
    // A fresh topic for each case, so that no case sees a row left by another.
    const std::string key = TopicKey("t" + std::to_string(++topic));
    if (stored) {
      ASSERT_EQ(PutIf(key, kTopicMeta, meta, RowExists(false)), std::pair(0, true));
    }
    EXPECT_EQ(PutIf(key, kTopicMeta, TopicMeta(1, 2, false, {0, 1}), condition),
              std::pair(0, holds));
    // The row holds what the condition let through.
    EXPECT_EQ(PutIf(key, kTopicMeta, meta, FieldIs(kTopicMeta, "v.updateSeq", EQUAL, 2)).second,
              holds);
  }
}

TEST_F(StreamRowsTest, ACursorIsNotWrittenOverByAnOlderAssignment) {
  // The literal is split after the type byte because "c" is a hex digit: written together, "\x03c"
  // would be read as the single byte 0x3c.
  const std::string key =
      "\x03"
      "ctt1:00000001p000Gg"s;
  const auto write = [&](int64_t assignSeq, int64_t offset) {
    // Both halves are needed: the first admits the very first write, where there is no field to
    // compare, and the second admits a writer whose assignment is at least as new as the stored
    // one.
    const FilterMsg condition =
        EitherOf(RowExists(false), FieldIs(kCursors, "v.aS", LESS_OR_EQUAL, assignSeq));
    return PutIf(
               key, kCursors,
               Encode({{"cursors.c", Field::kInt, offset}, {"cursors.aS", Field::kInt, assignSeq}})
                   .at(kCursors),
               condition)
        .second;
  };
  EXPECT_TRUE(write(5, 100));  // No cursor yet.
  EXPECT_TRUE(write(5, 120));
  EXPECT_TRUE(write(6, 130));
  // The stored assignment is 6 by now, and 6 <= 4 does not hold.
  EXPECT_FALSE(write(4, 90));
  EXPECT_FALSE(write(5, 140));  // The stored one is 6 now.

  // A get of the cursor's family, as a consumer reads its committed offset.
  GetRequest get;
  get.add_keys()->set_key(key);
  // Limits the reply to the cursor's family, so exactly one value comes back.
  get.mutable_keys(0)->mutable_constraint()->add_qualifiers()->set_family(kCursors);
  get.mutable_keys(0)->mutable_constraint()->set_maxversions(1);
  GetResponse got;
  std::string data;
  ASSERT_EQ(Call(TabletFor(key), GetProc, get, &got, {}, &data), 0);
  ASSERT_EQ(got.rows_size(), 1);
  ASSERT_EQ(got.rows(0).values_size(), 1);
  Arena arena;
  Document* cursor = nullptr;
  // With a single value in the reply, the data is that value alone and is decoded whole; no key
  // precedes it as in a scan.
  ASSERT_EQ(RowColDecoder::DecodeJsonDocFromBuffer(&arena, data, true, nullptr, nullptr, &cursor),
            0);
  // Written as "cursors.c", the offset is found under "v.c" once its family is decoded by itself.
  const DocValue* offset = cursor->GetValueAtPath("v.c");
  ASSERT_NE(offset, nullptr);
  // The offset of the last write that was let through; the refused 90 and 140 left no trace.
  EXPECT_EQ(offset->INT64Value(), 130);
}

TEST_F(StreamRowsTest, AScanOfTopicMetadataKeepsTheKeysThatMatchAPattern) {
  for (const char* topic : {"orders", "order-lines", "users"}) MakeTopic(topic, 1);
  const FilterMsg filter = KeyMatches("^\x03Torder");
  // Rows come in byte order of their keys, and "-" sorts before "s", so "order-lines" precedes
  // "orders" whatever the order they were made in.
  EXPECT_THAT(KeysOf(Scan("\x03T", "\x03U", &filter, /*consumer=*/false)),
              ElementsAre(TopicKey("order-lines"), TopicKey("orders")));
  // A scan that runs past the tablet is told where it goes on, but a consumer's is not.
  EXPECT_EQ(Scan("\x03T", "\x03z", nullptr, /*consumer=*/false).size(), 3u);
  EXPECT_TRUE(hadNextKey_);
  EXPECT_EQ(Scan("\x03T", "\x03z", nullptr, /*consumer=*/true).size(), 3u);
  EXPECT_FALSE(hadNextKey_);
  // An unclosed group is no valid pattern. The request is built by hand because Scan expects
  // status 0, and this one must come back as EINVAL.
  const FilterMsg broken = KeyMatches("(");
  ScanRequest request;
  request.set_startkey("\x03T");
  request.set_bufsz(1 << 16);
  *request.mutable_filter() = broken;
  ScanResponse response;
  EXPECT_EQ(Call(TabletFor("\x03T"), ScanProc, request, &response), EINVAL);
}

TEST_F(StreamRowsTest, ScriptedFaultsOfStreamPutsCostNoSequence) {
  MakeTopic("t1", 1);
  // From "11" on, the numbers are the errno values for successive rows, in the order in which the
  // test finds them in row_status. The 0 lets the sixth row through, and it gets sequence 1, as if
  // the five struck rows before it had not been sent.
  control_.Ask({"row-status", "all", "put", "1", "11", "34", "2", "13", "22", "0", "5"});
  const PutResponse struck = PutMessages(
      {{kEnd0, 1}, {kEnd0, 1}, {kEnd0, 1}, {kEnd0, 1}, {kEnd0, 1}, {kEnd0, 1}, {kEnd0, 1}});
  EXPECT_THAT(struck.row_status(), ElementsAre(EAGAIN, ERANGE, ENOENT, EACCES, EINVAL, 0, EIO));
  EXPECT_THAT(struck.tovrinseqnum(), ElementsAre(0, 0, 0, 0, 0, 1, 0));
  EXPECT_THAT(PutMessages({{kEnd0, 2}}).tovrinseqnum(), ElementsAre(2));

  PutResponse old;
  old.set_status(0);
  old.set_topicmetaold(true);
  const Procedure put = {ProgramId::DBServer, PutProc};
  const Fault amended = cluster_.AmendNextReply(put, old);
  // The put is carried out and only its reply is altered, so it takes sequence 4, after the 2 and
  // 3 of the put before.
  EXPECT_TRUE(PutMessages({{kEnd0, 1}}).topicmetaold());
  PutResponse shortReply;
  shortReply.set_status(0);
  shortReply.add_row_status(0);
  const Fault answered = cluster_.AnswerNext(put, shortReply);
  // The scripted reply has one status for two rows and no sequences, and reaches the caller just
  // as short as it was made.
  const PutResponse cut = PutMessages({{kEnd0, 1}, {kEnd0, 1}});
  EXPECT_EQ(cut.row_status_size(), 1);
  EXPECT_EQ(cut.tovrinseqnum_size(), 0);
  const Fault refused = cluster_.FailNext(put, EOPNOTSUPP);
  PutRequest request;
  // Built by hand because PutMessages expects the call itself to succeed, while this one is to
  // fail as a whole.
  const std::string data = AddRows({{kEnd0, {{kMessages, Messages(1)}}}}, &request);
  PutResponse response;
  EXPECT_EQ(Call(TabletFor(kEnd0), PutProc, request, &response, data), EOPNOTSUPP);
  // None of the faulted puts took a sequence, but the amended one, which was carried out.
  EXPECT_THAT(PutMessages({{kEnd0, 1}}).tovrinseqnum(), ElementsAre(5));
}

// Runs on a secure cluster, for which CallServer names the cluster in the binding.
class SealedStreamRowsTest : public StreamRowsTest {
 protected:
  SealedStreamRowsTest() : StreamRowsTest({.name = "sealed", .secure = true}) {
    // The client side must know the cluster as secure under the same name that the fixture gave
    // it, and this has to be settled before the test's first RPC.
    EXPECT_EQ(ParseClusterOptions("sealed", "secure=true"), 0);
    SetClusterConfParsingDone();
  }
};

TEST_F(SealedStreamRowsTest, AConditionalWriteArrivesSealedAndReadsBackSealed) {
  const std::string key = TopicKey("t1");
  const std::string meta = TopicMeta(1, 1, false, {0});
  const std::string condition = RowExists(false).SerializeAsString();
  // The same layout as in PutIf. The lengths and the check word below describe these plain bytes,
  // not the sealed ones that are sent.
  const std::string plain = key + meta + condition;
  UpdateAndGetRequest request;
  UpdateAndGetRequest::RowWithCondition& row = *request.add_rows();
  row.set_filtermsglength(condition.size());
  // Asks for the row in the reply, so that the test has returned data to open; the constraint
  // limits it to the metadata family.
  row.set_returnrow(true);
  row.mutable_readconstraint()->add_qualifiers()->set_family(kTopicMeta);
  CompressedRow& mutation = *row.add_mutations();
  mutation.set_compressedkeylength(key.size());
  mutation.add_families()->set_id(kTopicMeta);
  mutation.mutable_families(0)->set_length(meta.size());
  mutation.set_payloadlength(plain.size());
  mutation.set_crc(CheckWord(plain));
  // The key for the data travels in the request itself, and the server needs it to open the bytes
  // that follow.
  Security::GenerateRandomKey(request.mutable_putencryptkey());
  std::string sealed;
  ASSERT_EQ(Security::Encrypt(request.putencryptkey(), plain, &sealed), 0);
  // Taken from the sealed bytes, whose length need not equal the payload length of the plain ones.
  request.set_encryptedlength(sealed.size());

  UpdateAndGetResponse response;
  std::string data;
  ASSERT_EQ(Call(TabletFor(key), JsonUpdateAndGetProc, request, &response, sealed, &data), 0);
  ASSERT_EQ(response.rows_size(), 1);
  EXPECT_EQ(response.rows(0).condition_status(), 0);
  EXPECT_EQ(response.rows(0).update_status(), 0);
  ASSERT_TRUE(response.has_getencrpytkey());
  EXPECT_EQ(response.encryptedlength(), data.size());
  std::string opened;
  // The reply comes with a key of its own in getencrpytkey; the key of the request is not the one
  // to open it with.
  ASSERT_EQ(Security::Decrypt(response.getencrpytkey(), data, &opened), 0);
  ASSERT_EQ(response.rows(0).values_size(), 1);
  EXPECT_EQ(response.rows(0).values(0).id(), kTopicMeta);
  // Once opened, the data is the one value and nothing else, with no key in front of it.
  EXPECT_EQ(opened.size(), response.rows(0).values(0).length());
  // The same write again finds the row there.
  ASSERT_EQ(Call(TabletFor(key), JsonUpdateAndGetProc, request, &response, sealed, &data), 0);
  // The status 1 reports a condition that did not hold, while the call itself succeeds; PutIf
  // turns this into false.
  EXPECT_EQ(response.rows(0).condition_status(), 1);
}

}  // namespace
}  // namespace vesk::fs::test
