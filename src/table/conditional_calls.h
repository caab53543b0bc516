// Conditional mutations of one row, which the server applies only when a condition on the row
// holds and answers in the same call: a check-and-put of one row, an update-and-get of several
// mutations of one key, and the update-and-get of a document row.
//
// Each runs on the caller's thread, blocks in the table server call and follows tablet moves: on
// ERANGE it looks the tablet up again and resends, without limit while lookups succeed; on ESTALE
// it does the same when the lookup gives another tablet, and fails with ESTALE otherwise. The rows
// and sinks stay the caller's; only their statuses and responses are written back.
#pragma once

#include <cstdint>
#include <vector>

#include "base/string_ref.h"

namespace vesk::fs {

class ApiCommonPut;
class ApiCommonRowConstraint;
class ApiCommonUpdateAndGet;
class Inode;
class TulmClient;

// Puts `mPut`, or deletes its whole row, when the cell (`familyId` when `useCf`, `column`) holds
// `value`. `column` and `value` may be null. `setStatus(1)` of the row tells that it was executed.
// 0 whether or not it was; -22 for a buffered row or one that does not encode; else the lookup's
// or the server's error.
int apiCommonCheckAndPutOrDeleteRPC(ApiCommonPut* mPut, Inode* inode, TulmClient* tulmClient,
                                    bool shouldFlush, StringRef* key, int familyId,
                                    StringRef* column, StringRef* value, bool useCf);

// Applies the rows (sorted here by key) under the condition `checkConstraint` with `filter`, or
// that the row be absent. `setStatus` of the first row afterwards is 1 when the condition held.
// EINVAL for no rows; E2BIG for rows too large; else a row's encoding error, the lookup's or the
// server's. `checkConstraint` and `filter` may be null; `useCf` is not used.
int apiCommonUpdateAndGetRPC(std::vector<ApiCommonPut*>& veskPuts, Inode* inode,
                             TulmClient* tulmClient, bool shouldFlush, StringRef* key,
                             bool checkForNonExist, ApiCommonRowConstraint* checkConstraint,
                             StringRef* filter, bool useCf);

// Writes one document record for each of `numMutationsFam` families (an empty one, unless
// `isDelete`, deletes the family) under the serialized condition `condRef`, and reads back by the
// serialized constraint `serRowConstraint` (none when its size is 0). Busy and moved rows are sent
// again, at most 16 times in all, busy ones after a back-off of 100 ms growing by 100 ms to 1 s.
// The sink sees every reply and gets the result through setStatus, which is also returned: 0,
// EINVAL for nothing to send or too many tries, or the call's, the server's or a row's error.
int apiCommonUpdateAndGetRPC(ApiCommonUpdateAndGet* uagObj, Inode* inode, TulmClient* tulmClient,
                             bool shouldFlush, StringRef* key, StringRef* recordRefs,
                             int* mutationsFamilyIds, int numMutationsFam,
                             uint8_t* serRowConstraint, int serRowConstraintSz, StringRef& condRef,
                             bool isDelete, bool isMutationRecord);

}  // namespace vesk::fs
