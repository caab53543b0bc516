#include "jni/common/open_files.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/mutex.h"
#include "base/no_destructor.h"
#include "client/tulm_client.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

struct Opens {
  const TulmClient* client;
  int count = 0;
};

class OpenFiles {
 public:
  void Add(const Inode* inode, const TulmClient* client) {
    MutexLock lock(mutex_);
    Opens& opens = files_.try_emplace(inode, Opens{client}).first->second;
    opens.client = client;
    ++opens.count;
  }

  bool IsOf(const Inode* inode, const TulmClient* client) {
    MutexLock lock(mutex_);
    const auto found = files_.find(inode);
    return found != files_.end() && found->second.client == client;
  }

  void Remove(const Inode* inode) {
    MutexLock lock(mutex_);
    const auto found = files_.find(inode);
    if (found != files_.end() && --found->second.count == 0) files_.erase(found);
  }

  std::vector<std::pair<const Inode*, int>> TakeAllOf(const TulmClient* client) {
    std::vector<std::pair<const Inode*, int>> taken;
    MutexLock lock(mutex_);
    for (auto it = files_.begin(); it != files_.end();) {
      if (it->second.client == client) {
        taken.emplace_back(it->first, it->second.count);
        it = files_.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

 private:
  Mutex mutex_;
  std::unordered_map<const Inode*, Opens> files_ GUARDED_BY(mutex_);
};

OpenFiles& openFiles() {
  static NoDestructor<OpenFiles> files;
  return *files;
}

// A scanner or loader that Java holds, with the client it uses.
struct Child {
  ChildHandle handle;
  const TulmClient* client;
  // Taken by Java's close, which is ending it: its client stays until it has ended.
  bool ending = false;

  bool Uses(const TulmClient* c) const { return client == c; }
};

// The scanners and loaders that Java holds. Whoever takes one, Java's close of it or a client's
// close, is the one that ends it, so that it ends once; a client's close waits for those that
// Java's close is ending, which still use the client.
class Children {
 public:
  void Add(Child child) {
    MutexLock lock(mutex_);
    const void* const object = child.handle.object;
    children_.insert_or_assign(object, std::move(child));
  }

  // The child for Java's close to end, listed as ending until Ended or Restore.
  std::optional<ChildHandle> Take(const void* object) {
    MutexLock lock(mutex_);
    const auto found = children_.find(object);
    if (found == children_.end() || found->second.ending) return std::nullopt;
    found->second.ending = true;
    return std::move(found->second.handle);
  }

  // Gives back a child that Java's close could not end.
  void Restore(ChildHandle handle) {
    MutexLock lock(mutex_);
    Child& child = children_.at(handle.object);
    child.handle = std::move(handle);
    child.ending = false;
    ended_.SignalAll();
  }

  void Ended(const void* object) {
    MutexLock lock(mutex_);
    children_.erase(object);
    ended_.SignalAll();
  }

  // The children that use `client`, once Java's closes have ended those they took.
  std::vector<ChildHandle> TakeAllOf(const TulmClient* client) {
    std::vector<ChildHandle> taken;
    MutexLock lock(mutex_);
    while (std::ranges::any_of(children_, [&](const auto& entry) {
      return entry.second.ending && entry.second.Uses(client);
    })) {
      ended_.Wait(mutex_);
    }
    for (auto it = children_.begin(); it != children_.end();) {
      if (it->second.Uses(client)) {
        taken.push_back(std::move(it->second.handle));
        it = children_.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

 private:
  Mutex mutex_;
  CondVar ended_;
  std::unordered_map<const void*, Child> children_ GUARDED_BY(mutex_);
};

Children& children() {
  static NoDestructor<Children> children;
  return *children;
}

int RefusalOf(const JavaHandle<Inode>& file, const JavaHandle<TulmClient>& client,
              const char* native) {
  if (!client) return client.error();
  if (!file) return file.error();
  if (file->client() == client.get()) return 0;
  TRACE(JniCommon, Err, "%s: the file %s is one of another client", native, file->name());
  return EINVAL;
}

// Ends what Java left open over `client`, before the client goes.
void EndChildrenOf(const TulmClient* client, const char* native) {
  for (ChildHandle& child : children().TakeAllOf(client)) {
    // The calls in it leave first; no other close can be under way, since this one took it.
    if (const int err = CloseHandle(child.object, *child.kind)) {
      TRACE(JniCommon, Err, "%s: the %s left open could not be closed (%d)", native,
            child.kind->name, err);
      continue;
    }
    if (const int err = child.end()) {
      TRACE(JniCommon, Err, "%s: the %s left open failed as it ended: %s(%d)", native,
            child.kind->name, STRERROR(err), err);
    }
  }
}

}  // namespace

ClientFile::ClientFile(jlong filePtr, const JavaHandle<TulmClient>& client, const char* native)
    : file_(filePtr, kFileHandle, native), error_(RefusalOf(file_, client, native)) {}

jlong HandOutFile(const TulmClient* client, InodeRef inode) {
  Inode* const handed = inode.Detach();
  if (handed == nullptr) return 0;
  openFiles().Add(handed, client);
  return HandOut(handed, kFileHandle);
}

int TakeBackFile(jlong filePtr, const TulmClient* client, const char* native, InodeRef* inode) {
  {
    const JavaHandle<Inode> file(filePtr, kFileHandle, native);
    if (!file) return file.error();
    if (!openFiles().IsOf(file.get(), client)) {
      TRACE(JniCommon, Err, "%s: the file handle is a file of another client", native);
      return EINVAL;
    }
  }
  auto* const file = FromHandle<Inode>(filePtr);
  if (const int err = CloseHandle(file, kFileHandle)) {
    TRACE(JniCommon, Err, "%s: the file handle is being closed", native);
    return err;
  }
  openFiles().Remove(file);
  *inode = InodeRef::Adopt(file);
  return 0;
}

jlong HandOutChild(ChildHandle child, Inode* table) {
  if (child.object == nullptr) return 0;
  child.table = InodeRef(*table);
  const void* const object = child.object;
  const HandleKind& kind = *child.kind;
  children().Add({std::move(child), table->client()});
  return HandOut(object, kind);
}

int CloseChild(jlong handle, const HandleKind& kind, const char* native) {
  const void* const object = FromHandle<const void>(handle);
  {
    const HandleCall checked(object, kind);
    if (!checked) return Refused(checked, native);
  }
  std::optional<ChildHandle> child = children().Take(object);
  if (!child) {
    TRACE(JniCommon, Err, "%s: the %s is being ended by another close", native, kind.name);
    return EINVAL;
  }
  // A call in it on another thread ends first.
  if (const int err = CloseHandle(object, kind)) {
    children().Restore(*std::move(child));
    const HandleCall refused(object, kind);
    return refused ? err : Refused(refused, native);
  }
  const int err = child->end();
  children().Ended(object);
  return err;
}

void ForgetFilesOf(const TulmClient* client) {
  for (const auto& [inode, count] : openFiles().TakeAllOf(client)) {
    for (int i = 0; i < count; ++i) (void)CloseHandle(inode, kFileHandle);
  }
}

TulmClient* CloseClientHandle(jlong clntPtr, const char* native) {
  auto* const client = FromHandle<TulmClient>(clntPtr);
  if (const int err = CloseHandle(client, kClientHandle)) {
    const JavaHandle<TulmClient> refused(clntPtr, kClientHandle, native);
    if (refused) TRACE(JniCommon, Err, "%s: the client handle is being closed (%d)", native, err);
    return nullptr;
  }
  EndChildrenOf(client, native);
  ForgetFilesOf(client);
  return client;
}

}  // namespace vesk::fs::jni
