#include "client/file_attr.h"

#include <sys/stat.h>

#include <cstdint>

#include "base/time_units.h"
#include "common.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr uint64_t kWireUnitsPerMilli = 10;

uint64_t TakeTime(const char* name, const FileTimeMsg& time) {
  const uint64_t millis = FileTimeToMillis(time);
  TRACE(Client, Debug, "%s from server = %llu %llu", name, time.sec(), time.husec());
  TRACE(Client, Debug, "%s in millisec =  %llu", name, millis);
  return millis;
}

void TraceNumbers(const AttrMsg& attr) {
  if (attr.has_mode()) TRACE(Client, Debug, "mode = %llu", attr.mode());
  if (attr.has_uid()) TRACE(Client, Debug, "uid = %llu", attr.uid());
  if (attr.has_gid()) TRACE(Client, Debug, "gid = %llu", attr.gid());
  if (attr.has_size()) TRACE(Client, Debug, "fileSize = %llu", attr.size());
  if (attr.has_chunksize()) TRACE(Client, Debug, "chunkSize = %llu", attr.chunksize());
  if (attr.has_numreplicas()) TRACE(Client, Debug, "replication = %lld", attr.numreplicas());
  if (attr.has_nblocks()) TRACE(Client, Debug, "nblocks = %llu", attr.nblocks());
  if (attr.has_major()) TRACE(Client, Debug, "major number - %d", attr.major());
  if (attr.has_minor()) TRACE(Client, Debug, "minor number - %d", attr.minor());
  if (attr.has_nlink()) TRACE(Client, Debug, "nlink - %d", attr.nlink());
}

}  // namespace

bool TulmClntFileAttr::isRegular() const { return fileType == FTRegular; }
bool TulmClntFileAttr::isDirectory() const { return fileType == FTDirectory; }
bool TulmClntFileAttr::isSymboliclink() const { return fileType == FTSymlink; }
bool TulmClntFileAttr::isVolLink() const { return fileType == FTVolLink; }
bool TulmClntFileAttr::isKvstore() const { return fileType == FTKvstore; }
bool TulmClntFileAttr::isDevice() const { return fileType == FTDevice; }
bool TulmClntFileAttr::isTable() const { return isKvstore() && filesubType == FSTKvTable; }
bool TulmClntFileAttr::isSetUid() const { return (mode & S_ISUID) != 0; }
bool TulmClntFileAttr::isSetGid() const { return (mode & S_ISGID) != 0; }

void GetAttrFromMsg(const AttrMsg& attr, TulmClntFileAttr* fattr) {
  if (attr.has_type()) fattr->fileType = attr.type();
  if (attr.has_subtype()) fattr->filesubType = attr.subtype();
  if (attr.has_parent()) fattr->parentFid = Fid::From(attr.parent());
  if (attr.has_mode()) fattr->mode = static_cast<int32_t>(attr.mode());
  if (attr.has_uid()) fattr->uid = static_cast<int32_t>(attr.uid());
  if (attr.has_gid()) fattr->gid = static_cast<int32_t>(attr.gid());
  if (attr.has_size()) fattr->fileSize = attr.size();
  if (attr.has_keytype()) fattr->keytype = attr.keytype();
  if (attr.has_hasace()) fattr->hasAce = attr.hasace();
  if (attr.has_cancompress()) fattr->canCompress = attr.cancompress();
  if (attr.has_compressortype())
    fattr->compressorType = static_cast<uint8_t>(attr.compressortype());
  if (attr.has_wiresecurityenabled()) fattr->wireSecurityEnabled = attr.wiresecurityenabled();
  if (attr.has_chunksize()) fattr->chunkSize = attr.chunksize();
  if (attr.has_numreplicas()) fattr->replication = static_cast<int32_t>(attr.numreplicas());
  if (attr.has_nblocks()) fattr->nblocks = attr.nblocks();
  if (attr.has_audit()) fattr->audit = attr.audit();
  if (attr.has_major()) fattr->major = attr.major();
  if (attr.has_minor()) fattr->minor = attr.minor();
  if (attr.has_nlink()) fattr->nlink = static_cast<int32_t>(attr.nlink());
  if (TRACE_ENABLED(Client, Debug)) TraceNumbers(attr);

  if (attr.has_ctime()) fattr->ctime = TakeTime("ctime", attr.ctime());
  if (attr.has_mtime()) fattr->mtime = TakeTime("mtime", attr.mtime());
  if (attr.has_atime()) fattr->atime = TakeTime("atime", attr.atime());
  fattr->valid = true;
}

uint64_t FileTimeToMillis(const FileTimeMsg& time) {
  return time.sec() * kMillisPerSecond + time.husec() / kWireUnitsPerMilli;
}

bool IsStorableSecond(int64_t seconds) { return seconds >= 0 && seconds <= int64_t{UINT32_MAX}; }

void MillisToFileTime(uint64_t millis, FileTimeMsg* time) {
  time->set_sec(static_cast<uint32_t>(millis / kMillisPerSecond));
  time->set_husec(static_cast<uint32_t>(millis % kMillisPerSecond * kWireUnitsPerMilli));
}

}  // namespace vesk::fs
