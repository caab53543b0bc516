// The optional arguments and results of TulmClient's namespace operations, meant for designated
// initializers:
//
//   client->LookupFid(path, &fid, {.resolve_last = true, .trailpath = &trail, .fattr = &attr});
//
// Every pointer may be null, and none is kept beyond the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/fid.h"

namespace vesk::fs {

struct TulmClntFileAttr;

// A path that leaves the cluster through a symbolic link gives kErrCrossClusterSymlink, and in
// `*trailpath` the link's target followed by the rest of the path.
struct LookupOptions {
  // Whether a symbolic link at the end of the path is followed.
  bool resolve_last = false;
  // Where the path starts, when not at the root. The path cache is then left alone.
  std::optional<Fid> startFid = {};
  std::string* trailpath = nullptr;
  // Receives the attributes; `valid` stays clear if the server sent none. `volAttr` names a volume
  // link at the end of a path that had to be walked.
  TulmClntFileAttr* fattr = nullptr;
  // Acts for this user instead of the calling thread.
  const char* username = nullptr;
  // Set, and never cleared, when the path was cached and so `fattr` came from GetAttr.
  bool* attrFromCache = nullptr;
};

struct SetAttrOptions {
  // For a truncation: even the file's owner needs the permission to write.
  bool perm = false;
  // Buffered writes go out first, as they always do before a truncation.
  bool flush = false;
  TulmClntFileAttr* retAttr = nullptr;
};

struct CreateOptions {
  // The new object's own full path, for the path cache; empty to cache nothing.
  std::string_view parent_path = {};
  TulmClntFileAttr* respFattr = nullptr;
  // Receives the size of the parent's container, if the server tells it. Not for devices.
  uint64_t* nameSizeInBytes = nullptr;
  // EEXIST fails the caller, rather than handing it the file that is there. Sent again after a try
  // that may have run, such a create that finds its name taken is ETIMEDOUT, unless the entry is
  // still untouched since this request made it. Devices are always made so.
  bool exclusive = false;
};

struct MkdirOptions {
  // AttrMaskCanCompress sends `compress`, and AttrMaskChunkSize sends `chunkSize`.
  int mask = 0;
  int mode = 0777;
  bool compress = true;
  uint64_t chunkSize = 0;
  // For TraverseAndCreateDirs: makes missing ancestors, with owner write and search added.
  bool createIntermediate = false;
  std::string* trailpath = nullptr;
  uint64_t* nameSizeInBytes = nullptr;
  // For Mkdir: the attributes of the directory entry, be it new or old.
  TulmClntFileAttr* childAttr = nullptr;
};

struct ReaddirOptions {
  struct Page {
    uint64_t inCookie = 0;  // 0, or the `offset` of the last record of the page before.
    uint32_t bufsize = 0;   // The limit of the reply in bytes.
  };

  // A volume link is listed as such, with `volAttr`, and not as the root directory it leads to.
  bool showVols = false;
  bool showHidden = false;
  bool dontCacheFids = false;
  bool needsChildAttrs = true;
  // FUSE's way: just this page, "." and ".." included. An empty result is the directory's end.
  std::optional<Page> page = {};
};

struct BlockScanOptions {
  uint64_t offset = 0;
  bool forOffload = false;  // Else for a recall.
  bool includeAllBlocks = false;
};

}  // namespace vesk::fs
