#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/fid.h"

namespace vesk::fs {

class AttrMsg;
class FileTimeMsg;
enum FileSubType : int;
enum FileType : int;
enum VolLinkAttributeType : int;

// The first 64 KiB of a file are kept with its own fid, the rest in chunks.
inline constexpr uint64_t PrimaryFileSizeMax = 65536;

// What a volume link leads to.
struct TulmClntVolAttr {
  std::string volName;
  VolLinkAttributeType volLinkAttrType{};
  Fid fid;  // Of the link itself.
};

// The attributes of a file-system object: what operations return, what an inode caches, and what a
// caller hands to a create or a set-attributes call. Times are milliseconds since the epoch.
//
// A plain value: a copy shares nothing with its source.
struct TulmClntFileAttr {
  // The bits of `mask`, each naming what a set-attributes call changes.
  enum BitMask : int32_t {
    AttrMaskUid = 0x1,
    AttrMaskGid = 0x2,
    AttrMaskMtime = 0x4,
    AttrMaskAtime = 0x8,
    AttrMaskMode = 0x10,
    AttrMaskCanCompress = 0x40,
    AttrMaskChunkSize = 0x80,
    AttrMaskSize = 0x100,
    AttrMaskCompressorType = 0x200,
    AttrMaskServerMtime = 0x400,  // From the server's clock; yields to AttrMaskMtime.
    AttrMaskServerCtime = 0x800,
    AttrMaskWireSecurity = 0x1000,
    AttrMaskAudit = 0x2000,
  };

  bool isRegular() const;
  bool isDirectory() const;
  bool isSymboliclink() const;
  bool isVolLink() const;
  bool isKvstore() const;
  bool isDevice() const;
  bool isTable() const;
  bool isSetUid() const;
  bool isSetGid() const;

  void setVolAttr(std::string volName, const Fid& linkFid, VolLinkAttributeType type) {
    volAttr = TulmClntVolAttr{std::move(volName), type, linkFid};
  }
  void deleteVolAttr() { volAttr.reset(); }

  int32_t nlink = 0;
  int32_t mask = 0;
  int32_t replication = 0;
  uint64_t chunkSize = 0;  // 0: the object has no chunks.
  int32_t mode = 0;        // Permission and special bits. Here and in the two ids, -1: not given.
  int32_t keytype = 0;     // The FSKeyType of a key-value store.
  int32_t uid = 0;
  int32_t gid = 0;
  uint64_t ctime = 0;
  uint64_t mtime = 0;
  uint64_t atime = 0;
  uint64_t fileSize = 0;
  std::string name;
  std::optional<TulmClntVolAttr> volAttr;
  FileType fileType{};
  FileSubType filesubType{};
  Fid fid;
  Fid parentFid;
  bool canCompress = true;
  bool hasAce = false;
  uint8_t compressorType = 0;  // A FileCompressionType.
  bool valid = false;          // Filled from a server's message.
  uint64_t nblocks = 0;
  bool wireSecurityEnabled = false;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint64_t offset = 0;  // In a directory listing, the entry's cookie.
  bool audit = false;
};

// Copies the fields that `attr` carries and marks the record valid. Leaves everything else alone,
// `fid`, `name`, `volAttr`, `mask` and `offset` always.
void GetAttrFromMsg(const AttrMsg& attr, TulmClntFileAttr* fattr);

// Between the record's milliseconds and the wire's seconds and units of 100 microseconds.
uint64_t FileTimeToMillis(const FileTimeMsg& time);
void MillisToFileTime(uint64_t millis, FileTimeMsg* time);

// Whether a time after the epoch has room in the wire's 32 bits of seconds, which end in 2106.
// Anything else would be stored wrapped.
bool IsStorableSecond(int64_t seconds);

}  // namespace vesk::fs
