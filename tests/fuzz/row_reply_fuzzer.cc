// Input: the kind of table, the call and how the server answers, then a scan or get reply message
// and the bytes that follow it. The scanner hands out only rows that lie in the page it keeps,
// compressed messages of a stream expanded or refused, and a document table's rows as documents or
// not at all; a get's rows become results whose cells lie in the bytes that came.

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/arena.h"
#include "client/tulm_client.h"
#include "dbserver.pb.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/message_rows.h"
#include "fuzz/scripted_server.h"
#include "fuzz/table_inode.h"
#include "rowformat/document.h"
#include "rowformat/json_record.h"
#include "security.pb.h"
#include "support/bytes.h"
#include "table/c_row_cells.h"
#include "table/c_row_result.h"
#include "table/scanner.h"

namespace vesk::fs::test {
namespace {

enum Flags : uint8_t {
  // Above the bits of the TableKind (kTableKindMask), these make the server do what no mutation
  // would get right.
  kFitData = 4,  // The bytes are as many as the rows announce.
  kSeal = 8,
  kGet = 16,
};

constexpr uint32_t kDefaultFamily = 1;
const FamilyPath kFamilies[] = {{kDefaultFamily, ""}, {2, "a.b"}};

template <typename Values>
uint64_t SumOfLengths(const Values& values) {
  uint64_t sum = 0;
  for (const FamilyValueIndex& value : values) sum += value.length();
  return sum;
}

// Each row's key, then its values.
uint64_t AnnouncedLength(const ScanResponse& reply) {
  uint64_t sum = 0;
  for (const ScanRow& row : reply.rows()) sum += row.keylength() + SumOfLengths(row.values());
  return sum;
}

// The values of the rows that were found.
uint64_t AnnouncedLength(const GetResponse& reply) {
  uint64_t sum = 0;
  for (const GetResponse::Row& row : reply.rows()) {
    if (row.row_status() == 0) sum += SumOfLengths(row.values());
  }
  return sum;
}

Key* SealingKey(ScanResponse* reply) { return reply->mutable_scankey(); }
Key* SealingKey(GetResponse* reply) { return reply->mutable_getkey(); }

template <typename Reply>
int Answer(uint8_t flags, StringRef message, StringRef data, Reply* reply, const BulkData& bulk) {
  if (int err = ParseMessage(message, reply)) return err;
  std::string bytes(data);
  const auto fitTo = flags & kFitData ? std::optional(AnnouncedLength(*reply)) : std::nullopt;
  if (PrepareReplyData(&bytes, fitTo, flags & kSeal)) SealingKey(reply)->set_key(kReplyKey);
  return SendReplyData(bytes, bulk);
}

void TouchCell(const VeskCCell& cell) {
  Touch({reinterpret_cast<const char*>(cell.getRow()), cell.getRowLen()});
  Touch({reinterpret_cast<const char*>(cell.getQualifier()), cell.getQualLen()});
  Touch({reinterpret_cast<const char*>(cell.getValue()), cell.getValLen()});
}

// As a get of the C row objects makes its results.
void Get(Inode& table, TableKind kind) {
  GetRequest request;
  GetResponse reply;
  iovec payload = {};
  Arena arena;
  if (ScriptedServer::client().DBGetRPC(table, ScriptedServer::kRoot, &request, &reply, &payload,
                                        &arena) != 0) {
    return;
  }
  VESK_CHECK(payload.iov_len == AnnouncedLength(reply));
  // In memory of exactly its size, where a read past it is caught.
  const std::vector<char> bytes(static_cast<const char*>(payload.iov_base),
                                static_cast<const char*>(payload.iov_base) + payload.iov_len);
  const StringRef data(bytes.data(), bytes.size());
  const bool json = kind != kBinaryTable;
  for (const GetResponse::Row& row : reply.rows()) {
    if (row.row_status() != 0) continue;
    VeskCResult result(nullptr, 0, "/t", 2, reinterpret_cast<const uint8_t*>("k"), 1, false, json);
    if (result.extractResult(data, row) != 0) continue;
    if (json) {
      StringRef copy;
      result.getRowBuffer(copy);
      Touch(copy);
      continue;
    }
    VeskCCell cell;
    for (uint32_t i = 0; i < result.getCellCount(); ++i) {
      VESK_CHECK(result.getCellAt(i, &cell) == 0);
      TouchCell(cell);
    }
  }
}

void ReadRows(Scanner& scanner, TableKind kind) {
  if (kind == kJsonTable) {
    Arena arena;
    while (JsonRecord* record = scanner.jsonScanNext(&arena)) {
      Document* document = record->document();
      if (document == nullptr || document->EnsureFullyDecoded() != 0) continue;
      // Writing the document again reaches every value of it.
      std::string bytes;
      DocByteWriter writer(AppendToString, &bytes);
      (void)document->RowColSerialize(&writer, /*storeFullTs=*/true);
    }
    return;
  }
  ScannedRow rows[8];
  for (int got = 1; got > 0;) {
    if (scanner.Next(8, rows, &got) != 0) return;
    for (int i = 0; i < got; ++i) {
      const ScannedRow& row = rows[i];
      size_t values = 0;
      for (int f = 0; f < row.families; ++f) {
        VESK_CHECK(row.fLengths[f] >= 0);
        values += static_cast<size_t>(row.fLengths[f]);
      }
      VESK_CHECK(values == row.rowLength);
      Touch({row.data, row.keyLength + row.rowLength});
    }
  }
}

std::string GetSeed(uint8_t flags, const std::vector<std::string>& rows) {
  GetResponse reply;
  reply.set_status(0);
  std::string data;
  for (const std::string& value : rows) {
    GetResponse::Row* row = reply.add_rows();
    row->set_row_status(0);
    row->set_offset(data.size());
    FamilyValueIndex* family = row->add_values();
    family->set_id(kDefaultFamily);
    family->set_length(value.size());
    data += value;
  }
  reply.add_rows()->set_row_status(ENOENT);
  return JoinParts({std::string(1, static_cast<char>(flags | kGet | kFitData)),
                    reply.SerializeAsString(), data});
}

std::string Seed(uint8_t flags, const std::vector<std::pair<std::string, std::string>>& rows) {
  ScanResponse reply;
  reply.set_status(0);
  std::string data;
  for (const auto& [key, value] : rows) {
    ScanRow* row = reply.add_rows();
    row->set_keylength(key.size());
    FamilyValueIndex* family = row->add_values();
    family->set_id(kDefaultFamily);
    family->set_length(value.size());
    data += key + value;
  }
  return JoinParts(
      {std::string(1, static_cast<char>(flags | kFitData)), reply.SerializeAsString(), data});
}

}  // namespace

std::vector<std::string> Seeds() {
  const std::string document = MessageRowDocument({"first", "second"});
  const std::string compressed = CompressedMessageRowDocument({"first", "second"});
  // A binary family of two columns, one of them of two versions.
  const std::string cells = FromHex(
      "01 6400000000000000 84  0100 61  10 2c01000000000000 01 4e  90 c800000000000000 01 4f"
      "0100 62  94 9600000000000000");
  std::vector<std::string> seeds;
  for (const uint8_t seal : {0, +kSeal}) {
    seeds.push_back(Seed(kBinaryTable | seal, {{"r1", cells}, {"r2", cells}}));
    seeds.push_back(Seed(kJsonTable | seal, {{"d1", document}}));
    seeds.push_back(Seed(kStreamTable | seal, {{"m1", compressed}, {"m2", document}}));
    seeds.push_back(GetSeed(kBinaryTable | seal, {cells, cells}));
    seeds.push_back(GetSeed(kJsonTable | seal, {document}));
  }
  return seeds;
}

void TryInput(std::string_view input) {
  Parts parts(input);
  const auto [flags, kind, message, data] = TableReply(parts);

  ScriptedServer server(
      [&](const MessageLite& request, MessageLite* response, const BulkData& bulk) {
        if (dynamic_cast<const GetRequest*>(&request) != nullptr) {
          return Answer(flags, message, data, static_cast<GetResponse*>(response), bulk);
        }
        // Only the first page comes from the input: a scan that goes on finds no tablet.
        if (dynamic_cast<const ScanRequest*>(&request) == nullptr) return ENOENT;
        return Answer(flags, message, data, static_cast<ScanResponse*>(response), bulk);
      });
  TulmClient& client = ScriptedServer::client();
  Inode& table = TableInode(kind, kFamilies);
  if (flags & kGet) return Get(table, kind);

  ScanRequest request;
  ScanResponse reply;
  ScanBuffer buffer;
  uint64_t received = 0;
  if (client.DBScanRPC(table, ScriptedServer::kRoot, &request, &reply, nullptr, &buffer,
                       &received) != 0) {
    return;
  }
  VESK_CHECK(received == 0 || received <= buffer.capacity);

  // The page goes to the scanner in memory of exactly its size, where a read past it is caught.
  auto* page = new uint8_t[received];
  if (received > 0) memcpy(page, buffer.data.get(), received);
  iovec iov = {page, received};
  Scanner scanner;
  VESK_CHECK(scanner.InitInternal(&client, &table, nullptr, nullptr, RowConstraint(),
                                  /*shouldFlush=*/false, /*shouldDecompress=*/true,
                                  /*isStreamsConsumer=*/false, /*maxNFetcherBuffer=*/8,
                                  Scanner::kLaterPageBytes) == 0);
  scanner.UpdateScanAheadBuffer(&reply, &iov, nullptr, nullptr, nullptr, nullptr);
  delete[] static_cast<uint8_t*>(iov.iov_base);  // Kept by the caller when there were no rows.
  ReadRows(scanner, kind);
  scanner.Close();
}

}  // namespace vesk::fs::test
