// A placeholder for the batched gets' reply bytes, so that the C get links while the batched gets
// are written elsewhere. The file goes when they arrive.
#include "table/c_row_reads.h"

namespace vesk::fs {

StringRef BatchedGetReplyData(const BatchedGetOp*) { return {}; }

}  // namespace vesk::fs
