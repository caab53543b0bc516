// Opening and closing files, by fid and by path, and what both families may do with an open one.

#include <fcntl.h>

#include <memory>
#include <utility>

#include "api/fuse/call.h"
#include "api/fuse/conversions.h"
#include "api/fuse/services.h"
#include "api/posix/path_operations.h"
#include "base/scope_exit.h"
#include "client/tulm_client.h"
#include "data/read_ahead.h"

namespace vesk::fs {
namespace {

using Stream = std::unique_ptr<InodePlus>;

// Unlike hdfsOpenFile, this takes both bits of the access mode for reading and writing.
hdfsStreamType StreamTypeOf(int flags) {
  // O_RDWR is tested first, so flags with both access bits set give a stream for reading and
  // writing.
  if (flags & O_RDWR) return READ_WRITE_STREAM;
  return (flags & O_WRONLY) ? OUTPUT_STREAM : INPUT_STREAM;
}

// The close names no stream, so it has to be paired with a session that this stream took. Calling
// this twice for one stream could give back a session that belongs to another.
void GiveSessionBack(const InodePlus& stream) {
  if (stream.tookRASession()) raSessions().closeRASession();
}

// Applies the flags of an open to its new stream, and makes that the daemon's handle. Access comes
// first, so that an open which is refused has not emptied the file.
int FinishOpen(Stream stream, int flags, bool checkAccess, hdfsFile* file) {
  const hdfsStreamType type = StreamTypeOf(flags);
  // OpenByFid hands over a stream of type UNINITIALIZED, and reads later consult the type to
  // choose their path, so it is set before anything else.
  stream->setType(type);
  if (checkAccess) {
    const int bits = fuseGetVeskAccessBits(flags);
    if (int err = stream->client()->hasAccess(stream->primaryFid(), bits)) return err;
  }
  // O_TRUNC and O_APPEND have an effect only on a stream that can write. The truncation comes
  // before the seek, so that the end is that of the emptied file.
  if (CanWrite(type)) {
    if (int err = (flags & O_TRUNC) ? posix::truncate(*stream->inode()) : 0) return err;
    if (flags & O_APPEND) stream->seekToEof();
  }
  // One of these flags is enough to make reads bypass the cache and to make flushes inline.
  const bool unbuffered = (flags & (O_DIRECT | O_SYNC | O_DSYNC)) != 0;
  stream->setSkipCache(unbuffered);
  stream->setFlushInline(unbuffered);

  const int pages = stream->fuseCacheSize(FuseChunkSize());
  // Once the stream has moved into the handle this pointer is null and the session stays with the
  // open file. If the cache cannot be made, or the allocation of the handle throws, the pointer is
  // still set and the session is given back. The guard runs before the parameter is destroyed, so
  // the stream is still alive then.
  ScopeExit unlessOpened([&] {
    if (stream != nullptr) GiveSessionBack(*stream);
  });
  // A count of 0 pages means no cache, and the open goes on without one.
  if (pages != 0 && stream->createRACache(type, pages) != 0) return ENOMEM;
  *file = new hdfsFile_internal{.file = std::move(stream), .type = type, .flags = flags};
  return 0;
}

int OpenByFid(TulmClient& client, const Fid& fid, int flags, const FuseCallbacks& callbacks,
              hdfsFile* file) {
  InodeRef inode;
  if (int err = client.Open(fid, &inode)) return err;
  // O_TRUNC with O_RDONLY leaves just O_TRUNC under this mask and is refused; with O_WRONLY or
  // O_RDWR it passes. The file is opened first, so an error from that takes precedence over
  // EACCES.
  if ((flags & (O_TRUNC | O_ACCMODE)) == O_TRUNC) return EACCES;
  auto stream = std::make_unique<InodePlus>(std::move(inode), UNINITIALIZED, callbacks);
  stream->populateCreds();
  return FinishOpen(std::move(stream), flags, /*checkAccess=*/!(flags & O_CREAT), file);
}

int OpenByPath(TulmClient& client, const char* path, int flags, hdfsFile* file) {
  Stream stream;
  if (int err = posix::open(&client, StreamTypeOf(flags), path, &stream)) return err;
  // Only regular files have contents to empty, so for anything else the flag is dropped and the
  // open goes ahead.
  if (!stream->inode()->fattr().isRegular()) flags &= ~O_TRUNC;
  return FinishOpen(std::move(stream), flags, /*checkAccess=*/true, file);
}

int CreateByPath(TulmClient& client, const char* path, int flags, int mode, hdfsFile* file) {
  const std::optional<uint64_t> chunkSize = ConfiguredChunkSize();
  // The mask bit is set only with a configured chunk size, so the 0 used otherwise is not taken as
  // a request.
  const posix::NewFile wanted{.mask = chunkSize ? SAChunkSizeBit : 0,
                              .mode = mode,
                              .exclusive = (flags & O_EXCL) != 0,
                              .blockSize = chunkSize.value_or(0)};
  Stream stream;
  const int err = posix::create(&client, path, wanted, &stream);
  // The existing file is opened with the flags unchanged, so O_TRUNC and the access check apply to
  // it in full. If it vanishes between the two calls, the caller gets the error of the open.
  if (err == EEXIST && !(flags & O_EXCL)) return OpenByPath(client, path, flags, file);
  if (err != 0) return err;
  // The file is empty, and its mode may well forbid a truncation.
  return FinishOpen(std::move(stream), flags & ~O_TRUNC, /*checkAccess=*/false, file);
}

// After an open's `err`: the new `*file` becomes a live handle.
int Adopt(int err, hdfsFile* file) {
  // FinishOpen leaves a raw pointer that nobody owns. It is wrapped at once and handed to
  // AdoptFile, whose result replaces it. After an error `*file` is left alone, and so stays null
  // for the callers here.
  if (err == 0) *file = AdoptFile(std::unique_ptr<hdfsFile_internal>(*file));
  return err;
}

// The call object comes in ready-made, so both families share this body and differ only in the
// object they pass.
int SetPrimary(FuseCall call, hdfsFile file, uint8_t value) {
  return call.On(file).Status([&](TulmClient&) {
    file->file->inode()->setPrimary(value != 0);
    return 0;
  });
}

}  // namespace

extern "C" {

hdfsFile open_ll(hdfsFS fs, fuse_fid* f, int flags, int /*mode*/, void (*ralockcb)(uint64_t),
                 void (*raunlockcb)(uint64_t), uint64_t cbarg) {
  hdfsFile file = nullptr;
  FidCall(__func__, fs).On(f).Code([&](TulmClient& client) {
    // The open finishes before Adopt is entered, so Adopt finds the new handle through the
    // pointer.
    return Adopt(OpenByFid(client, ToFid(*f), flags, {ralockcb, raunlockcb, cbarg}, &file), &file);
  });
  return file;
}

int closefile_ll(hdfsFS fs, hdfsFile file, bool flush) {
  // The name is taken outside the lambda, where `__func__` would mean the lambda itself.
  const char* const call = __func__;
  return FidCall(call, fs, "NULL fs")
      .For(FsUserCall::kFinish)
      .Needs(file, "Invalid file object")
      .Status([&](TulmClient&) {
        return CloseFile(file, call, Module::LibHdfsApiSupport, [&](hdfsFile_internal& handle) {
          handle.file->closeFile(flush);
          return 0;
        });
      });
}

hdfsFile fuseOpenFile(hdfsFS fs, const char* path, int flags, int mode, uint8_t createFile) {
  hdfsFile file = nullptr;
  PathCall(__func__, fs).OnPath(&path).Code([&](TulmClient& client) {
    // Both access bits together are refused here, though StreamTypeOf accepts them for open_ll.
    // `createFile`, and not O_CREAT, decides whether a file may be made.
    if ((flags & O_ACCMODE) == O_ACCMODE) return EINVAL;
    return Adopt(createFile ? CreateByPath(client, path, flags, mode, &file)
                            : OpenByPath(client, path, flags, &file),
                 &file);
  });
  return file;
}

hdfsFile fuseCreateFile(hdfsFS fs, const char* path, int flags, mode_t umask, mode_t mode) {
  // The mask is applied here, so fuseOpenFile gets the final mode: 0666 with umask 022 becomes
  // 0644.
  return fuseOpenFile(fs, path, flags, static_cast<int>(mode & ~umask), /*createFile=*/1);
}

int fuseCloseFile(hdfsFS fs, hdfsFile file) {
  const char* const call = __func__;
  return PathCall(call, fs)
      .For(FsUserCall::kFinish)
      .Needs(file, "Invalid file object")
      .Status([&](TulmClient&) {
        return CloseFile(file, call, Module::FuseAPI, [](hdfsFile_internal& handle) {
          // The session goes back whether or not the flush that follows succeeds, and the result
          // of that flush is what the caller gets.
          GiveSessionBack(*handle.file);
          return handle.file->closeFile(/*flush=*/true);
        });
      });
}

uint64_t fuseGetFileSize(hdfsFS fs, hdfsFile file) {
  // This value stands for failure, so that a refused call cannot be mistaken for an empty file,
  // whose size is 0.
  uint64_t size = UINT64_MAX;
  PathCall(__func__, fs).On(file).Code([&](TulmClient&) {
    size = file->file->fileSize();
    return 0;
  });
  return size;
}

int fuseSetFileSize(hdfsFS fs, hdfsFile file, uint64_t size) {
  return PathCall(__func__, fs)
      .On(file)
      .Needs(size <= INT64_MAX, "size too large")
      .Status([&](TulmClient&) {
        file->file->inode()->set_filesize(size);
        return 0;
      });
}

int fuseIncrVersion(hdfsFS fs, hdfsFile file, uint64_t offset) {
  return PathCall(__func__, fs).On(file).Status([&](TulmClient&) {
    file->file->incrVersion(offset);
    return 0;
  });
}

int fuseSetPrimary(hdfsFS fs, hdfsFile file, uint8_t value) {
  return SetPrimary(PathCall(__func__, fs), file, value);
}

int set_primary_ll(hdfsFS fs, hdfsFile file, uint8_t value) {
  return SetPrimary(FidCall(__func__, fs), file, value);
}

}  // extern "C"

}  // namespace vesk::fs
