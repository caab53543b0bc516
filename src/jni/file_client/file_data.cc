// The natives of DuveDadent that work on an open file. Data stays in the memory of Java's pages.

#include <jni.h>

#include <climits>
#include <optional>
#include <tuple>
#include <vector>

#include "client/fidmap.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "data/blocks.h"
#include "data/page_runs.h"
#include "fileserver.pb.h"
#include "jni/common/client_call.h"
#include "jni/common/error_value.h"
#include "jni/common/fid_text.h"
#include "jni/common/inode_attributes.h"
#include "jni/common/open_files.h"
#include "jni/common/page_fields.h"
#include "jni/support/arrays.h"
#include "jni/support/guarded.h"
#include "jni/support/handles.h"
#include "jni/support/strings.h"
#include "trace/trace.h"
#include "trace/tracer.h"

namespace vesk::fs::jni {
namespace {

// Negative results are taken: they are the complement of a count that ends at the end of the file.
constexpr jint kReadFailed = INT_MAX;
constexpr jint kAdviceDontNeed = 0;

// Java's note of the chunk that it read last.
struct SFidFieldsInfo : FieldsInfo<SFidFieldsInfo> {
  Field<jint> FID_SFidCid{this, "cid"};
  Field<jint> FID_SFidCinum{this, "cinum"};
  Field<jint> FID_SFidUniq{this, "uniq"};
  Field<jlong> FID_SFidOffset{this, "offset"};
};

SecondaryFid LoadSecondaryFid(JNIEnv* env, jobject sFid) {
  if (sFid == nullptr) return {};
  const auto& ids = SFidFieldsInfo::Of(env, sFid);
  return {static_cast<uint64_t>(ids.FID_SFidOffset.Get(env, sFid)),
          FidOf(ids.FID_SFidCid.Get(env, sFid), ids.FID_SFidCinum.Get(env, sFid),
                ids.FID_SFidUniq.Get(env, sFid))};
}

void StoreSecondaryFid(JNIEnv* env, const SecondaryFid& sfid, jobject sFid) {
  if (sFid == nullptr) return;
  const auto& ids = SFidFieldsInfo::Of(env, sFid);
  ids.FID_SFidOffset.Set(env, sFid, static_cast<jlong>(sfid.chunkIdx));
  ids.FID_SFidCid.Set(env, sFid, static_cast<jint>(sfid.fid.cid));
  ids.FID_SFidCinum.Set(env, sFid, static_cast<jint>(sfid.fid.cinum));
  ids.FID_SFidUniq.Set(env, sFid, static_cast<jint>(sfid.fid.uniq));
}

// False for a page without memory, or whose valid bytes lie outside it or outside any file.
bool AppendPage(JNIEnv* env, jobject page, std::vector<FilePage>* pages) {
  const PageFieldsInfo& ids = GetPageFieldIDs(env, page);
  const LocalRef<> bbuf = ids.FID_bbuf.Get(env, page);
  auto* const base =
      static_cast<uint8_t*>(bbuf ? env->GetDirectBufferAddress(bbuf.get()) : nullptr);
  const uint64_t pageId = ids.FID_pageId.Get(env, page);
  const uint32_t validStart = ids.FID_validStart.Get(env, page);
  const uint32_t validLen = ids.FID_validLen.Get(env, page);
  if (base == nullptr || pageId > INT64_MAX / BlockSize ||
      uint64_t{validStart} + validLen > BlockSize) {
    TRACE(JniCommon, Err, "Unusable page %lld, validStart %d, validLen %d", pageId, validStart,
          validLen);
    return false;
  }
  pages->push_back({pageId * BlockSize + validStart, {base + validStart, validLen}});
  return true;
}

// The pages before the first null one. False when one of them is unusable.
bool CollectPages(JNIEnv* env, jobjectArray pageArray, std::vector<FilePage>* pages) {
  const jsize numPages = LengthOf(env, pageArray);
  pages->reserve(numPages);
  for (jsize i = 0; i < numPages; ++i) {
    const LocalRef<> page = ElementOf(env, pageArray, i);
    if (!page) break;
    if (!AppendPage(env, page.get(), pages)) return false;
  }
  return true;
}

bool HoldsData(const Inode& inode) { return inode.valid() && inode.fattr().isRegular(); }

std::string NameOf(const Inode* inode) { return inode != nullptr ? inode->name() : ""; }

// Takes the fid by which a read names a file that is not open, and the servers of its container.
bool TakeParentFid(JNIEnv* env, TulmClient* client, jstring pFidStr, jlongArray ipsArr, Fid* fid) {
  const JavaString text(env, pFidStr);
  if (!text) return true;
  if (createFidFromStr(text.str(), fid) != 0) {
    TRACE(JniCommon, Debug, " -- Exit JNI readRPC -- Invalid pfid %s", text.str());
    return false;
  }
  if (fid->cid != 0) client->AddIpsToCache(fid->cid, ReadLongs(env, ipsArr));
  return true;
}

// Tells Java which file has been read. One that the read has opened becomes Java's to close.
void HandOver(JNIEnv* env, const TulmClient* client, const Inode* given, InodeRef opened,
              jobject errorValue, jobject iattr) {
  const Inode* const inode = opened ? opened.get() : given;
  SetErrorValFilePtr(env, errorValue, inode);
  if (inode != nullptr && iattr != nullptr) GetInodeAttrFieldIDs(env, iattr, *inode);
  if (errorValue != nullptr || iattr != nullptr)
    std::ignore = HandOutFile(client, std::move(opened));
}

int Write(const ClientCall& call, Inode& inode, jobjectArray pageArray) {
  std::vector<FilePage> pages;
  const bool usable = CollectPages(call.env(), pageArray, &pages);
  if (!usable || std::ssize(pages) != LengthOf(call.env(), pageArray)) return -EINVAL;
  return WritePages(call.client(), inode, pages);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_readRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobjectArray pageArray,
    jlong intendReadTillOffset, jobject sFid, jstring pFidStr, jlongArray ipsArr, jstring jfile,
    jobject errorValue, jobject iattr) {
  return Guarded(env, [&] {
    const JavaHandle<TulmClient> clientHandle(clntPtr, kClientHandle, "readRPC");
    if (!clientHandle) return kReadFailed;
    // A read without a file names the file by its directory's fid instead.
    std::optional<ClientFile> held;
    if (filePtr != 0) {
      held.emplace(filePtr, clientHandle, "readRPC");
      if (!*held) return kReadFailed;
    }
    TulmClient* const client = clientHandle.get();
    Inode* const inode = held ? held->get() : nullptr;
    TRACE(JniCommon, Debug, " -- Enter JNI readRPC -- %s", NameOf(inode));
    if (inode != nullptr && !HoldsData(*inode)) {
      TRACE(JniCommon, Debug, " -- Exit JNI readRPC -- %s, Invalid inode", inode->name());
      return kReadFailed;
    }
    std::vector<FilePage> pages;
    if (!CollectPages(env, pageArray, &pages)) return kReadFailed;
    if (pages.empty()) {
      TRACE(JniCommon, Debug, " -- Exit JNI readRPC -- %s, %s", NameOf(inode),
            LengthOf(env, pageArray) == 0 ? "numPages <= 0" : "NULL page");
      return 0;
    }

    const JavaString file(env, jfile);
    SecondaryFid sfid = LoadSecondaryFid(env, sFid);
    ReadArgs args = {.inode = inode,
                     .intendReadTillOffset = static_cast<uint64_t>(intendReadTillOffset),
                     .sfid = &sfid,
                     .file = file.c_str()};
    if (!TakeParentFid(env, client, pFidStr, ipsArr, &args.dirFid)) return 0;

    ReadOutcome outcome;
    const int result = ReadPages(client, args, pages, &outcome);
    TRACE(JniCommon, Debug, " -- Exit JNI readRPC -- %s err = %lld", NameOf(inode), result);
    if (result < 0) return kReadFailed;
    StoreSecondaryFid(env, sfid, sFid);
    HandOver(env, client, inode, std::move(outcome.inode), errorValue, iattr);
    return outcome.eof ? ~result : result;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_writeRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobjectArray pageArray, jlong flushToPos,
    jboolean flushToServer, jobject userInfo) {
  return Guarded(env, [&] {
    const ClientCall call(env, clntPtr, nullptr, "writeRPC");
    if (call.refused()) return -call.refused();
    const ClientFile file(filePtr, call.handle(), "writeRPC");
    if (!file) return -file.error();
    Inode& inode = *file;
    TRACE(JniCommon, Debug, " -- Enter JNI writeRPC -- %s", inode.name());
    if (!HoldsData(inode)) {
      TRACE(JniCommon, Err, "JNI writeRPC, Invalid inode: %llu.%llu.%llu",
            FID_ARGS(inode.primaryFid()));
      return -EINVAL;
    }
    int err = call.ActAs(userInfo);
    if (err == 0) err = Write(call, inode, pageArray);
    if (err == 0) err = flushToServer ? inode.FlushBuffers(flushToPos) : WriteErrorOf(inode);
    TRACE(JniCommon, Debug, " -- Exit JNI writeRPC -- %s", inode.name());
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_flushJniBuffers(JNIEnv* env, jclass,
                                                                       jlong clntPtr, jlong filePtr,
                                                                       jlong flushToPos) {
  return Guarded(env, [&] {
    const JavaHandle<TulmClient> client(clntPtr, kClientHandle, "flushJniBuffers");
    if (!client) return client.error();
    const ClientFile file(filePtr, client, "flushJniBuffers");
    if (!file) return file.error();
    Inode& inode = *file;
    TRACE(JniCommon, Debug, " -- Enter JNI flushJniBuffers -- %s", inode.name());
    const int err = inode.FlushBuffers(flushToPos);
    TRACE(JniCommon, Debug, " -- Exit JNI flushJniBuffers -- %s", inode.name());
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_adviseFile(JNIEnv* env, jclass,
                                                                  jlong clntPtr, jlong filePtr,
                                                                  jint type, jlong offset,
                                                                  jlong count) {
  return Guarded(env, [&] {
    const JavaHandle<TulmClient> client(clntPtr, kClientHandle, "adviseFile");
    if (!client) return client.error();
    const ClientFile file(filePtr, client, "adviseFile");
    if (!file) return file.error();
    if (type != kAdviceDontNeed) return 0;
    TRACE(JniCommon, Debug, " -- Enter JNI advise DONTNEED-- %s", file->name());
    return client->AdviseFile(*file, ADVISE_FILE_DONTNEED, offset, count);
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_closeFile(JNIEnv* env, jclass, jlong clntPtr,
                                                                 jlong filePtr) {
  return Guarded(env, [&] {
    const JavaHandle<TulmClient> client(clntPtr, kClientHandle, "closeFile");
    if (!client) return client.error();
    InodeRef inode;
    if (const int err = TakeBackFile(filePtr, client.get(), "closeFile", &inode)) return err;
    TRACE(JniCommon, Debug, " -- Enter JNI closeFile -- %s", NameOf(inode.get()));
    const int err = client->Close(std::move(inode));
    TRACE(JniCommon, Debug, " -- Exit JNI closeFile -- err %lld", err);
    if (GTrace* const tracer = GT) tracer->Dump(true);
    return err;
  });
}

JNIEXPORT jlong JNICALL Java_com_vesk_fs_jni_DuveDadent_getAttrs(JNIEnv* env, jclass,
                                                                 jlong /*clntPtr*/, jlong filePtr,
                                                                 jobject inoAttr) {
  return Guarded(env, [&]() -> jlong {
    const JavaHandle<Inode> file(filePtr, kFileHandle, "getAttrs");
    if (!file) return -1;
    const Inode* const inode = file.get();
    if (inoAttr == nullptr) {
      TRACE(JniCommon, Err, "getAttrs: null attr for file %s", inode->name());
      return -1;
    }
    return static_cast<jlong>(GetInodeAttrFieldIDs(env, inoAttr, *inode));
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni
