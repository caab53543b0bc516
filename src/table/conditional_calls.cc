/*
 * Sends conditional changes of one row to the tablet that holds its key: a check-and-put, an
 * update-and-get of rows, and an update-and-get of a document row. Each call builds its request
 * and payload once, looks up the tablet and sends in a loop. ERANGE drops the cached tablet and
 * looks it up again, while ESTALE leads to a resend only if the key now lies in another tablet. A
 * resend reuses the payload, so its memory must last until the loop ends; the schema version alone
 * is set anew. KeyTablet remembers a reply that reported an old schema, and the schema is updated
 * once, at the end.
 */
#include "table/conditional_calls.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/errors.h"
#include "client/api_identity.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "compress/checksum.h"
#include "data/page_pool.h"
#include "dbserver.pb.h"
#include "rowformat/row_decoder.h"
#include "rowformat/row_encoder.h"
#include "table/json_codec.h"
#include "table/put_buffer.h"
#include "table/row_encoding.h"
#include "table/row_interfaces.h"
#include "table/table_errors.h"
#include "table/table_state.h"
#include "table/tablet_cache.h"
#include "table/tablet_entry.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr int kMostJsonSends = 16;
// The wait grows by one step per busy reply up to the maximum: 0.1 s, 0.2 s and so on, reaching 1
// s at the tenth. Sixteen busy replies in a row sleep 5.5 + 6 = 11.5 seconds before the document
// call gives up.
constexpr int64_t kBackoffStepMicros = 100000;
constexpr int64_t kMostBackoffMicros = 1000000;
constexpr size_t kJsonPageSize = 8192;

// The tablet of one key, as the calls here follow it, and whether any reply said that the
// request was built on an old schema.
class KeyTablet {
 public:
  KeyTablet(Inode& inode, TulmClient& client, StringRef key)
      : inode_(inode), client_(client), key_(key) {}

  int Lookup() { return inode_.GetTabletEntry(client_, key_, &tablet_); }
  // The server called the tablet stale or not the key's.
  int Refresh() {
    // The entry has to be invalidated before the lookup, which could otherwise be answered with
    // the same cached tablet.
    inode_.InvalidateTabletEntry(tablet_);
    return Lookup();
  }
  // After a stale or moved reply: whether the key now lies in another tablet.
  LookedUpAgain LookUpAgain(int* err) {
    return vesk::fs::LookUpAgain(inode_, client_, key_, &tablet_, err);
  }
  const Fid& fid() const { return tablet_.fid; }
  // Read anew before each send, so that a resend carries the version the table has by then and not
  // the one of the first try.
  uint64_t schemaVersion() const { return TableOf(inode_).schemaVersion.load(); }
  // One reply is enough to set the flag, and a later reply that reports a current schema does not
  // take it back.
  void Note(bool schemaVersionOld) { updateSchema_ = updateSchema_ || schemaVersionOld; }
  bool updateSchema() const { return updateSchema_; }
  // Once at the end, when a reply asked for it.
  void UpdateSchemaIfOld() {
    // The result is dropped on purpose of order: the change itself has been decided by now, and a
    // failed schema update does not alter what the call returns.
    if (updateSchema_) (void)inode_.UpdateSchema(client_);
  }

 private:
  Inode& inode_;
  TulmClient& client_;
  StringRef key_;
  TabletEntry tablet_;
  bool updateSchema_ = false;
};

// What the first try of a resend after ESTALE found: another tablet, or the same.
using Stale = LookedUpAgain;

Stale AfterStale(KeyTablet& tablet, int* err) { return tablet.LookUpAgain(err); }

std::string Printable(StringRef bytes) {
  char out[64];
  return DumpPrintableString(bytes, out, sizeof out);
}

}  // namespace

// ---- Check-and-put ----

