/*
 * Turns the fid of a request into references to the table, tablet and node behind it. The checks
 * of container, file type and write permission fail the call first, so a procedure gets the
 * references only once they have passed. Sealed request data is opened here too, and its plain
 * bytes are kept with the call.
 */
#include "standin/cluster/tables/table_access.h"

#include <algorithm>

#include "security/security.h"

namespace vesk::fs::standin::tables {

TableAndFile ReachTable(Call& call, const FidMsg& fid, Access access, Change change) {
  Require(fid.cid() != 0, "a table");
  const Container& container = Reach(call, fid.cid(), access);
  FailIf(container.withoutMaster, ESRCH);
  Node& node = call.store.Get(fid);
  FailIf(!node.Is(FTKvstore) || node.attr.subtype() != FSTKvTable, EINVAL);
  if (change == kChangesSchema) call.caller.Needs(Caller::kWrite, node);
  return {node, call.cluster.tables.ReachTable(node.fid)};
}

ByteSpan OpenRequestData(Call& call, bool hasKey, const Key& key, bool hasSealedLength,
                         uint64_t sealedLength) {
  if (!hasKey && !hasSealedLength) return call.requestData;
  Require(hasKey && sealedLength == call.requestData.size(),
          "the key and the length of its sealed data");
  Buffer buffer;
  // At least one byte is allocated, even when the request data is empty.
  const std::span<uint8_t> plain = buffer.Allocate(std::max<size_t>(call.requestData.size(), 1));
  const int size = static_cast<int>(call.requestData.size());
  int plainSize = 0;
  Require(
      Security::Decrypt(key, call.requestData.data(), size, plain.data(), size, &plainSize) == 0,
      "data that opens with its key");
  // The returned span points into this buffer, so the call must own it before the local goes away.
  // Opening data again for the same call replaces the buffer.
  call.requestBuffer = std::move(buffer);
  return plain.first(plainSize);
}

Place ReachTabletToChange(Call& call, const FidMsg& fid) {
  const Place place = call.cluster.tables.ReachTablet(call, fid, true);
  call.caller.Needs(Caller::kWrite, call.cluster.tables.NodeOf(place.table));
  return place;
}

bool MustSeal(Call& call, const Table& table) {
  return call.cluster.options.secure &&
         call.cluster.tables.NodeOf(table).attr.wiresecurityenabled();
}

}  // namespace vesk::fs::standin::tables
