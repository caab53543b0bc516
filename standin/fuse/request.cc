#include "standin/fuse/request.h"

#include <unistd.h>

#include <cerrno>

namespace vesk::fs::standin {

Request::Request(fuse_req_t req) : req_(req), mount_(*static_cast<Mount*>(fuse_req_userdata(req))) {
  fusePopulateUid(fs(), requester().uid, requester().gid);
}

Request::AsDaemon::AsDaemon(const Request& request) : request_(request) {
  fusePopulateUid(request_.fs(), geteuid(), getegid());
}

Request::AsDaemon::~AsDaemon() {
  fusePopulateUid(request_.fs(), request_.requester().uid, request_.requester().gid);
}

void Request::ReplyCode(int code) const {
  // The platform's own codes mean nothing to the kernel.
  const bool isErrno = code >= 0 && code <= EHWPOISON;
  fuse_reply_err(req_, isErrno ? code : EIO);
}

void Request::ReplyAttributes(int code, const fuse_file_attr& attr) const {
  if (code != 0) return ReplyCode(code);
  fuse_reply_attr(req_, &attr.stbuf, kCacheSeconds);
}

void Request::ReplyEntry(int code, const Node& node, const fuse_file_attr& attr) const {
  if (code != 0) return ReplyCode(code);
  const fuse_entry_param entry = NewEntry(node, attr);
  if (fuse_reply_entry(req_, &entry) != 0) nodes().Forget(entry.ino, 1);
}

fuse_entry_param Request::NewEntry(const Node& node, const fuse_file_attr& attr) const {
  return {.ino = nodes().Remember(node),
          .attr = attr.stbuf,
          .attr_timeout = kCacheSeconds,
          .entry_timeout = kCacheSeconds};
}

}  // namespace vesk::fs::standin
