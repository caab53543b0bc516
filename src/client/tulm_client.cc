/*
 * Makes, connects and destroys the client of one cluster, and passes cache requests on to the
 * objects it owns. GetClient first starts the process, then constructs the client, which settles
 * identity and security, and then runs Init, which takes either the direct route to one file
 * server or the route through the cluster's RADIs. The ticket monitor starts last and is stopped
 * first, because its thread calls back into the client. The connect string is shared between
 * threads under mutex_, while the count of users is kept in atomics.
 */
#include "client/tulm_client.h"

#include <unistd.h>

#include <new>
#include <utility>

#include "base/clock.h"
#include "base/errors.h"
#include "base/server_address.h"
#include "client/fid_cache.h"
#include "client/fidmap.h"
#include "client/inode_table.h"
#include "client/settings.h"
#include "client/startup.h"
#include "client/ticket_monitor.h"
#include "client/uid_cache.h"
#include "client/user_database.h"
#include "cluster/client_tracing.h"
#include "cluster/init_params.h"
#include "cluster/security_helper.h"
#include "common.pb.h"
#include "location/bindings.h"
#include "location/cid_cache.h"
#include "security/security.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

const char* NameOr(const char* name, const char* fallback) {
  return name != nullptr ? name : fallback;
}

// "demo" with the suffix "/" gives "/vesk/demo/". Without a cluster name the path is empty, not
// the bare prefix.
std::string ClusterPathOf(const char* clusterName, std::string_view suffix) {
  if (clusterName == nullptr) return {};
  return std::string(TulmClient::kClusterPathPrefix).append(clusterName).append(suffix);
}

// Read once: protobuf builds a default text on first use, in a way that race detectors cannot see.
const std::string& RootVolumeName() {
  static const std::string& name = VeskClusterDefaults::default_instance().clusterrootname();
  return name;
}

std::string FirstRadiOf(const ClientOptions& options) {
  return FormatServerAddress(options.ips.empty() ? 0 : options.ips.front());
}

}  // namespace

// The client as its container cache sees it.
class TulmClient::LocationOwner final : public CacheOwner {
 public:
  explicit LocationOwner(TulmClient* client) : client_(client) {}

  int FillCredentials(CredentialsMsg* creds) override { return client_->AddCredentials(creds); }

  // Replaces the text only; the fetch time keeps its value, whereas setZkConnectString replaces
  // both.
  void SetZkConnectString(std::string_view connectString) override {
    MutexLock lock(client_->mutex_);
    client_->zkConnectString_.text = connectString;
  }

 private:
  TulmClient* const client_;
};

// ---- Life cycle ----

std::unique_ptr<TulmClient> TulmClient::GetClient(const ClientOptions& options, int* retErr) {
  int ignored = 0;
  int& err = retErr != nullptr ? *retErr : ignored;
  err = StartClientProcess(options.env, options.clientInitParams, options.initRpcServer);
  if (err != 0) return nullptr;

  const char* name = NameOr(options.clusterName, "(no-name)");
  std::unique_ptr<TulmClient> client;
  // Running out of memory is turned into ENOMEM here, so that the caller gets an error code and
  // not an exception.
  try {
    client.reset(new TulmClient(options.clusterName));
  } catch (const std::bad_alloc&) {
    TRACE(Client, Err, "Failed to allocate client for cluster %s", name);
    err = ENOMEM;
    return nullptr;
  }

  // When this fails, the unique_ptr destroys the half-connected client on the way out.
  err = client->Init(options);
  if (err == 0) return client;
  TRACE(Client, Err, "Failed to initialize client for cluster %s, error %s(%lld)", name,
        STRERROR(err), err);
  return nullptr;
}

void TulmClient::PutClient(TulmClient* client) { delete client; }

void TulmClient::SetTracing(const char* trace) { SetClientTracing(trace); }

// The members are built in the order of their declaration, and later ones take pointers to earlier
// ones: the container cache needs the location owner, and the path cache the inode table. Without
// a cluster name, security stays off and no impersonation check is made.
TulmClient::TulmClient(const char* clusterName)
    : clusterName_(NameOr(clusterName, "")),
      clusterPath_(ClusterPathOf(clusterName, "")),
      clusterPathSlash_(ClusterPathOf(clusterName, "/")),
      locationOwner_(std::make_unique<LocationOwner>(this)),
      cidCache_(std::make_unique<CidCache>(clusterName_, locationOwner_.get())),
      itab_(std::make_unique<InodeTab>(this)),
      fidmap_(std::make_unique<Fidmap>()),
      fidCache_(std::make_unique<FidCache>(itab_.get())),
      uidCache_(std::make_unique<UidCache>()) {
  InitCreds();
  if (clusterName != nullptr) InitSecurity();
  // The page pool belongs to the real user, so it is of no use to a ticket of somebody else.
  if (clientUid() != getuid()) Settings().configuredLocalIO = false;
}

// The two impersonation flags go opposite ways. On a secure cluster acting for others is enabled
// without a check here; elsewhere the check is switched on and made at once for the process's real
// user.
void TulmClient::InitSecurity() {
  securityEnabled_ =
      Security::GetSecurityInstance()->clusterOptions().IsSecurityEnabled(clusterName_.c_str());
  if (securityEnabled_) {
    TRACE(Client, Debug, "Getting ticket and key");
    impersonationEnabled_ = true;
    UpdateCredentials();  // Without a ticket, the first request says what is wrong.
  } else {
    TRACE(Client, Debug, "Security not enabled");
    performImpersonationCheck_ = true;
    CheckImpersonation(GetUserName(static_cast<int>(getuid())));
  }
}

