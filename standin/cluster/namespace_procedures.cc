// The file server's procedures that walk, list and change the tree.

#include "base/clock.h"
#include "fileserver.pb.h"
#include "standin/cluster/file_server.h"

namespace vesk::fs::standin {
namespace {

void AddResult(const Node& node, PathWalkPlusResponse& response) {
  PathWalkComponentResult* result = response.add_presult();
  SetFid(node.fid, result->mutable_node());
  *result->mutable_attr() = node.attr;
}

// Resolves the components one after another and stops early at a link or at a change of container.
// The node that stops the walk has been added to the response by then: for the components a, link,
// b the answer holds a and link, with WalkAbortedAtSymlink.
PathWalkStatus Walk(Call& call, const PathWalkPlusRequest& request,
                    PathWalkPlusResponse& response) {
  Node* at = &Reach(call, request.parent(), kRead);
  for (const std::string& name : request.pathcomponents()) {
    Require(!name.empty() && name.find('/') == std::string::npos, "a path that has been split");
    // A "." needs no execute right on the directory. A node that is no directory goes to Lookup
    // without this check.
    if (name != "." && at->Is(FTDirectory)) call.caller.Needs(Caller::kExecute, *at);
    Node* next = call.store.Lookup(*at, name);
    FailIf(!next, ENOENT);
    AddResult(*next, response);
    if (next->Is(FTSymlink)) return WalkAbortedAtSymlink;
    if (next->Is(FTVolLink)) return WalkAbortedAtVolLink;
    // Tested even for the last component, so a walk that ends on a node in another container than
    // its parent's reports this and not WalkDone.
    if (next->container != at->container) return WalkAbortedAtContainer;
    at = next;
  }
  return WalkDone;
}

void PathWalkPlus(Call& call, const PathWalkPlusRequest& request, PathWalkPlusResponse& response) {
  Require(request.pathcomponents_size() > 0, "a component");
  response.set_pstatus(WalkAbortedOnError);  // Stays when the walk throws.
  response.set_pstatus(Walk(call, request, response));
}

void GetPathForFid(Call& call, const GetPathForFidRequest& request,
                   GetPathForFidResponse& response) {
  const Node& node = Reach(call, request.node(), kRead);
  // Only the root of the root volume is called "/" here. Any other node gets its path within its
  // own volume, which is why the volume's id goes with it.
  const bool isClusterRoot = &node == call.store.rootVolume().root;
  response.set_pathname(isClusterRoot ? "/" : Store::PathInVolume(node));
  response.set_volid(node.container->volume->id);
}

// Fills one page of a listing.
class ListingPage {
 public:
  ListingPage(const ReaddirRequest& request, int limit, ReaddirResponse& response)
      : request_(request),
        limit_(std::min<int64_t>(limit, request.dircount())),
        response_(response) {}

  // False when the page is full, which takes at least one entry.
  bool Offer(uint64_t cookie, const std::string& name, const Node& node) {
    // The client has the entries up to its cookie already: 0 offers both "." and "..", 1 only
    // "..". An entry that is passed over answers true, since it takes no room.
    if (cookie <= request_.cookie()) return true;
    if (node.attr.vollinkattr().hidden() && !request_.showhidden()) return true;
    // Comes after the two skips, so that a full page followed by nothing but hidden entries still
    // counts as the end of the listing.
    if (response_.ent_size() >= limit_) return false;

    ReaddirEnt* entry = response_.add_ent();
    SetFid(node.fid, entry->mutable_node());
    entry->set_name(name);
    entry->set_cookie(cookie);
    // A volume link carries its attributes even when nobody asked for them; other entries then
    // carry their type alone.
    if (request_.needrespattrschild() || node.Is(FTVolLink)) {
      *entry->mutable_attr() = node.attr;
    } else {
      entry->mutable_attr()->set_type(node.type());
    }
    // An entry is added first, measured with its attributes, and taken out again if it breaks the
    // limit. With a bytecount of 100 and entries of 60 bytes, the second brings the sum to 120 and
    // goes. The first entry stays whatever its size, or a client with a small limit would never
    // get on. The sum is not lowered again, so the caller must stop at the first false.
    bytes_ += entry->ByteSizeLong();
    if (bytes_ <= request_.bytecount() || response_.ent_size() == 1) return true;
    response_.mutable_ent()->RemoveLast();
    return false;
  }