int apiCommonCheckAndPutOrDeleteRPC(ApiCommonPut* mPut, Inode* inode, TulmClient* tulmClient,
                                    bool shouldFlush, StringRef* key, int familyId,
                                    StringRef* column, StringRef* value, bool useCf) {
  if (shouldFlush) {
    if (int err = RefuseWaitFromRowCallback(*inode, "CheckAndPutOrDelete")) return err;
  }
  const std::string table = inode->name();
  TRACE(ApiCommon, Debug, "-- Enter API CheckAndPutOrDeleteRPC -- table %s, fid = %llu.%llu.%llu",
        table, FID_ARGS(inode->primaryFid()));
  const bool isJson = inode->json();
  CheckAndPutRequest req;
  CheckAndPutResponse resp;
  req.set_key(key->data(), key->size());
  if (useCf) req.set_family(familyId);
  if (column != nullptr) req.set_qualifier(column->data(), column->size());
  if (value != nullptr) req.set_value(value->data(), value->size());

  const char type = mPut->getType();
  if (IsBufferedPutType(type)) {
    TRACE(ApiCommon, Err, "CheckAndPutOrDelete does not support buffered put, the put type is %c",
          type);
    return -EINVAL;
  }
  if (type == kDeleteRowSync || type == kDeleteRowAsync) {
    // A delete sends no cells, so its check word covers the key alone.
    req.set_putcrc(XorCrc32::ComputeUnalign(key->data(), 0, key->size()));
    req.set_putisdelete(true);
  } else {
    // An estimate of the encoded size, with negative counts taken as 0. The key's length comes off
    // because the buffer holds only the cells, and 32 bytes are spare. With 2 families, 3 cells, a
    // row size of 100 and a key of 10, size is 2 + 21 + 100 = 123 and the buffer gets 123 + 32 -
    // 10 = 145 bytes. A key longer than size leaves 32, since std::min keeps the subtraction from
    // wrapping.
    const uint64_t size = static_cast<uint64_t>(std::max(mPut->getNumFamilies(), 0)) +
                          7 * static_cast<uint64_t>(std::max(mPut->getNumCells(), 0)) +
                          static_cast<uint64_t>(std::max(mPut->getRowSize(), 0));
    TempBuf tempBuf;
    tempBuf.len = size + 32 - std::min<uint64_t>(size, key->size());
    const std::unique_ptr<char[]> buffer(new char[tempBuf.len]);
    tempBuf.buffer = buffer.get();
    RowColEncoder encoder;
    encoder.Init(CopyTempBytes, &tempBuf);
    TRACE(ApiCommon, Debug,
          "CheckAndPutOrDeleteRPC: table %s, numFamilies: %lld, payLoadLength = %llu, tempbuf.off "
          "= %llu, tempbuf.length = %llu",
          table, mPut->getNumFamilies(), size, tempBuf.off, tempBuf.len);
    // An estimate that proves too small shows up as overflowed and refuses the request, so a row
    // cut short is not sent.
    if (mPut->encodeRow(&encoder, &tempBuf, &req, isJson) != 0 || tempBuf.overflowed) {
      TRACE(ApiCommon, Err, "Invalid CheckAndPutOrDelete request for table %s", table);
      return -EINVAL;
    }
    // The check word of the key followed by the encoded cells.
    req.set_putcrc(XorCrc32::ComputeUnalign(key->data(), 0, key->size()) ^
                   XorCrc32::ComputeUnalign(tempBuf.buffer, key->size(), tempBuf.off));
    // The setter copies the bytes into the request. It has to, because the buffer is freed at the
    // end of this block, before the first send.
    req.set_putdata(tempBuf.buffer, tempBuf.off);
    req.set_putisdelete(false);
  }

  // Flushing comes before the lookup and the send, so that the condition is checked after the
  // flush has been tried. A failed flush does not stop the call.
  if (shouldFlush) (void)inode->FlushRange(*tulmClient, *key);
  KeyTablet tablet(*inode, *tulmClient, *key);
  int err = tablet.Lookup();
  while (err == 0) {
    req.set_schemaversion(tablet.schemaVersion());
    // What is read after the loop must come from the last send alone; without this, a failed
    // resend could leave the fields of an earlier reply standing.
    resp.Clear();
    err = tulmClient->DBCheckAndPutRPC(*inode, tablet.fid(), &req, &resp);
    tablet.Note(resp.schemaversionold());
    if (err == ERANGE) {
      TRACE(ApiCommon, Debug,
            "Table %s, ERANGE in checkAndPutOrDelete operation. Retrying with new tablet.", table);
      err = tablet.Refresh();
      continue;
    }
    if (err == ESTALE) {
      switch (AfterStale(tablet, &err)) {
        case Stale::kNewTablet:
          TRACE(ApiCommon, Debug,
                "Table %s, ESTALE in checkAndPutOrDelete operation. Retrying with new tablet.",
                table);
          // The loop runs only while err is 0, so the stale error has to go before the resend.
          err = 0;
          continue;
        case Stale::kSameTablet:
          TRACE(ApiCommon, Err,
                "Error in checkAndPutOrDelete operation for table %s, error %s(%lld)", table,
                "Stale File handle", ESTALE);
          break;
        case Stale::kLookupFailed:
          break;
      }
      // The breaks inside the switch leave only the switch; this one leaves the loop, with err as
      // the call's result.
      break;
    }
    if (err == EOPNOTSUPP) {
      TRACE(ApiCommon, Err,
            "Cannot perform checkAndPutOrDelete since the bulkload attributeis set on the table");
    }
    if (err != 0) {
      TRACE(ApiCommon, Err,
            "Error in checkAndPutOrDelete operation for table %s, error %s(%lld) putExecuted=%lld",
            table, STRERROR(std::abs(err)), err, static_cast<long long>(resp.executedput()));
    }
    break;
  }
  // The put's status is written only when the server executed it and is otherwise left as it was.
  // If the lookup failed, resp is still empty and reads as not executed.
  if (resp.executedput()) mPut->setStatus(1);
  tablet.UpdateSchemaIfOld();
  TRACE(ApiCommon, Debug,
        "-- Exit API CheckAndPutOrDeleteRPC table %s, fid = %llu.%llu.%llu err=%lld", table,
        FID_ARGS(inode->primaryFid()), err);
  return err;
}

