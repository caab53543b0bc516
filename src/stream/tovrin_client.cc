/*
 * Manages the connections and open streams behind the streams clients. A default cluster is shared
 * by the whole process and counted by client: a constructor connects it when there is none, and
 * the last CloseClient leaves it. Each client also keeps its own clusters and a cache of
 * reference-counted streams under `openStreamMutex_`. OpenStream goes from name to cache, then
 * cluster, then table, and returns a reference that CloseStream gives back. Tables are opened and
 * closed outside that mutex, so a slow server does not block other callers.
 */
#include "stream/tovrin_client.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/errors.h"
#include "base/guid.h"
#include "base/no_destructor.h"
#include "client/tulm_client.h"
#include "cluster/cluster_conf.h"
#include "dbserver_schema.pb.h"
#include "stream/cluster_seam.h"
#include "tovrinserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr uint64_t kNameHashSeed = 0x7fffffff;

// What all streams clients of the process share.
struct ProcessState {
  // Taken before any client's `openStreamMutex_`.
  Mutex tovrinInitMutex;
  // Counts clients not yet closed, including those made while the default cluster could not be
  // reached, so that each first CloseClient has one count to take off.
  int32_t tovrinTulmClientRefCnt GUARDED_BY(tovrinInitMutex) = 0;
  // Connected by a client made while there is none, and left when the last client closes.
  std::atomic<TulmClient*> tovrinDefaultTulmClient = nullptr;
  // Called by the last client to close, and only if that call brings a JNIEnv.
  void (*releaseJavaCache)(JNIEnv* env) GUARDED_BY(tovrinInitMutex) = nullptr;

  // Read by every normalization; written only while no stream is open.
  Mutex prefixMutex;
  // Empty while there is no default cluster; GetNormalizedStreamName then leaves names as they
  // are.
  std::string tovrinDefaultClusterPrefix GUARDED_BY(prefixMutex);
};

// Never destroyed, so a client closed during process exit still finds its mutexes and count.
ProcessState& State() {
  static NoDestructor<ProcessState> state;
  return *state;
}

void LeaveCluster(TulmClient* client) {
  if (const auto leave = streamClusterSeam().leaveCluster) leave(client);
}

}  // namespace

uint64_t TovrinStrRefHashFunction(StringRef name) {
  return MurmurHash64A(AsBytes(name), kNameHashSeed);
}

// Two null pointers do not count as equal.
bool StringRefEquals(const StringRef* a, const StringRef* b) {
  return a != nullptr && b != nullptr && *a == *b;
}

// Different fids may share a value: cid 5 with cinum 7 and cid 6 with cinum 6 both give 12.
// FidEquals has to tell them apart.
uint32_t TovrinHashFid(const Fid& fid) { return fid.cid + fid.cinum; }

bool FidEquals(const Fid* a, const Fid* b) { return a != nullptr && b != nullptr && *a == *b; }

const TovrinInternalDefaults& TovrinDefaults() {
  WarmTovrinDefaults();
  static NoDestructor<TovrinInternalDefaults> defaults;
  return *defaults;
}

const TovrinKeyFormat& TovrinSharedKeyFormat() {
  static NoDestructor<TovrinInternalDefaults> defaults;
  // Built on the defaults declared just above, which must come first; neither is ever destroyed,
  // so the pointer stays good.
  static NoDestructor<TovrinKeyFormat> keyFormat(defaults.get());
  return *keyFormat;
}

void SetTovrinJavaCacheRelease(void (*release)(JNIEnv* env)) {
  ProcessState& state = State();
  MutexLock lock(state.tovrinInitMutex);
  state.releaseJavaCache = release;
}

// ---- Open streams ----

TovrinStreamInfo::TovrinStreamInfo(StringRef streamName, InodeRef inode, TulmClient* client)
    : streamName_(streamName), inode_(std::move(inode)), tulmclient_(client) {}

// Runs when the last reference goes, and closes the table through the cluster client, which must
// still be connected.
TovrinStreamInfo::~TovrinStreamInfo() {
  if (inode_) (void)tulmclient_->Close(std::move(inode_), true);
}

