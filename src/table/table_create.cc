#include "base/errors.h"
#include "client/tulm_client.h"

namespace vesk::fs {

int TulmClient::CreateTableRPC(std::string_view, const Fid&, const char*, int, const TableAttr*,
                               const TableAces*, Fid*, int) {
  return ENOSYS;
}

int TulmClient::CreatePreSplitTableRPC(std::string_view, const Fid&, const char*, int,
                                       const TableAttr*, const TableAces*,
                                       std::span<const StringRef>, Fid*, int) {
  return ENOSYS;
}

}  // namespace vesk::fs
