#include "jni/common/inode_attributes.h"

#include <tuple>

#include "jni/common/classes.h"
#include "jni/common/open_files.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

constinit JavaConstructor inodeAttrCtor(inodeAttrClass, "(IIIJJZJ)V",
                                        "Could not find InodeAttribute constructor",
                                        JavaConstructor::kTraceAndStderr);

struct InodeAttrFieldsInfo : FieldsInfo<InodeAttrFieldsInfo> {
  Field<jint> FID_InodeAttrCid{this, "cid"};
  Field<jint> FID_InodeAttrCinum{this, "cinum"};
  Field<jint> FID_InodeAttrUniq{this, "uniq"};
  Field<jlong> FID_InodeAttrFileSize{this, "filesize"};
  Field<jlong> FID_InodeAttrChunkSize{this, "chunksize"};
  Field<jboolean> FID_InodeAttrCompress{this, "compress"};
  Field<jlong> FID_InodeAttrFilePtr{this, "filePtr"};
};

}  // namespace

LocalRef<> createInodeAttr(JNIEnv* env, const TulmClient* client, InodeRef inode) {
  if (!inode) return {};
  TRACE(JniCommon, Debug, " -- Enter createInodeAttr -- file: %s", inode->name());
  const Fid& fid = inode->primaryFid();
  const Inode::DataAttrs attrs = inode->dataAttrs();
  TRACE(JniCommon, Debug,
        "createInodeAttr: file: %s, fileSize: %llu, chunkSize: %llu, fid: %llu.%llu.%llu",
        inode->name(), attrs.fileSize, attrs.chunkSize, FID_ARGS(fid));
  LocalRef<> object = inodeAttrCtor.New(env, FID_ARGS(fid), attrs.fileSize, attrs.chunkSize,
                                        attrs.canCompress, ToHandle(inode.get()));
  TRACE(JniCommon, Debug, " -- Exit createInodeAttr -- file: %s", inode->name());
  // Java closes it: closeFile takes the handle back.
  if (object) std::ignore = HandOutFile(client, std::move(inode));
  return object;
}

uint64_t GetInodeAttrFieldIDs(JNIEnv* env, jobject iattr, const Inode& inode) {
  const auto& ids = InodeAttrFieldsInfo::Of(env, iattr);
  const Fid& fid = inode.primaryFid();
  const Inode::DataAttrs attrs = inode.dataAttrs();
  ids.FID_InodeAttrCid.Set(env, iattr, static_cast<jint>(fid.cid));
  ids.FID_InodeAttrCinum.Set(env, iattr, static_cast<jint>(fid.cinum));
  ids.FID_InodeAttrUniq.Set(env, iattr, static_cast<jint>(fid.uniq));
  ids.FID_InodeAttrFileSize.Set(env, iattr, static_cast<jlong>(attrs.fileSize));
  ids.FID_InodeAttrChunkSize.Set(env, iattr, static_cast<jlong>(attrs.chunkSize));
  ids.FID_InodeAttrCompress.Set(env, iattr, attrs.canCompress);
  ids.FID_InodeAttrFilePtr.Set(env, iattr, ToHandle(&inode));
  TRACE(JniCommon, Debug,
        "GetInodeAttrFieldIDs: File %s, Fid: %llu.%llu.%llu, fileSize: %llu, chunkSize: %llu",
        inode.name(), FID_ARGS(fid), attrs.fileSize, attrs.chunkSize);
  return attrs.fileSize;
}

}  // namespace vesk::fs::jni
