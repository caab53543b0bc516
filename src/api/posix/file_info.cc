// Attributes in the form that C callers get them.

#include <cstdlib>
#include <span>

#include "api/boundary.h"
#include "api/posix/c_memory.h"
#include "api/posix/path_operations.h"
#include "base/time_units.h"
#include "client/api_identity.h"
#include "client/tulm_client.h"
#include "namespace/paths.h"
#include "trace/trace.h"

namespace vesk::fs::posix {
namespace {

// Zeroed, so that the records can be freed however far they have been filled.
FileInfos NewFileInfos(size_t count) {
  return FileInfos(new hdfsFileInfo[count](), {.count = static_cast<int>(count)});
}

void Fill(const TulmClient& client, std::string name, const TulmClntFileAttr& fattr,
          bool needSlashVesk, hdfsFileInfo* record) {
  if (needSlashVesk) name.insert(0, client.clusterPathSlash());
  record->mKind = fattr.isDirectory() ? kObjectKindDirectory : kObjectKindFile;
  record->mName = MallocText(name);
  record->mLastMod = static_cast<tTime>(fattr.mtime / kMillisPerSecond);
  record->mSize = static_cast<tOffset>(fattr.fileSize);
  record->mReplication = static_cast<short>(fattr.replication);
  record->mBlockSize = static_cast<tOffset>(fattr.chunkSize);
  record->mOwner = NewText(apiCommonGetUserName(fattr.uid));
  record->mGroup = NewText(apiCommonGetGroupName(fattr.gid));
  record->mPermissions = static_cast<short>(fattr.mode);
  record->mLastAccess = static_cast<tTime>(fattr.atime / kMillisPerSecond);
}

}  // namespace

void FileInfoDeleter::operator()(hdfsFileInfo* records) const {
  for (const hdfsFileInfo& record : std::span(records, count)) {
    free(record.mName);
    delete[] record.mOwner;
    delete[] record.mGroup;
  }
  delete[] records;
}

FileInfos createHdfsFileInfo(TulmClient* tulmClnt, std::string_view name,
                             const TulmClntFileAttr& fattr, bool needSlashVesk) {
  FileInfos record = NewFileInfos(1);
  Fill(*tulmClnt, std::string(name), fattr, needSlashVesk, record.get());
  return record;
}

int getattr(TulmClient* tulmClnt, std::string_view name, bool needSlashVesk, FileInfos* info) {
  TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs getattr -- %s", name);
  TulmClntFileAttr fattr;
  const int err = lookupattr(tulmClnt, name, &fattr);
  if (err == 0) *info = createHdfsFileInfo(tulmClnt, name, fattr, needSlashVesk);
  TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs getattr -- %s", name);
  return err;
}

int readdirplus(TulmClient* tulmClnt, std::string_view name, const ReaddirOptions& options,
                bool needSlashVesk, FileInfos* infos) {
  TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs readdirplus -- %s", name);
  std::vector<TulmClntFileAttr> entries;
  if (int err = ReadDirectory("readdirplus", tulmClnt, name, options, &entries)) return err;

  // A listing that silently lacked an entry would be worse than none.
  try {
    FileInfos records = NewFileInfos(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const TulmClntFileAttr& entry = entries[i];
      std::string path = name.empty() ? entry.name : JoinPath(name, entry.name);
      TRACE(LibHdfsApiSupport, Debug, "readdirplus: name = %s, type = %lld", path, entry.fileType);
      Fill(*tulmClnt, std::move(path), entry, needSlashVesk, &records[i]);
    }
    *infos = std::move(records);
  } catch (const std::bad_alloc&) {
    TRACE(LibHdfsApiSupport, Err,
          "readdirplus failed, could not create new object array for dir %s", name);
    return ENOMEM;
  }
  TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs readdirplus -- %s", name);
  return 0;
}

}  // namespace vesk::fs::posix
