#pragma once

#include <atomic>
#include <cstdint>

namespace vesk::fs {

// The process's counters. They lie in shared memory, where the platform's tools read them, so
// their order is fixed.
struct ClientStats {
  using Counter = std::atomic<uint64_t>;

  Counter rpcsinprogress, totalrpcscompleted;
  Counter getrpcsinprogress, getrpcscompleted, getnumrows;
  Counter putrpcsinprogress, putrpcscompleted, putnumrows;
  Counter scanrpcsinprogress, scanrpcscompleted, scannumrows;
  Counter incrrpcsinprogress, incrrpcscompleted, incrnumrows;
  Counter apprpcsinprogress, apprpcscompleted, appnumrows;
  Counter thrpoolsize, highprithrpoolsize;
  Counter writequeuesize;
  Counter writerpcsinprogress, writerpcscompleted;
  Counter readrpcsinprogress, readrpcscompleted;
  Counter createrpcsinprogress, createrpcscompleted;
  Counter unlinkrpcsinprogress, unlinkrpcscompleted;
  Counter messagefetchrpcscompleted, messagefetchrpcsinprogress;
};

// Any thread may count. Until the block has been created, the counters are in ordinary memory.
ClientStats& clientStats();

// Part of the process's start-up.
void CreateClientStatsBlock();

// Bracket one call on the wire. ServerCall does so itself.
void ClientStatsRpcStart(uint16_t progId, uint16_t procId);
void ClientStatsRpcEnd(uint16_t progId, uint16_t procId);

}  // namespace vesk::fs
