#pragma once

#include <fuse_lowlevel.h>

#include <climits>
#include <cstring>

#include "standin/fuse/nodes.h"
#include "vesk_fuse.h"

namespace vesk::fs::standin {

// How long the kernel may trust a name or attributes.
inline constexpr double kCacheSeconds = 1;

// The kernel passes longer names on, and the cluster would answer a lookup of one with ENOENT.
inline bool IsTooLong(const char* name) { return strnlen(name, NAME_MAX + 1) > NAME_MAX; }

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
  const fuse_ctx& requester() const { return *fuse_req_ctx(req_); }
  Nodes& nodes() const { return mount_.nodes; }
  fuse_fid FidOf(fuse_ino_t number) const { return nodes().Get(number).fid; }

  // Takes any code of the library's, 0 too.
  void ReplyCode(int code) const;
  // These reply with `code` instead, unless it is 0.
  void ReplyAttributes(int code, const fuse_file_attr& attr) const;
  void ReplyEntry(int code, const Node& node, const fuse_file_attr& attr) const;

  // Counts a lookup, which the caller must take back if the reply does not reach the kernel.
  fuse_entry_param NewEntry(const Node& node, const fuse_file_attr& attr) const;

  // For a change that the kernel has allowed the requester and the cluster leaves to the owner,
  // the thread acts as the daemon itself until the object goes.
  class AsDaemon {
   public:
    explicit AsDaemon(const Request& request);
    ~AsDaemon();
    AsDaemon(const AsDaemon&) = delete;
    AsDaemon& operator=(const AsDaemon&) = delete;

   private:
    const Request& request_;
  };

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
