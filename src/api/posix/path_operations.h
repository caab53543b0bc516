// The operations on absolute paths that the C file interface and the FUSE entry points share.
//
// Each returns 0 or a positive error code. Unless said otherwise it follows the path into other
// clusters, and walks it afresh, once, when what the path cache knew has gone stale. They hold no
// lock of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/fid.h"
#include "client/file_attr.h"
#include "data/inode_plus.h"
#include "hdfs.h"
#include "namespace/options.h"

namespace vesk::fs::posix {

// ---- Streams (open.cc) ----
//
// A stream belongs to the client of the cluster where its path ended, `stream->client()`. It knows
// its user, but has no cache yet and its access has not been checked.

[[nodiscard]] int open(TulmClient* tulmClnt, hdfsStreamType type, std::string_view name,
                       std::unique_ptr<InodePlus>* stream);

struct NewFile {
  int mask = 0;  // AttrMaskChunkSize sends `blockSize`.
  int mode = 0;  // Of missing parents too.
  // Empties a regular file that exists, in place of failing with EEXIST.
  bool overwrite = false;
  // Fails with EEXIST when the name is taken, and so is not sure of it after a lost reply.
  bool exclusive = false;
  short replication = 0;
  uint64_t blockSize = 0;
  uint64_t* nameSizeInBytes = nullptr;
  // Makes this device node instead of a file, and no stream.
  const TulmClntFileAttr* dev_attr = nullptr;
};

// Makes a file and its missing parents. There is no stream after a failure, EEXIST included. The
// caller sets the stream's type.
[[nodiscard]] int create(TulmClient* tulmClnt, std::string_view name, const NewFile& file,
                         std::unique_ptr<InodePlus>* stream);

// Empties an open file, if the caller may write to it.
[[nodiscard]] int truncate(Inode& inode);

// ---- Attributes (attributes.cc) ----

// Of a final symbolic link itself. The size counts what this process has yet to send, and
// `fattr->fid` is filled. Without `fattr` it is a test for existence.
[[nodiscard]] int lookupattr(TulmClient* tulmClnt, std::string_view name, TulmClntFileAttr* fattr);
[[nodiscard]] int lookupattr(TulmClient* tulmClnt, std::string_view name);

// Changes what `changes.mask` selects. Only a change of mode follows a final symbolic link.
[[nodiscard]] int setattr(TulmClient* tulmClnt, std::string_view name,
                          const TulmClntFileAttr& changes);

// In bytes; 0 after any failure.
uint64_t getNameContainerSize(TulmClient* tulmClnt, std::string_view path);

// ---- Records for C callers (file_info.cc) ----

// Frees as many records as the array was made with, which it keeps in front of them.
struct FileInfoDeleter {
  void operator()(hdfsFileInfo* records) const;
};
using FileInfos = std::unique_ptr<hdfsFileInfo[], FileInfoDeleter>;

// The number of records of an array made here; 0 for null.
size_t FileInfoCount(const hdfsFileInfo* records);

// With `needSlashVesk`, here and below, "/vesk/CLUSTER/" is put before each name.
FileInfos createHdfsFileInfo(TulmClient* tulmClnt, std::string_view name,
                             const TulmClntFileAttr& fattr, bool needSlashVesk);
[[nodiscard]] int getattr(TulmClient* tulmClnt, std::string_view name, bool needSlashVesk,
                          FileInfos* info);
[[nodiscard]] int readdirplus(TulmClient* tulmClnt, std::string_view name,
                              const ReaddirOptions& options, bool needSlashVesk, FileInfos* infos);

// ---- Directories (directories.cc) ----

// Makes a directory and its missing parents; one that exists is success. Of `options`, only `mask`,
// `mode`, `compress`, `chunkSize` and `nameSizeInBytes` count.
[[nodiscard]] int mkdirs(TulmClient* tulmClnt, std::string_view name, MkdirOptions options);

// Follows a final symbolic link. `caller` is the name that failures are traced under.
[[nodiscard]] int ReadDirectory(const char* caller, TulmClient* tulmClnt, std::string_view name,
                                const ReaddirOptions& options,
                                std::vector<TulmClntFileAttr>* entries);

// ---- Links (links.cc) ----

// What a table shows as its target when it passes for a symbolic link.
std::string TableLinkText(const Fid& table);

[[nodiscard]] int readlink(TulmClient* tulmClnt, std::string_view path, std::string* target);

// These two stay in the client's cluster. `mask` and `mode` are those of the parents that are made.
[[nodiscard]] int createSymlink(TulmClient* tulmClnt, std::string_view target,
                                std::string_view linkname, bool createParent, int mask, int mode);
// A `dstp` that is a directory receives the link under the source's name.
[[nodiscard]] int createHardlink(TulmClient* tulmClnt, std::string_view srcp,
                                 std::string_view dstp);

// ---- Renaming and removing (rename.cc, remove.cc) ----

// Into a `dstp` that is a directory; in place of one that is a regular file. Paths that end in
// different clusters give kErrCrossClusterSymlink.
[[nodiscard]] int rename(TulmClient* tulmClnt, std::string_view srcp, std::string_view dstp);

// Whether a directory is marked for delete, and so takes part in no rename. `role` is for the
// trace.
bool IsDoomedParent(TulmClient* client, const char* role, const Fid& directory);

// EINVAL for a path that ends in "/".
[[nodiscard]] int remove(TulmClient* tulmClnt, std::string_view name, bool recursive);

// Empties a directory of the client's own cluster, a batch at a time. The directory itself stays.
[[nodiscard]] int removeRecursive(TulmClient* tulmClnt, std::string_view path);

// ---- Placement (block_hosts.cc) ----

void freeHosts(char*** blockHosts);

struct BlockHostsDeleter {
  void operator()(char*** blockHosts) const { freeHosts(blockHosts); }
};
// For each chunk, the names of its hosts. Both levels end with null.
using BlockHosts = std::unique_ptr<char**[], BlockHostsDeleter>;

// With `usePrimaryFid` the first 64 KiB count as a chunk of their own. A file that ends at or
// before `start` gives 0 and no hosts.
[[nodiscard]] int getBlockInfo(TulmClient* tulmClnt, std::string_view name, uint64_t start,
                               uint64_t len, bool usePrimaryFid, BlockHosts* blockHosts);

}  // namespace vesk::fs::posix
