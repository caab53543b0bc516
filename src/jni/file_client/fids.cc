// The natives of DuveDadent that start from the text of a fid instead of a path.

#include <jni.h>

#include <utility>

#include "client/inode.h"
#include "client/tulm_client.h"
#include "jni/common/client_call.h"
#include "jni/common/fid_text.h"
#include "jni/common/inode_attributes.h"
#include "jni/common/open_files.h"
#include "jni/support/arrays.h"
#include "jni/support/guarded.h"
#include "jni/support/strings.h"
#include "namespace/failure_level.h"
#include "namespace/mkdir.h"
#include "namespace/options.h"
#include "namespace/paths.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

// What the complaints about an argument call it, when it is null and when it is empty.
struct Wording {
  const char* name;
  const char* invalid;
};
constexpr Wording kFid = {"fid", "fid, FID"};
constexpr Wording kParentFid = {"parent fid", "fid, FID"};
constexpr Wording kParentFidOfRemoval = {"parent fid", "parent fid, FID"};
constexpr Wording kFileName = {"filename", "file, file"};
constexpr Wording kDirName = {"dirname", "directory, directory"};

int Require(const char* native, const JavaString& text, const Wording& wording) {
  if (!text) {
    TRACE(JniCommon, Err, "%s failed, could not extract %s", native, wording.name);
  } else if (text.empty()) {
    TRACE(JniCommon, Err, "%s failed, invalid %s name length of 0", native, wording.invalid);
  }
  return text.empty() ? EINVAL : 0;
}

int BeginAt(const ClientCall& call, const JavaString& fidText, jobject userInfo, Fid* fid) {
  if (int err = call.ActAs(userInfo)) return err;
  return createFidFromStr(fidText.str(), fid);
}

// A name in a directory that is given by its fid.
struct Entry {
  Entry(JNIEnv* env, jstring pfidname, jstring jname)
      : parentText(env, pfidname), name(env, jname) {}

  // Checks both texts, takes the user's identity and fills `parent`.
  int Begin(const ClientCall& call, const char* native, const Wording& nameWording,
            jobject userInfo) {
    if (int err = Require(native, parentText, kParentFid)) return err;
    if (int err = Require(native, name, nameWording)) return err;
    return BeginAt(call, parentText, userInfo, &parent);
  }

  const JavaString parentText;
  const JavaString name;
  Fid parent;
};

// A path that ends in "/" makes only its directories.
int CreateBelow(TulmClient* client, Fid parent, std::string_view path, const MkdirOptions& options,
                InodeRef* inode) {
  const auto [directories, name] = SplitPath(path);
  if (name.size() < path.size()) {
    const int err = MkdirsBelow(client, parent, directories, options, &parent);
    if (err != 0 && err != EEXIST) return err;
    if (parent.cid == 0) return ENOTDIR;
    if (name.empty()) return err;
  }
  const TulmClntFileAttr fattr = {
      .mask = options.mask, .chunkSize = options.chunkSize, .mode = options.mode};
  const int err = client->Create(parent, name, fattr, inode, {});
  if (err != 0) client->Close(std::move(*inode));
  return err;
}

int MakeDirectories(TulmClient* client, const Entry& entry, const MkdirOptions& options,
                    Fid* last) {
  std::string_view path = entry.name;
  if (path.ends_with('/')) path.remove_suffix(1);
  const int err = MkdirsBelow(client, entry.parent, path, options, last);
  if (err == 0 || (err == EEXIST && last->cid != 0)) return 0;
  TRACE_AT(Module::JniCommon, LevelOfFailure(err),
           "mkdirsFid failed for fid %s, dir %s, error %lld", entry.parentText.str(),
           entry.name.str(), err);
  return err;
}

int RemoveTree(TulmClient* client, const Entry& entry) {
  std::optional<std::string_view> name;
  if (entry.name) name = entry.name.str();
  const int err = client->Rmdirs(entry.parent, name);
  if (err != 0) {
    TRACE_AT(Module::JniCommon, LevelOfFailure(err), "removeFid failed for %s, error %lld",
             entry.parentText.str(), err);
  }
  return err;
}

}  // namespace

