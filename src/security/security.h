#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/dispatch.h"
#include "base/local_file.h"
#include "security/blacklist.h"
#include "security/cluster_options.h"
#include "security/security_mutex.h"

namespace vesk::fs {

class CredentialsMsg;
class Key;
class KeyStore;
class Ticket;
class TicketAndKey;
class TicketAndKeyStore;
enum ServerKeyType : int;

// The bytes of a key, borrowed for one call from whichever form the caller holds.
class KeyBytes {
 public:
  KeyBytes(const Key& key);
  KeyBytes(const Key* key);  // Null counts as an empty key.
  KeyBytes(std::string_view bytes) : bytes_(bytes) {}
  KeyBytes(const std::string& bytes) : bytes_(bytes) {}
  KeyBytes(const uint8_t* bytes, size_t size)
      : bytes_(reinterpret_cast<const char*>(bytes), size) {}

  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes_.data()); }
  size_t size() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

// What a new ticket says. Times are seconds since the epoch.
struct TicketTerms {
  std::optional<std::string> userName = {};
  uint32_t uid = 0;
  std::vector<uint32_t> gids = {};
  uint64_t expiryTime = 0;
  std::optional<uint64_t> creationTimeSec = {};  // The current second when absent.
  uint64_t maxRenewalTimeSec = 0;                // Caps the expiry, unless it is 0.
  bool isExternal = false;                       // Subject to the blacklist.
  bool canUserImpersonate = false;
};

// The security service: sealing, tickets, the stores of keys and tickets, and the blacklist.
//
// There is one for each library instance, never destroyed. Thread-safe: the static members take no
// lock at all, the others take security_mtx() themselves. Results are 0 or an errno value.
class Security {
 public:
  static constexpr int KeySizeInBytes = 32;
  static constexpr int IVSizeInBytes = 16;
  static constexpr int TagSizeInBytes = 16;
  static constexpr int EncryptionOverHeadBytes = IVSizeInBytes + TagSizeInBytes;
  static constexpr int kMaxPlainTextBytes = 256 << 20;
  // The expiry of tickets that must not expire.
  static constexpr uint64_t MAX_EXPIRY_TIME = INT64_MAX / 10000;

  // The service of the calling thread's instance; never null.
  static Security* GetSecurityInstance();

  // --- Sealing. A blob is the IV, the AES-256-GCM ciphertext and the tag; nothing seals to
  // nothing.

  static constexpr int GetEncryptedSize(int plainTextSize) {
    return plainTextSize == 0 ? 0 : plainTextSize + EncryptionOverHeadBytes;
  }
  // Negative for a size that no blob has.
  static constexpr int GetDecryptedSize(int cipherTextSize) {
    return cipherTextSize == 0 ? 0 : cipherTextSize - EncryptionOverHeadBytes;
  }

  // ENOSPC for too little room. EINVAL for a key that is not 32 bytes, a first output entry that
  // cannot hold the IV, or more than kMaxPlainTextBytes. The length pointer may be null. The
  // ciphertext may take exactly the place of the plain text; no other overlap is allowed.
  [[nodiscard]] static int Encrypt(KeyBytes key, const iovec* inIov, int inIovLen,
                                   const iovec* outIov, int outIovLen, int* encryptedLength);
  [[nodiscard]] static int Encrypt(KeyBytes key, const uint8_t* inBuf, int inBufLen,
                                   uint8_t* outBuf, int outBufLen, int* encryptedLength);
  [[nodiscard]] static int Encrypt(KeyBytes key, std::string_view plainText, std::string* blob);

  // ENOSPC for too little room. EINVAL for a key that is not 32 bytes, a first input entry that
  // ends with the IV or before, or a blob that does not verify; the output is then not to be used.
  [[nodiscard]] static int Decrypt(KeyBytes key, const iovec* inIov, int inIovLen,
                                   const iovec* outIov, int outIovLen, int* decryptedLength);
  [[nodiscard]] static int Decrypt(KeyBytes key, const uint8_t* inBuf, int inBufLen,
                                   uint8_t* outBuf, int outBufLen, int* decryptedLength);
  [[nodiscard]] static int Decrypt(KeyBytes key, std::string_view blob, std::string* plainText);

  // Length-preserving forms: the key stream alone, for the caller's 16-byte IV, with no tag.
  [[nodiscard]] static int LPEncrypt(KeyBytes key, const iovec* inIov, int inIovLen,
                                     const uint8_t* iv, const iovec* outIov, int outIovLen);
  [[nodiscard]] static int LPEncrypt(KeyBytes key, const uint8_t* inBuf, int inBufLen,
                                     const uint8_t* iv, uint8_t* outBuf, int outBufLen);
  [[nodiscard]] static int LPDecrypt(KeyBytes key, const iovec* inIov, int inIovLen,
                                     const uint8_t* iv, const iovec* outIov, int outIovLen);
  [[nodiscard]] static int LPDecrypt(KeyBytes key, const uint8_t* inBuf, int inBufLen,
                                     const uint8_t* iv, uint8_t* outBuf, int outBufLen);

  // The 32 bytes of the SHA-256 digest.
  static std::string GetHash(std::string_view data);

  // --- Randomness, from a pool that belongs to the calling thread.

  static uint64_t GenerateRandomNumber();
  static void GenerateRandomBlock(uint8_t* buffer, int length);
  static void GenerateRandomKey(Key* key);

  // --- Tickets.

  // Reads the descriptor in front of a sealed ticket; EINVAL when there is none.
  [[nodiscard]] static int GetTicketKeyType(std::string_view encryptedTicket,
                                            ServerKeyType* keyType);
  static bool IsTicketExpired(const Ticket* ticket);
  static bool IsTicketAndKeyUsable(const TicketAndKey* ticketAndKey);

