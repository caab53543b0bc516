// The document operations of a JSON table: records put, got, deleted, conditionally put or deleted,
// and scanned, over the common row layer and the C row objects. The operations themselves are
// members of Inode (client/inode.h) and of Scanner; this header holds what they share with their
// callers: the put's completion function and the default family's name. The field that holds
// a family's value is kdummyKeyName (rowformat/family_split.h).
#pragma once

namespace vesk::fs {

// The default family's name. It stores the document root.
inline constexpr char kJsonDefaultCF[] = "default";

// The completion function of every row a document put builds: `cbParam` names the record.
void JsonPutCBImpl(int err, void* cbParam);

}  // namespace vesk::fs
