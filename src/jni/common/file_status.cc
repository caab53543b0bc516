#include "jni/common/file_status.h"

#include "client/file_attr.h"
#include "client/tulm_client.h"
#include "jni/common/classes.h"
#include "jni/common/type_names.h"
#include "jni/common/user_info.h"
#include "jni/support/strings.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

constinit JavaConstructor JNIFileStatusCtor(
    JNIFileStatusClass,
    "(JZZZIJJJSLjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
    "Ljava/lang/String;ZLjava/lang/String;ZIIILjava/lang/String;IIIIZZILjava/lang/String;"
    "Ljava/lang/String;IIIIIJ)V",
    "Could not find JNIFileStatus constructor", JavaConstructor::kTraceAndStderr);

// The names of what the attributes hold as numbers. One that cannot be made is null.
struct AttributeNames {
  AttributeNames(JNIEnv* env, const TulmClntFileAttr& fattr)
      : owner(GetUserName(env, fattr.uid)),
        group(GetGroupName(env, fattr.gid)),
        compression(GetCompressionName(env, fattr.compressorType)),
        type(GetTypeName(env, fattr.fileType)),
        subType(GetSubTypeName(env, fattr.fileType, fattr.filesubType)) {
    if (!owner) {
      TRACE(JniCommon, Err, "createJNIFileStatus failed, could not get uidstr for uid %llu",
            fattr.uid);
    }
    if (!group) {
      TRACE(JniCommon, Err, "createJNIFileStatus failed, could not get gidstr for gid %llu",
            fattr.gid);
    }
    if (!compression) {
      TRACE(JniCommon, Err,
            "createJNIFileStatus failed, could not get comrpessionTypeStr for compressionType %llu",
            fattr.compressorType);
    }
  }

  LocalRef<jstring> owner, group, compression, type, subType;
};

}  // namespace

LocalRef<> createJNIFileStatus(JNIEnv* env, const TulmClient& clnt, const std::string& pathname,
                               const TulmClntFileAttr& fattr,
                               const std::optional<std::string>& sympath,
                               const StatusNaming& naming) {
  TRACE(JniCommon, Debug, " -- Enter createJNIFileStatus -- ");
  const AttributeNames names(env, fattr);
  const auto path = naming.needSlashVesk ? NewString(env, clnt.clusterPathSlash() + pathname)
                                         : NewString(env, pathname);
  const auto target = NewString(env, sympath ? sympath->c_str() : nullptr);
  const auto authority = NewString(env, naming.auth.empty() ? nullptr : naming.auth.c_str());
  const TulmClntVolAttr link = fattr.volAttr.value_or(TulmClntVolAttr());
  const auto volume = NewString(env, fattr.volAttr ? link.volName.c_str() : nullptr);

  LocalRef<> status = JNIFileStatusCtor.New(
      env, fattr.fileSize, fattr.isDirectory(), fattr.isTable(), fattr.isRegular(),
      static_cast<jshort>(fattr.replication), fattr.chunkSize, fattr.mtime, fattr.atime,
      static_cast<jshort>(fattr.mode), names.owner.get(), names.group.get(),
      authority ? authority.get() : clnt.getAuthority(), target.get(), path.get(),
      fattr.canCompress, names.compression.get(), fattr.hasAce, FID_ARGS(fattr.fid), volume.get(),
      FID_ARGS(link.fid), static_cast<jint>(link.volLinkAttrType), fattr.wireSecurityEnabled,
      fattr.audit, fattr.nlink, names.type.get(), names.subType.get(), FID_ARGS(fattr.parentFid),
      fattr.major, fattr.minor, fattr.nblocks);
  if (status) TRACE(JniCommon, Debug, "Created JNIFileStatus obj");
  TRACE(JniCommon, Debug, " -- Exit createJNIFileStatus -- ");
  return status;
}

}  // namespace vesk::fs::jni
