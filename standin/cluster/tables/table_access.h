// How the table server's procedures reach the table or tablet that a request names.
#pragma once

#include <cstdint>

#include "standin/cluster/file_server.h"
#include "standin/cluster/tables/table_store.h"

namespace vesk::fs {
class Key;
}

namespace vesk::fs::standin::tables {

struct TableAndFile {
  Node& node;  // The table's key-value store file.
  Table& table;
};

enum Change { kReadsOnly, kChangesSchema };

// The table of a key-value store file, on a server that holds its container: ESRCH when that has
// no master, EINVAL for a file that is no table, ESTALE for one that has gone. A change of the
// schema needs the right to write the file.
TableAndFile ReachTable(Call& call, const FidMsg& fid, Access access, Change change = kReadsOnly);

// A tablet on its container's master, for a change of the table's shape.
Place ReachTabletToChange(Call& call, const FidMsg& fid);

// The data beside a request, opened with `key` when the request says that it travels sealed, by
// giving a key or a sealed length: it must then give the key, and a length that is the data's.
ByteSpan OpenRequestData(Call& call, bool hasKey, const Key& key, bool hasSealedLength,
                         uint64_t sealedLength);

// Whether rows read from the table travel sealed: on a secure cluster, where the table asks for it.
bool MustSeal(Call& call, const Table& table);

}  // namespace vesk::fs::standin::tables
