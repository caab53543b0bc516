// The natives of DuveDadent that open a file by its path. Java gets one reference to the inode.

#include <jni.h>

#include "base/errors.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "jni/common/client_call.h"
#include "jni/common/inode_attributes.h"
#include "jni/common/open_files.h"
#include "jni/support/guarded.h"
#include "jni/support/strings.h"
#include "namespace/options.h"
#include "namespace/paths.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

struct CreateRequest {
  std::string_view path;
  TulmClntFileAttr fattr;
  bool append;
  bool overwrite;
  bool createParent;
};

int ResolveParent(ClientCall& call, const CreateRequest& request, StalePathRetry& retry,
                  Fid* parentFid) {
  const auto [parent, name] = SplitPath(request.path);
  const MkdirOptions options = {.mask = request.fattr.mask,
                                .mode = request.fattr.mode,
                                .compress = true,
                                .chunkSize = request.fattr.chunkSize,
                                .createIntermediate = request.createParent,
                                .trailpath = call.trailpath()};
  int err = 0;
  do {
    TRACE(JniCommon, Debug, "parent = %s, end = %s", parent, name);
    err = call.client()->TraverseAndCreateDirs(parent, "", parentFid, options);
  } while (err == ENOENT && retry.After(err, {parent}));
  if (err == 0) return 0;

  const bool routine = err == EACCES || err == kErrCrossClusterSymlink;
  const TraceLevel level = routine ? TraceLevel::Debug : TraceLevel::Err;
  if (request.createParent) {
    TRACE_AT(Module::JniCommon, level, "create failed for file %s, parent mkdir error %s(%lld)",
             request.path, STRERROR(err), err);
  } else {
    TRACE_AT(Module::JniCommon, level,
             "create failed for file %s: its directory %s cannot be used, error %s(%lld), and no "
             "parent was asked to be made",
             request.path, parent, STRERROR(err), err);
  }
  return ExtendTrail(err, call.trailpath(), name);
}

int Truncate(TulmClient* client, const Inode& inode) {
  const TulmClntFileAttr empty = {.mask = TulmClntFileAttr::AttrMaskSize, .fileSize = 0};
  return client->SetAttr(inode.primaryFid(), empty, {.perm = true, .flush = true});
}

// The name is taken, by `*inode` if that is set. It stays open, with the result EEXIST, only as a
// file that the caller may go on writing.
int UseExisting(TulmClient* client, const CreateRequest& request, const TulmClntFileAttr& found,
                InodeRef* inode) {
  int err = EEXIST;
  if (*inode && found.isRegular() && (request.overwrite || request.append)) {
    err = request.overwrite ? Truncate(client, **inode) : 0;
    if (err == 0) return EEXIST;
  } else {
    TRACE(JniCommon, Err, "Create failed for file %s, it already exists %s", request.path,
          found.isDirectory() ? "as a directory" : "");
  }
  if (*inode) client->Close(std::move(*inode));
  return err;
}

int Create(ClientCall& call, const CreateRequest& request, InodeRef* inode) {
  TulmClient* const client = call.client();
  const auto [parent, name] = SplitPath(request.path);
  TRACE(JniCommon, Debug, "start = %s, end = %s", request.path, name);

  StalePathRetry parentRetry(client);
  StalePathRetry createRetry(client);
  TulmClntFileAttr found;
  int err = 0;
  do {
    Fid parentFid;
    if (int parentErr = ResolveParent(call, request, parentRetry, &parentFid)) return parentErr;
    err = client->Create(parentFid, name, request.fattr, inode,
                         {.parent_path = request.path,
                          .respFattr = &found,
                          .exclusive = !request.overwrite && !request.append});
  } while (createRetry.After(err, {parent}));

  if (err == 0)
    TRACE(JniCommon, Debug, "<DuveDadent::create %s, inode %p", request.path, inode->get());
  return err == EEXIST ? UseExisting(client, request, found, inode) : err;
}

int Open(ClientCall& call, std::string_view path, InodeRef* inode) {
  TRACE(JniCommon, Debug, " -- Enter JNI Open -- %s", path);
  const int err = call.client()->Open(path, inode, /*failIfNotRegular=*/true, call.trailpath());
  TRACE(JniCommon, Debug, "-- Exit JNI Open -- %s, inode %p, err %lld", path, inode->get(), err);
  return err;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_vesk_fs_jni_DuveDadent_create(
    JNIEnv* env, jobject, jlong cptr, jstring jpath, jint mask, jint mode, jboolean /*create*/,
    jboolean append, jboolean overwrite, jshort replication, jlong blockSize, jboolean createParent,
    jobject errorValue, jobject userInfo) {
  return Guarded(env, [&]() -> jlong {
    ClientCall call(env, cptr, errorValue, "create");
    const JavaString path(env, jpath);
    if (!call.Given(path, "Create failed, could not get path name")) return 0;
    TRACE(JniCommon, Debug, " -- Enter JNI Create -- %s", path.str());
    const CreateRequest request = {.path = path,
                                   .fattr = {.mask = mask,
                                             .replication = replication,
                                             .chunkSize = static_cast<uint64_t>(blockSize),
                                             .mode = mode},
                                   .append = append != JNI_FALSE,
                                   .overwrite = overwrite != JNI_FALSE,
                                   .createParent = createParent != JNI_FALSE};
    InodeRef inode;
    int err = call.Begin(path, "Create failed, invalid path, NULL string", userInfo);
    if (err == 0) err = Create(call, request, &inode);
    call.Report(err);
    TRACE(JniCommon, Debug, " -- Exit JNI Create -- %s", path.str());
    return HandOutFile(call.owner(), std::move(inode));
  });
}

JNIEXPORT jobject JNICALL Java_com_vesk_fs_jni_DuveDadent_open(JNIEnv* env, jobject, jlong clntPtr,
                                                               jstring jpath, jint /*read_write*/,
                                                               jobject errorValue,
                                                               jobject userInfo) {
  return Guarded(env, [&]() -> jobject {
    ClientCall call(env, clntPtr, errorValue, "open");
    const JavaString path(env, jpath);
    if (!call.Given(path, "Open failed, could not get path name ")) return nullptr;
    InodeRef inode;
    int err = call.Begin(path, "Open failed, invalid path, path name length of 0", userInfo);
    if (err == 0) err = Open(call, path, &inode);
    return call.Report(err) == 0 ? createInodeAttr(env, call.owner(), std::move(inode)).release()
                                 : nullptr;
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni
