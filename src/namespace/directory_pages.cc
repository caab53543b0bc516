/*
 * Fetches a directory page by page, the cookie of a page's last entry becoming the start of the
 * next request. A factory sets up the request; Next then sends it, checks the reply and moves the
 * cookie on. The caller reads entries() after a successful Next and stops once atEnd() holds.
 * Request and response live in the object and are used again, so the entries of a page must be
 * used or copied before Next is called again.
 */
#include "namespace/directory_pages.h"

#include <algorithm>
#include <cerrno>

#include "client/server_call.h"
#include "namespace/options.h"
#include "namespace/replies.h"

namespace vesk::fs {
namespace {

constexpr uint32_t kMaxPageEntries = 16384;
constexpr uint32_t kFirstPageBytes = 64 << 10;
constexpr uint32_t kMaxPageBytes = 1 << 20;
// The pages of a growing listing are 64 KiB, 256 KiB and 1 MiB, and stay at 1 MiB from then on.
constexpr uint32_t kPageGrowth = 4;

}  // namespace

DirectoryPages::DirectoryPages(TulmClient* client, const Fid& dirFid, std::string_view dirname)
    : client_(client), dirname_(dirname) {
  dirFid.CopyTo(request_.mutable_parent());
  request_.set_cookie(0);
  request_.set_dircount(kMaxPageEntries);
  request_.set_bytecount(kFirstPageBytes);
}

DirectoryPages DirectoryPages::ForListing(TulmClient* client, const Fid& dirFid,
                                          std::string_view dirname, const ReaddirOptions& options) {
  DirectoryPages pages(client, dirFid, dirname);
  pages.request_.set_needrespattrschild(options.needsChildAttrs);
  pages.request_.set_needrespattrsparent(true);
  if (options.showHidden) pages.request_.set_showhidden(true);
  if (options.page) {
    pages.request_.set_cookie(options.page->inCookie);
    pages.request_.set_bytecount(options.page->bufsize);
  }
  // A caller that gave its own buffer size goes on getting pages of that size.
  pages.growing_ = !options.page;
  return pages;
}

DirectoryPages DirectoryPages::ForBatches(TulmClient* client, const Fid& dirFid,
                                          std::string_view dirname) {
  DirectoryPages pages(client, dirFid, dirname);
  pages.request_.set_needrespattrschild(false);
  pages.request_.set_needrespattrsparent(false);
  return pages;
}

int DirectoryPages::Next() {
  if (int err = ServerCall(client_, ReaddirProc, Fid::From(request_.parent()), kRead)
                    .Profile("Readdir name %s", dirname_.c_str())
                    .Send(&request_, &response_)) {
    return err;
  }
  TRACE(Client, Debug, "Readdirplus: resp Dir = %s, eod = %lld, numents = %lld", dirname_, atEnd(),
        entries().size());
  // Tested before the end of the directory is, so that the names on the last page are checked too.
  if (!std::ranges::all_of(entries(), IsEntryName, &ReaddirEnt::name)) return EIO;
  if (atEnd()) return 0;

  if (entries().empty()) return EIO;
  const ReaddirEnt& last = *entries().rbegin();
  // Cookie 0 would start the directory over, and the cookie just sent would bring the same page;
  // either could keep a caller looping.
  if (last.cookie() == 0 || last.cookie() == request_.cookie()) return EIO;
  request_.set_cookie(last.cookie());
  if (growing_) request_.set_bytecount(std::min(request_.bytecount() * kPageGrowth, kMaxPageBytes));
  return 0;
}

// For a C caller a name ends at a zero byte, and could so become "..".
bool IsEntryName(std::string_view name) {
  return !name.empty() && name.find('/') == name.npos && name.find('\0') == name.npos;
}

bool IsDotOrDotDot(std::string_view name) { return name == "." || name == ".."; }

void TraceEntry(const ReaddirEnt& entry) {
  TRACE(Client, Debug, "Readdirplus: Entry name \"%s\" node %llu.%llu.%llu cookie 0x%llx",
        entry.name(), entry.node().cid(), entry.node().cinum(), entry.node().uniq(),
        entry.cookie());
}

}  // namespace vesk::fs
