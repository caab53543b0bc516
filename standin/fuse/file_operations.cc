// The requests about open files.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "standin/fuse/request.h"

namespace vesk::fs::standin {
namespace {

constexpr size_t kBlockSize = 8192;

// What the kernel's file handle stands for.
class OpenFile {
 public:
  OpenFile(fuse_req_t req, hdfsFS fs) : fs_(fs), opener_(*fuse_req_ctx(req)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    std::lock_guard noPagesLent(lending_);
    if (file_ == nullptr) return;
    closefile_ll(fs_, file_, /*flush=*/true);
    if (mayReadAhead_) closeRASession();
  }

  static OpenFile* Of(const fuse_file_info* info) { return reinterpret_cast<OpenFile*>(info->fh); }

  int Open(Node node, int flags) {
    if (node.describes) return Describe(&*node.describes, flags);
    mayReadAhead_ = (flags & (O_DIRECT | O_SYNC)) == 0;
    file_ = open_ll(fs_, &node.fid, flags, /*mode=*/0, nullptr, nullptr, 0);
    return file_ != nullptr ? 0 : errno;
  }

  // These two reply by themselves unless they return an error.
  int Read(fuse_req_t req, size_t size, uint64_t offset) {
    if (file_ == nullptr) {
      // The reply's bytes are the object's own until the reply is sent.
      std::shared_lock textLent(lending_);
      const size_t start = std::min<uint64_t>(offset, text_.size());
      fuse_reply_buf(req, text_.data() + start, std::min(size, text_.size() - start));
      return 0;
    }
    ActAsOpener();
    std::vector<iovec> iov(size / kBlockSize + 2);
    std::vector<void*> pages(iov.size());
    int count = 0;
    int direct = 0;
    bool eof = false;
    std::shared_lock pagesLent(lending_);
    if (read_ll(fs_, file_, iov.data(), &count, offset, size, &eof, pages.data(), &direct,
                /*dora=*/1, /*skip_cache=*/0) < 0) {
      return errno;
    }
    fuse_reply_iov(req, iov.data(), count);
    release_pages(file_, pages.data(), count, direct);
    return 0;
  }

  int Write(fuse_req_t req, const char* data, size_t size, uint64_t offset) {
    ActAsOpener();
    iovec iov{const_cast<char*>(data), size};
    const tSize written = writev_ll(fs_, file_, &iov, 1, offset, size);
    if (written < 0) return errno;
    fuse_reply_write(req, written);
    return 0;
  }

  int Flush() { return file_ != nullptr ? flush_ll(fs_, file_) : 0; }

 private:
  // The kernel names no user when it writes a mapped page back.
  void ActAsOpener() { fusePopulateUid(fs_, opener_.uid, opener_.gid); }

  int Describe(fuse_fid* directory, int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY) return EACCES;
    fuse_file_attr attr{};
    if (int code = getattr_ll(fs_, directory, &attr)) return code;
    text_ = std::string("compression=") + (attr.canCompress ? "true" : "false") +
            "\nchunksize=" + std::to_string(attr.chunkSize) + "\n";
    return 0;
  }

  const hdfsFS fs_;
  const fuse_ctx opener_;
  hdfsFile file_ = nullptr;  // Null for a ".dfs_attributes" file, which has `text_` instead.
  std::string text_;
  bool mayReadAhead_ = false;
  // The kernel may release the file as soon as it has a read's reply, before the pages are back
  // and before the call that sent the reply has returned.
  std::shared_mutex lending_;
};

// The files that the kernel holds. Those it has not released when the mount ends are closed then,
// so that what was written to them still reaches the cluster.
class KernelFiles {
 public:
  void Add(OpenFile* file) {
    std::lock_guard lock(mutex_);
    files_.insert(file);
  }
  void Remove(OpenFile* file) {
    std::lock_guard lock(mutex_);
    files_.erase(file);
  }
  void CloseAll() {
    std::lock_guard lock(mutex_);
    for (OpenFile* file : files_) delete file;
    files_.clear();
  }

 private:
  std::mutex mutex_;
  std::unordered_set<OpenFile*> files_;
};

KernelFiles& kernelFiles() {
  static auto* files = new KernelFiles;
  return *files;
}

// The file is the kernel's if `reply` gets through.
template <typename Reply>
bool HandOver(std::unique_ptr<OpenFile> file, fuse_file_info* info, Reply reply) {
  info->fh = reinterpret_cast<uint64_t>(file.get());
  kernelFiles().Add(file.get());
  if (reply() != 0) {
    kernelFiles().Remove(file.get());
    return false;
  }
  static_cast<void>(file.release());
  return true;
}

void Open(fuse_req_t req, fuse_ino_t number, fuse_file_info* info) {
  const Request request(req);
  auto file = std::make_unique<OpenFile>(req, request.fs());
  if (int code = file->Open(request.nodes().Get(number), info->flags & ~O_CREAT)) {
    return request.ReplyCode(code);
  }
  HandOver(std::move(file), info, [&] { return fuse_reply_open(req, info); });
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
            fuse_file_info* info) {
  const Request request(req);
  if (IsTooLong(name)) return request.ReplyCode(ENAMETOOLONG);
  fuse_fid directory = request.FidOf(parent);
  Node node{};
  // Without attributes the call tells whether it has made the file.
  int code = create_ll(request.fs(), &directory, name, info->flags, /*mask=*/0, mode, nullptr,
                       nullptr, &node.fid, nullptr);
  // Its maker may open a file whatever the mode; for anybody else O_CREAT would skip the check.
  const int flags = info->flags & ~(code == 0 ? O_TRUNC : O_CREAT);
  if (code == EEXIST && !(flags & O_EXCL)) code = 0;

  auto file = std::make_unique<OpenFile>(req, request.fs());
  fuse_file_attr attr{};
  if (code == 0) code = file->Open(node, flags);
  if (code == 0) code = getattr_ll(request.fs(), &node.fid, &attr);
  if (code != 0) return request.ReplyCode(code);

  const fuse_entry_param entry = request.NewEntry(node, attr);
  if (!HandOver(std::move(file), info, [&] { return fuse_reply_create(req, &entry, info); })) {
    request.nodes().Forget(entry.ino, 1);
  }
}

void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
  const Request request(req);
  if (int code = OpenFile::Of(info)->Read(req, size, offset)) request.ReplyCode(code);
}

void Write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t offset,
           fuse_file_info* info) {
  const Request request(req);
  if (int code = OpenFile::Of(info)->Write(req, data, size, offset)) request.ReplyCode(code);
}

void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info* info) {
  const Request request(req);
  request.ReplyCode(OpenFile::Of(info)->Flush());
}

void Sync(fuse_req_t req, fuse_ino_t number, int /*dataOnly*/, fuse_file_info* info) {
  Flush(req, number, info);
}

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* info) {
  const Request request(req);
  kernelFiles().Remove(OpenFile::Of(info));
  delete OpenFile::Of(info);
  request.ReplyCode(0);
}

}  // namespace

void CloseUnreleasedFiles() { kernelFiles().CloseAll(); }

void AddFileOperations(fuse_lowlevel_ops* operations) {
  operations->open = Open;
  operations->create = Create;
  operations->read = Read;
  operations->write = Write;
  operations->flush = Flush;
  operations->fsync = Sync;
  operations->release = Release;
}

}  // namespace vesk::fs::standin
