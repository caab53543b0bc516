// The keys and tickets that a process holds, and the readers of their files.
//
// Neither store has a lock: Security owns them and holds security_mtx(). Results are 0 or an errno
// value: EINVAL for an unknown key type, ENOENT for what is not held; for a bad record of a file
// EBADF, or E2BIG, or ENOKEY without the file key.
#pragma once

#include <array>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "security.pb.h"

namespace vesk::fs {

constexpr bool IsUsableKeyType(int keyType) { return keyType >= 0 && keyType < ServerKeyTypeMax; }

// One server key for each key type.
class KeyStore {
 public:
  int SetKey(ServerKeyType keyType, const Key& key);
  [[nodiscard]] int GetKey(ServerKeyType keyType, Key* key) const;

  // Stores the key of the file's first record, if it has one.
  [[nodiscard]] int SetKeyFile(ServerKeyType keyType, const std::string& file);
  // The same for the file's contents; `file` only names it in messages.
  [[nodiscard]] int LoadText(ServerKeyType keyType, std::string_view text, const char* file);

 private:
  std::array<std::optional<Key>, ServerKeyTypeMax> keyInfo_;
};

// One ticket for each key type and cluster. Entries are added or replaced, never removed.
class TicketAndKeyStore {
 public:
  int SetTicketAndKey(ServerKeyType keyType, std::string_view clusterName,
                      const TicketAndKey& ticketAndKey);
  [[nodiscard]] int GetTicketAndKeyForCluster(ServerKeyType keyType, std::string_view clusterName,
                                              TicketAndKey* ticketAndKey);
  // The entry at a position, newest first. E2BIG when the name does not fit.
  [[nodiscard]] int GetTicketAndKeyEntry(ServerKeyType keyType, int entryIndex,
                                         char* outClusterName, int outClusterNameLen,
                                         TicketAndKey* ticketAndKey) const;
  void UseClusterTicketAsServerTicket();

  // Stores the file's tickets up to its first bad line. With `newClusterAdded`, tickets that are
  // held already stay as they are. A file that neither this user nor root owns, or that group or
  // others may write, gives EACCES and no ticket.
  [[nodiscard]] int SetTicketAndKeyFile(const std::string& file, bool newClusterAdded = false);
  // The same for the file's contents; `file` only names it in messages.
  [[nodiscard]] int LoadText(std::string_view text, const char* file, bool newClusterAdded = false);

 private:
  struct TicketAndKeyInfo {
    std::string clusterName;
    TicketAndKey ticketAndKey;
  };

  TicketAndKeyInfo* Find(ServerKeyType keyType, std::string_view clusterName);

  std::array<std::deque<TicketAndKeyInfo>, ServerKeyTypeMax> ticketAndKeyInfo_;
};

}  // namespace vesk::fs
