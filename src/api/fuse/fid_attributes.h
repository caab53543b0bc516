// Attributes by fid, as the daemon is to see them.
#pragma once

#include "client/fid.h"
#include "client/file_attr.h"

namespace vesk::fs {

class TulmClient;

// TulmClient::GetAttr, with the size of an open file counting its buffered writes.
[[nodiscard]] int lookupattr(TulmClient& client, const Fid& fid, TulmClntFileAttr* fattr);

// The same for a record that an operation has filled, or has left invalid.
[[nodiscard]] int CompleteAttr(TulmClient& client, const Fid& fid, TulmClntFileAttr* fattr);

}  // namespace vesk::fs