// ---- Update-and-get of rows ----

int apiCommonUpdateAndGetRPC(std::vector<ApiCommonPut*>& veskPuts, Inode* inode,
                             TulmClient* tulmClient, bool shouldFlush, StringRef* key,
                             bool checkForNonExist, ApiCommonRowConstraint* checkConstraint,
                             StringRef* filter, bool /*useCf*/) {
  if (shouldFlush) {
    if (int err = RefuseWaitFromRowCallback(*inode, "UpdateAndGet")) return err;
  }
  const std::string table = inode->name();
  TRACE(ApiCommon, Debug,
        " -- enter apiCommonUpdateAndGetRPC table %s, fid = %llu.%llu.%llu, veskPuts.size=%lld",
        table, FID_ARGS(inode->primaryFid()), veskPuts.size());
  // Refused here because the end of the call writes its status to the first put, which has to
  // exist.
  if (veskPuts.empty()) return EINVAL;

  IovBuffer buffer;
  UpdateAndGetRequest req;
  UpdateAndGetResponse resp;
  UpdateAndGetRequest_RowWithCondition* row = req.add_rows();
  row->set_checkfornonexist(checkForNonExist);
  if (checkConstraint != nullptr) {
    checkConstraint->encodeRowConstraintMsg(row->mutable_checkconstraint(), inode->json(),
                                            inode->tovrin());
    row->mutable_checkconstraint()->set_readallcfs(false);
  }
  // The payload is laid out in buffer, and the request row describes it. A failure here skips the
  // flush, the lookup and the loop, but still reaches the end, where the first put gets status 0
  // and the buffer is reset.
  int err = buffer.PrepareCompressedRowWithCond(key, filter, veskPuts, row, /*isJson=*/false);
  TRACE(ApiCommon, Debug,
        "apiCommonUpdateAndGetRPC finishes PrepareCompressedRowWithCond for table %s, row "
        "key=%s, fid = %llu.%llu.%llu, veskPuts.size=%lld",
        table, Printable(*key), FID_ARGS(inode->primaryFid()), veskPuts.size());

  KeyTablet tablet(*inode, *tulmClient, *key);
  if (err == 0) {
    if (shouldFlush) (void)inode->FlushRange(*tulmClient, *key);
    err = tablet.Lookup();
  }
  while (err == 0) {
    req.set_schemaversion(tablet.schemaVersion());
    resp.Clear();
    err = tulmClient->DBUpdateAndGetRPC(
        *inode, tablet.fid(), &req, &resp,
        std::span<const iovec>(buffer.sendIov_, static_cast<size_t>(buffer.nsiov_)));
    TRACE(ApiCommon, Debug,
          "apiCommonUpdateAndGetRPC return from tulmClient->DBUpdateAndGetRPC(), Table %s, "
          "fid=%llu.%llu.%llu, err=%d",
          table, FID_ARGS(tablet.fid()), err);
    tablet.Note(resp.schemaversionold());
    if (err == ERANGE) {
      TRACE(ApiCommon, Debug,
            "apiCommonUpdateAndGetRPC: Table %s, ERANGE in UpdateAndGet operation. Retrying with "
            "new tablet.",
            table);
      err = tablet.Refresh();
      continue;
    }
    if (err == ESTALE) {
      const Stale stale = AfterStale(tablet, &err);
      if (stale == Stale::kNewTablet) {
        TRACE(ApiCommon, Debug,
              "apiCommonUpdateAndGetRPC: Table %s, ESTALE in UpdateAndGet operation. Retrying "
              "with new tablet.",
              table);
        err = 0;
        continue;
      }
      if (stale == Stale::kSameTablet) {
        TRACE(ApiCommon, Err,
              "apiCommonUpdateAndGetRPC: Error in UpdateAndGet operation for table %s, error "
              "%s(%lld)",
              table, STRERROR(ESTALE), ESTALE);
      }
      break;
    }
    if (err == ENOSYS) {
      TRACE(ApiCommon, Err,
            "apiCommonUpdateAndGetRPC: Cannot perform UpdateAndGet since the server does not "
            "support UpdateAndGetRPC");
    } else if (err == EOPNOTSUPP) {
      TRACE(ApiCommon, Err,
            "apiCommonUpdateAndGetRPC: Cannot perform UpdateAndGet since the bulkload attributeis "
            "set on the table");
    } else if (err != 0) {
      TRACE(ApiCommon, Err,
            "apiCommonUpdateAndGetRPC: Error in UpdateAndGet operation for table %s, error "
            "%s(%lld)",
            table, STRERROR(std::abs(err)), err);
    }
    break;
  }

  // Only the first put carries the outcome for the whole list. The status is 1 when the reply's
  // row has a condition status of exactly 1, and 0 for any other value or for a reply without
  // rows, as after a failed lookup.
  const int status = resp.rows_size() > 0 && resp.rows(0).condition_status() == 1 ? 1 : 0;
  veskPuts.front()->setStatus(status);
  buffer.Reset();
  tablet.UpdateSchemaIfOld();
  TRACE(ApiCommon, Debug,
        "-- Exit API CheckAndPutOrDeleteRPC table %s, fid = %llu.%llu.%llu, updateSchema=%lld, "
        "veskPuts.size=%lld, return status=%lld, err=%lld",
        table, FID_ARGS(inode->primaryFid()), static_cast<long long>(tablet.updateSchema()),
        veskPuts.size(), status, err);
  return err;
}

