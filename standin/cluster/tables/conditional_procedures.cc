/*
 * Serves two calls that write a row only when a condition on what is stored holds. Both go through
 * ReachForUpdate for the tablet and the right to write, check key, check word and cells, and take
 * a scripted status if there is one. The condition is then evaluated on the tablet's rows, and the
 * write comes last. A check-and-put compares one cell, read through CellValue; an update-and-get
 * takes its payload apart in order. The parts to be written are views into the request or the
 * opened payload, whose bytes must last until the write.
 */
#include "standin/cluster/tables/conditional_procedures.h"

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "compress/checksum.h"
#include "dbserver.pb.h"
#include "rowformat/row_decoder.h"
#include "standin/cluster/streams/family_document.h"
#include "standin/cluster/streams/row_conditions.h"
#include "standin/cluster/tables/page_writer.h"
#include "standin/cluster/tables/table_access.h"
#include "standin/cluster/tables/table_store.h"

namespace vesk::fs::standin::tables {
namespace {

constexpr size_t kCellRoom = 4 << 10;

// The tablet a conditional call names, once the caller may write it.
template <typename Request, typename Response>
Place ReachForUpdate(Call& call, const Request& request, Response& response) {
  Require(request.has_tablet() && request.has_schemaversion(), "a tablet and a schema version");
  const Place place = call.cluster.tables.ReachTablet(call, request.tablet(), /*forUpdate=*/true);
  call.caller.Needs(Caller::kWrite, call.cluster.tables.NodeOf(place.table));
  FailIf(place.table.schema.attr.bulkload(), EOPNOTSUPP);
  Require(!place.table.schema.attr.json(), "a table of plain rows");
  // An older schema version is only reported, and the call goes on; cells are checked against the
  // families that the table has now.
  if (TableStore::IsOlder(place.table, request.schemaversion())) {
    response.set_schemaversionold(true);
  }
  return place;
}

// The newest value of one cell.
struct FirstValue {
  static void StartColumn(void*, StringRef) {}
  static void StartValue(void*, const RowColTime*, bool) {}
  static void Ignore(void*) {}
  static void GetExtFile(void*, uint32_t, uint32_t, uint32_t) {}
  static void GetBinary(void* arg, StringRef data) {
    auto* first = static_cast<FirstValue*>(arg);
    // Later values of the column are dropped. The copy is needed because the bytes belong to
    // CellValue's page, which is gone once the value is returned.
    if (!first->value) first->value = std::string(data);
  }
  std::optional<std::string> value;
};

constexpr TokenCallbacks kFirstValue = {
    .StartColumn = FirstValue::StartColumn,
    .StartValue = FirstValue::StartValue,
    .GetDelete = FirstValue::Ignore,
    .GetExtFile = FirstValue::GetExtFile,
    .GetBinary = FirstValue::GetBinary,
    .GetDeleteExact = FirstValue::Ignore,
};

// Reads the row with a selection of this one column, then decodes the encoded cells for their
// first value. No lengths from the read means no cell, which gives nullopt and so differs from a
// cell whose value is empty.
std::optional<std::string> CellValue(const Table& table, const TabletRows& rows,
                                     std::string_view key, int32_t family,
                                     const std::string& qualifier) {
  Require(table.schema.FindFamily(family) != nullptr, "a family of the table");
  RowSelection selection;
  selection.families[family] = {qualifier};
  PageWriter page(kCellRoom);
  std::vector<FamilyLength> lengths;
  FailIf(!rows.Read(key, selection, page, &lengths), EIO);
  if (lengths.empty()) return std::nullopt;
  FirstValue first;
  RowColDecoder decoder;
  decoder.Init(&kFirstValue, /*isJson=*/false);
  FailIf(decoder.Decode(AsStringView(page.bytes()), &first) != 0, EIO);
  return first.value;
}

// The families of a row's encoded cells, checked as a put checks them; none when they are wrong.
std::optional<std::vector<FamilyPart>> PartsOf(
    const Table& table, const google::protobuf::RepeatedPtrField<FamilyValueIndex>& families,
    std::string_view cells) {
  std::vector<FamilyPart> parts;
  size_t offset = 0;
  for (const FamilyValueIndex& family : families) {
    // The offset never passes cells.size(), so the subtraction cannot wrap, and a length is
    // checked before substr uses it. With 10 bytes, lengths 4 and 6 give parts at 0 and 4; lengths
    // 4 and 5 leave a byte over, and the whole row is refused below.
    if (!table.schema.FindFamily(family.id()) || family.id() > TabletRows::kMaxFamilyId ||
        family.length() > cells.size() - offset ||
        !TabletRows::IsWellFormed(cells.substr(offset, family.length()), /*isJson=*/false)) {
      return std::nullopt;
    }
    parts.push_back({family.id(), cells.substr(offset, family.length())});
    offset += family.length();
  }
  if (offset != cells.size()) return std::nullopt;
  return parts;
}

// Compares the named cell with the value (absent: the cell must not exist) and, when they agree,
// carries out the put or the delete of the row.
void CheckAndPut(Call& call, const CheckAndPutRequest& request, CheckAndPutResponse& response) {
  const Place place = ReachForUpdate(call, request, response);
  const std::vector<int> scripted =
      call.cluster.tables.rowFaults.Strike(CheckAndPutProc, call.machine, 1);
  FailIf(!scripted.empty() && scripted[0] != 0, scripted.empty() ? 0 : scripted[0]);
  const std::string& key = request.key();
  Require(!key.empty() && key.size() <= TabletRows::kMaxKeyLength, "a key");
  TableStore::CheckKey(place.tablet, key);
  // The data's word is computed from the key's length on, from 5 after a five-byte key, so that
  // XOR joins the two words into one over key and data.
  const uint32_t crc =
      XorCrc32::ComputeUnalign(key.data(), 0, key.size()) ^
      XorCrc32::ComputeUnalign(request.putdata().data(), key.size(), request.putdata().size());
  Require(crc == request.putcrc(), "a check word over the key and the put's data");
  std::optional<std::vector<FamilyPart>> parts;
  // A delete leaves the parts unset, which is why the write below tests putisdelete before it
  // dereferences them.
  if (request.putisdelete()) {
    Require(request.putdata().empty() && request.putfamilies_size() == 0, "a delete without data");
  } else {
    parts = PartsOf(place.table, request.putfamilies(), request.putdata());
    Require(parts.has_value() && !parts->empty(), "cells that decode");
  }
  Require(request.has_family(), "a family to compare");
  const std::optional<std::string> stored =
      CellValue(place.table, place.tablet.rows, key, request.family(), request.qualifier());
  // With a value given, a missing cell does not match, not even an empty value; without one, just
  // a missing cell does. A condition that fails is no error: the reply says so and the row stays
  // as it is.
  const bool holds = request.has_value() ? stored == request.value() : !stored.has_value();
  response.set_executedput(holds);
  if (!holds) return;
  const int64_t now = static_cast<int64_t>(WallMillis());
  // INT64_MAX as a timestamp asks for the server's time, just as no timestamp does.
  const int64_t time = request.has_puttimestamp() && request.puttimestamp() != INT64_MAX
                           ? request.puttimestamp()
                           : now;
  if (request.putisdelete()) {
    place.tablet.rows.DeleteRow(key, time);
  } else {
    place.tablet.rows.Put(key, time, *parts, /*isJson=*/false);
  }
}

// The rows' bytes, opened with the request's key when they travel sealed.
ByteSpan OpenPayload(Call& call, const UpdateAndGetRequest& request) {
  return OpenRequestData(call, request.has_putencryptkey(), request.putencryptkey(),
                         request.has_encryptedlength(), request.encryptedlength());
}

// One mutation of an update-and-get, as its bytes lay it out.
struct Mutation {
  const CompressedRow* row;
  std::string_view key;
  std::vector<FamilyPart> parts;
};

// Applies the mutations of each row when its condition holds, which it answers with
// condition_status 1.
void UpdateAndGet(Call& call, const UpdateAndGetRequest& request, UpdateAndGetResponse& response) {
  const Place place = ReachForUpdate(call, request, response);
  Table& table = place.table;
  TabletRows& rows = place.tablet.rows;
  const std::vector<int> scripted =
      call.cluster.tables.rowFaults.Strike(UpdateAndGetProc, call.machine, request.rows_size());
  // For each row the payload holds the bytes of its mutations, then those of its condition. A row
  // with mutations of 30 and 20 bytes and a condition of 8 takes 58, and the next row starts
  // there.
  std::string_view unread = AsStringView(OpenPayload(call, request));
  const int64_t now = static_cast<int64_t>(WallMillis());
  for (int r = 0; r < request.rows_size(); ++r) {
    const UpdateAndGetRequest::RowWithCondition& asked = request.rows(r);
    UpdateAndGetResponse::Row& answer = *response.add_rows();
    answer.set_condition_status(0);
    std::vector<Mutation> mutations;
    int status = 0;
    for (const CompressedRow& row : asked.mutations()) {
      Require(row.payloadlength() <= unread.size(), "the bytes of every mutation");
      const std::string_view bytes = unread.substr(0, row.payloadlength());
      // Taken off before the checks, so that a mutation found wrong still leaves the next one at
      // the front.
      unread.remove_prefix(bytes.size());
      if (row.compressedkeylength() == 0 || row.compressedkeylength() > bytes.size() ||
          XorCrc32::ComputeUnalign(bytes.data(), 0, bytes.size()) != row.crc()) {
        status = EINVAL;
        continue;
      }
      const std::string_view key = bytes.substr(0, row.compressedkeylength());
      std::optional<std::vector<FamilyPart>> parts =
          PartsOf(table, row.families(), bytes.substr(key.size()));
      // The mutations of a row must share one key, as the condition is tested once, on the key of
      // the first.
      if (!parts || (row.isdelete() && !parts->empty()) ||
          (!mutations.empty() && mutations.front().key != key)) {
        status = EINVAL;
        continue;
      }
      // A key outside the tablet still joins the list, so that later mutations are compared with
      // it; an EINVAL from one of those replaces the ERANGE.
      if (status == 0 && !place.tablet.Holds(key)) status = ERANGE;
      mutations.push_back({&row, key, std::move(*parts)});
    }
    Require(asked.filtermsglength() <= unread.size(), "the bytes of the condition");
    const std::string_view condition = unread.substr(0, asked.filtermsglength());
    unread.remove_prefix(condition.size());
    // A row that gets past the status test below has a first mutation, on which front() relies. A
    // scripted status applies just to rows that are otherwise sound.
    if (status == 0 && mutations.empty()) status = EINVAL;
    if (status == 0 && !scripted.empty()) status = scripted[r];
    answer.set_update_status(status);
    if (status != 0) continue;

    const std::string_view key = mutations.front().key;
    bool holds = true;
    // A condition in the payload goes before checkfornonexist; with neither, the mutations are
    // applied at once. Rows are handled in turn, so this one is tested against what earlier rows
    // of the call have written.
    if (!condition.empty()) {
      FilterMsg filter;
      Require(filter.ParseFromArray(condition.data(), static_cast<int>(condition.size())),
              "a condition that parses");
      holds = streams::RowCondition::Parse(filter, table)->Holds(rows, key);
    } else if (asked.checkfornonexist()) {
      holds = !streams::RowExists(table, rows, key);
    }
    if (!holds) continue;
    answer.set_condition_status(1);
    // Applied in the request's order; mutations without a timestamp share one time, since the
    // clock is read once per call.
    for (const Mutation& mutation : mutations) {
      const int64_t time = mutation.row->has_timestamp() ? mutation.row->timestamp() : now;
      if (mutation.row->isdelete()) {
        rows.DeleteRow(key, time);
      } else {
        rows.Put(key, time, mutation.parts, /*isJson=*/false);
      }
    }
  }
  Require(unread.empty(), "no data beside that of its rows");
}

}  // namespace

void AddConditionalProcedures(Service& service) {
  service.Add(CheckAndPutProc, CheckAndPut);
  service.Add(UpdateAndGetProc, UpdateAndGet);
}

}  // namespace vesk::fs::standin::tables
