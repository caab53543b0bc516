#include "standin/cluster/file_server.h"

#include <sys/stat.h>

#include <algorithm>

namespace vesk::fs::standin {

Container& Reach(Call& call, uint32_t cid, Access access) {
  Require(cid != 0, "a fid or a container");
  Container* container = call.store.FindContainer(cid);
  FailIf(!container, ENODEV);
  const auto replica = std::ranges::find(container->servers, call.machine->index);
  FailIf(replica == container->servers.end(), ENODEV);
  if (access == kUpdate) {
    FailIf(container->withoutMaster, ESRCH);
    FailIf(replica != container->servers.begin(), ENODEV);
    FailIf(container->volume->source || container->snapshotId != 0, EROFS);
  }
  return *container;
}

Node& Reach(Call& call, const FidMsg& fid, Access access) {
  Reach(call, fid.cid(), access);
  return call.store.Get(fid);
}

Node& ReachParent(Call& call, const FidMsg& fid, const std::string& name) {
  Node& directory = Reach(call, fid, kUpdate);
  FailIf(!directory.Is(FTDirectory), ENOTDIR);
  Require(!name.empty() && name.find_first_of({'/', '\0'}) == std::string::npos, "a proper name");
  FailIf(name.size() >= VeskSharedConfigInfo::default_instance().filenamemaxlen(), ENAMETOOLONG);
  call.caller.Needs(Caller::kExecute, directory);
  return directory;
}

void CheckMayAdd(Call& call, Node& directory, const std::string& name) {
  FailIf(call.store.Lookup(directory, name), EEXIST);
  call.caller.Needs(Caller::kWrite, directory);
}

Node& CheckMayRemove(Call& call, Node& directory, const std::string& name) {
  FailIf(name == "." || name == "..", EINVAL);
  Node* node = call.store.Lookup(directory, name);
  FailIf(!node, ENOENT);
  call.caller.Needs(Caller::kWrite | Caller::kExecute, directory);
  const bool sticky = directory.attr.mode() & S_ISVTX;
  FailIf(sticky && !call.caller.Owns(directory) && !call.caller.Owns(*node), EPERM);
  return *node;
}

void CheckNewAttributes(const SetattrMsg& sattr) {
  Require(sattr.has_mode() && sattr.has_uid() && sattr.has_gid(), "a mode, an owner and a group");
  Require(!sattr.has_size64(), "no size for a new object");
}

void InitAttributes(Call& call, Node& node, const SetattrMsg& sattr) {
  call.store.SetAttributes(node, sattr);
  if (!call.caller.IsRoot()) node.attr.set_uid(call.caller.uid);
}

void DescribeWeakly(const Node& node, AttrWeakMsg* attr) {
  attr->set_type(node.type());
  attr->set_size(node.attr.size());
  attr->set_uid(node.attr.uid());
  attr->set_gid(node.attr.gid());
  *attr->mutable_mtime() = node.attr.mtime();
  *attr->mutable_ctime() = node.attr.ctime();
  if (node.attr.has_parent()) *attr->mutable_pfid() = node.attr.parent();
}

}  // namespace vesk::fs::standin
