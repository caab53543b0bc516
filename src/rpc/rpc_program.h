#pragma once

#include <cstdint>
#include <span>

namespace vesk::fs {

class RpcBinding;
struct RpcCallContext;

// The program of the replies that reject a call; their procedure is the reason. Never exported.
inline constexpr uint16_t ReservedProgramId = 1;
inline constexpr uint16_t kRejectUnserved = 2;
inline constexpr uint16_t kRejectUnauthenticated = 3;

using RpcProgramDispatchFunc = void(RpcBinding* binding, RpcCallContext* ctx);

// The receiving end of the calls of one program id. Once exported it lives as long as its server.
class RpcProgram {
 public:
  explicit RpcProgram(uint32_t programId) : programId_(programId) {}
  RpcProgram(const RpcProgram&) = delete;
  RpcProgram& operator=(const RpcProgram&) = delete;
  virtual ~RpcProgram() = default;

  // Serves one call, now or later. `msg` is valid until the call is answered, and therefore cannot
  // be a buffer of the answer. The default rejects the call.
  virtual void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                              std::span<const uint8_t> msg);
  // The same on a thread that is attached to a Java VM, whose JNIEnv is `env`. The default leaves
  // `env` out.
  virtual void RequestArrived(void* env, RpcBinding* binding, RpcCallContext* ctx,
                              uint16_t procedureId, std::span<const uint8_t> msg);
  // The dispatch queue on which RequestArrived runs for a procedure.
  virtual int CpuQ(uint16_t /*procedureId*/) { return cpuQ_; }

  const uint32_t programId_;
  // When set before the export, takes each call at once in place of RequestArrived.
  RpcProgramDispatchFunc* dispatchFunc_ = nullptr;

 private:
  friend class ProgramTable;

  int cpuQ_ = 0;
  RpcProgram* next_ = nullptr;
};

}  // namespace vesk::fs
