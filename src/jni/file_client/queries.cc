// The natives of DuveDadent that read the namespace.

#include <jni.h>

#include <optional>
#include <vector>

#include "base/errors.h"
#include "client/file_attr.h"
#include "common.pb.h"
#include "jni/common/classes.h"
#include "jni/common/file_status.h"
#include "jni/file_client/path_native.h"
#include "jni/support/guarded.h"

namespace vesk::fs::jni {
namespace {

// As the container of a parent: the same as the child's.
constexpr uint32_t kOwnContainer = 0xFFFFFFFF;

int ReadLink(ClientCall& call, const std::string& path, std::string* target) {
  const auto [err, lookupFailed] = WithFidOf(call, path, PathTarget::kEntry, [&](const Fid& fid) {
    return call.client()->Readlink(fid, target);
  });
  if (lookupFailed) {
    TRACE(JniCommon, Debug, "readlink: Received LookupFid rpc error for file %s, error = %s(%lld)",
          path, STRERROR(err), err);
  } else if (err != 0) {
    TRACE(JniCommon, Err, "readlink failed for file %s, rpc error %s(%lld)", path, STRERROR(err),
          err);
  }
  return err;
}

struct Directory {
  const std::string& path;
  Fid fid = {};
  std::vector<TulmClntFileAttr> entries = {};
};

void TraceListingLookupFailure(std::string_view path, int err) {
  TRACE(JniCommon, Debug, "readdirplus: LookupFid rpc failed for dir %s, error = %lld", path, err);
}

int ReadDirectory(ClientCall& call, const ReaddirOptions& options, Directory* dir) {
  const auto [err, lookupFailed] =
      WithFidOf(call, dir->path, PathTarget::kContents, [&](const Fid& fid) {
        dir->fid = fid;
        dir->entries.clear();
        return call.client()->Readdir(fid, dir->path, &dir->entries, options);
      });
  if (lookupFailed) {
    TraceListingLookupFailure(dir->path, err);
  } else if (err != 0) {
    TRACE(JniCommon, Err, "readdirplus failed for dir %s, error = %s(%lld)", dir->path,
          STRERROR(err), err);
  }
  return err;
}

// Nothing for what is no symbolic link, or one that cannot be read.
std::optional<std::string> TargetOf(TulmClient* client, const Directory& dir,
                                    const TulmClntFileAttr& entry) {
  if (!entry.isSymboliclink()) return std::nullopt;
  Fid fid;
  if (int err = client->LookupFid(entry.name, &fid, {.startFid = dir.fid})) {
    TraceListingLookupFailure(JoinPath(dir.path, entry.name), err);
    return std::nullopt;
  }
  return LinkTarget(client, fid);
}

LocalRef<jobjectArray> DescribeEntries(JNIEnv* env, TulmClient* client, const Directory& dir,
                                       const StatusNaming& naming) {
  LocalRef<jobjectArray> statuses = JNIFileStatusClass.NewArray(env, dir.entries.size());
  if (!statuses) {
    TRACE(JniCommon, Err, "readdirplus failed, could not create new object array for dir %s",
          dir.path);
    return {};
  }
  for (jsize index = 0; const TulmClntFileAttr& entry : dir.entries) {
    const LocalFrame frame(env, kFileStatusLocalRefs);
    const std::string path = JoinPath(dir.path, entry.name);
    TRACE(JniCommon, Debug, "readdirplus: name = %s, type = %lld, Creating JNIFileStatus obj", path,
          entry.fileType);
    const LocalRef<> status =
        createJNIFileStatus(env, *client, path, entry, TargetOf(client, dir, entry), naming);
    if (!status) {
      TRACE(JniCommon, Err, "readdirplus failed, could not create JNIFileStatus object for %s",
            path);
      break;
    }
    env->SetObjectArrayElement(statuses.get(), index++, status.get());
  }
  return statuses;
}

// The object whose path stands for `fid`: the inner parts of files and tables have none themselves.
std::optional<Fid> NamedOwnerOf(const Fid& fid, const TulmClntFileAttr& fattr) {
  Fid parent = fattr.parentFid;
  if (parent.cid == kOwnContainer) parent.cid = fid.cid;
  const FileSubType subType = fattr.filesubType;
  switch (fattr.fileType) {
    case FTDirectory:
    case FTFidmap:
    case FTDevice:
    case FTOverflow:
      return fid;
    case FTRegular:
      if (subType == FSTInval) return fid;
      if (subType == FSTRegBucket || subType == FSTRegSpill || subType == FSTRegSortedBucket) {
        return parent;
      }
      return std::nullopt;
    case FTKvstore:
      if (subType == FSTKvTable) return fid;
      if (subType >= FSTKvTabletMap && subType <= FSTKvSpillMap) return parent;
      return std::nullopt;
    case FTFilelet:
      return parent;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> PathOf(TulmClient* client, const Fid& fid, const char* user) {
  TulmClntFileAttr fattr;
  if (int err = client->GetAttr(fid, &fattr)) {
    TRACE(JniCommon, Err, "getAttr failed for fid:%llu.%llu.%llu, rpc error:%s", FID_ARGS(fid),
          STRERROR(err));
    return std::nullopt;
  }
  if (const auto owner = NamedOwnerOf(fid, fattr)) return client->GetMountPath(*owner, user);
  TRACE(
      JniCommon, Err,
      "getPathFromFid failed for fid: %llu.%llu.%llu, Unsupported fileType %lld ,filesubType %lld",
      FID_ARGS(fid), fattr.fileType, fattr.filesubType);
  return std::nullopt;
}

int GetUserPermission(ClientCall& call, const std::string& path, int accessBitsIn,
                      int* accessBitsOut) {
  const PathOutcome outcome = WithFidOf(call, path, PathTarget::kEntry, [&](const Fid& fid) {
    return call.client()->GetUserPermission(fid, accessBitsIn, accessBitsOut);
  });
  TraceLookupFailure("getuserpermission", path, outcome);
  if (outcome.operationFailed()) {
    TRACE(JniCommon, Err, "getuserpermission failed for file %s, %s(%lld)", path,
          STRERROR(outcome.err), outcome.err);
  }
  return outcome.err;
}

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_com_vesk_fs_jni_DuveDadent_readlink(JNIEnv* env, jobject,
                                                                   jlong clntPtr, jstring jpath,
                                                                   jobject errorValue) {
  return Guarded(env, [&]() -> jstring {
    ClientCall call(env, clntPtr, errorValue, "readlink");
    const JavaString path(env, jpath);
    if (!call.Given(path, "readlink failed, could not get path name")) return nullptr;
    TRACE(JniCommon, Debug, " -- Enter JNI readlink -- %s", path.str());
    std::string target;
    int err = call.refused();
    if (err == 0) err = RefuseEmpty(path, "readlink failed, invalid path, path name length of 0");
    if (err == 0) err = ReadLink(call, path.str(), &target);
    TRACE(JniCommon, Debug, " -- Exit JNI readlink -- ");
    return call.Report(err) == 0 ? NewString(env, target).release() : nullptr;
  });
}

JNIEXPORT jobjectArray JNICALL Java_com_vesk_fs_jni_DuveDadent_readdirplus(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jboolean showVols, jboolean needSlashVesk,
    jboolean showHidden, jstring authority, jobject errorValue, jobject userInfo) {
  return Guarded(env, [&]() -> jobjectArray {
    ClientCall call(env, clntPtr, errorValue, "readdirplus");
    const JavaString path(env, jpath);
    if (!call.Given(path, "readdirplus failed: Could not get name")) return nullptr;
    const ReaddirOptions options = {.showVols = showVols != JNI_FALSE,
                                    .showHidden = showHidden != JNI_FALSE,
                                    .dontCacheFids = true};
    Directory dir = {path.str()};
    const auto read = [&](const std::string&) { return ReadDirectory(call, options, &dir); };
    if (RunPathNative(call, "readdirplus", path, userInfo, read) != 0) return nullptr;

    const StatusNaming naming = {needSlashVesk != JNI_FALSE, JavaString(env, authority).str()};
    return DescribeEntries(env, call.client(), dir, naming).release();
  });
}

JNIEXPORT jstring JNICALL Java_com_vesk_fs_jni_DuveDadent_getPathFromFid(JNIEnv* env, jobject,
                                                                         jlong clntPtr,
                                                                         jstring user, jint cid,
                                                                         jint cinum, jint uniq,
                                                                         jobject userInfo) {
  return Guarded(env, [&] {
    const ClientCall call(env, clntPtr, nullptr, "getPathFromFid");
    const Fid fid = FidOf(cid, cinum, uniq);
    TRACE(JniCommon, Debug, " -- Enter JNI getPathFromFid -- %lld.%lld.%lld", FID_ARGS(fid));
    std::optional<std::string> path;
    if (call.ActAs(userInfo) == 0) path = PathOf(call.client(), fid, JavaString(env, user).c_str());
    TRACE(JniCommon, Debug, " -- Exit JNI getPathFromFid -- %lld.%lld.%lld", FID_ARGS(fid));
    return path ? NewString(env, *path).release() : nullptr;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_getuserpermission(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jint accessBitsIn, jobject errorValue,
    jobject userInfo) {
  return Guarded(env, [&] {
    ClientCall call(env, clntPtr, errorValue, "getuserpermission");
    int accessBitsOut = 0;
    const int err = RunPathNative(
        call, "getuserpermission", {env, jpath}, userInfo, [&](const std::string& path) {
          return GetUserPermission(call, path, accessBitsIn, &accessBitsOut);
        });
    if (jpath == nullptr) return err;
    return err == 0 ? accessBitsOut : 0;
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni
