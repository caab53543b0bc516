/*
 * Counts the client's calls as they start and end, in total and, for the procedures in a table, by
 * kind. All counting goes through one atomic pointer, which first leads to a static record in
 * ordinary memory and is turned to the shared block once that has been created; if creation fails,
 * counting goes on in the static record. A start and its end must carry the same program and
 * procedure numbers, or an in-progress counter stays off by one.
 */
#include "client/client_stats.h"

#include <cstddef>
#include <new>

#include "base/program_id.h"
#include "dbserver.pb.h"
#include "fileserver.pb.h"
#include "tovrinserver.pb.h"
#include "trace/stats.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// The platform's statistics layout, of which the client fills only its own record.
struct StatsBlock {
  uint64_t before[302];
  ClientStats client;
  uint64_t after[26];
};
// The 302 words before the record take 2416 bytes, its 30 counters 240 and the 26 words after it
// 208, together 2864. A counter added without shrinking the padding stops the build here.
static_assert(sizeof(StatsBlock) == 2864 && offsetof(StatsBlock, client) == 2416);

constinit ClientStats unsharedStats{};
constinit std::atomic<ClientStats*> currentStats = &unsharedStats;

// The procedures that are also counted by themselves.
struct CountedProcedure {
  uint16_t progId;
  uint16_t procId;
  ClientStats::Counter ClientStats::* inProgress;
  ClientStats::Counter ClientStats::* completed;
};

using S = ClientStats;
// Two rows may share counters, as both read procedures do. The rows name members, so the reversed
// order of the messagefetch pair in ClientStats does no harm.
constexpr CountedProcedure kCountedProcedures[] = {
    {ProgramId::FileServer, FileReadMCProc, &S::readrpcsinprogress, &S::readrpcscompleted},
    {ProgramId::FileServer, FileWriteMCProc, &S::writerpcsinprogress, &S::writerpcscompleted},
    {ProgramId::FileServer, FileReadProc, &S::readrpcsinprogress, &S::readrpcscompleted},
    {ProgramId::FileServer, FileWriteProc, &S::writerpcsinprogress, &S::writerpcscompleted},
    {ProgramId::FileServer, CreateProc, &S::createrpcsinprogress, &S::createrpcscompleted},
    {ProgramId::FileServer, UnlinkProc, &S::unlinkrpcsinprogress, &S::unlinkrpcscompleted},
    {ProgramId::DBServer, PutProc, &S::putrpcsinprogress, &S::putrpcscompleted},
    {ProgramId::DBServer, ScanProc, &S::scanrpcsinprogress, &S::scanrpcscompleted},
    {ProgramId::DBServer, GetProc, &S::getrpcsinprogress, &S::getrpcscompleted},
    {ProgramId::DBServer, IncrementProc, &S::incrrpcsinprogress, &S::incrrpcscompleted},
    {ProgramId::DBServer, AppendProc, &S::apprpcsinprogress, &S::apprpcscompleted},
    {ProgramId::TovrinServer, MessageFetchProc, &S::messagefetchrpcsinprogress,
     &S::messagefetchrpcscompleted},
};

// Null means that the call counts in the totals alone.
const CountedProcedure* FindCounted(uint16_t progId, uint16_t procId) {
  for (const CountedProcedure& counted : kCountedProcedures) {
    if (counted.progId == progId && counted.procId == procId) return &counted;
  }
  return nullptr;
}

}  // namespace

ClientStats& clientStats() { return *currentStats; }

void CreateClientStatsBlock() {
  int shmid = 0;
  if (void* memory = Stats::CreateAnonymousShm(sizeof(StatsBlock), &shmid)) {
    // The parentheses zero the whole block. Counts made earlier are not carried over, so a call
    // must not straddle this switch: its end would lower a zero counter, which wraps.
    currentStats = &(new (memory) StatsBlock())->client;
  } else {
    TRACE(Client, Warn, "Failed to allocate shared memory for saving client statistics");
  }
}

void ClientStatsRpcStart(uint16_t progId, uint16_t procId) {
  ClientStats& stats = clientStats();
  ++stats.rpcsinprogress;
  if (const CountedProcedure* counted = FindCounted(progId, procId)) ++(stats.*counted->inProgress);
}

void ClientStatsRpcEnd(uint16_t progId, uint16_t procId) {
  ClientStats& stats = clientStats();
  --stats.rpcsinprogress;
  ++stats.totalrpcscompleted;
  if (const CountedProcedure* counted = FindCounted(progId, procId)) {
    --(stats.*counted->inProgress);
    ++(stats.*counted->completed);
  }
}

}  // namespace vesk::fs
