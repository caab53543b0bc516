// The two ways in which the path operations get from a path to the object that they act on.
#pragma once

#include <string>
#include <string_view>

#include "api/posix/cluster_hop.h"
#include "client/fid.h"
#include "client/file_attr.h"
#include "client/tulm_client.h"
#include "namespace/options.h"
#include "namespace/paths.h"

namespace vesk::fs::posix {

// Tells the callers' traces which half of WithObject failed.
struct Outcome {
  int err = 0;
  bool found = false;

  bool lookupFailed() const { return err != 0 && !found; }
  bool actionFailed() const { return err != 0 && found; }
};

// Looks a path up, in whichever cluster it ends, and runs `action(TulmClient*, std::string_view
// path, const Fid&)` there, with `options.fattr` filled. An action that finds the fid stale gets
// one more round.
template <typename Action>
Outcome WithObject(TulmClient* tulmClnt, std::string_view name, LookupOptions options,
                   Action action) {
  Outcome outcome;
  outcome.err = AcrossClusters(
      tulmClnt, name, [&](TulmClient* client, std::string_view path, std::string* trailpath) {
        options.trailpath = trailpath;
        StalePathRetry retry(client);
        int err = 0;
        do {
          Fid fid;
          err = client->LookupFid(path, &fid, options);
          outcome.found = err == 0;
          if (err == 0 && options.fattr != nullptr && !options.fattr->valid) {
            err = client->GetAttr(fid, options.fattr);
          }
          if (err == 0) err = action(client, path, fid);
        } while (outcome.found && retry.After(err, {path}));
        return err;
      });
  return outcome;
}

// A name in a directory that exists. The name itself need not.
struct DirectoryEntry : ClusterPath {
  std::string_view name() const { return SplitPath(path).name; }
  std::string_view parentPath() const { return SplitPath(path).parent; }

  // Whether the name stands for an entry of the directory, and not for it or its parent.
  bool isRealName() const { return !name().empty() && name() != "." && name() != ".."; }

  // Drops the entry's path and its directory's from the path cache. Unlike DeletePathFromCache this
  // leaves open files alone, since it is not known which of the paths was at fault.
  void Forget() const;

  Fid parentFid;
};

// Walks all of a path but its last name, to whichever cluster that leads.
[[nodiscard]] int FindEntry(TulmClient* tulmClnt, std::string_view name, DirectoryEntry* entry);

}  // namespace vesk::fs::posix
