// What the operations of this folder do alike with requests and replies. Not for other folders.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "base/errors.h"
#include "client/fid.h"
#include "client/inode_table.h"
#include "common.pb.h"
#include "namespace/failure_level.h"
#include "trace/trace.h"

namespace vesk::fs {

// The unit in which servers report the size of a container.
inline constexpr uint64_t kContainerBlockSize = 8192;

inline void SetToNow(FileTimeMsg* time) {
  uint32_t sec = 0;
  uint32_t husec = 0;
  GetTime(&sec, &husec);
  time->set_sec(sec);
  time->set_husec(husec);
}

// False for a fid that a reply has left out.
inline bool NamesObject(const FidMsg& fid) { return fid.cid() != 0; }

// Caches the attributes that an update has brought; without any, the cached ones are out of date
// and dropped. An open object keeps its inode: it is still there, and its holders go on using it.
inline void RefreshOrInvalidate(InodeTab& itab, const Fid& fid, bool hasAttr, const AttrMsg& attr,
                                AskedAt askedAt = kUpToDate) {
  if (hasAttr) {
    itab.CacheThisInode(fid, attr, askedAt);
  } else {
    itab.Invalidate(fid, /*force=*/false);
  }
}

template <typename Response>
void RefreshParent(InodeTab& itab, const Fid& parent, const Response& response) {
  if (response.has_postparentattr()) itab.CacheThisInode(parent, response.postparentattr());
}

// `sizeInBytes` may be null.
template <typename Response>
void ReportContainerSize(const Response& response, uint64_t* sizeInBytes) {
  if (sizeInBytes != nullptr && response.has_containernumblocks()) {
    *sizeInBytes = response.containernumblocks() * kContainerBlockSize;
  }
}

// `fattr` may be null.
inline void ReportAttributes(const Fid& fid, const AttrMsg& attr, TulmClntFileAttr* fattr) {
  if (fattr == nullptr) return;
  GetAttrFromMsg(attr, fattr);
  fattr->fid = fid;
}

// How traces print a text that was not given.
inline std::string_view OrNil(std::string_view text) { return text.empty() ? "(nil)" : text; }

}  // namespace vesk::fs