// ---- The client ----

TovrinClient::TovrinClient(const TovrinConfig* config, int32_t magic, JNIEnv* env)
    : TovrinMagic(magic),
      defaults_(std::make_unique<TovrinInternalDefaults>()),
      keyFormat_(std::make_unique<TovrinKeyFormat>(defaults_.get())),
      config_(config != nullptr ? std::make_unique<TovrinConfig>(*config)
                                : std::make_unique<TovrinConfig>()) {
  ProcessState& state = State();
  // Counting this client and setting up the default cluster in one hold keeps a closing last
  // client from clearing the default between the two.
  MutexLock lock(state.tovrinInitMutex);
  // Counted before the early returns below, since CloseClient takes one off however far this
  // constructor got.
  ++state.tovrinTulmClientRefCnt;
  if (state.tovrinDefaultTulmClient.load(std::memory_order_acquire) != nullptr) return;

  // While the default cluster stays connected, the options of later clients are not passed on.
  const StreamClusterSeam& seam = streamClusterSeam();
  if (seam.setClientOptions == nullptr || seam.connectDefault == nullptr) return;
  // The options go in before the connect, so that the connection is made with them.
  seam.setClientOptions(env, config_->rpcTimeout(), config_->hardMount());
  TulmClient* client = seam.connectDefault();
  if (client == nullptr) {
    // The client goes on without a default cluster; the next one to be made tries again.
    TRACE(StreamsClient, Err, "Cannot open default cluster, %s", STRERROR(errno));
    TraceUnreadableClusterList();
    return;
  }
  {
    // Entered in `openTulmClients_` but not in `joined_`: the default cluster belongs to the
    // process, and this client's close must not leave it while others use it.
    MutexLock streamsLock(openStreamMutex_);
    openTulmClients_.emplace(client->clusterName(), client);
  }
  std::string prefix = std::string(clusterfullpathprefix) + client->clusterName();
  TRACE(StreamsClient, Info, "Opening default cluster (%s) prefix (%s) tulmclient (%p)",
        client->clusterName().c_str(), prefix.c_str(), static_cast<void*>(client));
  {
    MutexLock prefixLock(state.prefixMutex);
    state.tovrinDefaultClusterPrefix = std::move(prefix);
  }
  // Published last, so a thread that sees the client also finds the prefix set.
  state.tovrinDefaultTulmClient.store(client, std::memory_order_release);
}

TovrinClient::~TovrinClient() { CloseClient(nullptr); }

// Empties the caches under the lock and does the slow closing after it. The order matters: streams
// close their tables through the cluster clients, so they go before the clusters are left.
void TovrinClient::CloseClient(JNIEnv* env) {
  std::vector<TovrinStreamInfo*> unreferenced;
  std::vector<TulmClient*> joined;
  {
    MutexLock lock(openStreamMutex_);
    // Makes a second call, such as the destructor's after an explicit close, harmless; without it
    // the process count would drop twice.
    if (closed_) return;
    closed_ = true;
    for (auto& [name, sinfo] : openStreams_) {
      // A stream still in use by a caller survives this and is deleted by that caller's
      // CloseStream.
      if (sinfo->DecRefCount()) unreferenced.push_back(sinfo);
    }
    openStreams_.clear();
    openFids_.clear();
    openTulmClients_.clear();
    joined.swap(joined_);
  }
  // Closing a table may send its last puts: never under the lock.
  for (TovrinStreamInfo* sinfo : unreferenced) delete sinfo;

  for (TulmClient* client : joined) LeaveCluster(client);

  ProcessState& state = State();
  TulmClient* defaultClient = nullptr;
  {
    MutexLock lock(state.tovrinInitMutex);
    if (--state.tovrinTulmClientRefCnt != 0) return;
    // Runs with `tovrinInitMutex` held, so the callback must not make or close a streams client.
    if (env != nullptr && state.releaseJavaCache != nullptr) state.releaseJavaCache(env);
    // Cleared in the same hold as the count, so a client made right after this finds no default
    // and connects anew.
    defaultClient = state.tovrinDefaultTulmClient.exchange(nullptr, std::memory_order_acq_rel);
    MutexLock prefixLock(state.prefixMutex);
    state.tovrinDefaultClusterPrefix.clear();
  }
  // Leaving may free the client, which joins its threads: under no lock of this layer.
  if (defaultClient != nullptr) LeaveCluster(defaultClient);
}

