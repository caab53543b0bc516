// The files and tables that Java holds open: each handle is one open of an inode of one client,
// which ends at the file's close, or else at the close of its client, whose inodes go with it.
#pragma once

#include <jni.h>

#include "client/inode.h"

namespace vesk::fs {
class TulmClient;
}

namespace vesk::fs::jni {

// Hands `inode`, an open of `client`'s, to Java as a file handle; 0 for none.
jlong HandOutFile(const TulmClient* client, InodeRef inode);

// Takes back one open of the file handle `filePtr` of `client`, which the caller then closes. 0;
// or, traced with the native's name, EINVAL for a handle that is no open file of that client, or
// ECHILD in a forked child.
int TakeBackFile(jlong filePtr, const TulmClient* client, const char* native, InodeRef* inode);

// Forgets every file handle of `client`, which is being destroyed with its inodes: from now on a
// call on one is refused. Waits for the calls that are in them.
void ForgetFilesOf(const TulmClient* client);

// Ends Java's client handle `clntPtr` once the calls in it have left, together with the file
// handles of the client: the client, which the caller then destroys; or null, traced with the
// native's name, for a handle that is no live client.
TulmClient* CloseClientHandle(jlong clntPtr, const char* native);

}  // namespace vesk::fs::jni
