#include "security/stores.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/errors.h"
#include "base/local_file.h"
#include "base/messages.h"
#include "base/text.h"
#include "security/key_file.h"
#include "security/security.h"
#include "security/security_log.h"

namespace vesk::fs {
namespace {

// What differs between the records of ticket files and of key files.
struct RecordKind {
  const char* fileKind;
  const char* holds;  // What a record holds.
  size_t minTextLength;
  int maxDecodedBytes;
};
constexpr RecordKind kTicketRecord = {"TicketAndKeyFile", "ticket", 33, 65536};
constexpr RecordKind kKeyRecord = {"KeyFile", "key", 1, 256};

// A ticket file says whom the process acts for, so it counts only when nobody but this user and
// root can have written it: else another local user could plant one under this user's name.
int CheckTicketFile(const std::string& file, const struct stat& status) {
  const uid_t self = geteuid();
  if (status.st_uid != self && status.st_uid != 0) {
    SecurityLog(kSecurityFailure,
                "Ticket file %s is not used: it belongs to uid %u, not to this user (uid %u) or "
                "root\n",
                file.c_str(), status.st_uid, self);
    return EACCES;
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    SecurityLog(kSecurityFailure,
                "Ticket file %s is not used: group or others may write it (mode %04o)\n",
                file.c_str(), status.st_mode & 07777);
    return EACCES;
  }
  return 0;
}

int CheckNothing(const std::string& /*file*/, const struct stat& /*status*/) { return 0; }

// A FIFO or a device would be read as whatever its writer gives, or as nothing, and look like an
// empty file.
int CheckRegular(const std::string& file, const struct stat& status) {
  if (S_ISREG(status.st_mode)) return 0;
  SecurityLog(kSecurityFailure, "Ticket or key file %s is not used: it is not a regular file\n",
              file.c_str());
  return EINVAL;
}

// `check` decides on the status of the opened file before it is read.
int ReadRecordFile(const std::string& file, SecurityLogLevel level,
                   int (*check)(const std::string&, const struct stat&), std::string* text) {
  const int err = ReadCheckedLocalFile(
      file,
      [&](const struct stat& status) {
        if (int err = CheckRegular(file, status)) return err;
        return check(file, status);
      },
      text);
  if (err != 0) {
    SecurityLog(level, "Failed to open ticket and key file %s, err %s (%u)\n", file.c_str(),
                SystemErrorText(err), err);
  }
  return err;
}

// None for a blank line or a comment.
std::vector<std::string_view> WordsOfLine(std::string_view line) {
  std::vector<std::string_view> words = SplitWords(line, " \t");
  if (!words.empty() && words[0].starts_with('#')) words.clear();
  return words;
}

// The error number of a failure says little of what is wrong with the record; the second line
// says it in words.
const char* WhatIsWrong(int cause) {
  switch (cause) {
    case EBADF:
      return "is too short to be a record: it has been cut short, or is none";
    case EINVAL:
      return "does not verify with the file key: it has been cut short or changed, or was sealed "
             "with another file key";
    case ENOKEY:
      return "cannot be read without the file key";
    default:
      return "cannot be decoded";
  }
}

int ParseRecord(const RecordKind& kind, std::string_view text, const char* file, int lineNumber,
                MessageLite* record) {
  const auto fail = [&](const char* phase, int cause, const char* wrong) {
    SecurityLog(kSecurityFailure, "Failed to parse (%s phase) the %s entry for file %s err %u\n",
                phase, kind.fileKind, file, cause);
    SecurityLog(kSecurityFailure, "The record on line %d of %s %s\n", lineNumber, file, wrong);
    return cause == ENOKEY ? ENOKEY : EBADF;
  };
  if (text.size() < kind.minTextLength) return fail("decode", EBADF, WhatIsWrong(EBADF));
  if (GetDecodedLengthForKeyFileData(text) > kind.maxDecodedBytes) {
    SecurityLog(kSecurityFailure, "TicketAndKey file %s line too big\n", file);
    return E2BIG;
  }
  std::string data;
  if (int err = DecodeDataFromKeyFile(text, &data)) return fail("decode", err, WhatIsWrong(err));
  if (ParseMessage(data, record) == 0) return 0;
  const std::string wrong =
      std::string("verifies, but holds no ") + kind.holds + ": it is a record of another kind";
  return fail("parse protobuf", 0, wrong.c_str());
}

// Calls `take(line number, words)` for each line that is neither blank nor a comment, until it
// returns other than 0.
template <typename Take>
int ForEachRecordLine(std::string_view text, Take take) {
  int lineNumber = 0;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    ++lineNumber;
    const std::vector<std::string_view> words = WordsOfLine(line);
    if (words.empty()) continue;
    if (int result = take(lineNumber, words)) return result;
  }
  return 0;
}

int ParseTicketLine(std::span<const std::string_view> words, const char* file, int lineNumber,
                    ServerKeyType* keyType, TicketAndKey* ticketAndKey) {
  if (words.size() < 2) {
    // A lone word may be a key (a key file named as the ticket file), so none of it is shown.
    SecurityLog(kSecurityFailure, "TicketAndKey file %s parsing failed on line %d\n", file,
                lineNumber);
    SecurityLog(kSecurityFailure, "Line %d of %s has no record after its cluster name\n",
                lineNumber, file);
    return EINVAL;
  }
  if (int err = ParseRecord(kTicketRecord, words[1], file, lineNumber, ticketAndKey)) return err;
  if (Security::GetTicketKeyType(ticketAndKey->encryptedticket(), keyType) != 0 ||
      !IsUsableKeyType(*keyType)) {
    SecurityLog(kSecurityFailure,
                "Failed to parse ticket in the TicketAndKeyFile entry for file %s\n", file);
    SecurityLog(kSecurityFailure,
                "The record on line %d of %s verifies, but its ticket names no key type that is "
                "known here\n",
                lineNumber, file);
    return EBADF;
  }
  return 0;
}

}  // namespace

