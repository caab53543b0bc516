#include "standin/cluster/faults.h"

#include <utility>

#include "base/program_id.h"
#include "fileserver.pb.h"

namespace vesk::fs::standin {
namespace {

uint16_t OlderId(const Destination& call) {
  if (call.program != ProgramId::FileServer) return call.procedure;
  switch (call.procedure) {
    case FileReadMCProc:
      return FileReadProc;
    case FileWriteMCProc:
      return FileWriteProc;
    case MkdirSUProc:
      return MkdirProc;
    case SetattrSUProc:
      return SetattrProc;
    default:
      return call.procedure;
  }
}

}  // namespace

bool Selector::Selects(const Destination& call) const {
  return (!machine || machine == call.machine) && (program == 0 || program == call.program) &&
         (procedure == 0 || procedure == call.procedure || procedure == OlderId(call));
}

size_t Faults::Add(Fault fault) {
  all_.push_back(std::move(fault));
  if (all_.back().count > 0) armed_.push_back(&all_.back());
  return all_.size() - 1;
}

Fault* Faults::Strike(const Destination& call) {
  for (Fault* fault : armed_) {
    if (!fault->selector.Selects(call)) continue;
    if (fault->after > 0) {
      --fault->after;
      continue;
    }
    fault->lastHit = call.machine;
    if (++fault->hits == fault->count) armed_.remove(fault);
    return fault;
  }
  return nullptr;
}

void Faults::Release(Fault& fault) {
  armed_.remove(&fault);
  fault.released = true;
  for (const auto& resume : std::exchange(fault.held, {})) resume();
}

void Faults::ReleaseAll() {
  for (Fault& fault : all_) Release(fault);
}

}  // namespace vesk::fs::standin
