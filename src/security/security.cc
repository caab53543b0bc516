// Security's instances, the process identity, and the stores with the user ticket file.

#include "security/security.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "base/errors.h"
#include "base/string_printf.h"
#include "security/security_log.h"
#include "security/stores.h"

namespace vesk::fs {
namespace {

constexpr char kDefaultTicketDirectory[] = "/tmp";

// Asks for the count first, then for the groups. The extra element keeps the size above 0, because
// getgroups with size 0 only counts and stores nothing: 3 groups give a buffer of 4, cut back to
// 3. A failing call returns -1, which becomes an empty list.
std::vector<gid_t> SupplementaryGroups() {
  std::vector<gid_t> groups(std::max(getgroups(0, nullptr), 0) + 1);
  groups.resize(std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0));
  return groups;
}

}  // namespace

// The slot is tested without the lock first, so that only the first calls of an instance pay for
// it. The second test, under the lock, keeps two threads that both saw an empty slot from making
// two objects.
Security* Security::GetSecurityInstance() {
  static constinit std::atomic<Security*> globSecurity[MAX_INSTANCES] = {};
  std::atomic<Security*>& slot = globSecurity[GlobalDispatch::GetMyInstanceId()];
  if (!slot) {
    MutexLock lock(security_mtx());
    if (!slot) slot = new Security;
  }
  return slot;
}

// The identity is read once, here, so a later setuid or setgid in the process changes neither the
// accessors nor the default ticket path.
Security::Security()
    : uid_(getuid()),
      euid_(geteuid()),
      gid_(getgid()),
      egid_(getegid()),
      gids_(SupplementaryGroups()),
      keyStore_(std::make_unique<KeyStore>()),
      ticketAndKeyStore_(std::make_unique<TicketAndKeyStore>()) {}

Security::~Security() = default;

// The order counts: admin group, effective group, then the rest without those two. With admin
// group 5, effective group 100 and groups 100, 5, 20 the message lists 5, 100, 20. Until
// SetAdminGid is called, the first entry is 0.
void Security::GetCredentials(CredentialsMsg* creds) {
  MutexLock lock(security_mtx());
  const auto adminGid = static_cast<gid_t>(adminGid_);
  creds->Clear();
  creds->set_uid(uid_);
  creds->add_gids(adminGid);
  creds->add_gids(egid_);
  for (gid_t group : gids_) {
    if (group != adminGid && group != egid_) creds->add_gids(group);
  }
}

void Security::SetAdminGid(int gid) {
  MutexLock lock(security_mtx());
  adminGid_ = gid;
}

int Security::SetKey(ServerKeyType keyType, const Key* key) {
  MutexLock lock(security_mtx());
  return keyStore_->SetKey(keyType, *key);
}

int Security::GetKey(ServerKeyType keyType, Key* key) {
  MutexLock lock(security_mtx());
  return keyStore_->GetKey(keyType, key);
}

int Security::SetKeyFile(ServerKeyType keyType, const std::string& keyFile) {
  MutexLock lock(security_mtx());
  return keyStore_->SetKeyFile(keyType, keyFile);
}

int Security::SetTicketAndKey(ServerKeyType keyType, std::string_view clusterName,
                              const TicketAndKey* ticketAndKey) {
  MutexLock lock(security_mtx());
  return ticketAndKeyStore_->SetTicketAndKey(keyType, clusterName, *ticketAndKey);
}

int Security::GetTicketAndKeyForCluster(ServerKeyType keyType, std::string_view clusterName,
                                        TicketAndKey* ticketAndKey) {
  MutexLock lock(security_mtx());
  TicketAndKeyStore& store = *ticketAndKeyStore_;
  // A held ticket is given out only while the file is not newer, so a renewed ticket file takes
  // effect at the next lookup. Otherwise the file is loaded and the store asked again.
  if (!IsTicketFileUpdatedLocked() &&
      store.GetTicketAndKeyForCluster(keyType, clusterName, ticketAndKey) == 0) {
    return 0;
  }
  if (int err = GetAndSetTicketAndKeyFile()) return err;
  return store.GetTicketAndKeyForCluster(keyType, clusterName, ticketAndKey);
}

// Unlike the lookup by cluster, this does not look at the file's time when the entry is held; only
// a failed lookup leads to a load.
int Security::GetTicketAndKeyEntry(ServerKeyType keyType, int entryIndex, char* outClusterName,
                                   int outClusterNameLen, TicketAndKey* ticketAndKey) {
  MutexLock lock(security_mtx());
  const auto lookUp = [&, &store = *ticketAndKeyStore_] {
    return store.GetTicketAndKeyEntry(keyType, entryIndex, outClusterName, outClusterNameLen,
                                      ticketAndKey);
  };
  if (lookUp() == 0) return 0;
  GetAndSetTicketAndKeyFile();  // Even a load that fails may have stored the entry.
  return lookUp();
}

void Security::UseClusterTicketAsServerTicket() {
  MutexLock lock(security_mtx());
  ticketAndKeyStore_->UseClusterTicketAsServerTicket();
}

