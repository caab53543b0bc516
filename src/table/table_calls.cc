#include "table/table_calls.h"

#include "base/errors.h"
#include "client/tulm_client.h"

namespace vesk::fs {

int TulmClient::DBPutRPC(Inode&, const Fid&, PutRequest*, PutResponse*, std::span<const iovec>) {
  return ENOSYS;
}

int TulmClient::DBScanRPC(Inode&, const Fid&, ScanRequest*, ScanResponse*,
                          std::vector<RpcBinding*>*, ScanBuffer*, uint64_t*) {
  return ENOSYS;
}

int TulmClient::DBGetRPC(Inode&, const Fid&, GetRequest*, GetResponse*, iovec*, Arena*) {
  return ENOSYS;
}

int TulmClient::DBIncrementRPC(Inode&, const Fid&, IncrementRequest*, IncrementResponse*) {
  return ENOSYS;
}

int TulmClient::DBCheckAndPutRPC(Inode&, const Fid&, CheckAndPutRequest*, CheckAndPutResponse*) {
  return ENOSYS;
}

int TulmClient::DBAppendRPC(Inode&, const Fid&, AppendRequest*, AppendResponse*) { return ENOSYS; }

int TulmClient::DBUpdateAndGetRPC(Inode&, const Fid&, UpdateAndGetRequest*, UpdateAndGetResponse*,
                                  std::span<const iovec>) {
  return ENOSYS;
}

int TulmClient::DBJsonUpdateAndGetRPC(Inode&, const Fid&, UpdateAndGetRequest*,
                                      UpdateAndGetResponse*, std::span<const iovec>) {
  return ENOSYS;
}

int TulmClient::SendSegmentImportRequest(const Fid&, ImportSegmentRequest*,
                                         ImportSegmentResponse*) {
  return ENOSYS;
}

int TulmClient::SendBucketImportRequest(const Fid&, ImportBucketRequest*, ImportBucketResponse*) {
  return ENOSYS;
}

std::span<const iovec> SetupGetIovCB(SetupGetIovArg*, uint32_t) { return {}; }

std::span<const iovec> SetupScanIovCB(SetupScanIovArg*, uint32_t) { return {}; }

std::span<const iovec> SetupMessageFetchIovCB(SetupMessageFetchIovArg*, uint32_t) { return {}; }

}  // namespace vesk::fs
