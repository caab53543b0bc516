// The steps of the path family that work on a client instead of a handle. They are exported under
// their plain names, but are not in the public header: no C program has a client.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "vesk_fuse.h"

namespace vesk::fs {

class TulmClient;
struct TulmClntFileAttr;

extern "C" {

// The work of fuseGetAttr. Returns a code. No name is reported, so `needSlashVesk` changes nothing.
int getAttrStat(TulmClient* tulmClnt, const char* name, bool needSlashVesk, fuse_file_attr* ffa);

// The work of fuseListDirectory; the code goes to `*perr`. Without `honorInCookie` the listing
// starts at the beginning, lacks "." and "..", and fails with EINVAL unless the regions hold all
// of it. `needSlashVesk` is not used.
void fuse_readdirplus(TulmClient* tulmClnt, const char* name, bool showVols, bool needSlashVesk,
                      bool showHidden, int* numEntries, int* perr, bool honorInCookie,
                      const uint64_t* inCookie, char* buf, uint32_t bufsize);

// Writes the entry `name` of such a listing, for which the caller has found room, and moves
// `*fileName` and `*offsets` past it. None of the three places need be aligned. Returns 0.
int fillFileInfo(TulmClient* tulmClnt, const char* name, const TulmClntFileAttr* fattr,
                 struct stat* stbuf, char** fileName, uint64_t** offsets);

}  // extern "C"

}  // namespace vesk::fs
