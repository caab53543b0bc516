#pragma once

#include <cstdint>
#include <span>

#include "rpc/frame_reader.h"

namespace vesk::fs {

class RpcConnection;
class RpcServer;
struct RpcWorkArea;

// The receiving side of one socket. It has each frame checked, and hands a request to its program
// and a reply to its call.
//
// Belongs to the RPC thread. Reading may close the socket, and any other, so a caller holds a
// reference of its own (RpcServer::RouterOf).
class FrameRouter final : FrameReader::Host {
 public:
  // `srcPort` is the listening port that the socket belongs to.
  FrameRouter(RpcServer& server, int sock, uint16_t srcPort);

  // Reads what the socket holds.
  void DataArrived();
  // For the frame that waits with its data on the socket. ReadData ends by completing the
  // connection's `getdataWA_`.
  void ReadData(std::span<const iovec> buffers);
  void DropData() { reader_.DropData(); }
  // The socket is about to be closed.
  void Detach() { reader_.Close(); }

 private:
  ssize_t Read(std::span<const iovec> buffers) override;
  bool UsesSecurePrefix() override;
  void WakeupArrived() override;
  void PrefixArrived(const FramePrefix& prefix, FrameFault fault) override;
  FrameReader::Verdict HeaderArrived(RpcCallContext* ctx) override;
  void FrameArrived(RpcCallContext* ctx) override;
  void UnauthenticatedFrameArrived(RpcCallContext* ctx) override;
  void DataRead(RpcCallContext* ctx) override;
  void StreamFailed(int err) override;

  int Admit(RpcCallContext* ctx);
  void DeliverRequest(RpcCallContext* ctx);
  void DeliverReply(RpcCallContext* ctx);
  void HastenBlockedDataRead();
  void CloseSocket(int err);
  RpcConnection* connection() const;

  RpcServer& server_;
  const int sock_;
  const uint16_t srcPort_;
  FrameReader reader_;
};

}  // namespace vesk::fs
