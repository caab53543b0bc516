#include "jni/common/open_files.h"

#include <cerrno>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/no_destructor.h"
#include "jni/support/handles.h"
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

}  // namespace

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
  ForgetFilesOf(client);
  return client;
}

}  // namespace vesk::fs::jni
