/*
 * Converts a file id to and from its wire message, and to text: cid 3, cinum 16, uniq 2 gives
 * "3.16.2".
 */
#include "client/fid.h"

#include "common.pb.h"

namespace vesk::fs {

Fid Fid::From(const FidMsg& message) { return {message.cid(), message.cinum(), message.uniq()}; }

void Fid::CopyTo(FidMsg* message) const {
  message->set_cid(cid);
  message->set_cinum(cinum);
  message->set_uniq(uniq);
}

std::string Fid::ToString() const {
  return std::to_string(cid) + '.' + std::to_string(cinum) + '.' + std::to_string(uniq);
}

}  // namespace vesk::fs