  // Opens and judges a ticket: EINVAL when it is malformed or forged, ENOENT without the server
  // key, ETIME when expired, EKEYREVOKED when blacklisted. The last two still fill `ticket`.
  [[nodiscard]] int DecryptTicket(std::string_view encryptedTicket, Ticket* ticket);
  // The same on the main RPC thread, if there is one, and so after every blacklist change that
  // has been posted to it.
  [[nodiscard]] int DecryptTicketAwait(std::string_view encryptedTicket, Ticket* ticket);

  // Makes a ticket with a fresh user key. EINVAL for an expiry of 0 or an unknown key type.
  [[nodiscard]] static int GenerateTicketAndKeyUsingServerKey(ServerKeyType keyType, KeyBytes key,
                                                              const TicketTerms& terms,
                                                              TicketAndKey* ticketAndKey);
  // The same with the stored server key of `keyType`; ENOENT without it.
  [[nodiscard]] int GenerateTicketAndKey(ServerKeyType keyType, const TicketTerms& terms,
                                         TicketAndKey* ticketAndKey);
  // ESTALE past the renewal limit; otherwise the errors of opening and of making a ticket.
  [[nodiscard]] int RenewTicketAndKey(ServerKeyType keyType, const TicketAndKey* inTicketAndKey,
                                      uint64_t expiryTime, TicketAndKey* ticketAndKey);

  // --- The blacklist of the calling RPC thread; other threads see that of the main RPC thread.

  bool IsTicketBlacklisted(const Ticket* ticket);
  // Times are milliseconds since the epoch, one for each uid.
  void UpdateBlacklistedAe(std::span<const uint32_t> uids, std::span<const uint64_t> blacklistTimes,
                           bool reinitBlacklist);
  void RemoveBlacklistedAe(std::span<const uint32_t> uids);

  // --- Server keys. EINVAL for an unknown key type, ENOENT for a key that is not held.

  int SetKey(ServerKeyType keyType, const Key* key);
  [[nodiscard]] int GetKey(ServerKeyType keyType, Key* key);
  [[nodiscard]] int SetKeyFile(ServerKeyType keyType, const std::string& keyFile);

  // --- The tickets held. EINVAL for an unknown key type, ENOENT for a ticket that is not held.

  int SetTicketAndKey(ServerKeyType keyType, std::string_view clusterName,
                      const TicketAndKey* ticketAndKey);
  // Reads the user ticket file on first need, and again whenever it is newer.
  [[nodiscard]] int GetTicketAndKeyForCluster(ServerKeyType keyType, std::string_view clusterName,
                                              TicketAndKey* ticketAndKey);
  // The ticket at a position, newest first. E2BIG when the name does not fit.
  [[nodiscard]] int GetTicketAndKeyEntry(ServerKeyType keyType, int entryIndex,
                                         char* outClusterName, int outClusterNameLen,
                                         TicketAndKey* ticketAndKey);
  void UseClusterTicketAsServerTicket();

  // Loads a ticket file and, when that succeeds, makes it the user ticket file.
  [[nodiscard]] int SetTicketAndKeyFile(const std::string& file);
  // Takes from a ticket file only the tickets that are not held yet.
  [[nodiscard]] int AddNewVeskServerTicketEntries(const std::string& file);
  // Whether the user ticket file is newer than when it was last read.
  bool IsTicketFileUpdated() EXCLUDES(security_mtx());
  // Where the environment and the effective uid put the user ticket file.
  std::string GetUserTicketAndKeyFileLocation() const;
  // For the trace after no ticket could be had for `clusterName`: which ticket file was read, what
  // became of it, and what to check.
  std::string WhyNoTicket(std::string_view clusterName) EXCLUDES(security_mtx());

  // --- The process identity and the clusters' options.

  // The real uid; the admin group, the effective group, then the other groups.
  void GetCredentials(CredentialsMsg* creds);
  void SetAdminGid(int gid);
  uid_t uid() const { return uid_; }
  uid_t euid() const { return euid_; }
  gid_t gid() const { return gid_; }
  gid_t egid() const { return egid_; }

  VeskClusterOptions& clusterOptions() { return veskClusterOptions_; }

 private:
  Security();
  ~Security();

  int GetAndSetTicketAndKeyFile() REQUIRES(security_mtx());
  bool IsTicketFileUpdatedLocked() REQUIRES(security_mtx());
  std::optional<LocalFileTime> TicketFileTime() REQUIRES(security_mtx());
  AeHashTable& MyBlacklist();

  const uid_t uid_;
  const uid_t euid_;
  const gid_t gid_;
  const gid_t egid_;
  const std::vector<gid_t> gids_;
  int adminGid_ GUARDED_BY(security_mtx()) = 0;

  std::optional<std::string> ticketFileLocation_ GUARDED_BY(security_mtx());
  LocalFileTime ticketFileLastModifiedTime_ GUARDED_BY(security_mtx());
  int ticketFileError_ GUARDED_BY(security_mtx()) = 0;  // Of the last read of the user ticket file.
  const std::unique_ptr<KeyStore> keyStore_ PT_GUARDED_BY(security_mtx());
  const std::unique_ptr<TicketAndKeyStore> ticketAndKeyStore_ PT_GUARDED_BY(security_mtx());

  std::array<AeHashTable, MAX_RPC_THREADS_PER_INSTANCE> aeHashTable_;
  VeskClusterOptions veskClusterOptions_;
};

}  // namespace vesk::fs
