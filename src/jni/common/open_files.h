// The files and tables that Java holds open: each handle is one open of an inode of one client,
// which ends at the file's close, or else at the close of its client, whose inodes go with it.
// And the scanners and bulk loaders of those tables, which end at their own close, or else at the
// close of a client they use: a client is never freed under one.
#pragma once

#include <jni.h>

#include <functional>

#include "base/handle_registry.h"
#include "client/inode.h"
#include "jni/support/handles.h"

namespace vesk::fs {
class TulmClient;
}

namespace vesk::fs::jni {

// Hands `inode`, an open of `client`'s, to Java as a file handle; 0 for none.
jlong HandOutFile(const TulmClient* client, InodeRef inode);

// A native's call on the file handle `filePtr`, which must be an open of `client`, the client the
// native is handed: that client decides the cluster that a call goes to and the user it may act
// as, and only the file's own client holds its data. So an open of another client's is refused,
// traced, as closeFile refuses it. When the client is refused itself, so is the file, with the
// client's error.
class ClientFile {
 public:
  ClientFile(jlong filePtr, const JavaHandle<TulmClient>& client, const char* native);

  // 0, or the error with which the native refuses the handle: EINVAL, or ECHILD in a forked child.
  int error() const { return error_; }
  explicit operator bool() const { return error_ == 0; }
  // Null while refused.
  Inode* get() const { return error_ == 0 ? file_.get() : nullptr; }
  Inode* operator->() const { return get(); }
  Inode& operator*() const { return *get(); }

 private:
  const JavaHandle<Inode> file_;
  const int error_;
};

// Takes back one open of the file handle `filePtr` of `client`, which the caller then closes. 0;
// or, traced with the native's name, EINVAL for a handle that is no open file of that client, or
// ECHILD in a forked child.
int TakeBackFile(jlong filePtr, const TulmClient* client, const char* native, InodeRef* inode);

// Forgets every file handle of `client`, which is being destroyed with its inodes: from now on a
// call on one is refused. Waits for the calls that are in them.
void ForgetFilesOf(const TulmClient* client);

// A scanner or bulk loader that Java holds, as Java's close or its client's close takes it back.
struct ChildHandle {
  const void* object = nullptr;
  const HandleKind* kind = nullptr;
  // Ends and frees the object: 0, or the error of the work it still had, such as a loader's import
  // of its pending rows.
  std::function<int()> end;
  // The table, held open for as long as the object lives: a scanner or loader keeps only its
  // address.
  InodeRef table;
};

// Hands `child` to Java as a handle of `kind`: an object made over `table` through its own client,
// which it uses and so ends, by `end`, at the close of that client if Java has not closed it
// first. 0 for no child.
jlong HandOutChild(ChildHandle child, Inode* table);

// Ends the child handle `handle` of `kind` that Java closes, once the calls in it have left: 0, or
// the error of its end; or, traced with the native's name, EINVAL for a handle that is no live
// child (another close may be ending it), or ECHILD in a forked child. The clients it uses stay
// until it has ended.
int CloseChild(jlong handle, const HandleKind& kind, const char* native);

// Ends Java's client handle `clntPtr` once the calls in it have left, together with the file
// handles of the client and the scanners and loaders that use it, which end first (a loader's
// pending rows are imported, or its failure traced): the client, which the caller then destroys; or
// null, traced with the native's name, for a handle that is no live client.
TulmClient* CloseClientHandle(jlong clntPtr, const char* native);

}  // namespace vesk::fs::jni
