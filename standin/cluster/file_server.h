// The steps that the procedures of the file server program share.
#pragma once

#include <string>

#include "standin/cluster/service.h"

namespace vesk::fs::standin {

enum Access { kRead, kUpdate };

// The container as the called server holds it: ENODEV when it has no replica or, for an update, is
// not the master; EROFS for an update of a mirror.
Container& Reach(Call& call, uint32_t cid, Access access);
Node& Reach(Call& call, const FidMsg& fid, Access access);

// A directory that is about to change at `name`, which must be a proper name, and that the caller
// may search.
Node& ReachParent(Call& call, const FidMsg& fid, const std::string& name);

// Fails unless the caller may add `name`, and `name` is free.
void CheckMayAdd(Call& call, Node& directory, const std::string& name);
// Returns the entry that the caller may remove.
Node& CheckMayRemove(Call& call, Node& directory, const std::string& name);

// For the procedures whose reply a client always wants with attributes.
template <typename Request>
void RequireWishForAttributes(const Request& request) {
  Require(request.needrespattrs(), "to ask for attributes");
}

void CheckNewAttributes(const SetattrMsg& sattr);
// Only root gives a new object away.
void InitAttributes(Call& call, Node& node, const SetattrMsg& sattr);

void DescribeWeakly(const Node& node, AttrWeakMsg* attr);

// Makes the entry that a creating request asks for, lets `finish` complete it, and describes it in
// the response. A name that is taken gives EEXIST and a description of its holder.
template <typename Request, typename Response, typename Finish>
Node& MakeEntry(Call& call, const Request& request, Response& response, FileType type,
                Finish finish) {
  Node& directory = ReachParent(call, request.parent(), request.name());
  CheckNewAttributes(request.sattr());
  const auto describe = [&](const Node& node) {
    SetFid(node.fid, response.mutable_child());
    if constexpr (requires { request.needrespattrs(); }) {
      if (!request.needrespattrs()) return;
      *response.mutable_postchildattr() = node.attr;
      *response.mutable_postparentattr() = directory.attr;
    }
    if constexpr (requires { request.needcontainersize(); }) {
      if (request.needcontainersize()) response.set_containernumblocks(node.container->blocks);
    }
  };
  if (const Node* holder = call.store.Lookup(directory, request.name())) describe(*holder);
  CheckMayAdd(call, directory, request.name());

  Node& node = call.store.NewEntry(directory, request.name(), type);
  InitAttributes(call, node, request.sattr());
  finish(node);
  describe(node);
  return node;
}

}  // namespace vesk::fs::standin
