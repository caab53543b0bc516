#include "rpc/program_table.h"

#include "rpc/rpc_program.h"

namespace vesk::fs {

bool ProgramTable::Export(RpcProgram* program, int cpuQ) {
  if (program->programId_ == ReservedProgramId) return false;
  MutexLock lock(mutex_);
  std::atomic<RpcProgram*>& newest = programs_[program->programId_ % ProgramTabSize];
  for (const RpcProgram* exported = newest; exported; exported = exported->next_) {
    if (exported == program) return true;  // Linking it again would close the chain to a ring.
  }
  program->cpuQ_ = cpuQ;
  program->next_ = newest;
  newest = program;
  return true;
}

RpcProgram* ProgramTable::Lookup(uint32_t programId) const {
  RpcProgram* program = programs_[programId % ProgramTabSize];
  while (program && program->programId_ != programId) program = program->next_;
  return program;
}

}  // namespace vesk::fs