// Null when there is no default cluster. The pointer carries no reference: it is good only while
// some client remains open.
TulmClient* TovrinClient::GetDefaultTulmClient(JNIEnv* /*env*/) {
  return State().tovrinDefaultTulmClient.load(std::memory_order_acquire);
}

std::string TovrinClient::GetDefaultClusterPrefixInfo() {
  ProcessState& state = State();
  MutexLock lock(state.prefixMutex);
  return state.tovrinDefaultClusterPrefix;
}

// Cuts the default cluster's prefix so that both spellings of a stream share one cache entry, and
// returns the number of bytes cut. With a prefix of 8 bytes, prefix + "/a/b" gives "/a/b" and 8.
// The result points into `streamName`.
uint32_t TovrinClient::GetNormalizedStreamName(StringRef streamName, StringRef* normalizedName) {
  ProcessState& state = State();
  MutexLock lock(state.prefixMutex);
  const StringRef prefix = state.tovrinDefaultClusterPrefix;
  // The slash test keeps a cluster whose name merely begins with the default's from matching, and
  // the size test leaves the prefix alone, or with just a slash, uncut.
  if (!prefix.empty() && streamName.size() > prefix.size() + 1 && streamName.starts_with(prefix) &&
      streamName[prefix.size()] == '/') {
    *normalizedName = streamName.substr(prefix.size());
    return static_cast<uint32_t>(prefix.size());
  }
  *normalizedName = streamName;
  return 0;
}

uint32_t TovrinClient::GetIndexOfStreamPath(StringRef streamName) {
  if (!streamName.starts_with(clusterfullpathprefix)) return 0;
  // Unlike normalization this accepts any cluster. The search starts behind the prefix, so its own
  // slashes do not count: for prefix + "alpha/x" the result is the prefix's length plus 5, where
  // "/x" starts.
  size_t slash = streamName.find('/', clusterfullpathprefix.size());
  return slash == StringRef::npos ? 0 : static_cast<uint32_t>(slash);
}

// Returns null on failure; OpenStream then reads errno to choose its error code, so the value must
// survive the traces.
TulmClient* TovrinClient::LookupOrAddCluster(StringRef path) {
  const StreamClusterSeam& seam = streamClusterSeam();
  std::optional<std::string> name;
  if (seam.parseClusterName != nullptr) name = seam.parseClusterName(path);
  if (!name) {
    TRACE(StreamsClient, Err, "Cannot open cluster, %s", path);
    errno = EINVAL;
    return nullptr;
  }
  {
    MutexLock lock(openStreamMutex_);
    if (auto it = openTulmClients_.find(*name); it != openTulmClients_.end()) return it->second;
  }
  // Connecting may take many round trips: outside the lock, and the loser of a race uses the
  // winner's entry. The cluster list hands both the same client.
  TulmClient* client =
      seam.connectCluster != nullptr ? seam.connectCluster(name->c_str()) : nullptr;
  if (client == nullptr) {
    const int err = errno;  // The connect's, which the trace could change.
    TRACE(StreamsClient, Err, "Cannot open cluster, %s", name->c_str());
    errno = err;
    return nullptr;
  }
  TRACE(StreamsClient, Info, "Open cluster (%s) tulmclient (%p)", name->c_str(),
        static_cast<void*>(client));
  TulmClient* kept = nullptr;
  {
    MutexLock lock(openStreamMutex_);
    if (!closed_) {
      const auto [entry, added] = openTulmClients_.emplace(std::move(*name), client);
      // Only connections recorded here are left again by CloseClient, once each.
      if (added) joined_.push_back(client);
      kept = entry->second;
    }
  }
  // The loser of a race, or a connect that came too late for this client, leaves again.
  if (kept != client) LeaveCluster(client);
  return kept;
}

