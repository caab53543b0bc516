#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/fid.h"
#include "fileserver.pb.h"

namespace vesk::fs {

class TulmClient;
struct ReaddirOptions;

// Reads a directory one reply at a time, for the listings and the recursive deletes. Belongs to one
// operation.
class DirectoryPages {
 public:
  // In both forms `dirname` is only traced. This one asks for ever larger pages, so that a small
  // directory costs one small reply and a large one few.
  static DirectoryPages ForListing(TulmClient* client, const Fid& dirFid, std::string_view dirname,
                                   const ReaddirOptions& options);
  // Small pages, whose entries tell no more than their type.
  static DirectoryPages ForBatches(TulmClient* client, const Fid& dirFid, std::string_view dirname);

  // EIO for a page that leads nowhere, or that has an entry which no directory can hold.
  [[nodiscard]] int Next();

  // The page that Next has brought.
  const auto& entries() const { return response_.ent(); }
  bool atEnd() const { return response_.eod(); }
  // The directory's own attributes as the server had them for the page; null if it sent none.
  const AttrMsg* directoryAttr() const {
    return response_.has_parentattr() ? &response_.parentattr() : nullptr;
  }

 private:
  DirectoryPages(TulmClient* client, const Fid& dirFid, std::string_view dirname);

  TulmClient* client_;
  std::string dirname_;
  bool growing_ = false;
  ReaddirRequest request_;
  ReaddirResponse response_;
};

// Whether `name` can be that of a directory entry, and whether it is "." or "..".
bool IsEntryName(std::string_view name);
bool IsDotOrDotDot(std::string_view name);

void TraceEntry(const ReaddirEnt& entry);

}  // namespace vesk::fs