int KeyStore::SetKey(ServerKeyType keyType, const Key& key) {
  if (!IsUsableKeyType(keyType)) return EINVAL;
  keyInfo_[keyType] = key;
  return 0;
}

int KeyStore::GetKey(ServerKeyType keyType, Key* key) const {
  if (!IsUsableKeyType(keyType)) return EINVAL;
  if (!keyInfo_[keyType]) return ENOENT;
  *key = *keyInfo_[keyType];
  return 0;
}

int KeyStore::SetKeyFile(ServerKeyType keyType, const std::string& file) {
  std::string text;
  if (int err = ReadRecordFile(file, kSecurityProgress, CheckNothing, &text)) return err;
  return LoadText(keyType, text, file.c_str());
}

int KeyStore::LoadText(ServerKeyType keyType, std::string_view text, const char* file) {
  // Only the first record counts; -1 stops at it.
  const int result = ForEachRecordLine(text, [&](int lineNumber, const auto& words) {
    Key key;
    if (int err = ParseRecord(kKeyRecord, words[0], file, lineNumber, &key)) return err;
    SetKey(keyType, key);  // An unknown key type stores nothing, and is no fault of the file.
    return -1;
  });
  return result == -1 ? 0 : result;
}

TicketAndKeyStore::TicketAndKeyInfo* TicketAndKeyStore::Find(ServerKeyType keyType,
                                                             std::string_view clusterName) {
  if (!IsUsableKeyType(keyType)) return nullptr;
  auto& list = ticketAndKeyInfo_[keyType];
  const auto info = std::ranges::find(list, clusterName, &TicketAndKeyInfo::clusterName);
  return info == list.end() ? nullptr : &*info;
}

int TicketAndKeyStore::SetTicketAndKey(ServerKeyType keyType, std::string_view clusterName,
                                       const TicketAndKey& ticketAndKey) {
  if (!IsUsableKeyType(keyType)) return EINVAL;
  std::string name(clusterName);
  SecurityLog(kSecurityWarning, "Storing the ticketAndkey for key type %u and clusterName %s\n",
              keyType, name.c_str());
  if (TicketAndKeyInfo* info = Find(keyType, name)) {
    info->ticketAndKey = ticketAndKey;
    return 0;
  }
  SecurityLog(kSecurityWarning, "creating new ticketAndkey for key type %u and clusterName %s\n",
              keyType, name.c_str());
  ticketAndKeyInfo_[keyType].push_front({std::move(name), ticketAndKey});
  return 0;
}

int TicketAndKeyStore::GetTicketAndKeyForCluster(ServerKeyType keyType,
                                                 std::string_view clusterName,
                                                 TicketAndKey* ticketAndKey) {
  if (!IsUsableKeyType(keyType)) return EINVAL;
  const TicketAndKeyInfo* info = Find(keyType, clusterName);
  if (!info) return ENOENT;
  *ticketAndKey = info->ticketAndKey;
  return 0;
}

int TicketAndKeyStore::GetTicketAndKeyEntry(ServerKeyType keyType, int entryIndex,
                                            char* outClusterName, int outClusterNameLen,
                                            TicketAndKey* ticketAndKey) const {
  if (!IsUsableKeyType(keyType)) return EINVAL;
  const auto& list = ticketAndKeyInfo_[keyType];
  if (entryIndex < 0 || entryIndex >= std::ssize(list)) return ENOENT;
  const TicketAndKeyInfo& info = list[entryIndex];
  if (std::ssize(info.clusterName) >= outClusterNameLen) return E2BIG;
  memcpy(outClusterName, info.clusterName.c_str(), info.clusterName.size() + 1);
  *ticketAndKey = info.ticketAndKey;
  return 0;
}

void TicketAndKeyStore::UseClusterTicketAsServerTicket() {
  for (const TicketAndKeyInfo& info : ticketAndKeyInfo_[ClusterKey]) {
    SetTicketAndKey(ServerKey, info.clusterName, info.ticketAndKey);
  }
}

int TicketAndKeyStore::SetTicketAndKeyFile(const std::string& file, bool newClusterAdded) {
  std::string text;
  if (int err = ReadRecordFile(file, kSecurityWarning, CheckTicketFile, &text)) return err;
  return LoadText(text, file.c_str(), newClusterAdded);
}

int TicketAndKeyStore::LoadText(std::string_view text, const char* file, bool newClusterAdded) {
  return ForEachRecordLine(text, [&](int lineNumber, const auto& words) {
    ServerKeyType keyType;
    TicketAndKey ticketAndKey;
    if (int err = ParseTicketLine(words, file, lineNumber, &keyType, &ticketAndKey)) return err;

    const std::string cluster(words[0]);
    if (newClusterAdded && Find(keyType, cluster)) return 0;
    SecurityLog(kSecurityWarning, "Adding TicketAndKey entry for cluster %s\n", cluster.c_str());
    // A utility ticket is presented to servers in the place of a server ticket.
    SetTicketAndKey(keyType == VkfsUtilKey ? ServerKey : keyType, cluster, ticketAndKey);
    return 0;
  });
}

}  // namespace vesk::fs
