#include "base/errors.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "dbserver_schema.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// The inode asks through this, since it cannot know the table layer.
[[maybe_unused]] const bool kFetchInstalled = [] {
  Inode::SetTableAttrFetch(
      [](TulmClient& client, Inode& inode) { return client.setTableAttr(inode); });
  return true;
}();

}  // namespace

bool TulmClient::setTableAttr(Inode& /*table*/) { return false; }

}  // namespace vesk::fs
