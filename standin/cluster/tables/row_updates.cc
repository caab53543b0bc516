// The table server's procedures that change cells in place: increments of 8-byte counters, and
// appends to values. A counter is stored least significant byte first, as the client's increment
// results and append amounts carry it, so that a get or scan of it shows the bytes an increment
// handed back. Each reads the newest version of its columns and writes one new version of
// each, at the server's time.

#include <string>
#include <utility>
#include <vector>

#include "base/byte_order.h"
#include "base/clock.h"
#include "dbserver.pb.h"
#include "rowformat/row_encoder.h"
#include "rowformat/row_tokens.h"
#include "standin/cluster/tables/page_writer.h"
#include "standin/cluster/tables/row_procedures.h"
#include "standin/cluster/tables/table_store.h"

namespace vesk::fs::standin::tables {
namespace {

// One cell to change. Callers pair a request's amounts or values with these by position, so their
// order matters.
struct Column {
  int32_t family;
  std::string qualifier;
};

// Both procedures call this before they touch a cell, so a request refused here leaves the rows as
// they were.
template <typename Request, typename Response>
Place ReachRowForUpdate(Call& call, const Request& request, Response& response) {
  Require(request.has_tablet() && request.has_schemaversion() && request.has_key(),
          "a tablet, a schema version and a key");
  const Place place = call.cluster.tables.ReachTablet(call, request.tablet(), /*forUpdate=*/true);
  call.caller.Needs(Caller::kWrite, call.cluster.tables.NodeOf(place.table));
  FailIf(place.table.schema.attr.bulkload(), EOPNOTSUPP);
  FailIf(place.table.schema.attr.json(), EINVAL);
  // An older schema version does not end the call: the reply carries the flag and the update goes
  // on.
  if (TableStore::IsOlder(place.table, request.schemaversion())) {
    response.set_schemaversionold(true);
  }
  // Without this check the row could be written into a tablet whose key range does not cover it.
  FailIf(!place.tablet.Holds(request.key()), ERANGE);
  return place;
}

// The columns that the constraint names, family by family, in its order.
std::vector<Column> ColumnsOf(const Table& table, const RowConstraint& constraint) {
  // Family 1 with qualifiers a and b, then family 2 with c, gives (1,a), (1,b), (2,c), so the
  // third amount or value belongs to c. A qualifier named twice is listed twice, and a family
  // without qualifiers adds nothing.
  std::vector<Column> columns;
  for (const Qualifier& qualifier : constraint.qualifiers()) {
    Require(table.schema.FindFamily(qualifier.family()) != nullptr, "families of the table");
    for (const std::string& name : qualifier.qualifiers()) {
      columns.push_back({qualifier.family(), name});
    }
  }
  return columns;
}

// The newest value of a column, or none.
std::optional<std::string> NewestValue(const Tablet& tablet, std::string_view key,
                                       const Column& column) {
  RowSelection selection;
  selection.families[column.family] = {column.qualifier};
  PageWriter page(256);
  std::vector<FamilyLength> lengths;
  FailIf(!tablet.rows.Read(key, selection, page, &lengths), EIO);
  if (lengths.empty()) return std::nullopt;
  const std::span<uint8_t> bytes = page.bytes();
  RowColParseCtx ctx(StringRef(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  bool inColumn = false;
  // The parser reports a field first and its values after it, so inColumn carries the match from
  // one step to the next. The first value met under the field is returned, which relies on the
  // newest version coming first.
  while (RowColParseNext(&ctx) == 0 && ctx.state != RowColParseCtx::kFinished) {
    if (ctx.state == RowColParseCtx::kFoundField) {
      inColumn = ctx.field == column.qualifier;
    } else if (ctx.state == RowColParseCtx::kFoundValue && inColumn) {
      // A delete marker as the newest version makes the column count as absent. Reading on would
      // bring back an older, deleted value.
      if (IsRowColDelete(ctx.value.type)) return std::nullopt;
      return std::string(ctx.value.data.substr(ctx.value.binOffset));
    }
  }
  return std::nullopt;
}

// The encoder's output callback. `out` is the pointer given to Init and must be a std::string;
// appending keeps what earlier calls wrote.
void ToString(void* out, const char* bytes, size_t length) {
  static_cast<std::string*>(out)->append(bytes, length);
}

// A family's share with one version of the column.
std::string OneCell(const Column& column, int64_t time, std::string_view value) {
  std::string bytes;
  RowColEncoder encoder;
  encoder.Init(ToString, &bytes);
  // The calls run in this order and stop at the first non-zero result, so a cell that cannot be
  // encoded fails with EINVAL before anything is stored.
  FailIf(encoder.PutColumn(column.qualifier) != 0 || encoder.PutValue(time, true) != 0 ||
             encoder.PutBinary(value) != 0,
         EINVAL);
  return bytes;
}

// The same time goes into the encoded cell and to Put, so both agree on the version. The part is
// never JSON because ReachRowForUpdate has already refused such tables.
void Store(Tablet& tablet, std::string_view key, const Column& column, int64_t time,
           std::string_view value) {
  const std::string share = OneCell(column, time, value);
  const FamilyPart part = {column.family, share};
  tablet.rows.Put(key, time, {&part, 1}, /*isJson=*/false);
}

// Columns succeed or fail one by one: each gets a cell in the reply, in request order, and a
// failed one neither stops the rest nor undoes those already written.
void Increment(Call& call, const IncrementRequest& request, IncrementResponse& response) {
  const Place place = ReachRowForUpdate(call, request, response);
  const std::vector<Column> columns = ColumnsOf(place.table, request.constraint());
  Require(static_cast<size_t>(request.amount_size()) == columns.size(),
          "an amount for each column");
  const std::vector<int> scripted =
      call.cluster.tables.rowFaults.Strike(IncrementProc, call.machine, columns.size());
  // Read once, so that every cell of the request and the reply share one timestamp.
  const auto now = static_cast<int64_t>(WallMillis());
  response.set_timestamp(now);
  for (size_t i = 0; i < columns.size(); ++i) {
    IncrementResponse::Cell* cell = response.add_cells();
    const int status = scripted.empty() ? 0 : scripted[i];
    if (status != 0) {
      cell->set_status(status);
      continue;
    }
    int64_t value = 0;
    if (const auto stored = NewestValue(place.tablet, request.key(), columns[i])) {
      // A value of another length is no counter: a stored "12" has two bytes, so its cell gets
      // EINVAL and stays unchanged.
      if (stored->size() != sizeof value) {
        cell->set_status(EINVAL);
        continue;
      }
      value = static_cast<int64_t>(LoadLe<uint64_t>(stored->data()));
    }
    // Added as unsigned numbers because signed overflow is undefined. The sum wraps instead: the
    // largest int64_t plus 1 becomes the smallest.
    value = static_cast<int64_t>(static_cast<uint64_t>(value) +
                                 static_cast<uint64_t>(request.amount(static_cast<int>(i))));
    std::string bytes(sizeof value, '\0');
    StoreLe<uint64_t>(bytes.data(), static_cast<uint64_t>(value));
    Store(place.tablet, request.key(), columns[i], now, bytes);
    cell->set_status(0);
    cell->set_newvalue(value);
  }
}

// Unlike Increment, this takes a single scripted status for the whole request, and a non-zero one
// fails the call before any column is written.
void Append(Call& call, const AppendRequest& request, AppendResponse& response) {
  const Place place = ReachRowForUpdate(call, request, response);
  const std::vector<Column> columns = ColumnsOf(place.table, request.constraint());
  Require(static_cast<size_t>(request.values_size()) == columns.size(), "a value for each column");
  const std::vector<int> scripted =
      call.cluster.tables.rowFaults.Strike(AppendProc, call.machine, 1);
  // The conditional keeps front() from being evaluated on an empty vector.
  FailIf(!scripted.empty() && scripted.front() != 0, scripted.empty() ? 0 : scripted.front());
  const auto now = static_cast<int64_t>(WallMillis());
  response.set_timestamp(now);
  for (size_t i = 0; i < columns.size(); ++i) {
    // An absent or deleted column starts out empty: "ab" plus "c" stores "abc", while nothing plus
    // "c" stores "c".
    std::string value = NewestValue(place.tablet, request.key(), columns[i]).value_or("");
    value += request.values(static_cast<int>(i));
    Store(place.tablet, request.key(), columns[i], now, value);
    // The value is moved from only after Store has used it.
    if (request.needresults()) response.add_newvalues(std::move(value));
  }
}

}  // namespace

void AddTableUpdateProcedures(Service& service) {
  service.Add(IncrementProc, Increment);
  service.Add(AppendProc, Append);
}

}  // namespace vesk::fs::standin::tables