// ---- Update-and-get of a document row ----

namespace {

// A reply tells who was refused what only when it refused: any other failure has no such reply.
const AccessResponse* AccessOf(const UpdateAndGetResponse& resp) {
  return resp.has_accessresp() ? &resp.accessresp() : nullptr;
}

// The pages of one document update, freed on every path.
struct RegisteredPages {
  // Rounds up to whole pages: 8192 bytes need one page, 8193 need two and 0 need none. count must
  // stay declared before pages, since members are initialized in that order and the array is sized
  // by it.
  explicit RegisteredPages(size_t total)
      : count((total + kJsonPageSize - 1) / kJsonPageSize), pages(new iovec[count]{}) {}
  ~RegisteredPages() {
    if (allocated) FreeRegIov(std::span<iovec>(pages.get(), count));
  }
  RegisteredPages(const RegisteredPages&) = delete;
  RegisteredPages& operator=(const RegisteredPages&) = delete;

  std::span<iovec> span() { return {pages.get(), count}; }

  size_t count;
  std::unique_ptr<iovec[]> pages;
  bool allocated = false;
};

// How the rows of one reply stand.
struct RowCounts {
  // A row whose condition failed is in none of these counts, so their sum can be less than the
  // number of rows.
  int success = 0;
  int busy = 0;
  int moved = 0;
  int errRows = 0;
};

}  // namespace

