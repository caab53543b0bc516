#include "api/posix/encoded_rows.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/posix/cluster_hop.h"
#include "client/client_stats.h"
#include "client/file_locks.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "data/inode_plus.h"
#include "dbserver.pb.h"
#include "table/c_row_mutations.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// The cluster of the table: its inode's own client, which may not be the one the caller holds.
TulmClient& ClientOf(TulmClient* given, InodePlus* inodep) {
  TulmClient* own = inodep->client();
  return own != nullptr ? *own : *given;
}

// The row's lengths must describe its bytes, which the flush copies whole: bytes beyond
// `payloadLength` would overrun the space reserved for the row, fewer would shift the rows after
// it, and a row of no bytes would never be written nor reported.
int CheckRow(const CompressedRow* crow, const iovec* iov, int niov) {
  if (crow == nullptr || iov == nullptr || niov < 1 || crow->payloadlength() == 0) return EINVAL;
  uint64_t bytes = 0;
  for (int i = 0; i < niov; ++i) bytes += iov[i].iov_len;
  if (bytes != crow->payloadlength() || crow->compressedkeylength() > iov[0].iov_len) {
    return EINVAL;
  }
  return 0;
}

std::unique_ptr<VeskCPut> MakePut(uint64_t streamId, CompressedRow* crow, iovec* iov, int niov,
                                  CallbackFunc* cb, void* cbarg) {
  return std::make_unique<VeskCPut>(streamId, crow, iov, niov, /*dontKeep=*/false, cb, cbarg);
}

}  // namespace

InodePlus* OpenTable(TulmClient* tulmClient, const char* name, int* perr) {
  TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs OpenTable -- %s",
        name != nullptr ? name : "(nil)");
  InodeRef table;
  int err = EINVAL;
  if (name != nullptr) {
    err = posix::AcrossClusters(
        tulmClient, name, [&table](TulmClient* client, std::string_view path, std::string* trail) {
          return client->OpenTable(path, &table, trail);
        });
  }
  err = std::abs(err);
  if (perr != nullptr) *perr = err;
  TRACE(LibHdfsApiSupport, Debug, "-- Exit libhdfs OpenTable -- %s, inode %p, err %lld",
        name != nullptr ? name : "(nil)", table.get(), err);
  if (err != 0 || !table) return nullptr;
  return new InodePlus(std::move(table));
}

int ListColumnFamily(TulmClient* tulmClient, InodePlus* inodep,
                     ColumnFamilyScanResponse* scanResp) {
  TulmClient& client = ClientOf(tulmClient, inodep);
  (void)inodep->inode()->UpdateSchema(client);
  return client.ListColumnFamily(inodep->primaryFid(), /*wantAces=*/true, scanResp);
}

int GetTableAttr(TulmClient* tulmClient, InodePlus* inodep, GetTableSchemaResponse* schemaResp) {
  return ClientOf(tulmClient, inodep)
      .GetTableAttr(inodep->primaryFid(), /*wantUpstreams=*/true, schemaResp);
}

const Fid* GetPrimaryFid(InodePlus* inodep) { return &inodep->primaryFid(); }

int PutRow(TulmClient* tulmClient, InodePlus* inodep, uint64_t streamId, CompressedRow* crow,
           iovec* iov, int niov, bool /*fakePut*/, CallbackFunc* cb, void* cbarg) {
  if (const int err = CheckRow(crow, iov, niov)) return err;
  std::unique_ptr<VeskCPut> put = MakePut(streamId, crow, iov, niov, cb, cbarg);
  const uint64_t rowSize = static_cast<uint64_t>(put->getRowSize());
  const int err = inodep->inode()->PutRow(ClientOf(tulmClient, inodep), put.get(), rowSize,
                                          /*flushLocked=*/false, nullptr, nullptr);
  // A row that a buffer took is its buffer's; a refused one is dropped here.
  if (err == 0) (void)put.release();
  return err;
}

int PutMultiRows(TulmClient* tulmClient, InodePlus* inodep, uint64_t streamId, MultiPutOne* putList,
                 int listSz, bool /*fakePut*/) {
  TulmClient& client = ClientOf(tulmClient, inodep);
  Inode& inode = *inodep->inode();
  int err = 0;
  int failed = listSz;
  {
    FlushWaitLock& fwl = GetFWLock(inode.primaryFid());
    const MutexLock lock(fwl.m);
    for (int i = 0; i < listSz; ++i) {
      MultiPutOne& one = putList[i];
      err = CheckRow(one.crow, one.iov, one.niov);
      if (err == 0) {
        std::unique_ptr<VeskCPut> put =
            MakePut(streamId, one.crow, one.iov, one.niov, one.cb, one.cbarg);
        const uint64_t rowSize = static_cast<uint64_t>(put->getRowSize());
        err = inode.PutRow(client, put.get(), rowSize, /*flushLocked=*/true, nullptr, nullptr);
        if (err == 0) (void)put.release();
      }
      if (err != 0) {
        failed = i;
        break;
      }
    }
  }
  for (int i = failed; i < listSz; ++i) {
    if (putList[i].cb != nullptr) putList[i].cb(putList[i].cbarg, err);
  }
  return err;
}

int Flush(TulmClient* tulmClient, InodePlus* inodep, uint64_t streamId) {
  return inodep->inode()->FlushPutBuffers(ClientOf(tulmClient, inodep), streamId);
}

ClientStats* GetClientStats() { return &clientStats(); }

}  // namespace vesk::fs
