// The names that a trace statement takes: who speaks, and how urgently.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::fs {

// A record is kept when its level is numerically at or below its module's level.
enum class TraceLevel : uint8_t { Fatal, Err, Warn, Info, Debug, Total };

// The numbers are shared with the platform's servers and with the trace-control tool.
enum class Module : uint8_t {
  Global = 0,
  RPC = 1,
  MQ = 2,
  CM = 3,
  IO = 4,
  Trans = 5,
  Log = 6,
  Cleaner = 7,
  Alloc = 8,
  BTM = 9,
  BT = 10,
  BTDEL = 11,
  BTOWN = 12,
  MSFILE = 13,
  MSDIR = 14,
  Container = 15,
  Snapshot = 16,
  Util = 17,
  Replication = 18,
  PunchHole = 19,
  KvStore = 20,
  Truncate = 21,
  Orphanage = 22,
  FileServer = 23,
  HB = 24,
  Defer = 25,
  ServerCommand = 26,
  MSWRITE = 27,
  DB = 28,
  DBRpc = 29,
  HighLatency = 30,
  DBLocks = 31,
  DBMemIndex = 32,
  DBPermission = 33,
  DBRepl = 34,
  AceCache = 35,
  Tovrin = 36,
  TovrinLG = 37,
  LogStream = 38,
  FileAccess = 39,
  FSProfile = 40,
  NFSD = 41,
  Cidcache = 42,
  Client = 43,
  Fidcache = 44,
  Fidmap = 45,
  Inode = 46,
  JniCommon = 47,
  Shmem = 48,
  Table = 49,
  FSCommon = 50,
  LibHdfsApi = 51,
  LibHdfsApiSupport = 52,
  LibHdfsFCClusterconf = 53,
  FSCK = 54,
  FSCKINFO = 55,
  Hostmeter = 56,
  Tabletcache = 57,
  Replicator = 58,
  BulkLoadClient = 59,
  ApiCommon = 60,
  LibHbaseApi = 61,
  JniGateway = 62,
  ReadAhead = 63,
  StreamsClient = 64,
  StreamsProducer = 65,
  StreamsListener = 66,
  FuseAPI = 67,
  Uidcache = 68,
  Fuse = 69,
  Audit = 70,
  Fusell = 71,
  FuseOps = 72,
  FuseMonitor = 73,
  FuseIno = 74,
  ClntProfileRpc = 75,
  VcdidMapMgr = 76,
  YELKGateway = 77,
  Total
};

inline constexpr size_t kModuleCount = static_cast<size_t>(Module::Total);

}  // namespace vesk::fs
