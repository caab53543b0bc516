// Input: how the server answers, then a message fetch reply and the bytes that follow it. Each
// answer's rows go into a partition's scanner as the consumer's fetcher hands them over, and are
// decoded into messages that lie in the bytes kept; the partitions that the reply names idle or
// woken are read as the fetcher reads them.

#include <cerrno>
#include <optional>

#include "base/byte_reader.h"
#include "base/iov.h"
#include "client/fid.h"
#include "client/tulm_client.h"
#include "dbserver.pb.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/message_rows.h"
#include "fuzz/scripted_server.h"
#include "fuzz/table_inode.h"
#include "rowformat/doc_value.h"
#include "security.pb.h"
#include "stream/listener.h"
#include "stream/message_fetcher.h"
#include "stream/topic_feed.h"
#include "stream/tovrin_client.h"
#include "support/bytes.h"
#include "table/scanner.h"
#include "tovrinserver.pb.h"

namespace vesk::fs::test {
namespace {

enum Flags : uint8_t {
  // These make the server do what no mutation would get right.
  kFitData = 1,  // The bytes are as many as the answers announce.
  kSeal = 2,
};

constexpr uint32_t kMessageFamily = 1;
const FamilyPath kFamilies[] = {{kMessageFamily, ""}};
constexpr uint32_t kTopicUniq = 7;

uint64_t DataLengthOf(const ScanResponse& answer) {
  uint64_t sum = 0;
  for (const ScanRow& row : answer.rows()) {
    sum += row.keylength();
    for (const FamilyValueIndex& value : row.values()) sum += value.length();
  }
  return sum;
}

int Answer(uint8_t flags, StringRef message, StringRef data, MessageFetchResponse* reply,
           const BulkData& bulk) {
  if (int err = ParseMessage(message, reply)) return err;
  uint64_t announced = 0;
  for (const ScanResponse& answer : reply->responses()) announced += DataLengthOf(answer);
  std::string bytes(data);
  const auto fitTo = flags & kFitData ? std::optional(announced) : std::nullopt;
  if (PrepareReplyData(&bytes, fitTo, flags & kSeal)) {
    reply->mutable_msgfetchkey()->set_key(kReplyKey);
  }
  return SendReplyData(bytes, bulk);
}

void TouchValue(const StringValue& value) {
  if (value.data != nullptr) Touch({value.data, value.len});
}

// As the scanner of one partition of a consumer takes them, then as a poll reads them. The
// consumer's scanners leave compressed rows to the row decoder.
void ReadAnswer(Inode& stream, const ScanResponse& answer, iovec* iov) {
  Scanner scanner;
  VESK_CHECK(scanner.InitInternal(&ScriptedServer::client(), &stream, nullptr, nullptr,
                                  RowConstraint(), /*shouldFlush=*/false,
                                  /*shouldDecompress=*/false, /*isStreamsConsumer=*/true,
                                  /*maxNFetcherBuffer=*/8, Scanner::kFirstPageBytes) == 0);
  int32_t added = 0;
  scanner.UpdateScanAheadBuffer(&answer, iov, nullptr, TovrinScanNextKey,
                                MessageFetcher::DecodeScannedRow, &added);
  ScannedRow* row = nullptr;
  Scanner::BufferInfo* used = nullptr;
  while (scanner.GetRowFromBuffer(&row, nullptr, &used) == 0 && row != nullptr) {
    Touch({row->data, row->keyLength + row->rowLength});
    if (row->err == 0) {
      Touch(row->topic);
      for (int32_t i = 0; i < row->numMsgs; ++i) {
        TouchValue(row->keyBinaryValues[i]);
        TouchValue(row->valueBinaryValues[i]);
      }
    }
    scanner.Advance();
  }
  Scanner::FreeBufferList(used);
  scanner.Close();
}

// As the fetcher finds the partition that the server names.
void ReadFeedInfo(const MessageFetchResponse_FeedInfo& info) {
  (void)Fid::From(info.tablefid());
  StringRef topic;
  StringRef topicFeed;
  int32_t feedId = 0;
  uint32_t topicUniq = 0;
  if (TovrinSharedKeyFormat().DecodeSeqPrefix(info.topicname(), &topic, &feedId, &topicUniq,
                                              &topicFeed)) {
    Touch(topic);
    Touch(topicFeed);
  }
  // The key it looks the partition up by, whether the name decoded or not.
  TovrinTopicFeed key("/s", topic, feedId, /*copyMem=*/false, /*cacheSendBuffer=*/false);
  key.Normalize();
  (void)TovrinTopicFeed::FeedHashFunction(&key);
}

std::string Seed(uint8_t flags) {
  const TovrinKeyFormat& keys = TovrinSharedKeyFormat();
  MessageFetchResponse reply;
  reply.set_status(0);
  std::string data;
  const std::pair<std::string, std::string> rows[] = {
      {keys.EncodeMsgKey("t", 0, kTopicUniq, 1), MessageRowDocument({"first", "second"})},
      {keys.EncodeMsgKey("t", 0, kTopicUniq, 3), CompressedMessageRowDocument({"third"})}};
  ScanResponse* answer = reply.add_responses();
  answer->set_status(0);
  for (const auto& [key, document] : rows) {
    ScanRow* row = answer->add_rows();
    row->set_keylength(key.size());
    FamilyValueIndex* family = row->add_values();
    family->set_id(kMessageFamily);
    family->set_length(document.size());
    data += key + document;
  }
  reply.add_responses()->set_status(0);  // A partition with nothing new.
  reply.add_responses()->set_status(ESTALE);
  for (auto* list :
       {reply.mutable_activetoinactivefeeds(), reply.mutable_inactivetoactivefeeds()}) {
    MessageFetchResponse_FeedInfo* info = list->Add();
    info->mutable_tablefid()->set_cid(ScriptedServer::kRoot.cid);
    info->mutable_tablefid()->set_cinum(102);
    info->mutable_tablefid()->set_uniq(1);
    info->set_topicname(keys.EncodePartitionPrefix("t", 1, kTopicUniq));
  }
  return JoinParts(
      {std::string(1, static_cast<char>(flags | kFitData)), reply.SerializeAsString(), data});
}

}  // namespace

std::vector<std::string> Seeds() { return {Seed(0), Seed(kSeal)}; }

void TryInput(std::string_view input) {
  Parts parts(input);
  ByteReader head(parts.Next());
  const uint8_t flags = head.ReadByte();
  const StringRef message = parts.Next();
  const StringRef data = parts.Next();

  ScriptedServer server(
      [&](const MessageLite& request, MessageLite* response, const BulkData& bulk) {
        if (dynamic_cast<const MessageFetchRequest*>(&request) == nullptr) return ENOENT;
        return Answer(flags, message, data, static_cast<MessageFetchResponse*>(response), bulk);
      });
  Inode& stream = TableInode(kStreamTable, kFamilies);

  MessageFetchRequest request;
  MessageFetchResponse reply;
  IovArray iovs;
  if (ScriptedServer::client().TovrinMessageFetchRPC(server.binding(), &request, &reply, &iovs) !=
      0) {
    return;
  }
  for (int i = 0; i < iovs.niovs(); ++i) {
    Touch({static_cast<const char*>(iovs.iov(i)->iov_base), iovs.iov(i)->iov_len});
  }

  int next = 0;
  for (const ScanResponse& answer : reply.responses()) {
    iovec none = {};
    iovec* iov = &none;
    if (DataLengthOf(answer) > 0) {
      VESK_CHECK(next < iovs.niovs());
      iov = iovs.iov(next++);
      VESK_CHECK(iov->iov_len == DataLengthOf(answer));
    }
    if (answer.status() == 0) ReadAnswer(stream, answer, iov);
  }
  VESK_CHECK(next == iovs.niovs());
  for (const auto& info : reply.activetoinactivefeeds()) ReadFeedInfo(info);
  for (const auto& info : reply.inactivetoactivefeeds()) ReadFeedInfo(info);
}

}  // namespace vesk::fs::test
