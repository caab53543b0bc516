#pragma once

#include <fuse_lowlevel.h>

#include "standin/fuse/nodes.h"
#include "vesk_fuse.h"

namespace vesk::fs::standin {

// How long the kernel may trust a name or attributes.
inline constexpr double kCacheSeconds = 1;

// What all requests of a mount share.
struct Mount {
  hdfsFS fs;
  Nodes nodes;
};

// One request of the kernel. Making it gives the thread the identity of the requester. Exactly one
// reply must follow.
class Request {
 public:
  explicit Request(fuse_req_t req);

  hdfsFS fs() const { return mount_.fs; }
  Nodes& nodes() const { return mount_.nodes; }
  fuse_fid FidOf(fuse_ino_t number) const { return nodes().Get(number).fid; }

  // Takes any code of the library's, 0 too.
  void ReplyCode(int code) const;
  // These reply with `code` instead, unless it is 0.
  void ReplyAttributes(int code, const fuse_file_attr& attr) const;
  void ReplyEntry(int code, const Node& node, const fuse_file_attr& attr) const;

  // Counts a lookup, which the caller must take back if the reply does not reach the kernel.
  fuse_entry_param NewEntry(const Node& node, const fuse_file_attr& attr) const;

 private:
  const fuse_req_t req_;
  Mount& mount_;
};

// The two halves of the daemon.
void AddNameOperations(fuse_lowlevel_ops* operations);
void AddFileOperations(fuse_lowlevel_ops* operations);
// Closes the files that the kernel still holds once no request is served any more.
void CloseUnreleasedFiles();

}  // namespace vesk::fs::standin