// Packs key, family records and condition into one run of registered pages, then sends it until
// the row is done, fails for good or has used up its tries. The outcome is stored in uagObj as
// well as returned. The first refusal below sets the status itself, because finish does not exist
// yet at that point; the later ways out go through finish.
int apiCommonUpdateAndGetRPC(ApiCommonUpdateAndGet* uagObj, Inode* inode, TulmClient* tulmClient,
                             bool shouldFlush, StringRef* key, StringRef* recordRefs,
                             int* mutationsFamilyIds, int numMutationsFam,
                             uint8_t* serRowConstraint, int serRowConstraintSz, StringRef& condRef,
                             bool isDelete, bool isMutationRecord) {
  if (shouldFlush) {
    if (int err = RefuseWaitFromRowCallback(*inode, "UpdateAndGet")) {
      uagObj->setStatus(err);
      return err;
    }
  }
  const std::string table = inode->name();
  TRACE(ApiCommon, Debug,
        "-- Enter API UpdateAndGetRPC -- table %s, fid=%llu.%llu.%llu numfam=%lld", table,
        FID_ARGS(inode->primaryFid()), numMutationsFam);
  UpdateAndGetRequest req;
  UpdateAndGetResponse resp;
  KeyTablet tablet(*inode, *tulmClient, *key);
  std::unique_ptr<RegisteredPages> pages;

  // Frees the pages before the schema update, so that registered memory is not held during another
  // call to the server. It captures by reference and so sees the last reply and the tablet as they
  // are when it runs.
  const auto finish = [&](int err) {
    uagObj->setStatus(err);
    pages.reset();
    tablet.UpdateSchemaIfOld();
    TRACE(ApiCommon, Debug,
          "-- Exit API UpdateAndGetRPC table %s, fid = %llu.%llu.%llu err=%lld rows=%lld", table,
          FID_ARGS(tablet.fid()), err, resp.rows_size());
    return err;
  };

  if (shouldFlush) (void)inode->FlushRange(*tulmClient, *key);
  if (const int err = tablet.Lookup()) {
    if (!inode->json()) {
      TRACE(ApiCommon, Err, "Failed to get table entry for %s, key=%s with err=%lld", table,
            Printable(*key), err);
    }
    return finish(err);
  }
  if (const int err = tulmClient->AddCredentials(req.mutable_creds(), nullptr, nullptr)) {
    TRACE(ApiCommon, Err, "Failed to add credentials - table: %s, err=%lld", table, err);
    return finish(err);
  }

  initJsonCFDeleteBuf();
  const int given = std::max(numMutationsFam, 0);
  // A delete removes the whole row: it describes no families, so it sends none of their bytes.
  const int families = isDelete ? 0 : given;
  std::vector<StringRef> records(static_cast<size_t>(families));
  uint64_t recordsSize = 0;
  uint64_t givenSize = 0;
  for (int i = 0; i < given; ++i) {
    // givenSize counts the caller's records and recordsSize the bytes that will be sent. A delete
    // given records of 10 and 5 bytes ends with 15 and 0: it sends none of them, yet passes the
    // emptiness test below even without a condition. For an update, an empty record adds the size
    // of the delete marker to recordsSize.
    givenSize += recordRefs[i].size();
    if (i >= families) continue;
    records[i] = recordRefs[i];
    // An empty record of an update deletes its family.
    if (records[i].empty()) {
      records[i] = StringRef(jsondeleteCFBuf, jsondeleteCFBufSize);
    } else if (RowColDecoder::CheckJsonDocToStore(records[i]) != 0) {
      TRACE(ApiCommon, Err, "Record %lld for table %s is no document in key order", i, table);
      return finish(EINVAL);
    }
    recordsSize += records[i].size();
  }
  TRACE(ApiCommon, Debug, "-- Sending UpdateAndGetRPC: cond = %lld rec=%lldkeySz=%lld",
        condRef.size(), recordsSize, key->size());
  // An update always has records by now; a delete must be given records or a condition too.
  if (givenSize + recordsSize == 0 && condRef.empty()) {
    TRACE(ApiCommon, Err, "Invalid condition and records fields.");
    return finish(EINVAL);
  }

  UpdateAndGetRequest_RowWithCondition* row = req.add_rows();
  row->set_filtermsglength(static_cast<uint32_t>(condRef.size()));
  row->set_ismutation(isMutationRecord);
  CompressedRow* crow = row->add_mutations();
  crow->set_isdelete(isDelete);
  // The payload has no separators: the key, family and filter lengths in the message tell where
  // each part ends. The families must therefore be listed in the order in which their records are
  // copied below.
  crow->set_compressedkeylength(static_cast<uint32_t>(key->size()));
  if (!isDelete) {
    for (int i = 0; i < families; ++i) {
      FamilyValueIndex* family = crow->add_families();
      family->set_id(mutationsFamilyIds[i]);
      family->set_length(static_cast<uint32_t>(records[i].size()));
    }
  }
  // With a size of 0 the right side is not evaluated, so the read constraint stays absent from the
  // message.
  if (serRowConstraintSz != 0 &&
      !row->mutable_readconstraint()->ParseFromArray(serRowConstraint, serRowConstraintSz)) {
    TRACE(ApiCommon, Err, "Failed to parse the rowconstraint");
    return finish(EINVAL);
  }

  // For example, a key of 10 bytes, records of 9000 and a condition of 20 give a total of 9030.
  // That takes two pages, and the last one holds 9030 - 8192 = 838 bytes.
  const size_t total = key->size() + recordsSize + condRef.size();
  pages = std::make_unique<RegisteredPages>(total);
  if (!AllocRegIov(pages->span(), kJsonPageSize)) return finish(ENOMEM);
  // Set only once the allocation has succeeded, so that the destructor does not hand back pages
  // that were not obtained.
  pages->allocated = true;
  // CreateIov moves this position forward, so each part continues where the one before it ended,
  // across page borders too.
  int currentIov = 0;
  int currentOffset = 0;
  const int numPages = static_cast<int>(pages->count);
  CreateIov(key->data(), key->size(), pages->pages.get(), numPages, currentIov, currentOffset);
  for (const StringRef record : records) {
    if (record.data() == nullptr) continue;
    CreateIov(record.data(), record.size(), pages->pages.get(), numPages, currentIov,
              currentOffset);
  }
  CreateIov(condRef.data(), condRef.size(), pages->pages.get(), numPages, currentIov,
            currentOffset);
  // A delete of an empty key with no condition has no bytes at all, and so no page.
  const int lastIov = std::max(numPages - 1, 0);
  const size_t lastLength = total - static_cast<size_t>(lastIov) * kJsonPageSize;
  // The last page is cut to the bytes in use before the check word is computed and the pages are
  // sent; otherwise its unused tail would count as payload.
  if (numPages > 0) pages->pages[lastIov].iov_len = lastLength;
  crow->set_payloadlength(static_cast<uint32_t>(total));
  crow->set_crc(numPages > 0 ? ComputeCRC(0, 0, lastIov, lastLength, pages->pages.get(), numPages)
                             : 0);
  TRACE(ApiCommon, Debug, "CRC: last=%lld niov=%lldtotal=%lld", lastLength, numPages, total);

  int64_t backoff = kBackoffStepMicros;
  int attempts = 0;
  for (;;) {
    req.set_schemaversion(tablet.schemaVersion());
    resp.Clear();
    const int callErr =
        tulmClient->DBJsonUpdateAndGetRPC(*inode, tablet.fid(), &req, &resp, pages->span());
    // Each reply passes through processResponse, including one that is followed by a resend, so
    // uagObj must cope with being called more than once per update.
    const int responseErr = uagObj->processResponse(&resp, callErr);
    // The call's own failure comes first: the sinks read only the rows of a reply.
    int err = callErr != 0 ? callErr : responseErr;
    tablet.Note(resp.schemaversionold());

    if (err == ERANGE) {
      TRACE(ApiCommon, Debug,
            "Table %s, ERANGE in UpdateAndGet operation. Retrying with new tablet.", table);
      if (const int lookupErr = tablet.Refresh()) return finish(lookupErr);
      continue;
    }
    if (err == ESTALE) {
      // err belongs to this round alone, so a resend needs no reset of it. If the key still lies
      // in the same tablet, the code goes on to the row checks below instead of sending again.
      const Stale stale = AfterStale(tablet, &err);
      if (stale == Stale::kLookupFailed) return finish(err);
      if (stale == Stale::kNewTablet) {
        TRACE(ApiCommon, Debug,
              "Table %s, ESTALE in UpdateAndGet operation. Retrying with new tablet.", table);
        continue;
      }
      TRACE(ApiCommon, Err, "Error in UpdateAndGet operation for table %s, error %s(%lld)", table,
            "Stale File handle", ESTALE);
    } else if (err != 0) {
      if (err == EOPNOTSUPP) {
        TRACE(ApiCommon, Err,
              "Cannot perform UpdateAndGet since the bulkload attributeis set on the table");
      }
      const std::string user = apiCommonGetUserName(static_cast<int>(req.creds().uid()));
      TRACE(ApiCommon, Err, "Error in UpdateAndGet operation for table %s accessErr=%s (%lld).",
            table, ErrorString(*tulmClient, *inode, user, err, AccessOf(resp)), err);
    } else if (resp.status() != 0) {
      TRACE(ApiCommon, Err, "Error in UpdateAndGetResponse for table %s, error: %s(%lld)", table,
            STRERROR(std::abs(resp.status())), resp.status());
      return finish(resp.status());
    }

    // A call that failed brought no rows to count: its failure is told above.
    if (err != 0 && resp.rows_size() == 0) return finish(err);
    // One answer per requested row is needed before rows are judged. An error of the call itself
    // is kept in preference to the general EINVAL.
    if (resp.rows_size() != req.rows_size()) {
      TRACE(ApiCommon, Err,
            "Invalid response for table %s, tablet %llu.%llu.%llu, requested  = %lld, response = "
            "%lld",
            table, FID_ARGS(tablet.fid()), req.rows_size(), resp.rows_size());
      return finish(err != 0 ? err : EINVAL);
    }

    RowCounts counts;
    for (int i = 0; i < resp.rows_size(); ++i) {
      const UpdateAndGetResponse_Row& answer = resp.rows(i);
      // A failed condition is an outcome and not an error. With one such row whose update status
      // is 0, the counts all stay 0, the last branch below finds nothing to retry, and the call
      // returns 0; the caller learns of the refusal through setConditionSuccess.
      if (answer.condition_status() != 0) {
        uagObj->setConditionSuccess(false);
        continue;
      }
      switch (answer.update_status()) {
        case 0:
          ++counts.success;
          break;
        // Busy and moved rows leave err at 0, since a nonzero err ends the call below and they are
        // to be retried.
        case EAGAIN:
          ++counts.busy;
          break;
        case ERANGE:
          ++counts.moved;
          break;
        case EACCES: {
          ++counts.errRows;
          err = EACCES;
          const std::string user = apiCommonGetUserName(static_cast<int>(req.creds().uid()));
          TRACE(ApiCommon, Err,
                "UpdateAndGet failed for table %s, error %s, tablet %llu.%llu.%llu, Row = %lld.",
                table, ErrorString(*tulmClient, *inode, user, EACCES, AccessOf(resp)),
                FID_ARGS(tablet.fid()), i);
          break;
        }
        case EINVAL:
          ++counts.errRows;
          err = EINVAL;
          TRACE(ApiCommon, Err,
                "Invalid UpdateAndGet request for table %s,  tablet %llu.%llu.%llu, Row = %lld.",
                table, FID_ARGS(tablet.fid()), i);
          break;
        default:
          ++counts.errRows;
          err = EINVAL;
          TRACE(ApiCommon, Err,
                "Table %s, tablet %llu.%llu.%llu, unknown status %lld received for row #%lld",
                table, FID_ARGS(tablet.fid()), answer.update_status(), i);
          break;
      }
    }
    const int rows = resp.rows_size();
    TRACE(ApiCommon, Debug,
          "UpdateAndGet: table %s, tablet %llu.%llu.%llu, [success = %lld, retry = %lld, erange = "
          "%lld, errRows = %lld ] rows=%lld err=%lld",
          table, FID_ARGS(tablet.fid()), counts.success, counts.busy, counts.moved, counts.errRows,
          rows, err);

    // Tested before the retry branches, so that one refused row ends the call even if others were
    // merely busy or moved.
    if (counts.errRows == rows || err != 0) {
      TRACE(ApiCommon, Err,
            "UpdateAndGet: FATAL error for table %s, tablet %llu.%llu.%llu, error = %lld", table,
            FID_ARGS(tablet.fid()), err);
      return finish(err != 0 ? err : EINVAL);
    }
    if (counts.success == rows) {
      TRACE(ApiCommon, Debug, "UpdateAndGet: Table %s, tablet %llu.%llu.%llu, SUCCESS rows = %lld",
            table, FID_ARGS(tablet.fid()), rows);
      return finish(0);
    }
    if (counts.busy == rows) {
      TRACE(ApiCommon, Debug,
            "UpdateAndGet: Table %s, tablet %llu.%llu.%llu, Retrying op again backing off %lld",
            table, FID_ARGS(tablet.fid()), backoff);
      BackoffSleep(std::chrono::microseconds(backoff));
      backoff = std::min(backoff + kBackoffStepMicros, kMostBackoffMicros);
    } else if (counts.moved == rows) {
      TRACE(ApiCommon, Debug,
            "UpdateAndGet: Table %s, tablet %llu.%llu.%llu, Retrying op again with updated tablet",
            table, FID_ARGS(tablet.fid()));
      if (const int lookupErr = tablet.Refresh()) return finish(lookupErr);
    } else {
      // Reached when the rows disagree or a condition failed. A moved row refreshes the tablet and
      // a busy one asks for a resend without a wait; err keeps the first status other than 0 and
      // ERANGE. With a retry that err is discarded, as the next round starts its own; without one
      // it is the result.
      bool retry = false;
      int errCount = 0;
      for (const UpdateAndGetResponse_Row& answer : resp.rows()) {
        if (answer.update_status() == 0) continue;
        ++errCount;
        if (answer.update_status() == ERANGE) {
          if (const int lookupErr = tablet.Refresh()) return finish(lookupErr);
          retry = true;
          continue;
        }
        if (err == 0) err = answer.update_status();
        if (answer.update_status() == EAGAIN) retry = true;
      }
      TRACE(ApiCommon, Debug, "Need retrying %lld errCount=%lld num=%lld",
            static_cast<long long>(retry), errCount, attempts);
      if (!retry) return finish(err);
    }
    // Counts the rounds that ended in a busy or moved row. After the sixteenth the caller gets
    // EINVAL, not the EAGAIN or ERANGE of the row.
    if (++attempts >= kMostJsonSends) {
      TRACE(ApiCommon, Err, "FATAL : Too many retries");
      return finish(EINVAL);
    }
  }
}

}  // namespace vesk::fs
