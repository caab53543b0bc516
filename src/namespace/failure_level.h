#pragma once

#include "base/errors.h"
#include "trace/trace.h"

namespace vesk::fs {

// A path that leaves the cluster is no fault: the caller goes on in the other one.
inline TraceLevel LevelOfFailure(int err) {
  return err == kErrCrossClusterSymlink ? TraceLevel::Debug : TraceLevel::Err;
}

}  // namespace vesk::fs
