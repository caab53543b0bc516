// Attributes in the form that C callers get them.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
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

// Stands before the records, so that they are freed as made whatever count a caller gives back.
struct alignas(hdfsFileInfo) alignas(std::max_align_t) RecordsHead {
  size_t count;
};

RecordsHead* HeadOf(const hdfsFileInfo* records) {
  return reinterpret_cast<RecordsHead*>(const_cast<hdfsFileInfo*>(records)) - 1;
}

// Zeroed, so that the records can be freed however far they have been filled. An empty array has
// an address of its own too: room for one record, so that its address, which is its handle, lies
// within its own memory and not at the start of the next object's, which may be another handle.
FileInfos NewFileInfos(size_t count) {
  void* memory =
      ::operator new(sizeof(RecordsHead) + std::max<size_t>(count, 1) * sizeof(hdfsFileInfo));
  auto* records = reinterpret_cast<hdfsFileInfo*>(new (memory) RecordsHead{count} + 1);
  std::uninitialized_value_construct_n(records, count);
  return FileInfos(records);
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
  for (const hdfsFileInfo& record : std::span(records, FileInfoCount(records))) {
    free(record.mName);
    delete[] record.mOwner;
    delete[] record.mGroup;
  }
  ::operator delete(HeadOf(records));
}

size_t FileInfoCount(const hdfsFileInfo* records) {
  return records == nullptr ? 0 : HeadOf(records)->count;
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
