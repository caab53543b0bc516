// The file server's procedures for attributes, access rights and extended attributes.

#include "fileserver.pb.h"
#include "fileserver_access.pb.h"
#include "standin/cluster/file_server.h"

namespace vesk::fs::standin {
namespace {

void Getattr(Call& call, const GetattrRequest& request, GetattrResponse& response) {
  const Node& node = Reach(call, request.node(), kRead);
  *response.mutable_attr() = node.attr;
  // A request may leave uniq at 0 when it does not know it; the reply then tells the node's real
  // one.
  if (request.node().uniq() == 0) response.mutable_attr()->set_childuniq(node.fid.uniq);
}

// Tests the whole change before any of it is made, from the strictest rule to the mildest: root,
// owner, then writer. A failed test throws, so Setattr never applies a part of a refused request.
void CheckMayChange(const Caller& caller, const Node& node, const SetattrRequest& request) {
  const SetattrMsg& changes = request.sattr();
  const bool givesAway = changes.has_uid() && changes.uid() != node.attr.uid();
  const bool joinsOtherGroup =
      changes.has_gid() && changes.gid() != node.attr.gid() && !caller.IsIn(changes.gid());
  // Setting the present uid or gid again counts as no change. An owner who is in group 100 but not
  // in 200 may move the file to 100, while 200 gives EPERM.
  FailIf((givesAway || joinsOtherGroup) && !caller.IsRoot(), EPERM);

  const bool isOwnersBusiness = changes.has_mode() || changes.has_uid() || changes.has_gid() ||
                                changes.has_atime() || changes.has_mtime() || changes.has_audit() ||
                                changes.has_chunksize() || changes.has_cancompress() ||
                                changes.has_compressortype() || changes.has_wiresecurityenabled();
  FailIf(isOwnersBusiness && !caller.Owns(node), EPERM);
  // These need the right to write, not ownership, so another user with that right may truncate the
  // file.
  if (changes.has_size64() || changes.setservermtime()) {
    caller.Needs(Caller::kWrite, node, request.checkpermsforowner());
  }
}

void Setattr(Call& call, const SetattrRequest& request, SetattrResponse& response) {
  Require(request.has_sattr(), "attributes");
  RequireWishForAttributes(request);
  // The flag matters to the write test for a new size, so it must be given explicitly there;
  // without a size it may be left out.
  Require(!request.sattr().has_size64() || request.has_checkpermsforowner(),
          "to say whether the owner may always truncate");
  Node& node = Reach(call, request.node(), kUpdate);
  // This must precede SetAttributes, which is given no caller to check.
  CheckMayChange(call.caller, node, request);
  call.store.SetAttributes(node, request.sattr());
  *response.mutable_attr() = node.attr;
}

void Permission(Call& call, const PermissionRequest& request, PermissionResponse& response) {
  Require(request.has_access(), "the rights to test");
  const uint32_t rights = call.caller.RightsOn(Reach(call, request.fid(), kRead));
  // Translates the three rights of a caller into the finer bits of the protocol; the right to
  // write stands for modifying, extending and deleting alike.
  uint32_t held = 0;
  if (rights & Caller::kRead) held |= AccessRead;
  if (rights & Caller::kWrite) held |= AccessModify | AccessExtend | AccessDelete;
  if (rights & Caller::kExecute) held |= AccessLookup | AccessExecute;
  // Missing rights are no failure: the reply holds those of the requested bits that the caller
  // has. Asking for AccessRead and AccessModify with only the right to read yields AccessRead.
  response.set_access(request.access() & held);
}

template <typename Request>
Node& ReachToChangeXAttr(Call& call, const Request& request) {
  Require(!request.name().empty(), "a name");
  Node& node = Reach(call, request.node(), kUpdate);
  // For this name ownership is needed on top of the right to write, which is tested next for all
  // names.
  FailIf(request.name() == kAceName && !call.caller.Owns(node), EPERM);
  call.caller.Needs(Caller::kWrite, node, /*checkOwner=*/false);
  return node;
}

void CheckHasXAttr(const Node& node, const std::string& name) {
  // The error for a missing attribute depends on its name, and callers of both GetXAttr and
  // RemoveXAttr see the difference.
  FailIf(!node.xattrs.contains(name), name == kAceName ? ENOENT : ENODATA);
}

void SetXAttr(Call& call, const SetXAttrRequest& request, SetXAttrResponse&) {
  Require(request.has_value(), "a value, be it empty");
  Node& node = ReachToChangeXAttr(call, request);
  // Creates the attribute or replaces its value; an existing name is not an error.
  node.xattrs[request.name()] = request.value();
  node.XAttrsChanged();
}

void RemoveXAttr(Call& call, const RemoveXAttrRequest& request, RemoveXAttrResponse&) {
  Node& node = ReachToChangeXAttr(call, request);
  // Erasing an absent name would silently succeed, so absence has to be found out first.
  CheckHasXAttr(node, request.name());
  node.xattrs.erase(request.name());
  node.XAttrsChanged();
}

void GetXAttr(Call& call, const GetXAttrRequest& request, GetXAttrResponse& response) {
  Require(!request.name().empty(), "a name");
  const Node& node = Reach(call, request.node(), kRead);
  CheckHasXAttr(node, request.name());
  call.caller.Needs(Caller::kRead, node, /*checkOwner=*/false);
  // The lookup cannot throw here, since CheckHasXAttr has found the name.
  response.set_value(node.xattrs.at(request.name()));
}

void ListXAttr(Call& call, const ListXAttrRequest& request, ListXAttrResponse& response) {
  // A node without attributes gives an empty list, not an error.
  for (const auto& [name, value] : Reach(call, request.node(), kRead).xattrs) {
    response.add_names(name);
  }
}

}  // namespace

void AddAttributeProcedures(Service& service) {
  service.Add(GetattrProc, Getattr);
  service.Add(SetattrProc, Setattr);
  // Both procedures share one handler, so the same checks of rights apply to either.
  service.Add(SetattrSUProc, Setattr);
  service.Add(PermissionProc, Permission);
  service.Add(SetXAttrProc, SetXAttr);
  service.Add(GetXAttrProc, GetXAttr);
  service.Add(ListXAttrProc, ListXAttr);
  service.Add(RemoveXAttrProc, RemoveXAttr);
}

}  // namespace vesk::fs::standin
