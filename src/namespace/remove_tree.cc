// The recursive deletes.

#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "base/errors.h"
#include "client/tulm_client.h"
#include "namespace/directory_pages.h"
#include "namespace/options.h"
#include "namespace/paths.h"
#include "namespace/replies.h"

namespace vesk::fs {
namespace {

enum class Reading { kWhole, kBatched };

// Removes a tree depth first. The open directories are kept on the heap, since a tree may be
// deeper than the caller's stack.
class TreeRemoval {
 public:
  TreeRemoval(TulmClient* client, Reading reading)
      : client_(client), batched_(reading == Reading::kBatched) {}

  int Run(const Fid& parent, std::optional<std::string_view> name) {
    // No such name can be removed in the end, but a directory would have been emptied by then.
    if (name && (!IsEntryName(*name) || IsDotOrDotDot(*name))) return EINVAL;

    int err = Enter(parent, name.value_or(""));
    while (err == 0 && !open_.empty()) err = Step(open_.back());
    for (; !open_.empty(); open_.pop_back()) TraceEntryFailure(open_.back(), err);
    return err;
  }

 private:
  struct Entry {
    std::string name;
    bool isDirectory;
  };

  struct Directory {
    Fid parent;
    std::string name;  // Empty for one that is to stay; `fid` is then `parent`.
    Fid fid;
    DirectoryPages pages;
    std::deque<Entry> entries = {};  // Read and not yet removed. The first is being worked on.
  };

  int Step(Directory& directory) {
    if (directory.entries.empty()) {
      if (directory.pages.atEnd()) return Leave();
      return TraceReadFailure(directory.parent, directory.name, Read(directory));
    }
    const Entry& entry = directory.entries.front();
    if (entry.isDirectory) return Enter(directory.fid, entry.name);

    TRACE(Client, Debug, "Unlink: File %s in fid %llu.%llu.%llu", entry.name,
          FID_ARGS(directory.fid));
    if (int err = client_->Unlink(directory.fid, entry.name, /*seen=*/true)) return err;
    directory.entries.pop_front();
    return 0;
  }

  int Enter(const Fid& parent, std::string_view name) {
    TRACE(Client, Debug, "%s : Dir %s, ParentFid %llu.%llu.%llu",
          batched_ ? "Rmdirsbatched" : "rmdirs", name, FID_ARGS(parent));
    StalePathRetry retry(client_);
    int err = 0;
    do {
      Fid fid = parent;
      if (int lookupErr = name.empty() ? 0 : FindDirectory(parent, name, &fid)) {
        TRACE_AT(Module::Client, LevelOfFailure(lookupErr),
                 "%s failed for dir %s, Lookup rpc error %s(%lld) fid %llu.%llu.%llu",
                 batched_ ? "Rmdirsbatched" : "Rmdirs", name, STRERROR(lookupErr), lookupErr,
                 FID_ARGS(parent));
        return lookupErr;
      }
      Directory directory{parent, std::string(name), fid, PagesOf(fid, name)};
      err = Read(directory);
      if (err == 0) open_.push_back(std::move(directory));
    } while (!name.empty() && retry.After(err, {name}));
    return TraceReadFailure(parent, name, err);
  }

  // What lies behind a link of either kind is no part of the tree.
  int FindDirectory(const Fid& parent, std::string_view name, Fid* fid) {
    TulmClntFileAttr fattr;
    if (int err = client_->LookupFid(name, fid, {.startFid = parent, .fattr = &fattr})) return err;
    if (fattr.volAttr) return ENOTDIR;
    if (int err = fattr.valid ? 0 : client_->GetAttr(*fid, &fattr)) return err;
    return fattr.isDirectory() ? 0 : ENOTDIR;
  }

  DirectoryPages PagesOf(const Fid& fid, std::string_view name) const {
    return batched_ ? DirectoryPages::ForBatches(client_, fid, name)
                    : DirectoryPages::ForListing(client_, fid, name, {});
  }

  int Read(Directory& directory) const {
    do {
      if (int err = directory.pages.Next()) return err;
      for (const ReaddirEnt& entry : directory.pages.entries()) {
        if (IsDotOrDotDot(entry.name())) continue;
        TraceEntry(entry);
        directory.entries.push_back({entry.name(), entry.attr().type() == FTDirectory});
      }
    } while (!batched_ && !directory.pages.atEnd());
    return 0;
  }

  int Leave() {
    const Directory emptied = std::move(open_.back());
    open_.pop_back();
    if (emptied.name.empty()) return 0;
    if (int err = client_->Rmdir(emptied.parent, emptied.name, /*seen=*/true)) return err;
    if (!open_.empty()) open_.back().entries.pop_front();
    return 0;
  }

  // Returns `err`, which may be 0.
  int TraceReadFailure(const Fid& parent, std::string_view name, int err) const {
    if (err == 0) return 0;
    if (batched_) {
      TRACE_AT(Module::Client, LevelOfFailure(err),
               "Rmdirsbatched readdir failed for dir %s rpc error %s(%lld) fid %llu.%llu.%llu",
               name, STRERROR(err), err, FID_ARGS(parent));
    } else {
      TRACE(Client, Err,
            "Rmdirs failed for dir %s,Readdirplus rpc error %s(%lld) fid %llu.%llu.%llu", name,
            STRERROR(err), err, FID_ARGS(parent));
    }
    return err;
  }

  void TraceEntryFailure(const Directory& directory, int err) const {
    if (directory.entries.empty()) return;
    const std::string& name = directory.entries.front().name;
    if (batched_) {
      TRACE(Client, Err, "Rmdirs parent %llu.%llu.%llu unlink failed for entry %serror %s(%lld)",
            FID_ARGS(directory.parent), name, STRERROR(err), err);
    } else {
      TRACE(Client, Err, "Rmdirs failed for dir/file %s, rpc error %lld fid %llu.%llu.%llu", name,
            err, FID_ARGS(directory.parent));
    }
  }

  TulmClient* const client_;
  const bool batched_;
  std::deque<Directory> open_;  // From the top of the tree down.
};

}  // namespace

int TulmClient::Rmdirs(const Fid& parentFid, std::optional<std::string_view> name) {
  return TreeRemoval(this, Reading::kWhole).Run(parentFid, name);
}

int TulmClient::RmdirsBatched(const Fid& parentFid, std::optional<std::string_view> name) {
  return TreeRemoval(this, Reading::kBatched).Run(parentFid, name);
}

}  // namespace vesk::fs
