// Increments and appends of the row API: one call each to the tablet that holds the row, past the
// put buffers, followed wherever the row moves.

#include <cerrno>
#include <string>

#include "base/errors.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "table/api_common.h"
#include "table/put_buffer.h"
#include "table/table_state.h"
#include "table/tablet_cache.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// What the loop does after a 34 or a 116.
enum class Next { kSendAgain, kLookupFailed, kStale };

// A 34 always, and a 116 when the tablet now has another fid, send again to the tablet that holds
// the key now. `*err` becomes a failed lookup's error, or stays.
Next AfterMovedTablet(Inode& inode, TulmClient& client, StringRef key, TabletEntry* tablet,
                      int* err) {
  switch (LookUpAgain(inode, client, key, tablet, err)) {
    case LookedUpAgain::kLookupFailed:
      return Next::kLookupFailed;
    case LookedUpAgain::kNewTablet:
      return Next::kSendAgain;
    case LookedUpAgain::kSameTablet:
      break;
  }
  return *err == ERANGE ? Next::kSendAgain : Next::kStale;
}

}  // namespace

int apiCommonIncrement(ApiCommonIncrement* veskInc, Inode* inode, TulmClient* tulmClient,
                       bool shouldFlush) {
  if (shouldFlush) {
    if (int err = RefuseWaitFromRowCallback(*inode, "Increment")) return err;
  }
  const std::string name = inode->name();
  IncrementRequest request;
  veskInc->encodeRowConstraintMsg(request.mutable_constraint(), inode->json(), inode->tovrin());
  veskInc->encodeIncDeltas(&request);
  StringRef* key = veskInc->getKey();
  request.set_key(key->data(), key->size());
  if (shouldFlush) inode->FlushRange(*tulmClient, *key);

  bool updateSchema = false;
  TabletEntry tablet;
  int result = inode->GetTabletEntry(*tulmClient, *key, &tablet, false);
  if (result == 0) {
    TRACE(ApiCommon, Debug, "IncrementRPC: table %s, keySize = %lld, numColumns = %lld", name,
          key->size(), veskInc->getNumColumns());
    for (;;) {
      request.set_schemaversion(TableOf(*inode).schemaVersion.load());
      IncrementResponse response;
      int err = tulmClient->DBIncrementRPC(*inode, tablet.fid, &request, &response);
      updateSchema |= response.schemaversionold();
      if (err == 0) {
        result = veskInc->processResponse(&response);
        if (result != 0) {
          TRACE(ApiCommon, Err, "Error in increment operation for table %s, error: %s(%lld)", name,
                STRERROR(result), result);
        }
        break;
      }
      if (err == ERANGE || err == ESTALE) {
        const int sent = err;
        const Next next = AfterMovedTablet(*inode, *tulmClient, *key, &tablet, &err);
        if (next == Next::kSendAgain) {
          if (sent == ERANGE) {
            TRACE(ApiCommon, Debug,
                  "Table %s, ERANGE in increment operation. Retrying with new tablet.", name);
          } else {
            TRACE(ApiCommon, Debug,
                  "Table %s, ESTALE in increment operation. Retrying with new tablet.", name);
          }
          continue;
        }
        if (next == Next::kLookupFailed) {
          result = err;
          break;
        }
      }
      if (err == EOPNOTSUPP) {
        TRACE(ApiCommon, Err,
              "Cannot perform IncrementRPC since the bulkload attribute is set on the table");
      }
      // A stale handle keeps the text that readers of the log search for.
      TRACE(ApiCommon, Err, "Error in increment operation for table %s, error: %s(%lld)", name,
            err == ESTALE ? "Stale File handle" : STRERROR(err), err);
      result = err;
      break;
    }
  }
  veskInc->releaseKey(key);
  if (updateSchema) (void)inode->UpdateSchema(*tulmClient);
  return result;
}

int apiCommonAppend(ApiCommonPut* veskPut, Inode* inode, TulmClient* tulmClient, bool shouldFlush,
                    bool needResult) {
  if (shouldFlush) {
    if (int err = RefuseWaitFromRowCallback(*inode, "Append")) return err;
  }
  const std::string name = inode->name();
  // The row's cells are the values to append only in a row of type 0.
  if (const int type = veskPut->getType(); type != kPutSync) {
    TRACE(ApiCommon, Err, "Append of a row of type %d refused for table %s", type, name);
    return EINVAL;
  }
  const StringRef* key = veskPut->getKey();
  AppendRequest request;
  bool updateSchema = false;
  int result = veskPut->readKeyValues(request.mutable_constraint(), &request, inode->json());
  if (result != 0) {
    TRACE(ApiCommon, Err, "Error in reading KeyValues from VeskPut");
  } else {
    request.set_needresults(needResult);
    request.set_key(key->data(), key->size());
    if (shouldFlush) inode->FlushRange(*tulmClient, *key);
    TabletEntry tablet;
    result = inode->GetTabletEntry(*tulmClient, *key, &tablet, false);
    while (result == 0) {
      request.set_schemaversion(TableOf(*inode).schemaVersion.load());
      AppendResponse response;
      int err = tulmClient->DBAppendRPC(*inode, tablet.fid, &request, &response);
      updateSchema |= response.schemaversionold();
      if (err == 0) {
        if (needResult) {
          if (response.newvalues_size() != request.values_size()) {
            TRACE(ApiCommon, Err, "Invalid response for append requested (%lld),returned (%lld)",
                  request.values_size(), response.newvalues_size());
            result = -EINVAL;
            break;
          }
          veskPut->processResponse(&response);
        }
        break;
      }
      if (err == ERANGE || err == ESTALE) {
        const int sent = err;
        const Next next = AfterMovedTablet(*inode, *tulmClient, *key, &tablet, &err);
        if (next == Next::kSendAgain) {
          if (sent == ERANGE) {
            TRACE(ApiCommon, Debug, "ERANGE in append operation. Retrying with new tablet.");
          } else {
            TRACE(ApiCommon, Debug,
                  "Table %s, ESTALE in append operation. Retrying with new tablet.", name);
          }
          continue;
        }
        if (next == Next::kLookupFailed) {
          result = err;
          break;
        }
        TRACE(ApiCommon, Err,
              "Error in append operation table %s, fid = %llu.%llu.%llu, error  = %lld", name,
              FID_ARGS(inode->primaryFid()), err);
        result = err;
        break;
      }
      if (err == EOPNOTSUPP) {
        TRACE(ApiCommon, Err,
              "Cannot perform append since the bulkload attribute is set on the table");
      }
      TRACE(ApiCommon, Err,
            "Error in append operation on table %s, fid = %llu.%llu.%llu, error  = %lld", name,
            FID_ARGS(inode->primaryFid()), err);
      result = err;
      break;
    }
  }
  veskPut->releaseKey();
  veskPut->releaseAllKeyValues();
  if (updateSchema) (void)inode->UpdateSchema(*tulmClient);
  return result;
}

}  // namespace vesk::fs
