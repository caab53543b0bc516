#include "namespace/path_walk.h"

#include <algorithm>
#include <utility>

#include "base/errors.h"
#include "base/text.h"
#include "client/fid_cache.h"
#include "client/server_call.h"
#include "client/tulm_client.h"
#include "namespace/paths.h"
#include "namespace/replies.h"

namespace vesk::fs {
namespace {

// Of each kind, in one walk.
constexpr uint32_t kMaxLinks = 31;

bool LeavesCluster(const TulmClient& client, std::string_view target) {
  if (target.starts_with(TulmClient::kUriPrefix)) return true;
  return target.starts_with(TulmClient::kClusterPathPrefix) && target != client.clusterPath() &&
         !target.starts_with(client.clusterPathSlash());
}

}  // namespace

int PathWalk::Run(std::string_view path, Fid* returnFid) {
  if (options_.fattr != nullptr) options_.fattr->deleteVolAttr();
  if (path.size() > kMaxPathLength) return ENAMETOOLONG;

  startedAt_ = WallSeconds();
  const Fid start = options_.startFid ? *options_.startFid : client_->GetRootFid();
  int err = StartAt(start, std::string(path));
  while (err == 0 && !found_) {
    err = SendPass();
    if (err == 0) err = ActOnPass();
  }
  if (err == 0) *returnFid = *found_;
  return err;
}

int PathWalk::StartAt(const Fid& directory, std::string path) {
  if (path.size() > kMaxPathLength) return ENAMETOOLONG;
  directory_ = directory;
  path_ = std::move(path);
  GetPathComponents();
  return 0;
}

void PathWalk::GetPathComponents() {
  components_ = SplitWords(path_, "/");
  numResolved_ = 0;
}

// With no component left, "." asks for the directory itself.
void PathWalk::InitWithUnresolvedPath() {
  directory_.CopyTo(request_.mutable_parent());
  request_.clear_pathcomponents();
  for (const std::string_view name : unresolved()) {
    request_.add_pathcomponents(name.data(), name.size());
  }
  if (unresolved().empty()) request_.add_pathcomponents(".");
}

int PathWalk::SendPass() {
  TRACE(Client, Debug, "Pathwalk of %s started, pfid %llu.%llu.%llu", path_, FID_ARGS(directory_));
  InitWithUnresolvedPath();
  response_.Clear();
  askedAt_ = MonotonicClock::now();
  if (int err = ServerCall(client_, PathWalkPlusProc, directory_, kRead)
                    .AsUser(options_.username)
                    .Profile("PathWalkPlus path %s", path_.c_str())
                    .Send(&request_, &response_)) {
    return err;
  }
  numCompRcvd_ += response_.presult_size();
  TRACE(Client, Debug,
        "PathWalk: File %s, resp status %lld, PathWalk status %lld, number of components %u "
        "numRcvdEntries = %lld, number of components received %u",
        path_, response_.status(), response_.pstatus(), components_.size(),
        response_.presult_size(), numCompRcvd_);
  return 0;
}

int PathWalk::ActOnPass() {
  const int numSentEntries = request_.pathcomponents_size();
  const int numRcvdEntries = response_.presult_size();
  if (numRcvdEntries == 0 || numRcvdEntries > numSentEntries) return EIO;
  const PathWalkComponentResult& last = response_.presult(numRcvdEntries - 1);
  const bool askedForItself = unresolved().empty();
  numResolved_ = std::min(numResolved_ + numRcvdEntries, components_.size());

  if (response_.pstatus() != WalkAbortedOnError && !NamesObject(last.node())) return EIO;
  switch (response_.pstatus()) {
    case WalkDone:
      if (numRcvdEntries < numSentEntries) return EIO;
      Arrive(last);
      return 0;
    case WalkAbortedAtSymlink:
      return ProcessSymLinkInResponse(last);
    case WalkAbortedAtVolLink:
      return ProcessVolLinkInResponse(last);
    case WalkAbortedAtContainer:
      // A directory is in its own container; to believe otherwise would be to walk for ever.
      if (askedForItself) return EIO;
      directory_ = Fid::From(last.node());
      return 0;
    default:
      TRACE(Client, Err, "PathWalk failed with unknown status %lld for fid %llu.%llu.%llu",
            response_.pstatus(), FID_ARGS(directory_));
      return EINVAL;
  }
}

// Every target is walked from the cluster's root, a relative one too.
int PathWalk::ProcessSymLinkInResponse(const PathWalkComponentResult& link) {
  if (++numSymlinks_ > kMaxLinks) return ELOOP;
  if (unresolved().empty()) {
    endsInSymlink_ = true;
    if (!options_.resolve_last) {
      Arrive(link);
      return 0;
    }
  }

  std::string target;
  int err = client_->Readlink(Fid::From(link.node()), &target);
  if (err == 0) {
    err = LeavesCluster(*client_, target) ? AddTrailPath(std::move(target))
                                          : RestartAtTarget(std::move(target));
  }
  TRACE(Client, Debug, "PathWalk: WalkAbortedAtSymlink File %s, Processed symlink, err %lld", path_,
        err);
  return err;
}

int PathWalk::RestartAtTarget(std::string target) {
  if (target.starts_with(TulmClient::kClusterPathPrefix)) {
    target.erase(0, client_->clusterPath().size());
  }
  TRACE(Client, Debug, "ProcessSymLinkInResponse: path = %s, rcvd = %lld, sent = %lld", target,
        response_.presult_size(), request_.pathcomponents_size());
  return StartAt(client_->GetRootFid(), WithUnresolvedPath(std::move(target)));
}

int PathWalk::AddTrailPath(std::string target) const {
  TRACE(Client, Debug, "AddTrailPath: path = %s, rcvd = %lld, sent = %lld, req.size = %lld", target,
        response_.presult_size(), request_.pathcomponents_size(), request_.pathcomponents_size());
  std::string trail = WithUnresolvedPath(std::move(target));
  if (trail.size() > kMaxPathLength) return ENAMETOOLONG;
  if (options_.trailpath != nullptr) {
    TRACE(Client, Debug, "AddTrailPath: trailpath %s", trail);
    *options_.trailpath = std::move(trail);
  }
  return kErrCrossClusterSymlink;
}

std::string PathWalk::WithUnresolvedPath(std::string target) const {
  for (const std::string_view name : unresolved()) AppendToPath(&target, name);
  return target;
}

int PathWalk::ProcessVolLinkInResponse(const PathWalkComponentResult& link) {
  if (++numVollinks_ > kMaxLinks) return ELOOP;
  if (!link.attr().has_volname()) return EIO;
  const std::string& volName = link.attr().volname();
  const VolLinkAttributeType type = link.attr().vollinkattr().type();
  TRACE(Client, Debug, "PathWalk: crossing volume %s vtype %llu", volName, type);

  const Fid holder = directory_;
  const int err = client_->GetVolumeRootFidAndAttr(volName, type, &directory_, nullptr, &holder);
  if (unresolved().empty()) volAttr_ = TulmClntVolAttr{volName, type, Fid::From(link.node())};
  TRACE(Client, Debug, "PathWalk: WalkAbortedAtVolLink File %s, Processed volLink, err %lld", path_,
        err);
  return err;
}

void PathWalk::Arrive(const PathWalkComponentResult& result) {
  const Fid fid = found_.emplace(Fid::From(result.node()));
  if (result.has_attr()) {
    client_->itab().CacheThisInode(fid, result.attr(), askedAt_);
    ReportAttributes(fid, result.attr(), options_.fattr);
  }
  if (options_.fattr != nullptr) {
    options_.fattr->valid = result.has_attr();
    options_.fattr->volAttr = std::move(volAttr_);
  }

  if (response_.pstatus() == WalkAbortedAtSymlink || result.attr().type() == FTSymlink) {
    endsInSymlink_ = true;
    return;
  }
  if (!options_.startFid) {
    TRACE(Client, Debug, "PathWalk: Adding %s Fid %llu.%llu.%llu to Fidcache", path_,
          FID_ARGS(fid));
    client_->fidCache().CreateFidCacheEntry(path_, client_->PathWalker(options_.username), fid,
                                            startedAt_);
  }
  TRACE(Client, Debug, "PathWalk: WalkDone File %s, resp fid %llu.%llu.%llu", path_, FID_ARGS(fid));
}

std::optional<PathWalk::Gap> PathWalk::FindGap() const {
  const size_t numFound = response_.presult_size();
  if (response_.pstatus() != WalkAbortedOnError || numFound >= unresolved().size()) return {};

  Gap gap{.directory = directory_, .missing = unresolved().subspan(numFound)};
  if (numFound > 0) gap.directory = Fid::From(response_.presult(numFound - 1).node());
  for (const std::string_view name : std::span(components_).first(numResolved_ + numFound)) {
    AppendToPath(&gap.path, name);
  }
  return gap;
}

}  // namespace vesk::fs