extern "C" {

JNIEXPORT jobject JNICALL Java_com_vesk_fs_jni_DuveDadent_openFid(
    JNIEnv* env, jobject, jlong clntPtr, jstring pfidname, jstring filename, jlongArray ipsArr,
    jobject errorValue, jobject userInfo) {
  return Guarded(env, [&] {
    const ClientCall call(env, clntPtr, errorValue, "openFid");
    Entry file(env, pfidname, filename);
    const std::vector<uint64_t> ips = ReadLongs(env, ipsArr);
    InodeRef inode;
    int err = file.Begin(call, "openFid", kFileName, userInfo);
    if (err == 0) err = call.client()->OpenFid(file.parent, file.name, ips, &inode);
    TRACE(JniCommon, Debug,
          "-- Exit JNI openFid -- parent fid %s, file %s, numIPs %lld, inode %p, err %lld",
          file.parentText.str(), file.name.str(), ips.size(), inode.get(), err);
    call.Report(err);
    return createInodeAttr(env, call.owner(), std::move(inode)).release();
  });
}

JNIEXPORT jobject JNICALL Java_com_vesk_fs_jni_DuveDadent_openFidWithParams(
    JNIEnv* env, jobject, jlong clntPtr, jstring fidname, jlongArray ipsArr, jlong chunkSize,
    jlong fileSize, jobject errorValue, jobject userInfo) {
  return Guarded(env, [&] {
    const ClientCall call(env, clntPtr, errorValue, "openFidWithParams");
    const JavaString fidText(env, fidname);
    Fid fid;
    InodeRef inode;
    int err = Require("openFidWithParams", fidText, kFid);
    if (err == 0) err = BeginAt(call, fidText, userInfo, &fid);
    if (err == 0) {
      err = call.client()->OpenFidWithParams(fid, ReadLongs(env, ipsArr), chunkSize, fileSize,
                                             &inode);
    }
    TRACE(JniCommon, Debug, "-- Exit JNI openFidWithParams -- %s, inode %p, err %lld",
          fidText.str(), inode.get(), err);
    call.Report(err);
    return createInodeAttr(env, call.owner(), std::move(inode)).release();
  });
}

JNIEXPORT jlong JNICALL Java_com_vesk_fs_jni_DuveDadent_createFid(
    JNIEnv* env, jobject, jlong clntPtr, jstring pfidname, jstring filename, jint mask, jint mode,
    jlong chunkSize, jobject errorValue, jobject userInfo) {
  return Guarded(env, [&] {
    const ClientCall call(env, clntPtr, errorValue, "createFid");
    Entry file(env, pfidname, filename);
    const MkdirOptions options = {
        .mask = mask, .mode = mode, .chunkSize = static_cast<uint64_t>(chunkSize)};
    InodeRef inode;
    int err = file.Begin(call, "createFid", kFileName, userInfo);
    if (err == 0) err = CreateBelow(call.client(), file.parent, file.name, options, &inode);
    if (call.Report(err) != 0) {
      TRACE(JniCommon, Err, "createFid failed for pfid %s, file %s", file.parentText.str(),
            file.name.str());
    }
    TRACE(JniCommon, Debug, "-- Exit JNI createFid -- parent fid %s, file %s, inode %p, err %lld",
          file.parentText.str(), file.name.str(), inode.get(), err);
    return HandOutFile(call.owner(), std::move(inode));
  });
}

JNIEXPORT jstring JNICALL Java_com_vesk_fs_jni_DuveDadent_mkdirsFid(
    JNIEnv* env, jobject, jlong clntPtr, jstring pfidname, jstring dirname, jint mask, jint mode,
    jboolean compress, jlong chunkSize, jobject errorValue, jobject userInfo) {
  return Guarded(env, [&] {
    const ClientCall call(env, clntPtr, errorValue, "mkdirsFid");
    Entry dir(env, pfidname, dirname);
    const MkdirOptions options = {.mask = mask,
                                  .mode = mode,
                                  .compress = compress != JNI_FALSE,
                                  .chunkSize = static_cast<uint64_t>(chunkSize)};
    Fid last;
    int err = dir.Begin(call, "mkdirsFid", kDirName, userInfo);
    if (err == 0) err = MakeDirectories(call.client(), dir, options, &last);
    return call.Report(err) == 0 ? NewString(env, last.ToString()).release() : nullptr;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_removeFid(JNIEnv* env, jobject,
                                                                 jlong clntPtr, jstring pfidname,
                                                                 jstring dirname,
                                                                 jobject errorValue,
                                                                 jobject userInfo) {
  return Guarded(env, [&] {
    const ClientCall call(env, clntPtr, errorValue, "removeFid");
    Entry dir(env, pfidname, dirname);
    int err = Require("removeFid", dir.parentText, kParentFidOfRemoval);
    if (err == 0 && dir.name) err = Require("removeFid", dir.name, kDirName);
    if (err == 0) err = BeginAt(call, dir.parentText, userInfo, &dir.parent);
    if (err == 0) err = RemoveTree(call.client(), dir);
    return call.Report(err);
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni
