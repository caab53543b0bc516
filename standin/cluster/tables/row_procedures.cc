// The table server's procedures that write and read rows: put, get and scan.

#include "standin/cluster/tables/row_procedures.h"

#include <algorithm>
#include <memory>

#include "base/arena.h"
#include "base/clock.h"
#include "compress/checksum.h"
#include "dbserver.pb.h"
#include "standin/cluster/file_server.h"
#include "standin/cluster/streams/row_conditions.h"
#include "standin/cluster/streams/stream_puts.h"
#include "standin/cluster/streams/stream_store.h"
#include "standin/cluster/tables/page_writer.h"
#include "standin/cluster/tables/table_access.h"
#include "standin/cluster/tables/table_store.h"

namespace vesk::fs::standin::tables {
namespace {

// What a get reply starts with room for; it grows as needed.
constexpr size_t kGetReplyRoom = 64 << 10;
// A client's page never needs more room than this at first.
constexpr size_t kMostPageRoom = 64 << 20;

void CheckAccess(Call& call, const Table& table, uint32_t rights) {
  call.caller.Needs(rights, call.cluster.tables.NodeOf(table));
}

// The tablet that a row call names, once the caller may use it so. Every row call states the
// schema version that it was built on, and none is served while the table is being bulk-loaded.
template <typename Request, typename Response>
Place ReachRows(Call& call, const Request& request, uint32_t rights, Response& response) {
  Require(request.has_tablet() && request.has_schemaversion(), "a tablet and a schema version");
  const Place place = call.cluster.tables.ReachTablet(call, request.tablet(),
                                                      /*forUpdate=*/rights == Caller::kWrite);
  CheckAccess(call, place.table, rights);
  FailIf(place.table.schema.attr.bulkload(), EOPNOTSUPP);
  if (TableStore::IsOlder(place.table, request.schemaversion())) {
    response.set_schemaversionold(true);
  }
  return place;
}

// A filter would change what is read, and none is applied here.
void RefuseFilter(const FilterMsg& filter) { FailIf(filter.ByteSizeLong() > 0, ENOSYS); }

int32_t DefaultFamily(const Table& table) {
  for (const auto& [id, family] : table.schema.families) {
    if (family.jsonfamilypath().empty()) return id;
  }
  return 1;
}

RowSelection SelectionOf(const Table& table, const RowConstraint& constraint) {
  RowSelection selection;
  selection.isJson = table.schema.attr.json();
  selection.defaultFamily = DefaultFamily(table);
  selection.minTime = constraint.mintimestamp();
  if (constraint.maxtimestamp() > 0) selection.maxTime = constraint.maxtimestamp();
  Require(constraint.maxversions() > 0, "at least one version");
  selection.maxVersions = constraint.maxversions();
  selection.withDeletes = constraint.getdeletes() && !selection.isJson;
  std::set<int32_t> whole;
  for (const Qualifier& qualifier : constraint.qualifiers()) {
    Require(table.schema.FindFamily(qualifier.family()) != nullptr, "families of the table");
    std::vector<std::string>& names = selection.families[qualifier.family()];
    if (qualifier.qualifiers_size() == 0) whole.insert(qualifier.family());
    names.insert(names.end(), qualifier.qualifiers().begin(), qualifier.qualifiers().end());
  }
  for (auto& [id, names] : selection.families) {
    if (whole.contains(id)) names.clear();
    std::ranges::sort(names);
    names.erase(std::ranges::unique(names).begin(), names.end());
  }
  if (constraint.readallcfs() && !selection.families.empty()) {
    for (const auto& [id, family] : table.schema.families) selection.families.try_emplace(id);
  }
  for (const auto& [id, family] : table.schema.families) {
    if (family.schfamily().maxversions() > 0) {
      selection.keptVersions[id] = family.schfamily().maxversions();
    }
  }
  return selection;
}

// Seals the page with a new key when the table's data travels sealed, damages it when a test
// asks for that, and makes it the reply's data.
template <typename Response>
void SendPage(Call& call, const Table& table, PageWriter& page, Key* (Response::*key)(),
              Response& response) {
  Key* sealingKey = page.size() > 0 && MustSeal(call, table) ? (response.*key)() : nullptr;
  const std::span<uint8_t> bytes = page.Send(call, sealingKey);
  if (sealingKey) response.set_encryptedlength(bytes.size());
  if (call.damageCheckWord && !bytes.empty()) bytes[bytes.size() / 2] ^= 0x20;
}

// What a denied row names: the action, and the row's first family.
void DescribeDenial(AccessResponse::Action action, std::span<const FamilyPart> families,
                    AccessResponse* denial) {
  denial->set_action(action);
  if (!families.empty()) denial->set_family(families.front().id);
}

// ---- Put ----

ByteSpan OpenPayload(Call& call, const PutRequest& request) {
  return OpenRequestData(call, request.has_putkey(), request.putkey(),
                         request.has_encryptedlength(), request.encryptedlength());
}

// The status of one row of a put, and what it holds when it is sound: the parts of a document
// table decoded, in `documents`, so that a stream's look at them does not decode them again.
struct PutRow {
  int status = 0;
  std::string_view key;
  std::vector<FamilyPart> parts;
  std::unique_ptr<Arena> documents;
};

PutRow CheckRow(const Table& table, const Tablet& tablet, const CompressedRow& row,
                ByteSpan bytes) {
  PutRow checked;
  const std::string_view all = AsStringView(bytes);
  const size_t keyLength = row.compressedkeylength();
  if (!row.has_payloadlength() || !row.has_compressedkeylength() || keyLength > bytes.size() ||
      keyLength > TabletRows::kMaxKeyLength ||
      XorCrc32::ComputeUnalign(bytes.data(), 0, bytes.size()) != row.crc()) {
    return {EINVAL};
  }
  checked.key = all.substr(0, keyLength);
  const bool isJson = table.schema.attr.json();
  if (isJson) checked.documents = std::make_unique<Arena>();
  size_t offset = keyLength;
  for (const FamilyValueIndex& family : row.families()) {
    if (!table.schema.FindFamily(family.id()) || family.id() > TabletRows::kMaxFamilyId ||
        family.length() > bytes.size() - offset) {
      return {EINVAL};
    }
    const std::string_view part = all.substr(offset, family.length());
    const Document* document =
        isJson ? TabletRows::DecodeDocument(*checked.documents, part) : nullptr;
    if (isJson ? document == nullptr : !TabletRows::IsWellFormed(part, /*isJson=*/false)) {
      return {EINVAL};
    }
    checked.parts.push_back({family.id(), part, document});
    offset += family.length();
  }
  if (offset != bytes.size() || (row.isdelete() && !checked.parts.empty())) return {EINVAL};
  if (!tablet.Holds(checked.key)) return {ERANGE};
  return checked;
}

void Put(Call& call, const PutRequest& request, PutResponse& response) {
  const Place place = ReachRows(call, request, Caller::kWrite, response);
  const Table& table = place.table;
  ByteSpan unread = OpenPayload(call, request);
  // Data that no row claims spoils the whole put, before any row of it is stored. Rows that claim
  // more than there is are found short one by one.
  uint64_t claimed = 0;
  for (const CompressedRow& row : request.compressedrows()) claimed += row.payloadlength();
  Require(claimed >= unread.size(), "no data beside that of its rows");
  // Each row of a stream's put is answered with the sequence of its first message, 0 for others.
  const bool isStream = table.schema.attr.istovrintable();
  const std::vector<int> scripted = call.cluster.tables.rowFaults.Strike(
      PutProc, call.machine, request.compressedrows_size(), &table.fid);
  const bool isJson = table.schema.attr.json();
  const int64_t now = static_cast<int64_t>(WallMillis());

  for (int i = 0; i < request.compressedrows_size(); ++i) {
    const CompressedRow& row = request.compressedrows(i);
    const ByteSpan bytes = unread.first(std::min<size_t>(row.payloadlength(), unread.size()));
    unread = unread.subspan(bytes.size());
    PutRow checked = bytes.size() == row.payloadlength() ? CheckRow(table, place.tablet, row, bytes)
                                                         : PutRow{EINVAL};
    if (checked.status == 0 && !scripted.empty()) checked.status = scripted[i];
    if (checked.status == EACCES && !response.has_accessresp()) {
      DescribeDenial(AccessResponse::WRITE, checked.parts, response.mutable_accessresp());
    }
    // A row scripted to go unanswered is stored, but the reply has no status for it.
    const bool answered = checked.status != RowFaults::kUnanswered;
    if (!answered) checked.status = 0;
    std::optional<streams::StreamPut> stream;
    if (isStream && checked.status == 0) {
      stream = streams::CheckStreamRow(call.cluster, place.table, checked.key, checked.parts,
                                       row.isdelete());
      checked.status = stream->status;
      if (stream->topicMetaOld) response.set_topicmetaold(true);
    }
    if (answered) {
      response.add_row_status(checked.status);
      if (isStream) response.add_tovrinseqnum(checked.status == 0 ? stream->seq : 0);
    }
    if (checked.status != 0) continue;
    // The latest time there is stands for the server's own.
    const int64_t time =
        row.has_timestamp() && row.timestamp() != RowSelection::kNoEnd ? row.timestamp() : now;
    if (stream && stream->message) {
      streams::StoreMessageRow(call.cluster, place.table, *stream, time, checked.parts);
    } else if (!row.isdelete()) {
      place.tablet.rows.Put(checked.key, time, checked.parts, isJson);
    } else if (isJson) {
      place.tablet.rows.Erase(checked.key);
    } else {
      place.tablet.rows.DeleteRow(checked.key, time);
    }
  }
}

// ---- Get ----

void Get(Call& call, const GetRequest& request, GetResponse& response) {
  const Place place = ReachRows(call, request, Caller::kRead, response);
  const Table& table = place.table;
  const std::vector<int> scripted =
      call.cluster.tables.rowFaults.Strike(GetProc, call.machine, request.keys_size());

  PageWriter page(kGetReplyRoom);
  std::vector<FamilyLength> lengths;
  for (int i = 0; i < request.keys_size(); ++i) {
    const GetRequest_Row& asked = request.keys(i);
    Require(asked.has_key(), "the key of every row");
    RefuseFilter(asked.filter());
    const RowSelection selection = SelectionOf(table, asked.constraint());
    GetResponse_Row* row = response.add_rows();
    row->set_offset(page.size());
    if (!place.tablet.Holds(asked.key())) {
      row->set_row_status(ERANGE);
    } else if (!scripted.empty() && scripted[i] != 0) {
      row->set_row_status(scripted[i]);
      if (scripted[i] == EACCES && !response.has_accessresp()) {
        const std::vector<FamilyPart> families = {
            {selection.families.empty() ? DefaultFamily(table) : selection.families.begin()->first,
             {}}};
        DescribeDenial(AccessResponse::READ, families, response.mutable_accessresp());
      }
    } else {
      FailIf(!place.tablet.rows.Read(asked.key(), selection, page, &lengths), EIO);
      row->set_row_status(0);
      if (asked.constraint().idonlyprojection()) {
        page.Truncate(row->offset());
        lengths.clear();
      }
      const size_t limit = call.cluster.tables.rowFaults.getReplyBytes;
      if (limit > 0 && page.size() > limit) {
        // No room for the row in this reply: the client asks for it again.
        page.Truncate(row->offset());
        lengths.clear();
        row->set_row_status(EFBIG);
      }
      for (const FamilyLength& length : lengths) {
        FamilyValueIndex* value = row->add_values();
        value->set_id(length.id);
        value->set_length(length.length);
      }
    }
  }
  response.set_respsz(page.size());
  SendPage(call, table, page, &GetResponse::mutable_getkey, response);
}

// ---- Scan ----

// The end of the part of the scan's range that the tablet holds; empty for none.
std::string_view EndWithin(const Tablet& tablet, std::string_view end) {
  if (end.empty()) return tablet.end;
  if (tablet.end.empty()) return end;
  return std::min<std::string_view>(end, tablet.end);
}

void Scan(Call& call, const ScanRequest& request, ScanResponse& response) {
  Require(request.bufsz() > 0, "the size of its page");
  const Place place = ReachRows(call, request, Caller::kRead, response);
  if (request.streamsconsumer()) {
    const int scripted = streams::StrikeCall(call.cluster.consumers.scanScripts, call.machine);
    FailIf(scripted != 0, scripted);
  }
  const Table& table = place.table;
  const Tablet& tablet = place.tablet;
  const std::unique_ptr<streams::RowCondition> condition =
      request.filter().ByteSizeLong() > 0 ? streams::RowCondition::Parse(request.filter(), table)
                                          : nullptr;
  TableStore::CheckKey(tablet, request.startkey());
  const RowSelection selection = SelectionOf(table, request.constraint());
  const bool idOnly = request.constraint().idonlyprojection();
  const std::string_view end = EndWithin(tablet, request.endkey());

  PageWriter page(std::min<size_t>(request.bufsz(), kMostPageRoom), /*bounded=*/true);
  std::vector<FamilyLength> lengths;
  std::optional<std::string_view> stoppedAt;
  for (const auto& at : place.tablet.rows.Within(request.startkey(), end)) {
    if (request.maxrows() > 0 && response.rows_size() >= request.maxrows()) {
      stoppedAt = at.key();
      break;
    }
    if (condition && !condition->Holds(tablet.rows, at.key())) continue;
    const size_t start = page.size();
    page.Write(at.key());
    bool read = TabletRows::Read(at, selection, page, &lengths);
    if (page.overflowed() && response.rows_size() == 0) {
      // A row larger than the page travels alone, so that the scan goes on; the next row finds
      // the page full.
      page.Truncate(start);
      page.Bound(false);
      page.Write(at.key());
      read = TabletRows::Read(at, selection, page, &lengths);
      page.Bound(true);
    }
    if (page.overflowed()) {
      page.Truncate(start);
      stoppedAt = at.key();
      break;
    }
    FailIf(!read, EIO);
    if (lengths.empty()) {
      page.Truncate(start);
      continue;
    }
    if (condition) condition->Accept(tablet.rows, at.key());
    ScanRow* row = response.add_rows();
    row->set_keylength(at.key().size());
    if (idOnly) {
      page.Truncate(start + at.key().size());
      continue;
    }
    for (const FamilyLength& length : lengths) {
      FamilyValueIndex* value = row->add_values();
      value->set_id(length.id);
      value->set_length(length.length);
    }
  }
  // A filter that counts rows comes back counted, for the client's next page.
  if (condition) {
    FilterMsg counted = request.filter();
    if (condition->Restate(counted)) *response.mutable_filter() = std::move(counted);
  }
  // The scan goes on where this page stopped, or else in the next tablet while the range lasts.
  // A stream's consumer goes on after the last row that it got, and is told nothing; one that got
  // none at the end of a tablet that its partition has been written past is told the next tablet,
  // where a split has put the rest of the partition.
  const bool goesOn = !tablet.end.empty() &&
                      (request.endkey().empty() || request.endkey() > std::string_view(tablet.end));
  if (request.streamsconsumer()) {
    streams::Stream* stream = call.cluster.streams.StreamOf(tablet);
    if (stream && goesOn && !stoppedAt && response.rows_size() == 0 &&
        streams::StreamStore::WrittenPast(*stream, request.startkey(), tablet.end)) {
      response.set_nextkey(tablet.end);
    }
  } else if (stoppedAt) {
    response.set_nextkey(std::string(*stoppedAt));
  } else if (goesOn) {
    response.set_nextkey(tablet.end);
  }
  SendPage(call, table, page, &ScanResponse::mutable_scankey, response);
}

}  // namespace

void AddTableRowProcedures(Service& service) {
  service.Add(PutProc, Put);
  service.Add(GetProc, Get);
  service.Add(ScanProc, Scan);
  AddTableUpdateProcedures(service);
}

}  // namespace vesk::fs::standin::tables