int Security::SetTicketAndKeyFile(const std::string& file) {
  MutexLock lock(security_mtx());
  // Taken before the load, so that a change during the load still counts as newer.
  const std::optional<LocalFileTime> time = LocalModificationTime(file);
  // On failure the earlier location, time and error stay as they were, but tickets from lines
  // before the faulty one remain stored.
  if (int err = ticketAndKeyStore_->SetTicketAndKeyFile(file)) return err;
  ticketFileLocation_ = file;
  ticketFileError_ = 0;
  if (time) ticketFileLastModifiedTime_ = *time;
  return 0;
}

// Leaves the location and time of the user ticket file alone, so later reloads still follow that
// file and not this one.
int Security::AddNewVeskServerTicketEntries(const std::string& file) {
  MutexLock lock(security_mtx());
  return ticketAndKeyStore_->SetTicketAndKeyFile(file, /*newClusterAdded=*/true);
}

// Judges by what the last read left behind and does not touch the file itself. The location is
// unset until a first load has been tried or a file has been set.
std::string Security::WhyNoTicket(std::string_view clusterName) {
  MutexLock lock(security_mtx());
  const std::string cluster(clusterName);
  if (!ticketFileLocation_) return "No ticket file has been read for cluster " + cluster;
  const char* file = ticketFileLocation_->c_str();
  switch (ticketFileError_) {
    case 0:
      return StringPrintf(
          "Ticket file %s holds no ticket for cluster %s: check that it has a line for that "
          "cluster, whose name must match in case too",
          file, cluster.c_str());
    case ENOENT:
      return StringPrintf(
          "Ticket file %s does not exist, so there is no ticket for cluster %s: check that this "
          "user has got one, and that VESK_TICKETFILE_LOCATION, when set, names its file",
          file, cluster.c_str());
    default:
      return StringPrintf(
          "Ticket file %s is not used (%s), so there is no ticket for cluster %s: check the "
          "lines above, the file's owner (this user or root), its mode (writable by nobody "
          "else) and its lines",
          file, SystemErrorText(ticketFileError_), cluster.c_str());
  }
}

// The environment goes first; otherwise effective uid 1000 gives /tmp/veskticket_1000.
std::string Security::GetUserTicketAndKeyFileLocation() const {
  if (const char* location = getenv("VESK_TICKETFILE_LOCATION")) return location;
  return StringPrintf("%s/veskticket_%u", kDefaultTicketDirectory, euid_);
}

bool Security::IsTicketFileUpdated() {
  MutexLock lock(security_mtx());
  return IsTicketFileUpdatedLocked();
}

bool Security::IsTicketFileUpdatedLocked() {
  // The location is tested first because TicketFileTime dereferences it. An absent time compares
  // as less than any time, so a file that cannot be examined counts as not newer.
  return ticketFileLocation_ && TicketFileTime() > ticketFileLastModifiedTime_;
}

std::optional<LocalFileTime> Security::TicketFileTime() {
  const std::optional<LocalFileTime> time = LocalModificationTime(*ticketFileLocation_);
  if (!time) {
    SecurityLog(kSecurityProgress, "stat on ticket file %s failed\n", ticketFileLocation_->c_str());
  }
  return time;
}

// The first call settles the location, and the environment is not asked again afterwards. Later
// calls load only when the file's time has moved on.
int Security::GetAndSetTicketAndKeyFile() {
  if (ticketFileLocation_) {
    const std::optional<LocalFileTime> time = TicketFileTime();
    if (!time) {
      ticketFileError_ = ENOENT;
      // Not an error for the caller: tickets loaded before the file went away can still be found
      // in the store, and WhyNoTicket reports the ENOENT kept here.
      return 0;
    }
    const bool newer = *time > ticketFileLastModifiedTime_;
    SecurityLog(kSecurityProgress,
                "ticket file %s is %smodifed since last check. file mtime %ld "
                "ticketFileLastModifiedTime_ %ld\n",
                ticketFileLocation_->c_str(), newer ? "" : "not ", time->seconds,
                ticketFileLastModifiedTime_.seconds);
    if (!newer) return 0;
    // Noted before the load, whatever its outcome, so a file that fails to load is not parsed
    // again at every lookup but only once it has been modified.
    ticketFileLastModifiedTime_ = *time;
  } else {
    ticketFileLocation_ = GetUserTicketAndKeyFileLocation();
    ticketFileLastModifiedTime_ =
        LocalModificationTime(*ticketFileLocation_).value_or(LocalFileTime());
  }

  const std::string& file = *ticketFileLocation_;
  SecurityLog(kSecurityProgress, "GetAndSetTicketAndKeyFile: Using ticketfile %s\n", file.c_str());
  ticketFileError_ = ticketAndKeyStore_->SetTicketAndKeyFile(file);
  if (int err = ticketFileError_) {
    // Callers hear of a missing ticket whatever the cause, so a file that is there but cannot be
    // used must say why in the trace.
    SecurityLog(err == ENOENT ? kSecurityProgress : kSecurityFailure,
                "Failed to set ticket and key file %s, err %s (%u)\n", file.c_str(),
                SystemErrorText(err), err);
    // The true cause stays in ticketFileError_ for WhyNoTicket.
    return ENOENT;
  }
  return 0;
}

}  // namespace vesk::fs
