// Directory listings.

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "client/fid_cache.h"
#include "client/tulm_client.h"
#include "namespace/directory_pages.h"
#include "namespace/options.h"
#include "namespace/paths.h"
#include "namespace/replies.h"
#include "security.pb.h"

namespace vesk::fs {
namespace {

constexpr size_t kMaxListedName = 255;

bool LacksFid(const ReaddirEnt& entry) { return entry.has_attr() && !NamesObject(entry.node()); }

// Moving the records is a good part of a large listing's cost, and room that stays unused is never
// touched. So the vector grows in few, large steps, as long as the host cannot miss the addresses.
void MakeRoom(std::vector<TulmClntFileAttr>* records, size_t count, bool moreToCome) {
  constexpr size_t kGrowth = 8;
  constexpr size_t kMaxReserved = (64 << 20) / sizeof(TulmClntFileAttr);
  const size_t needed = records->size() + count;
  if (moreToCome && needed > records->capacity()) {
    records->reserve(std::min(needed * kGrowth, kMaxReserved));
  }
}

// Whether the caller may pass through the directory, as the mode bits of the attributes that came
// with the listing say: cached ones may be older than the proof that the entries get. Root and
// access-control expressions may grant more than the bits show; they are left to the servers.
bool CallerMaySearch(TulmClient* client, const AttrMsg* listed) {
  if (listed == nullptr) return false;
  TulmClntFileAttr dir;
  GetAttrFromMsg(*listed, &dir);
  CredentialsMsg caller;
  if (dir.hasAce || dir.mode < 0 || client->AddCredentials(&caller) != 0) return false;
  const auto mode = static_cast<uint32_t>(dir.mode);
  if (caller.uid() == static_cast<uint32_t>(dir.uid)) return (mode & S_IXUSR) != 0;
  if (std::ranges::find(caller.gids(), static_cast<uint32_t>(dir.gid)) != caller.gids().end()) {
    return (mode & S_IXGRP) != 0;
  }
  return (mode & S_IXOTH) != 0;
}

// Turns the entries of one directory into records.
struct Listing {
  void Add(const ReaddirEnt& entry) {
    if (!options.page && IsDotOrDotDot(entry.name())) return;
    TraceEntry(entry);

    TulmClntFileAttr record;
    record.fid = Fid::From(entry.node());
    if (entry.attr().type() == FTVolLink) {
      if (!DescribeVolume(entry, &record)) return;
    } else if (entry.has_attr()) {
      GetAttrFromMsg(entry.attr(), &record);
      if (!options.dontCacheFids && !record.isSymboliclink()) CachePath(entry.name(), record.fid);
    }
    record.name.assign(entry.name(), 0, kMaxListedName);
    record.offset = entry.cookie();
    TRACE(Client, Debug, "Readdirplus: name = %s", record.name);
    records->push_back(std::move(record));
  }

  bool DescribeVolume(const ReaddirEnt& link, TulmClntFileAttr* record) {
    const std::string& volName = link.attr().volname();
    const VolLinkAttributeType type = link.attr().vollinkattr().type();
    TRACE(Client, Debug, "Readdirplus: Vollink for vol %s vtype %lld in Rdplus", volName, type);
    Fid root;
    if (int err = client->GetVolumeRootFidAndAttr(volName, type, &root, record, &dirFid)) {
      TRACE(Client, Err,
            "Failed to fetch attributes for volume %s, error %lldfor fid %llu.%llu.%llu", volName,
            err, FID_ARGS(dirFid));
      return false;
    }
    if (options.showVols) {
      record->setVolAttr(volName, Fid::From(link.node()), type);
      record->fileType = FTVolLink;
    }
    return true;
  }

  // Reading a directory is not the right to reach what is in it, so a caller who may not search
  // the directory gets no entries that would spare it the walk.
  void CachePath(std::string_view name, const Fid& fid) {
    if (provenBy == FidCache::kUnproved) return;
    if (!maySearch) maySearch = CallerMaySearch(client, directoryAttr);
    if (!*maySearch) return;
    path = dirname;
    AppendToPath(&path, name);
    if (path.size() <= kMaxPathLength) {
      client->fidCache().CreateFidCacheEntry(path, walker, fid, provenBy);
    }
  }

  // The entries prove no more than the way to the directory did when the listing began; its cached
  // entry may run out while the pages come in.
  uint64_t DirectoryProof() const {
    // A listing by fid alone has no path to put its entries under.
    if (dirname.empty()) return FidCache::kUnproved;
    return client->fidCache().ProofBelow(dirname, walker, dirFid, WallSeconds());
  }

  TulmClient* const client;
  const Fid dirFid;
  const std::string_view dirname;
  const ReaddirOptions& options;
  std::vector<TulmClntFileAttr>* const records;
  const uint32_t walker = client->PathWalker();
  const uint64_t provenBy = DirectoryProof();
  const AttrMsg* directoryAttr = nullptr;  // As the page being added gives them.
  std::optional<bool> maySearch = {};      // Asked at the first entry to cache.
  std::string path = {};                   // Kept for its memory.
};

}  // namespace

int TulmClient::Readdir(const Fid& dirFid, std::string_view dirname,
                        std::vector<TulmClntFileAttr>* fattrs, const ReaddirOptions& options) {
  auto pages = DirectoryPages::ForListing(this, dirFid, dirname, options);
  Listing listing{this, dirFid, dirname, options, fattrs};
  const size_t sizeBefore = fattrs->size();
  // A single page all of whose entries are left out would pass for the end of the directory.
  const auto hasItsPage = [&] { return options.page && fattrs->size() > sizeBefore; };
  do {
    if (int err = pages.Next()) return err;
    if (std::ranges::any_of(pages.entries(), LacksFid)) return EIO;
    MakeRoom(fattrs, pages.entries().size(), !pages.atEnd() && !options.page);
    listing.directoryAttr = pages.directoryAttr();
    for (const ReaddirEnt& entry : pages.entries()) listing.Add(entry);
  } while (!pages.atEnd() && !hasItsPage());
  TRACE(Client, Debug, "Readdirplus: resp status %lld", 0);
  return 0;
}

}  // namespace vesk::fs
