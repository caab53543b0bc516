// Input: the kind of table and how the server answers, then a get reply message and the bytes that
// follow it (sealed or not). A batched get of three rows takes the reply as the C row objects read
// it, with its row statuses, retries and results; a document table's get turns the rows into
// documents, compressed families expanded; and a stream's get of topic rows reads each as the
// topic's metadata.

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "base/arena.h"
#include "client/tulm_client.h"
#include "compress/compression_type.h"
#include "dbserver.pb.h"
#include "dbserver_tablets.pb.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scripted_server.h"
#include "fuzz/table_inode.h"
#include "rowformat/document.h"
#include "rowformat/json_record.h"
#include "security.pb.h"
#include "stream/stream_keys.h"
#include "stream/tovrin_client.h"
#include "support/bytes.h"
#include "table/api_common.h"
#include "table/c_row_cells.h"
#include "table/c_row_reads.h"
#include "table/c_row_result.h"
#include "table/json_codec.h"
#include "tovrinserver.pb.h"

namespace vesk::fs::test {
namespace {

enum Flags : uint8_t {
  // Above the bits of the TableKind (kTableKindMask), these make the server do what no mutation
  // would get right.
  kFitData = 4,  // The bytes are as many as the found rows announce.
  kSeal = 8,
};

constexpr std::string_view kRowKeys[] = {"r1", "r2", "r3"};
constexpr uint32_t kDefaultFamily = 1;
constexpr uint32_t kTopicFamily = 2;
constexpr int kTopicUniq = 7;

// A binary table's families are not needed; a document table has two; a stream keeps the topics'
// metadata in a family of its own.
std::vector<FamilyPath> FamiliesOf(TableKind kind) {
  if (kind == kStreamTable)
    return {{kDefaultFamily, ""}, {kTopicFamily, TovrinDefaults().cftopicmeta()}};
  return {{kDefaultFamily, ""}, {2, "a.b"}};
}

uint64_t AnnouncedLength(const GetResponse& reply) {
  uint64_t sum = 0;
  for (const GetResponse::Row& row : reply.rows()) {
    if (row.row_status() != 0) continue;
    for (const FamilyValueIndex& value : row.values()) sum += value.length();
  }
  return sum;
}

int Answer(uint8_t flags, StringRef message, StringRef data, GetResponse* reply,
           const BulkData& bulk) {
  if (int err = ParseMessage(message, reply)) return err;
  std::string bytes(data);
  const auto fitTo = flags & kFitData ? std::optional(AnnouncedLength(*reply)) : std::nullopt;
  if (PrepareReplyData(&bytes, fitTo, flags & kSeal)) reply->mutable_getkey()->set_key(kReplyKey);
  return SendReplyData(bytes, bulk);
}

// One tablet holds the whole table.
int AnswerLookup(TabletLookupResponse* reply) {
  reply->set_status(0);
  TabletDesc* tablet = reply->add_desc();
  tablet->mutable_fid()->set_cid(ScriptedServer::kRoot.cid);
  tablet->mutable_fid()->set_cinum(300);
  tablet->mutable_fid()->set_uniq(1);
  tablet->set_startkey("");
  tablet->set_endkey("");
  return 0;
}

void TouchCell(const VeskCCell& cell) {
  Touch({reinterpret_cast<const char*>(cell.getRow()), cell.getRowLen()});
  Touch({reinterpret_cast<const char*>(cell.getQualifier()), cell.getQualLen()});
  Touch({reinterpret_cast<const char*>(cell.getValue()), cell.getValLen()});
}

// As the `hb_*` gets send theirs.
void GetCells(Inode& table) {
  std::vector<std::unique_ptr<VeskCGet>> gets;
  std::vector<ApiCommonGet*> list;
  for (const std::string_view key : kRowKeys) {
    gets.push_back(
        std::make_unique<VeskCGet>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
    list.push_back(gets.back().get());
  }
  const int err =
      apiCommonGet(list, /*shouldFlush=*/false, &table, &ScriptedServer::client(), nullptr);
  for (const auto& get : gets) {
    std::unique_ptr<VeskCResult> result(get->getResult());
    get->resetResult();
    if (err != 0 || result == nullptr) continue;
    VeskCCell cell;
    for (uint32_t i = 0; i < result->getCellCount(); ++i) {
      VESK_CHECK(result->getCellAt(i, &cell) == 0);
      TouchCell(cell);
    }
  }
  if (!gets.empty()) apiCommonFreeArenas(gets.front()->getAllocator());
}

void ReadDocument(JsonRecord* record) {
  Document* document = record->document();
  if (document == nullptr || document->EnsureFullyDecoded() != 0) return;
  // Writing the document again reaches every value of it.
  std::string bytes;
  DocByteWriter writer(AppendToString, &bytes);
  (void)document->RowColSerialize(&writer, /*storeFullTs=*/true);
}

TovrinClient& Streams() {
  static TovrinClient* const client = new TovrinClient(nullptr, TovrinMagic::kAdminMagic, nullptr);
  return *client;
}

// As a document table's get, or a stream's look-up of its topics, reads the rows.
void GetDocuments(Inode& table, TableKind kind) {
  Arena arena;
  StringRef ids[std::size(kRowKeys)];
  std::copy(std::begin(kRowKeys), std::end(kRowKeys), ids);
  JsonRecord* records[std::size(kRowKeys)] = {};
  int* errs = nullptr;
  StringRef topicField(TovrinDefaults().cftopicmeta());
  const bool topics = kind == kStreamTable;
  if (table.jsonGet(&arena, &ScriptedServer::client(), ids, std::size(ids),
                    topics ? &topicField : nullptr, topics ? 1 : 0, &errs, records) != 0) {
    return;
  }
  for (size_t i = 0; i < std::size(records); ++i) {
    if (records[i] == nullptr) continue;
    VESK_CHECK(errs[i] == 0);
    if (!topics) {
      ReadDocument(records[i]);
      continue;
    }
    TovrinTopicMetaEntry entry;
    if (Streams().JsonRecToTopicMeta(nullptr, "t", records[i], &entry, false)) {
      VESK_CHECK(entry.feedids_size() == entry.perfeedmaxseqnum_size());
    }
  }
}

// The family buffers a put of `record` writes.
std::vector<std::pair<int, std::string>> Split(TableKind kind, JsonRecord* record, Arena* arena) {
  PerCFRowCol** split = nullptr;
  int count = 0;
  VESK_CHECK(JsonCoDec::encode(arena, &TableInode(kind, FamiliesOf(kind)), record, &split, count) ==
             0);
  std::vector<std::pair<int, std::string>> families;
  for (int i = 0; i < count; ++i) families.emplace_back(split[i]->cfid, split[i]->cfRowCol);
  return families;
}

// Three rows: the first and last found, the middle one missing, or moved to another tablet.
std::string Seed(uint8_t flags, const std::vector<std::pair<int, std::string>>& families,
                 int middle = 0) {
  GetResponse reply;
  reply.set_status(0);
  std::string data;
  for (int r = 0; r < 3; ++r) {
    GetResponse::Row* row = reply.add_rows();
    row->set_row_status(r == 1 ? middle : 0);
    if (r == 1) continue;
    row->set_offset(data.size());
    for (const auto& [id, bytes] : families) {
      FamilyValueIndex* family = row->add_values();
      family->set_id(id);
      family->set_length(bytes.size());
      data += bytes;
    }
  }
  return JoinParts(
      {std::string(1, static_cast<char>(flags | kFitData)), reply.SerializeAsString(), data});
}

}  // namespace

std::vector<std::string> Seeds() {
  // A binary family of two columns, one of them of two versions.
  const std::string cells = FromHex(
      "01 6400000000000000 84  0100 61  10 2c01000000000000 01 4e  90 c800000000000000 01 4f"
      "0100 62  94 9600000000000000");
  Arena arena;
  JsonRecord document("r1", &arena, /*isRoot=*/true, /*isArray=*/false);
  document.set("c", StringRef("hi"));
  Document* a = Document::Alloc(&arena, /*isRoot=*/false, /*isArray=*/false);
  a->set("b", static_cast<int64_t>(5));
  document.set("a", a);
  TovrinTopicMetaEntry topic;
  topic.set_topicuniq(kTopicUniq);
  topic.set_updateseq(3);
  for (int id : {0, 1, 2}) topic.add_feedids(id);
  JsonRecord* topicRow = TovrinClient::TopicMetaEntryToJsonRec(
      TovrinSharedKeyFormat().EncodeTopicMetaKey("t"), topic, &arena);

  // Splitting takes the families' subtrees out of the record: once for both seeds.
  const auto documentFamilies = Split(kJsonTable, &document, &arena);
  const auto topicFamilies = Split(kStreamTable, topicRow, &arena);
  // As a table whose families compress on the client stores them: a value long enough to gain.
  const std::string longText(3000, 'z');
  JsonRecord large("r3", &arena, /*isRoot=*/true, /*isArray=*/false);
  large.set("c", StringRef(longText));
  Document* b = Document::Alloc(&arena, /*isRoot=*/false, /*isArray=*/false);
  b->set("b", StringRef(longText));
  large.set("a", b);
  std::vector<std::pair<int, std::string>> compressedFamilies;
  for (const auto& [id, bytes] : Split(kJsonTable, &large, &arena)) {
    compressedFamilies.emplace_back(
        id, std::string(Document::CompressSerializedDoc(bytes, CompressionType::LZ4, &arena)));
  }
  std::vector<std::string> seeds;
  for (const uint8_t seal : {0, +kSeal}) {
    seeds.push_back(Seed(kBinaryTable | seal, {{kDefaultFamily, cells}}));
    seeds.push_back(Seed(kJsonTable | seal, documentFamilies));
    seeds.push_back(Seed(kJsonTable | seal, compressedFamilies));
    seeds.push_back(Seed(kStreamTable | seal, topicFamilies));
  }
  seeds.push_back(Seed(kBinaryTable, {{kDefaultFamily, cells}}, ERANGE));
  return seeds;
}

void TryInput(std::string_view input) {
  Parts parts(input);
  const auto [flags, kind, message, data] = TableReply(parts);

  // Only the first get is answered from the input: a retry after a moved row or a stale tablet
  // finds no server.
  bool answered = false;
  ScriptedServer server(
      [&](const MessageLite& request, MessageLite* response, const BulkData& bulk) {
        if (dynamic_cast<const TabletLookupRequest*>(&request) != nullptr) {
          return AnswerLookup(static_cast<TabletLookupResponse*>(response));
        }
        if (dynamic_cast<const GetRequest*>(&request) == nullptr || std::exchange(answered, true)) {
          return ENOENT;
        }
        return Answer(flags, message, data, static_cast<GetResponse*>(response), bulk);
      });
  Inode& table = TableInode(kind, FamiliesOf(kind));
  if (kind == kBinaryTable) return GetCells(table);
  GetDocuments(table, kind);
}

}  // namespace vesk::fs::test
