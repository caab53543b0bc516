#pragma once

#include <cstdint>
#include <span>

#include "rpc/rpc_program.h"

namespace vesk::fs {

class RpcServer;
class Ticket;

// The security program, which every RPC server exports: it answers the challenge of a peer that has
// just connected with a session key, and takes a connected peer's renewed ticket.
//
// Runs on the main RPC thread of its instance.
class SecureServer : public RpcProgram {
 public:
  explicit SecureServer(RpcServer* server);

  // Only a server that could unseal the ticket can read the challenge and seal this.
  static constexpr uint64_t AnswerTo(uint64_t challenge) { return challenge + 1; }

  using RpcProgram::RequestArrived;
  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                      std::span<const uint8_t> msg) override;

 private:
  void RespondToChallenge(RpcBinding* binding, RpcCallContext* ctx, std::span<const uint8_t> msg);
  // The results are a reply's status.
  int RefreshTicket(RpcBinding* binding, const RpcCallContext& ctx, std::span<const uint8_t> msg);
  // Makes `ticket` the one that says who calls on `binding`, unless it is refused.
  static int ValidateTicket(RpcBinding* binding, const RpcCallContext& ctx, const Ticket& ticket);
  void Complain(const char* line) const;

  RpcServer* const rs_;
};

}  // namespace vesk::fs
