#include <string>
#include <vector>

#include "base/errors.h"
#include "base/string_ref.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "client/write_queue.h"
#include "dbserver_tablets.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// So many tablets refresh at once, and so many the table listing hands out in one page.
constexpr uint32_t kRefreshPageSize = 50;

// The refresh of one tablet, on a thread of the write queue. The walk owns it, and frees it only
// once the job has finished, so the fid in the page stays valid for the job.
struct SchemaRefreshWA {
  TulmClient* client;
  const FidMsg* tFid;
  uint64_t vn;
  int err = 0;
  AsyncReqBuffer::Handle rbuf;
};

void SchemaRefreshCB(JNIEnv* /*env*/, SchemaRefreshWA* work) {
  work->err = work->client->SchemaRefresh(Fid::From(*work->tFid), work->vn);
}

}  // namespace

void TulmClient::RefreshSchemaOnAllTablets(Inode& inode, uint64_t vn) {
  const std::string table = inode.name();
  TRACE(Client, Debug, "-- Enter RefreshSchemaOnAllTablets -- table %s", table);
  std::string startKey;
  TabletLookupResponse page;
  std::vector<SchemaRefreshWA> work;
  for (;;) {
    page.Clear();
    if (GetTabletsRPC(inode, startKey, kRefreshPageSize, &page) != 0 || page.status() != 0 ||
        page.desc_size() == 0) {
      break;
    }
    work.clear();
    work.reserve(page.desc_size());
    for (const TabletDesc& tablet : page.desc()) {
      work.push_back({.client = this, .tFid = &tablet.fid(), .vn = vn});
    }
    for (SchemaRefreshWA& item : work) {
      item.rbuf = g_WriteQueue().ScheduleAsyncRequest(
          [&item](JNIEnv* env) { SchemaRefreshCB(env, &item); });
    }
    // The walk reports nothing, so a tablet that fails to refresh does not stop it.
    for (auto item = work.rbegin(); item != work.rend(); ++item) {
      item->rbuf->WaitOnCompletion();
      item->rbuf.reset();
    }
    const std::string& endKey = page.desc(page.desc_size() - 1).endkey();
    if (endKey.empty()) break;
    // A page that does not reach past its own start would be asked for again and again.
    if (StringRef(endKey) <= StringRef(startKey)) {
      TRACE(Client, Err,
            "RefreshSchemaOnAllTablets for table %s stops: the tablets listed from key [%s] end at "
            "[%s], error %s(%lld)",
            table, startKey, endKey, STRERROR(EPROTO), EPROTO);
      break;
    }
    startKey = endKey;
  }
  TRACE(Client, Debug, "-- Exit RefreshSchemaOnAllTablets -- table %s", table);
}

}  // namespace vesk::fs
