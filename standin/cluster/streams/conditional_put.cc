/*
 * Serves the call that puts or deletes document rows, each under its own condition, and can return
 * the rows afterwards. The request's rows share one run of bytes, which JsonUpdateAndGet cuts up
 * in order; CheckRow validates a slice, ConditionHolds tests it against the tablet, and ReadBack
 * appends the result to a page that SendPage sends once at the end. Rows are applied one after the
 * other, so a later row sees what an earlier one changed. A malformed row gets a status of its own
 * and the rows after it are still handled.
 */
#include "standin/cluster/streams/conditional_put.h"

#include <algorithm>
#include <vector>

#include "base/clock.h"
#include "compress/checksum.h"
#include "dbserver.pb.h"
#include "standin/cluster/streams/family_document.h"
#include "standin/cluster/streams/row_conditions.h"
#include "standin/cluster/tables/page_writer.h"
#include "standin/cluster/tables/table_access.h"
#include "standin/cluster/tables/table_store.h"

namespace vesk::fs::standin::streams {
namespace {

using tables::FamilyPart;
using tables::Table;
using tables::TabletRows;

// What a condition that does not hold answers for its row.
constexpr int kConditionFailed = 1;
// Room for the rows read back; the writer grows past it.
constexpr size_t kReadRoom = 4 << 10;

ByteSpan OpenPayload(Call& call, const UpdateAndGetRequest& request) {
  return tables::OpenRequestData(call, request.has_putencryptkey(), request.putencryptkey(),
                                 request.has_encryptedlength(), request.encryptedlength());
}

// One row of the request, as its bytes lay it out: the key, each family's document, then the
// serialized condition.
struct ConditionalRow {
  // Zero or an errno value. CheckRow returns just this on failure, so the views are empty then;
  // otherwise they point into the request's bytes and must not outlive them.
  int status = 0;
  std::string_view key;
  std::vector<FamilyPart> parts;
  std::string_view condition;
};

ConditionalRow CheckRow(const Table& table, const tables::Tablet& tablet,
                        const UpdateAndGetRequest::RowWithCondition& asked, ByteSpan bytes) {
  ConditionalRow checked;
  if (asked.mutations_size() != 1) return {EINVAL};
  const CompressedRow& row = asked.mutations(0);
  const std::string_view all = AsStringView(bytes);
  const size_t keyLength = row.compressedkeylength();
  // The checksum covers the whole slice, condition included. The length tests also ensure that the
  // condition starts at or after the key's end, which the subtractions below need.
  if (row.payloadlength() != bytes.size() || keyLength == 0 ||
      keyLength > TabletRows::kMaxKeyLength || keyLength + asked.filtermsglength() > bytes.size() ||
      XorCrc32::ComputeUnalign(bytes.data(), 0, bytes.size()) != row.crc()) {
    return {EINVAL};
  }
  checked.key = all.substr(0, keyLength);
  size_t offset = keyLength;
  const size_t recordsEnd = bytes.size() - asked.filtermsglength();
  for (const FamilyValueIndex& family : row.families()) {
    // The offset stays at or below recordsEnd, so the subtraction cannot wrap. With 100 bytes, a
    // key of 10 and a condition of 20, recordsEnd is 80, and documents of 30 and 40 move the
    // offset from 10 to 40 to 80.
    if (!table.schema.FindFamily(family.id()) || family.length() > recordsEnd - offset ||
        !TabletRows::IsWellFormed(all.substr(offset, family.length()), /*isJson=*/true)) {
      return {EINVAL};
    }
    checked.parts.push_back({family.id(), all.substr(offset, family.length())});
    offset += family.length();
  }
  // The documents must end exactly where the condition starts, and a delete may carry none. A row
  // that neither puts nor deletes needs a condition, and then serves as a test with an optional
  // read.
  if (offset != recordsEnd || (row.isdelete() && !checked.parts.empty()) ||
      (checked.parts.empty() && !row.isdelete() && asked.filtermsglength() == 0)) {
    return {EINVAL};
  }
  checked.condition = all.substr(recordsEnd);
  // Tested last, so a malformed row answers EINVAL even if its key lies outside the tablet.
  if (!tablet.Holds(checked.key)) return {ERANGE};
  return checked;
}

// Whether the row's condition holds: its filter, or else, when asked, that the row is absent.
bool ConditionHolds(const Table& table, const TabletRows& rows, const ConditionalRow& row,
                    bool checkForNonExist) {
  // A filter takes precedence: when there is one, checkForNonExist is not looked at. With neither,
  // the row is unconditional.
  if (row.condition.empty()) return !checkForNonExist || !RowExists(table, rows, row.key);
  FilterMsg filter;
  Require(filter.ParseFromArray(row.condition.data(), static_cast<int>(row.condition.size())),
          "a condition that parses");
  return RowCondition::Parse(filter, table)->Holds(rows, row.key);
}

// Reads back the families that the constraint names, or all, into the page.
void ReadBack(const Table& table, const TabletRows& rows, std::string_view key,
              const RowConstraint& constraint, tables::PageWriter& page,
              UpdateAndGetResponse::Row& answer) {
  tables::RowSelection selection;
  selection.isJson = true;
  selection.defaultFamily = FamilyId(table, "default");
  for (const Qualifier& qualifier : constraint.qualifiers()) {
    Require(table.schema.FindFamily(qualifier.family()) != nullptr, "families of the table");
    // Indexing alone adds the family to the selection. Without qualifiers the map stays empty,
    // which selects all families.
    selection.families[qualifier.family()];
  }
  std::vector<tables::FamilyLength> lengths;
  // Must be noted before Read appends to the page, which the rows share: if the first row fills
  // 120 bytes, the second starts at 120.
  answer.set_offset(page.size());
  FailIf(!rows.Read(key, selection, page, &lengths), EIO);
  for (const tables::FamilyLength& length : lengths) {
    FamilyValueIndex* value = answer.add_values();
    value->set_id(length.id);
    value->set_length(length.length);
  }
}

// Sends what was read back, sealed with a new key when the table's data travels sealed.
void SendPage(Call& call, const Table& table, tables::PageWriter& page,
              UpdateAndGetResponse& response) {
  // The length before sealing; encryptedlength gives the length as sent. An empty page sends
  // nothing and sets no key.
  response.set_respsz(page.size());
  if (page.size() == 0) return;
  Key* sealingKey = tables::MustSeal(call, table) ? response.mutable_getencrpytkey() : nullptr;
  const std::span<uint8_t> sent = page.Send(call, sealingKey);
  if (sealingKey) response.set_encryptedlength(sent.size());
}

void JsonUpdateAndGet(Call& call, const UpdateAndGetRequest& request,
                      UpdateAndGetResponse& response) {
  Require(request.has_tablet() && request.has_schemaversion(), "a tablet and a schema version");
  const tables::Place place =
      call.cluster.tables.ReachTablet(call, request.tablet(), /*forUpdate=*/true);
  Table& table = place.table;
  call.caller.Needs(Caller::kWrite, call.cluster.tables.NodeOf(table));
  FailIf(table.schema.attr.bulkload(), EOPNOTSUPP);
  Require(table.schema.attr.json(), "a document table");
  // An outdated schema version is just reported, and the rows are still handled.
  if (tables::TableStore::IsOlder(table, request.schemaversion())) {
    response.set_schemaversionold(true);
  }
  ByteSpan unread = OpenPayload(call, request);
  const int64_t now = static_cast<int64_t>(WallMillis());
  tables::PageWriter page(kReadRoom);
  const std::vector<int> scripted =
      call.cluster.tables.rowFaults.Strike(JsonUpdateAndGetProc, call.machine, request.rows_size());
  for (int i = 0; i < request.rows_size(); ++i) {
    const UpdateAndGetRequest::RowWithCondition& asked = request.rows(i);
    UpdateAndGetResponse::Row& answer = *response.add_rows();
    const uint64_t claimed = asked.mutations_size() > 0 ? asked.mutations(0).payloadlength() : 0;
    // Cut to what is left, as first() must not go past the end. If a row claims 150 bytes and 100
    // remain, it takes the 100 and gets EINVAL because the sizes differ.
    const ByteSpan bytes = unread.first(std::min<size_t>(claimed, unread.size()));
    unread = unread.subspan(bytes.size());
    const ConditionalRow row = bytes.size() == claimed ? CheckRow(table, place.tablet, asked, bytes)
                                                       : ConditionalRow{EINVAL};
    answer.set_condition_status(0);
    // A scripted status stands for the row's own outcome, and nothing is changed.
    const int status = row.status == 0 && !scripted.empty() ? scripted[i] : row.status;
    answer.set_update_status(status);
    if (status != 0) continue;
    TabletRows& rows = place.tablet.rows;
    if (!ConditionHolds(table, rows, row, asked.checkfornonexist())) {
      // The update status stays 0, so a failed condition can be told from a failed update. Nothing
      // is changed or read back.
      answer.set_condition_status(kConditionFailed);
      continue;
    }
    if (asked.mutations(0).isdelete()) {
      rows.Erase(row.key);
    } else if (!row.parts.empty()) {
      rows.Put(row.key, now, row.parts, /*isJson=*/true);
    }
    // Runs after the change, so the answer shows the row as it is now.
    if (asked.returnrow()) ReadBack(table, rows, row.key, asked.readconstraint(), page, answer);
  }
  Require(unread.empty(), "no data beside that of its rows");
  SendPage(call, table, page, response);
}

}  // namespace

void AddConditionalPutProcedures(Service& service) {
  service.Add(JsonUpdateAndGetProc, JsonUpdateAndGet);
}

}  // namespace vesk::fs::standin::streams