int TulmClient::Init(const ClientOptions& options) {
  setSeperateAuditPath_ =
      options.clientInitParams != nullptr && options.clientInitParams->setSeperateAuditPath;
  TRACE(Client, Debug, "Init: cluster %s pid %lld, RADI %s, numRADIs %lld",
        NameOr(options.clusterName, "(no-name)"), getpid(), FirstRadiOf(options),
        options.ips.size());
  dontCache_ = options.dontCache;
  fidCache_->Init(dontCache_);

  // Either value alone selects direct mode, and `ips` is then used for tracing only.
  if (options.fsIpAddr != 0 || options.rootCid != 0) {
    InitDirect(options);
  } else if (int err = InitCluster(options)) {
    return err;
  }

  authority_ = options.authority;
  // Started when nothing in Init can fail any more. From here on the identity may change on the
  // monitor's thread.
  if (IsDataSecurityOn()) {
    ticketMonitor_ = std::make_unique<TicketMonitor>([this] { return IsTicketReplaced(); },
                                                     [this] { return UpdateCredentials(); });
  }
  TRACE(Client, Debug, "Init: cluster %s, RADI %s", NameOr(options.clusterName, "(noname)"),
        FirstRadiOf(options));
  return 0;
}

// Leaves rootVolumeName_ empty, which is how IsDirectMode recognises this mode.
void TulmClient::InitDirect(const ClientOptions& options) {
  SetExpireCidCacheInSecs(0);  // There is nobody to ask again.
  cidCache_->Init(options.rootCid, options.fsIpAddr, options.fsPort,
                  NameOr(options.fsHostname, ""));
  SetVolumeRootCid(options.rootCid);
}

int TulmClient::InitCluster(const ClientOptions& options) {
  rootVolumeName_ = RootVolumeName();
  uint32_t rootCid = 0;
  if (int err = cidCache_->Init(rootVolumeName_, options.ips, &rootCid, options.dontCache)) {
    TRACE(Client, Debug, "Init: Failed to initialize cidCache for cluster %s, RADI %s, error %lld",
          NameOr(options.clusterName, "(noname)"), FirstRadiOf(options), err);
    return err;
  }

  TRACE(Client, Info, "Populating Server Ticket And Key");
  if (int err = PopulateServerTicketAndKey(options.ips)) {
    TRACE(Client, Err, "Error %d returned during population of server ticket and key.", err);
    return err;
  }
  TRACE(Client, Info, "Populated the server key and ticket successfully");
  // The root container is published only after the server's ticket and key have been obtained, so
  // a failure above leaves it at 0.
  SetVolumeRootCid(rootCid);
  return 0;
}

int TulmClient::PopulateServerTicketAndKey(std::span<const uint64_t> ips) {
  std::vector<RpcBinding*> bindings;
  for (const uint64_t address : ips) {
    bindings.push_back(BindingTo(clusterName_, address));
    // One address without a binding fails the whole call, before any key is asked for.
    if (bindings.back() == nullptr) return ENOTCONN;
  }
  return SecurityHelper::PopulateVeskServerKeyAwait(bindings, clusterName_);
}

TulmClient::~TulmClient() {
  TRACE(Client, Debug, "TulmClient object destructor");
  closeInProgress_ = true;
  // Joins the monitor's thread while all members still exist, since its callbacks read and replace
  // this client's credentials.
  ticketMonitor_.reset();
  TRACE(Client, Debug, "TulmClient object destroyed");
}

// ---- Caches ----

void TulmClient::SetVolumeRootCid(uint32_t cid) {
  rootCid_ = cid;
  rootCidLastRefreshed_ = WallSeconds();
}

void TulmClient::AddIpsToCache(uint32_t cid, std::span<const uint64_t> ipPorts) {
  // An empty list is dropped, so a container is never entered here without servers.
  if (!ipPorts.empty()) cidCache_->AddEntriesForCid(cid, ipPorts, /*isUpdate=*/false);
}

void TulmClient::InvalidateInodeForced(const Fid& fid) { itab_->Invalidate(fid, /*force=*/true); }

TulmClient::ZkConnectString TulmClient::zkConnectString() {
  // The copy is made under the lock, so that text and fetch time belong together.
  MutexLock lock(mutex_);
  return zkConnectString_;
}

void TulmClient::setZkConnectString(ZkConnectString connectString) {
  MutexLock lock(mutex_);
  zkConnectString_ = std::move(connectString);
}

int TulmClient::getContainerInfo(std::span<const uint32_t> cids,
                                 radi::ContainerLookupResponse* resp) {
  return cidCache_->getContainerInfo(cids, resp);
}

int TulmClient::YELKGwSendReqToRADI(uint16_t radiProcId, const google::protobuf::MessageLite* req,
                                    google::protobuf::MessageLite* resp, bool needsMaster) {
  return cidCache_->YELKGwSendReqToRADI(radiProcId, req, resp, needsMaster);
}

// ---- The front ends' count of users ----

void TulmClient::MarkDisconnect() {
  // The count falls last: from then on the client may be freed.
  disconnectedTime_ = WallMillis();
  disconnected_ = true;
  uint32_t users = numConnected_;
  // A failed exchange reloads `users`, so the test against 0 is made afresh each time. A call too
  // many therefore leaves the count at 0 and does not wrap it to 4294967295.
  while (users > 0 && !numConnected_.compare_exchange_weak(users, users - 1)) {
  }
}

// Does not ask whether a user ever left, so unlike CanBeDeleted it can be true for a client that
// never had one.
bool TulmClient::WorkEnded() const { return numConnected_ == 0 && !itab_->AnyHeld(); }

bool TulmClient::IsMarkedForDisconnect() const {
  // With the setting off, a client is never reported as marked, even after a user has left.
  return Settings().g_honorDisconnect && disconnected_;
}

}  // namespace vesk::fs
