// The file server's procedures for key-value store files. Clients only read their keys.

#include "fileserver.pb.h"
#include "standin/cluster/file_server.h"

namespace vesk::fs::standin {
namespace {

constexpr int kScanPage = 256;

const Node& ReachStore(Call& call, const FidMsg& fid) {
  const Node& store = Reach(call, fid, kRead);
  FailIf(!store.Is(FTKvstore), EINVAL);
  call.caller.Needs(Caller::kRead, store);
  return store;
}

StoreKey ToStoreKey(const Node& store, const KvStoreKey& key) {
  FailIf(key.type() != store.attr.keytype(), EINVAL);
  if (key.type() == VarKey) return {0, key.varkey()};
  return {key.type() == UintKey ? key.intkey() : key.longkey(), {}};
}

void DescribeKey(const Node& store, const StoreKey& key, KvStoreKey* message) {
  message->set_type(store.attr.keytype());
  if (message->type() == UintKey) message->set_intkey(key.first);
  if (message->type() == LongKey) message->set_longkey(key.first);
  if (message->type() == VarKey) message->set_varkey(key.second);
}

void CreateKvstore(Call& call, const CreateKvstoreRequest& request,
                   CreateKvstoreResponse& response) {
  Require(request.sattr().has_mtime(), "the time of the new store");
  MakeEntry(call, request, response, FTKvstore, [](Node& store) {
    if (store.attr.keytype() == InvalidKey) store.attr.set_keytype(VarKey);
  });
}

void KvstoreLookup(Call& call, const KvstoreLookupRequest& request,
                   KvstoreLookupResponse& response) {
  Require(request.has_key(), "a key");
  const Node& store = ReachStore(call, request.fid());
  const auto found = store.keys.find(ToStoreKey(store, request.key()));
  FailIf(found == store.keys.end(), ENOENT);
  response.set_value(found->second);
}

// Both ends belong to the range. An end without a type is an open one.
void KvstoreScan(Call& call, const KvstoreScanRequest& request, KvstoreScanResponse& response) {
  const Node& store = ReachStore(call, request.fid());
  const bool openStart = request.startkey().type() == InvalidKey;
  const bool openEnd = request.endkey().type() == InvalidKey;
  const StoreKey last = openEnd ? StoreKey() : ToStoreKey(store, request.endkey());
  auto next =
      store.keys.lower_bound(openStart ? StoreKey() : ToStoreKey(store, request.startkey()));
  response.set_hasmore(false);
  for (; next != store.keys.end() && (openEnd || next->first <= last); ++next) {
    if (response.kvmsg_size() == std::min(call.cluster.pageLimit, kScanPage)) {
      DescribeKey(store, next->first, response.mutable_cookie());
      response.set_hasmore(true);
      return;
    }
    KvMsg* entry = response.add_kvmsg();
    DescribeKey(store, next->first, entry->mutable_key());
    if (!request.keysonly()) entry->set_value(next->second);
  }
}

}  // namespace

void AddKvStoreProcedures(Service& service) {
  service.Add(CreateKvstoreProc, CreateKvstore);
  service.Add(KvstoreLookupProc, KvstoreLookup);
  service.Add(KvstoreScanProc, KvstoreScan);
}

}  // namespace vesk::fs::standin