// Needs `openStreamMutex_` and takes no reference; the caller must add one before unlocking, or
// another thread could free the stream.
TovrinStreamInfo* TovrinClient::FindCachedLocked(StringRef normalized) {
  auto it = openStreams_.find(normalized);
  return it == openStreams_.end() ? nullptr : it->second;
}

// On success the caller owns one reference, to be given back through CloseStream. An entry already
// in the cache is returned whatever `canCache` says.
int TovrinClient::OpenStream(StringRef streamName, bool canCache, TovrinStreamInfo** streamInfop,
                             bool* missing) {
  *streamInfop = nullptr;
  if (missing != nullptr) *missing = false;
  if (streamName.empty()) return EINVAL;
  StringRef normalized;
  GetNormalizedStreamName(streamName, &normalized);
  {
    MutexLock lock(openStreamMutex_);
    if (TovrinStreamInfo* cached = FindCachedLocked(normalized)) {
      cached->IncRefCount();
      *streamInfop = cached;
      return 0;
    }
  }

  // Takes the full name, not the normalized one, because the cluster is read from the part that
  // normalization may cut.
  TulmClient* client = LookupOrAddCluster(streamName);
  if (client == nullptr) {
    // A missing or refused ticket is told as it is on every front; the rest as no such stream.
    if (const int err = errno; err == kErrNoTicket || err == kErrInvalidTicket) return err;
    return TraceUnreadableClusterList() == ENOENT ? ENOENT : EINVAL;
  }
  const std::string path(streamName.substr(GetIndexOfStreamPath(streamName)));
  TRACE(StreamsClient, Info, "Opening stream with path %s, tulmclient (%p)", path.c_str(),
        static_cast<void*>(client));
  InodeRef inode;
  if (int err = client->OpenTable(path, &inode); err != 0) {
    TRACE(StreamsClient, Err, "Cannot open %s, error %d", path.c_str(), err);
    // The code returned is EINVAL whatever OpenTable said; this flag is how a caller tells an
    // absent stream from other failures.
    if (missing != nullptr) *missing = err == ENOENT;
    return EINVAL;
  }
  // A plain table opens without error too. Nothing owns the inode yet, so it has to be closed by
  // hand here.
  if (!inode->tovrin()) {
    TRACE(StreamsClient, Err, "%s is not a stream, cannot open", path.c_str());
    (void)client->Close(std::move(inode), true);
    return EINVAL;
  }

  auto fresh = std::make_unique<TovrinStreamInfo>(normalized, std::move(inode), client);
  TovrinStreamInfo* sinfo;
  {
    MutexLock lock(openStreamMutex_);
    // Looked up again because the lock was not held during the open, and another thread may have
    // cached the stream meanwhile.
    sinfo = canCache && !closed_ ? FindCachedLocked(normalized) : nullptr;
    if (sinfo != nullptr) {
      TRACE(StreamsClient, Info, "Another thread opened %s, deleting the new one", path.c_str());
    } else {
      sinfo = fresh.release();
      if (canCache && !closed_) {
        // This reference is the cache's own, besides the caller's below; it keeps the stream open
        // between calls until it is uncached or the client closes.
        sinfo->IncRefCount();
        openStreams_.emplace(sinfo->streamName(), sinfo);
        openFids_.emplace(sinfo->fid(), sinfo->streamName());
      }
    }
    sinfo->IncRefCount();
  }
  // `fresh` still holds the loser of a race; its table closes here, outside the lock.
  fresh.reset();
  *streamInfop = sinfo;
  return 0;
}