 private:
  const ReaddirRequest& request_;
  const int64_t limit_;
  ReaddirResponse& response_;
  size_t bytes_ = 0;
};

// Offers the two fixed entries and then the directory's own, all in ascending order of cookie,
// until one does not fit. The client goes on by sending the cookie of the last entry it got.
void Readdir(Call& call, const ReaddirRequest& request, ReaddirResponse& response) {
  Require(request.dircount() > 0 && request.has_bytecount(), "limits for the page");
  Require(request.has_cookie(), "a cookie, be it 0");
  Require(request.has_needrespattrschild() && request.has_needrespattrsparent(),
          "to say which attributes it wants");
  Node& directory = Reach(call, request.parent(), kRead);
  FailIf(!directory.Is(FTDirectory), ENOTDIR);
  call.caller.Needs(Caller::kRead, directory);
  if (request.needrespattrsparent()) *response.mutable_parentattr() = directory.attr;

  ListingPage page(request, call.cluster.pageLimit, response);
  // These two have the cookies 1 and 2, and Directory::Add hands out cookies from 3 on, so one
  // rising number covers the whole listing.
  bool fits = page.Offer(Directory::kCookieOfDot, ".", directory) &&
              page.Offer(Directory::kCookieOfDotDot, "..", *call.store.Lookup(directory, ".."));
  const auto& entries = directory.entries->byCookie();
  // The search is for the first greater cookie and not for the client's own, whose entry may have
  // been erased between two pages. Cookies are not used twice, so nothing is repeated or missed by
  // that.
  for (auto next = entries.upper_bound(request.cookie()); fits && next != entries.end(); ++next) {
    fits = page.Offer(next->first, next->second.name, *next->second.node);
  }
  // Still true only if no entry was refused, thus an empty page past the last entry also reports
  // the end.
  response.set_eod(fits);
}

// By these a client knows its own work when it repeats a request.
void RequireTimes(const SetattrMsg& sattr) {
  Require(sattr.has_atime() && sattr.has_mtime(), "the times of the new object");
}

void Create(Call& call, const CreateRequest& request, CreateResponse& response) {
  RequireTimes(request.sattr());
  RequireWishForAttributes(request);
  MakeEntry(call, request, response, FTRegular, [](Node&) {});
}

// Asks for no times, unlike Create and CreateDev.
void Mkdir(Call& call, const MkdirRequest& request, MkdirResponse& response) {
  RequireWishForAttributes(request);
  MakeEntry(call, request, response, FTDirectory, [](Node&) {});
}

void CreateDev(Call& call, const CreateDevRequest& request, CreateDevResponse& response) {
  Require(request.has_subtype() && request.has_major() && request.has_minor(), "a device");
  RequireTimes(request.sattr());
  RequireWishForAttributes(request);
  // Accepts the subtypes from FSTDevPipe to FSTDevChar, both included, and so relies on the order
  // of the enum's values.
  FailIf(request.subtype() < FSTDevPipe || request.subtype() > FSTDevChar, EINVAL);
  MakeEntry(call, request, response, FTDevice, [&](Node& device) {
    device.attr.set_subtype(request.subtype());
    device.attr.set_major(request.major());
    device.attr.set_minor(request.minor());
  });
}

void Symlink(Call& call, const SymlinkRequest& request, SymlinkResponse& response) {
  Require(request.has_symname(), "a target");
  // The limit itself is already too long: if it were 100, a target of 99 bytes would be the
  // longest to pass. An empty target passes, as long as the field is there.
  FailIf(request.symname().size() >= VeskSharedConfigInfo::default_instance().symnamemaxlen(),
         ENAMETOOLONG);
  MakeEntry(call, request, response, FTSymlink, [&](Node& link) {
    link.target = request.symname();
    // As in POSIX, the size of a link is the length of its target in bytes.
    link.attr.set_size(link.target.size());
  });
}

void Readlink(Call& call, const ReadlinkRequest& request, ReadlinkResponse& response) {
  const Node& link = Reach(call, request.node(), kRead);
  FailIf(!link.Is(FTSymlink), EINVAL);
  response.set_symname(link.target);
}

void Unlink(Call& call, const UnlinkRequest& request, UnlinkResponse&) {
  Node& directory = ReachParent(call, request.parent(), request.name());
  // The check comes before the removal, so a request that is refused leaves the directory as it
  // was. Directories are left to Rmdir.
  FailIf(CheckMayRemove(call, directory, request.name()).Is(FTDirectory), EISDIR);
  call.store.RemoveName(directory, request.name());
}

void CheckIsEmptyDirectory(const Node& node) {
  // The type must be tested first, since `entries` belongs to directories and the next line
  // follows that pointer.
  FailIf(!node.Is(FTDirectory), ENOTDIR);
  FailIf(!node.entries->empty(), ENOTEMPTY);
}

void Rmdir(Call& call, const RmdirRequest& request, RmdirResponse&) {
  Node& directory = ReachParent(call, request.parent(), request.name());
  CheckIsEmptyDirectory(CheckMayRemove(call, directory, request.name()));
  call.store.RemoveName(directory, request.name());
}

// Climbs from `node` by the first name of each directory until it meets `ancestor` or a node
// without names, such as a volume's root. One name is enough to follow, because
// AddNameInSameVolume refuses a further one for a directory.
bool IsWithin(const Node& node, const Node& ancestor) {
  return &node == &ancestor ||
         (!node.names.empty() && IsWithin(*node.names.front().directory, ancestor));
}

// Frees `name` for `moved` to take.
void Displace(Call& call, Node& directory, const std::string& name, const Node& moved) {
  const Node& old = CheckMayRemove(call, directory, name);
  if (moved.Is(FTDirectory)) CheckIsEmptyDirectory(old);
  FailIf(!moved.Is(FTDirectory) && old.Is(FTDirectory), EISDIR);
  // Only a moved object that is no directory gets this far with a volume link in its way; for a
  // directory the answer was ENOTDIR above.
  FailIf(old.Is(FTVolLink), EBUSY);
  call.store.RemoveName(directory, name);
}

void Rename(Call& call, const RenameRequest& request, RenameResponse& response) {
  Require(request.has_srcparent() && request.has_srcname(), "a source");
  RequireWishForAttributes(request);
  Node& to = ReachParent(call, request.dstparent(), request.dstname());
  Node& from = call.store.Get(request.srcparent());
  const Node& moved = CheckMayRemove(call, from, request.srcname());
  // A directory that changes parent has its ".." rewritten, which even its owner must be allowed.
  if (moved.Is(FTDirectory) && &from != &to) call.caller.Needs(Caller::kWrite, moved);
  // Compares volumes and not containers, so a move between two containers of one volume is
  // allowed.
  FailIf(from.container->volume != to.container->volume, EXDEV);
  // A directory moved beneath itself would be cut off from the tree. For /a to /a/b/c, `to` is b,
  // and the climb from b meets a.
  FailIf(IsWithin(to, moved), EINVAL);

  // If both names lead to the same node already, nothing changes and the call succeeds, as POSIX
  // has it for two hard links to one file. A free target name gives null here and goes on to the
  // move.
  if (const Node* old = call.store.Lookup(to, request.dstname()); old != &moved) {
    if (old) Displace(call, to, request.dstname(), moved);
    CheckMayAdd(call, to, request.dstname());
    call.store.MoveName(from, request.srcname(), to, request.dstname());
  }
  *response.mutable_postsrcparentattr() = from.attr;
  *response.mutable_postdstparentattr() = to.attr;
}

void AddNameInSameVolume(Call& call, Node& directory, const std::string& name, Node& node) {
  FailIf(node.Is(FTDirectory) || node.Is(FTVolLink) || node.Is(FTFilelet), EPERM);
  FailIf(node.container->volume != directory.container->volume, EXDEV);
  CheckMayAdd(call, directory, name);
  call.store.AddName(directory, name, node);
}

void HardLink(Call& call, const HardLinkRequest& request, HardLinkResponse& response) {
  Require(request.has_sourcefid(), "a source");
  RequireWishForAttributes(request);
  Node& directory = ReachParent(call, request.targetdirfid(), request.linkname());
  Node& node = call.store.Get(request.sourcefid());
  AddNameInSameVolume(call, directory, request.linkname(), node);
  *response.mutable_postsourceattr() = node.attr;
  *response.mutable_posttargetdirattr() = directory.attr;
}

void DirConnect(Call& call, const DirConnectRequest& request, DirConnectResponse&) {
  Require(request.has_child(), "a child");
  Node& directory = ReachParent(call, request.parent(), request.name());
  Node& child = call.store.Get(request.child());
  // Only a node without a name can be connected, such as a file made by CreateDanglingWithTimeout.
  FailIf(!child.names.empty(), EEXIST);
  AddNameInSameVolume(call, directory, request.name(), child);
}

void CreateDanglingWithTimeout(Call& call, const CreateDanglingWithTimeoutRequest& request,
                               CreateDanglingWithTimeoutResponse& response) {
  Require(request.has_ftype() && request.ftype() == FTRegular && request.has_fsubtype(),
          "a regular file and its kind");
  Require(request.deleteaftersecs() > 0 && request.deleteflags() == DeleteTypeMe,
          "a time-out that deletes the file");
  // Comes before NewNode, so that attributes that are refused leave no nameless file behind.
  CheckNewAttributes(request.sattr());
  Container& container = Reach(call, request.cid(), kUpdate);
  Node& file = call.store.NewNode(container, FTRegular, *container.volume->root);
  InitAttributes(call, file, request.sattr());
  file.attr.set_subtype(request.fsubtype());
  // Merely records what the client sent: the parent is not looked up, and no entry is added to it.
  if (request.has_parent()) *file.attr.mutable_parent() = request.parent();
  // A point in time, not a span: 60 seconds asked for at 1000 gives 1060. The check above keeps it
  // in the future.
  file.expiresAtSeconds = WallSeconds() + request.deleteaftersecs();
  SetFid(file.fid, response.mutable_child());
  if (request.needrespattrs()) *response.mutable_postchildattr() = file.attr;
}

}  // namespace

void AddNamespaceProcedures(Service& service) {
  service.Add(PathWalkPlusProc, PathWalkPlus);
  service.Add(GetPathForFidProc, GetPathForFid);
  service.Add(ReaddirProc, Readdir);
  service.Add(CreateProc, Create);
  service.Add(MkdirProc, Mkdir);
  // Both procedures share one function, so they must keep the same request and response types.
  service.Add(MkdirSUProc, Mkdir);
  service.Add(CreateDevProc, CreateDev);
  service.Add(SymlinkProc, Symlink);
  service.Add(ReadlinkProc, Readlink);
  service.Add(UnlinkProc, Unlink);
  service.Add(RmdirProc, Rmdir);
  service.Add(RenameProc, Rename);
  service.Add(HardLinkProc, HardLink);
  service.Add(DirConnectProc, DirConnect);
  service.Add(CreateDanglingWithTimeoutProc, CreateDanglingWithTimeout);
}

}  // namespace vesk::fs::standin
