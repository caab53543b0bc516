/*
 * Gives each module a display name, a trace level and a function that renders the 64-bit identity
 * of a record. The table is indexed by the number of the Module, and the three renderers differ in
 * how they split the identity into fields. They write through snprintf, so a small buffer cuts the
 * text and the result is the length it would have had. A text that is not empty ends with a space,
 * which parts it from what follows.
 */
#include "trace/tables.h"

namespace vesk::fs {
namespace {

unsigned ByteAt(uint64_t word, int shift) { return (word >> shift) & 0xff; }

}  // namespace

// The identity is shown as signed: one with all bits set prints as -1.
int FCPrintID(char* out, size_t size, uint64_t id) {
  return std::snprintf(out, size, "Thread: %ld ", static_cast<int64_t>(id));
}

int VKFSPrintID(char* out, size_t size, uint64_t id) {
  constexpr uint64_t kPeerTag = 0b01;
  // The top two bits must be 01. Any other identity gives an empty text, still NUL-terminated, and
  // a length of 0.
  if (id >> 62 != kPeerTag) return std::snprintf(out, size, "%s", "");
  // The low half holds the dotted bytes, highest first, so 0x01020304 shows 1, 2, 3, 4. The cast
  // keeps bits 32 to 47 and drops the tag: a high half of 0x40001F90 gives 8080.
  return std::snprintf(out, size, "%u.%u.%u.%u:%u ", ByteAt(id, 24), ByteAt(id, 16), ByteAt(id, 8),
                       ByteAt(id, 0), static_cast<uint16_t>(id >> 32));
}

int NFSPrintID(char* out, size_t size, uint64_t id) {
  // Here the dotted bytes come from the high half, and the low half is shown in hex: 0x2a prints
  // as [0x2a], but 0 as [0], since # adds no prefix to zero.
  return std::snprintf(out, size, "%d.%d.%d.%d[%#lx] ", ByteAt(id, 56), ByteAt(id, 48),
                       ByteAt(id, 40), ByteAt(id, 32), id & UINT32_MAX);
}

void ModuleDescription::printID(FILE* stream, uint64_t id) const {
  // Ample for the renderers above: the longest text is "Thread: ", a number of up to 20 characters
  // and a space, 29 in all.
  char text[64];
  printIDBuf(text, sizeof(text), id);
  std::fputs(text, stream);
}

// Rows must stand in the order of the Module numbers, since no row states its own: RPC is 1 and so
// takes the second row. A row inserted in the middle shifts the name, level and renderer of the
// modules after it. The names are those for display and may differ from the enumerators, as
// "MessageQueue" does from MQ.
constexpr std::array<ModuleDescription, kModuleCount> ModuleInfo = {{
    {"Global", TraceLevel::Info, VKFSPrintID},
    {"RPC", TraceLevel::Err, VKFSPrintID},
    {"MessageQueue", TraceLevel::Err, VKFSPrintID},
    {"CacheMgr", TraceLevel::Info, VKFSPrintID},
    {"IOMgr", TraceLevel::Info, VKFSPrintID},
    {"Transaction", TraceLevel::Err, VKFSPrintID},
    {"Log", TraceLevel::Err, VKFSPrintID},
    {"Cleaner", TraceLevel::Info, VKFSPrintID},
    {"Allocator", TraceLevel::Err, VKFSPrintID},
    {"BTreeMgr", TraceLevel::Err, VKFSPrintID},
    {"BTree", TraceLevel::Err, VKFSPrintID},
    {"BTreeDelete", TraceLevel::Err, VKFSPrintID},
    {"BTreeOwnership", TraceLevel::Info, VKFSPrintID},
    {"TulmServerFile", TraceLevel::Err, VKFSPrintID},
    {"TulmServerDir", TraceLevel::Info, VKFSPrintID},
    {"Container", TraceLevel::Info, VKFSPrintID},
    {"Snapshot", TraceLevel::Info, VKFSPrintID},
    {"Util", TraceLevel::Err, VKFSPrintID},
    {"Replication", TraceLevel::Info, VKFSPrintID},
    {"PunchHole", TraceLevel::Err, VKFSPrintID},
    {"KvStore", TraceLevel::Info, VKFSPrintID},
    {"Truncate", TraceLevel::Err, VKFSPrintID},
    {"Orphanage", TraceLevel::Info, VKFSPrintID},
    {"FileServer", TraceLevel::Info, VKFSPrintID},
    {"Heartbeat", TraceLevel::Err, VKFSPrintID},
    {"Defer", TraceLevel::Err, VKFSPrintID},
    {"ServerCommand", TraceLevel::Info, VKFSPrintID},
    {"Write", TraceLevel::Err, VKFSPrintID},
    {"DB", TraceLevel::Info, VKFSPrintID},
    {"DBRpc", TraceLevel::Info, VKFSPrintID},
    {"HighLatency", TraceLevel::Info, VKFSPrintID},
    {"DBLocks", TraceLevel::Err, VKFSPrintID},
    {"DBMemIndex", TraceLevel::Err, VKFSPrintID},
    {"DBPermission", TraceLevel::Info, VKFSPrintID},
    {"DBRepl", TraceLevel::Info, VKFSPrintID},
    {"AceCache", TraceLevel::Err, FCPrintID},
    {"Tovrin", TraceLevel::Info, VKFSPrintID},
    {"TovrinLG", TraceLevel::Info, VKFSPrintID},
    {"LogStream", TraceLevel::Info, VKFSPrintID},
    {"FileAccess", TraceLevel::Info, VKFSPrintID},
    {"FSProfile", TraceLevel::Info, VKFSPrintID},
    {"NFSD", TraceLevel::Info, NFSPrintID},
    {"Cidcache", TraceLevel::Err, FCPrintID},
    {"Client", TraceLevel::Err, FCPrintID},
    {"Fidcache", TraceLevel::Err, FCPrintID},
    {"Fidmap", TraceLevel::Err, FCPrintID},
    {"Inode", TraceLevel::Err, FCPrintID},
    {"JniCommon", TraceLevel::Err, FCPrintID},
    {"Shmem", TraceLevel::Err, FCPrintID},
    {"Table", TraceLevel::Err, FCPrintID},
    {"FSCommon", TraceLevel::Err, FCPrintID},
    {"LibHdfsApi", TraceLevel::Err, FCPrintID},
    {"LibHdfsApiSupport", TraceLevel::Err, FCPrintID},
    {"LibHdfsFCClusterConf", TraceLevel::Err, FCPrintID},
    {"FSCK", TraceLevel::Info, VKFSPrintID},
    {"FsckInf", TraceLevel::Info, VKFSPrintID},
    {"Hostmeter", TraceLevel::Err, FCPrintID},
    {"Tabletcache", TraceLevel::Err, FCPrintID},
    {"Replicator", TraceLevel::Info, FCPrintID},
    {"BulkLoadClient", TraceLevel::Info, FCPrintID},
    {"ApiCommon", TraceLevel::Err, FCPrintID},
    {"LibHbaseApi", TraceLevel::Err, FCPrintID},
    {"JniGateway", TraceLevel::Info, FCPrintID},
    {"ReadAhead", TraceLevel::Err, FCPrintID},
    {"StreamsClient", TraceLevel::Err, FCPrintID},
    {"StreamsProducer", TraceLevel::Err, FCPrintID},
    {"StreamsListener", TraceLevel::Err, FCPrintID},
    {"FuseAPI", TraceLevel::Err, FCPrintID},
    {"UidCache", TraceLevel::Err, FCPrintID},
    {"Fuse", TraceLevel::Err, FCPrintID},
    {"Audit", TraceLevel::Info, FCPrintID},
    {"Fusell", TraceLevel::Err, FCPrintID},
    {"FuseOps", TraceLevel::Err, FCPrintID},
    {"FuseMonitor", TraceLevel::Info, FCPrintID},
    {"FuseIno", TraceLevel::Err, FCPrintID},
    {"ClntProfileRpc", TraceLevel::Info, FCPrintID},
    {"VcdidMapMgr", TraceLevel::Info, FCPrintID},
    {"YELKGateway", TraceLevel::Info, FCPrintID},
}};

// If a row is missing, the array's last element is left with a null name, which this catches; a
// row too many does not compile anyway. The order of the rows is not checked.
static_assert(ModuleInfo.back().name != nullptr, "Every module needs a row");

}  // namespace vesk::fs