void TovrinClient::UncacheLocked(TovrinStreamInfo* sinfo) {
  auto it = openStreams_.find(sinfo->streamName());
  // The name may be cached with a different stream object, for instance when `sinfo` was opened
  // uncached; that entry must stay.
  if (it == openStreams_.end() || it->second != sinfo) return;
  openStreams_.erase(it);
  // Compares addresses, not text: the entry goes only if it points into this stream's own name,
  // which would dangle once the stream is freed. An entry made by another stream with the same fid
  // stays.
  if (auto fid = openFids_.find(sinfo->fid());
      fid != openFids_.end() && fid->second.data() == sinfo->streamName().data()) {
    openFids_.erase(fid);
  }
  // The caller still holds its own reference, so this is never the last.
  (void)sinfo->DecRefCount();
}

void TovrinClient::CloseStream(TovrinStreamInfo* sinfo, int err) {
  if (sinfo == nullptr) return;
  // Either sign of ESTALE is accepted. Uncaching makes the next OpenStream open the table afresh,
  // while other holders keep this object until they close it.
  if (std::abs(err) == ESTALE) {
    MutexLock lock(openStreamMutex_);
    UncacheLocked(sinfo);
  }
  DropReference(sinfo);
}

// The delete closes the table, so this must not be called with `openStreamMutex_` held.
void TovrinClient::DropReference(TovrinStreamInfo* sinfo) {
  if (sinfo->DecRefCount()) delete sinfo;
}

std::string TovrinClient::LookupFid(const Fid& fid) {
  MutexLock lock(openStreamMutex_);
  // Copied under the lock, since the name lives inside a stream that may be freed after it.
  return std::string(LookupFidUnlocked(fid));
}

// Needs `openStreamMutex_`, and the result is good only while it is held. An unknown fid gives an
// empty name.
StringRef TovrinClient::LookupFidUnlocked(const Fid& fid) {
  auto it = openFids_.find(fid);
  return it == openFids_.end() ? StringRef() : it->second;
}

// Once the stream is open `*sinfop` is set and stays set, even if a later step fails, so the
// caller must close it on errors too. The other outputs may be null and are written only on full
// success.
int TovrinClient::GetStreamInodeAndDefaults(StringRef streamName, bool canCache,
                                            TovrinStreamInfo** sinfop, uint32_t* topicMetaFamilyIdp,
                                            bool* autoCreateTopicsp,
                                            int32_t* defaultFeedsPerTopicsp) {
  TovrinStreamInfo* sinfo;
  if (int err = OpenStream(streamName, canCache, &sinfo); err != 0) {
    TRACE(StreamsClient, Err, "OpenStream for stream %s failed with err %d", streamName, err);
    *sinfop = nullptr;
    return err;
  }
  *sinfop = sinfo;
  TulmClient& client = *sinfo->tulmClient();
  const std::string name(sinfo->streamName());

  GetTableSchemaResponse schema;
  if (int err = client.GetTableAttr(sinfo->fid(), false, &schema); err != 0) {
    TRACE(StreamsClient, Err, "GetTableAttr() for inode %s failed %d", name.c_str(), err);
    return err;
  }
  if (!schema.has_attr() || !schema.attr().istovrintable()) {
    TRACE(StreamsClient, Err, "File %s is not a tovrin table", name.c_str());
    return EINVAL;
  }
  uint32_t familyId;
  const std::string& family = defaults_->cftopicmeta();
  // Looked up even when the caller does not want the id, so a stream without this family fails for
  // every caller.
  if (int err = sinfo->inode()->GetFamilyId(client, family.c_str(), &familyId); err != 0) {
    TRACE(StreamsClient, Err, "GetFamilyId() for stream %s family %s failed with err %d",
          name.c_str(), family.c_str(), err);
    return err;
  }
  const TovrinTableAttr& attr = schema.attr().tovrinattr();
  if (topicMetaFamilyIdp != nullptr) *topicMetaFamilyIdp = familyId;
  if (autoCreateTopicsp != nullptr) *autoCreateTopicsp = attr.autocreatetopics();
  if (defaultFeedsPerTopicsp != nullptr) *defaultFeedsPerTopicsp = attr.defaultnumfeedspertopic();
  return 0;
}

}  // namespace vesk::fs
