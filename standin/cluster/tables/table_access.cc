#include "standin/cluster/tables/table_access.h"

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
