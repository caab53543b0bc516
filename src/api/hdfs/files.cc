// Opening files, and the calls on open ones.

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "api/hdfs/arguments.h"
#include "api/posix/bootstrap.h"
#include "api/posix/options.h"
#include "api/posix/path_operations.h"
#include "client/identity.h"
#include "client/tulm_client.h"
#include "cluster/client_conf.h"
#include "fileserver_access.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

using Stream = std::unique_ptr<InodePlus>;

// Block sizes the caller passes must be whole multiples of this many bytes; CheckBlockSize is what
// enforces it.
constexpr int kBlockSizeUnit = 65536;

// ---- Opening ----

hdfsStreamType StreamTypeOf(int flags) {
  // The write-only bit is tested first, so it wins if both bits are set; flags with neither bit,
  // as in O_RDONLY, mean a reading stream.
  if (flags & O_WRONLY) return OUTPUT_STREAM;
  return (flags & O_RDWR) ? READ_WRITE_STREAM : INPUT_STREAM;
}

// Goes through the stream type rather than the raw flags, so the rights asked for match what Read
// and Write later allow on the handle. O_RDWR asks for AccessRead and AccessModify together.
int getVeskAccessBits(int flags) {
  const hdfsStreamType type = StreamTypeOf(flags);
  return (CanRead(type) ? AccessRead : AccessZero) | (CanWrite(type) ? AccessModify : AccessZero);
}

// Zero passes and means that the configured chunk size is used. 131072 passes as 2 * 65536, while
// 100000 leaves 34464 over and is refused. The sign is tested first because -65536 would also
// leave no remainder.
int CheckBlockSize(int blocksize) {
  if (blocksize < 0) return BadArgument("blocksize cannot be negative");
  if (blocksize % kBlockSizeUnit == 0) return 0;
  return BadArgument("blocksize should be either 0 or a multiple of 65536");
}

// Needs a stream that is already open, since it asks about the stream's primary fid, and asks the
// stream's own client, which a link may have made another than the one the path was opened with.
int CheckAccess(const InodePlus& stream, const std::string& path, int flags) {
  const int err = stream.client()->hasAccess(stream.primaryFid(), getVeskAccessBits(flags));
  if (err != 0) TRACE(LibHdfsApi, Err, "Open failed for file %s, err %d", path, err);
  return err;
}

// When the access check fails, `*stream` stays set although an error is returned;
// hdfsOpenFileInternal then closes it.
int OpenForReading(TulmClient* client, const std::string& path, int flags, Stream* stream) {
  if (int err = posix::open(client, INPUT_STREAM, path, stream)) return err;
  return CheckAccess(**stream, path, flags);
}

// Tries to create first and opens the existing file only on EEXIST. With O_WRONLY the create may
// overwrite. With O_RDWR over an existing file it may not: the file is opened, checked for both
// rights, then truncated. With O_APPEND it is opened, checked and positioned at its end, its
// contents kept.
int OpenForWriting(TulmClient* client, const std::string& path, int flags, posix::NewFile file,
                   Stream* stream) {
  const hdfsStreamType type = StreamTypeOf(flags);
  const bool append = (flags & O_APPEND) != 0;
  // Both bits are needed: O_EXCL without O_CREAT does not make the open exclusive, and O_CREAT is
  // looked at nowhere else here.
  const bool exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  // Emptying a file needs no right to read it, so an open that does must be checked first.
  file.overwrite = !append && !CanRead(type) && !exclusive;
  file.exclusive = exclusive;
  int err = posix::create(client, path, file, stream);
  if (err == EEXIST && exclusive) {
    TRACE(LibHdfsApi, Err, "Create failed for file %s, it already exists", path);
  }
  // The name may be held by a file that is still whole, or by a symbolic link to one.
  const bool nameTaken = err == EEXIST && !exclusive;
  // Replaces the EEXIST with the result of the open, so from here on a taken name is an error only
  // if it cannot be opened.
  if (nameTaken) err = posix::open(client, type, path, stream);
  // Has to come before the truncation below, so that a caller who is refused leaves the old
  // contents as they were.
  if (err == 0) err = CheckAccess(**stream, path, flags);
  if (err != 0) return err;

  (*stream)->setType(type);
  if (append) (*stream)->seekToEof();
  // Only a file that was already there needs emptying. For a new file, or one that the create
  // overwrote, `nameTaken` is false and the result is 0.
  return nameTaken && !append ? posix::truncate(*(*stream)->inode()) : 0;
}

// Whatever error createRACache gives, the caller sees ENOMEM.
int MakeCache(InodePlus& stream, const std::string& path) {
  if (stream.createRACache(stream.type(), stream.getCacheSize()) == 0) return 0;
  TRACE(LibHdfsApi, Err, "Unable to create ra cache for file %s", path);
  return ENOMEM;
}

// Builds the handle privately, opens the stream into it, adds the cache, and only then makes it a
// live handle. The result is null unless every step succeeded.
hdfsFile hdfsOpenFileInternal(hdfsFS fs, const char* path, int flags, short replication,
                              int blocksize, int* nameSizeInBytes, int mode) {
  hdfsFile opened = nullptr;
  // The value of WithPath is not used: `opened` tells success from failure, and it is set only
  // once the handle has been adopted.
  WithPath(fs, path, [&](TulmClient* client, const std::string& resolved) {
    // Comes before anything is opened or created, and holds for reading too, where the block size
    // is otherwise unused.
    if (int err = CheckBlockSize(blocksize)) return err;
    auto handle = std::make_unique<hdfsFile_internal>();
    handle->type = StreamTypeOf(flags);

    int err = 0;
    if (CanWrite(handle->type)) {
      // A block size of 0 falls back to the configured chunk size. If that is 0 as well, the mask
      // below stays 0 and no chunk size is marked as set.
      const uint64_t chunkSize = blocksize != 0 ? blocksize : posix::ccp()->chunkSize;
      uint64_t nameSize = 0;
      err = OpenForWriting(client, resolved, flags,
                           {.mask = chunkSize != 0 ? TulmClntFileAttr::AttrMaskChunkSize : 0,
                            .mode = mode,
                            .replication = replication,
                            .blockSize = chunkSize,
                            .nameSizeInBytes = nameSizeInBytes != nullptr ? &nameSize : nullptr},
                           &handle->file);
      // Done whether or not the open succeeded; `nameSize` starts at 0, so a failure that never
      // reached it reports 0. A reading open does not touch the caller's number.
      Report(ClampToInt(nameSize), nameSizeInBytes);
    } else {
      err = OpenForReading(client, resolved, flags, &handle->file);
    }
    // The cache is made before the handle goes live, so no caller can hold a file without one.
    if (err == 0) err = MakeCache(*handle->file, resolved);
    if (err == 0) {
      opened = AdoptFile(std::move(handle));
    } else if (handle->file != nullptr) {
      // Reached when the stream was opened but the access check, a later step or the cache failed.
      // The result of the close is dropped so that the first error is the one returned; the handle
      // itself is freed with its unique_ptr.
      handle->file->closeFile(/*flush=*/true);
    }
    return err;
  });
  return opened;
}

// ---- Open files ----

int CheckFile(const HandleCall& handle, hdfsFile file, const char* call) {
  // For a file whose HandleCall failed. Null gets this interface's own words; otherwise Refuse
  // traces the reason and gives the error.
  return file != nullptr ? Refuse(handle, call) : BadArgument("Invalid file object");
}

// A whole entry point, `call`: runs `operation(InodePlus&)`, which returns a number or -1 with
// errno, as the handle's user, while both handles are counted in.
template <typename Operation>
auto WithStream(hdfsFS fs, hdfsFile file, Operation operation,
                const char* call = __builtin_FUNCTION()) {
  // The return type is spelled out because the early exits return other types than some operations
  // do, such as the tOffset of hdfsTell.
  return Guarded(-1, [&]() -> std::invoke_result_t<Operation, InodePlus&> {
    // Declared before `inFile`, and so destroyed after it: the file is left first, then the thread
    // gets its own identity back.
    const FsUserCall user(fs, FsUserCall::kUse, call);
    // FsUserCall has already set errno and traced the refusal.
    if (user.client() == nullptr) return -1;
    const HandleCall inFile(file, kFileHandle);
    if (!inFile) return ErrnoResult(CheckFile(inFile, file, call));
    // A file that a link led to is another cluster's: its own client decides whether the handle's
    // user may act there, as at the open.
    if (TulmClient* const owner = file->file->client(); owner != user.client()) {
      // When both clients are the same, FsUserCall has already done the checking, so this is asked
      // only for a differing one.
      if (const int err = MayUseThreadIdentity(*owner)) return ErrnoResult(err);
    }
    return operation(*file->file);
  });
}

// A null buffer is refused even when the length is 0. Calls without a position pass 0 here, which
// satisfies the last test.
int CheckRange(const void* buffer, tSize length, tOffset position) {
  if (buffer == nullptr) return BadArgument("NULL buffer");
  if (length < 0) return BadArgument("length cannot be negative");
  return position < 0 ? BadArgument("position cannot be negative") : 0;
}

// Without a `position`, these two act at that of the stream.
tSize Read(hdfsFS fs, hdfsFile file, std::optional<tOffset> position, void* buffer, tSize length,
           const char* call = __builtin_FUNCTION()) {
  // `call` is handed on explicitly; otherwise WithStream's default would name this helper in
  // refusals instead of the entry point.
  return WithStream(
      fs, file,
      [&](InodePlus& stream) {
        if (!CanRead(file->type)) {
          return ErrnoResult(
              BadArgument("For a read operation, file->type should be INPUT_STREAM"));
        }
        if (int err = CheckRange(buffer, length, position.value_or(0))) return ErrnoResult(err);
        // Comes after the checks, so bad arguments are still refused, but before a read whose
        // count of 0 would look like one that needs a retry.
        if (length == 0) return 0;

        const auto offset = [&] { return position ? *position : stream.getPos(); };
        const auto readOnce = [&] {
          return position ? stream.pread(buffer, *position, length)
                          : stream.readNext(buffer, length);
        };
        // A count other than 0, errors included, goes straight back. A 0 is the end of the file
        // only if the offset has reached its size: at offset 100 of 100 bytes it is returned, at
        // offset 100 of 300 the read is tried again below.
        if (const int count = readOnce(); count != 0 || offset() >= stream.fileSize()) return count;

        // The file goes on, so its bytes are still buffered or the stream's pages are out of date.
        if (int err = stream.flushBuffers()) return ErrnoResult(err);
        stream.incrVersion(0);
        // There is one retry and no loop, so a second 0 goes to the caller.
        return readOnce();
      },
      call);
}

tSize Write(hdfsFS fs, hdfsFile file, std::optional<tOffset> position, const void* buffer,
            tSize length, const char* call = __builtin_FUNCTION()) {
  return WithStream(
      fs, file,
      [&](InodePlus& stream) {
        if (!CanWrite(file->type)) {
          return ErrnoResult(
              BadArgument("For a write operation, file->type should be OUTPUT_STREAM"));
        }
        if (int err = CheckRange(buffer, length, position.value_or(0))) return ErrnoResult(err);
        // The first argument says whether the position counts; without one, the 0 passed for it is
        // only a filler.
        return stream.write(position.has_value(), buffer, position.value_or(0), length);
      },
      call);
}

}  // namespace

extern "C" {

hdfsFile hdfsOpenFile(hdfsFS fs, const char* path, int flags, int bufferSize, short replication,
                      tSize blocksize) {
  return hdfsOpenFile2(fs, path, flags, bufferSize, replication, blocksize, nullptr);
}

hdfsFile hdfsOpenFile2(hdfsFS fs, const char* path, int flags, int /*bufferSize*/,
                       short replication, tSize blocksize, int* nameSizeInBytes) {
  // Starts from ACCESSPERMS, which is 0777, and uses the mode that getModeBits derives from it.
  return hdfsOpenFileInternal(fs, path, flags, replication, blocksize, nameSizeInBytes,
                              posix::getModeBits(ACCESSPERMS).mode);
}

// Uses kFinish, so that data still buffered can be written even if the process may no longer act
// for the handle's user.
int hdfsCloseFile(hdfsFS fs, hdfsFile file) {
  // Taken here because inside the lambda `__func__` would name the lambda's own operator.
  const char* const call = __func__;
  return ErrnoResult(GuardedCode([&] {
    const FsUserCall user(fs, FsUserCall::kFinish, call);
    if (user.client() == nullptr) return errno;
    if (file == nullptr) return BadArgument("Invalid file object");
    // The handle is gone after this even if closeFile fails: CloseFile ends and frees it either
    // way, so the caller must not close it again. Only a refused handle is left alone.
    return CloseFile(file, call, Module::LibHdfsApi, [](hdfsFile_internal& handle) {
      return handle.file->closeFile(/*flush=*/true);
    });
  }));
}

tSize hdfsRead(hdfsFS fs, hdfsFile file, void* buffer, tSize length) {
  return Read(fs, file, std::nullopt, buffer, length);
}

tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void* buffer, tSize length) {
  return Read(fs, file, position, buffer, length);
}

tSize hdfsWrite(hdfsFS fs, hdfsFile file, const void* buffer, tSize length) {
  return Write(fs, file, std::nullopt, buffer, length);
}

tSize hdfsPwrite(hdfsFS fs, hdfsFile file, tOffset position, const void* buffer, tSize length) {
  return Write(fs, file, position, buffer, length);
}

// Reading `file->type` in the operation is sound because WithStream has counted the file in by
// then, so a close has to wait.
int hdfsFlush(hdfsFS fs, hdfsFile file) {
  return WithStream(fs, file, [&](InodePlus& stream) {
    return ErrnoResult(
        CanWrite(file->type)
            ? stream.flushBuffers()
            : BadArgument("For a flush operation, file->type should be OUTPUT_STREAM"));
  });
}

int hdfsSeek(hdfsFS fs, hdfsFile file, tOffset desiredPos) {
  return WithStream(fs, file, [&](InodePlus& stream) {
    // Only a negative position is refused here; one beyond the end of the file is passed on to the
    // stream.
    if (desiredPos < 0) return ErrnoResult(BadArgument("desiredPos cannot be negative"));
    stream.seek(desiredPos);
    return 0;
  });
}

tOffset hdfsTell(hdfsFS fs, hdfsFile file) {
  return WithStream(fs, file,
                    [](InodePlus& stream) { return static_cast<tOffset>(stream.getPos()); });
}

// Gives the size of the whole file, wherever the stream stands, clamped because it may exceed what
// an int holds.
int hdfsAvailable(hdfsFS fs, hdfsFile file) {
  return WithStream(fs, file, [](InodePlus& stream) { return ClampToInt(stream.fileSize()); });
}

// ---- Statistics ----

int hdfsFileGetReadStatistics(hdfsFile file, hdfsReadStatistics** stats) {
  if (file == nullptr) return ErrnoResult(BadArgument("Invalid file object"));
  // There is no hdfsFS here, so no identity is set; the file is only counted in, which keeps it
  // from being freed while its counters are read.
  const HandleCall inFile(file, kFileHandle);
  if (!inFile) return ErrnoResult(Refuse(inFile, __func__));
  if (stats == nullptr) return ErrnoResult(BadArgument("NULL buffer"));
  // Allocated with malloc to match the `free` in hdfsFileFreeReadStatistics; the deleter covers
  // the exits before the record is handed out.
  std::unique_ptr<hdfsReadStatistics, decltype(&free)> record(
      static_cast<hdfsReadStatistics*>(malloc(sizeof(hdfsReadStatistics))), &free);
  if (record == nullptr) return ErrnoResult(ENOMEM);
  *record = {.totalBytesRead = file->file->totalBytesRead(),
             .totalLocalBytesRead = file->file->localBytesRead()};
  *stats = HandOut(record, kReadStatisticsHandle);
  // HandOut gives null, with errno ENOMEM, if the record could not be registered; it has then
  // freed it.
  return *stats != nullptr ? 0 : -1;
}

int64_t hdfsReadStatisticsGetRemoteBytesRead(const hdfsReadStatistics* stats) {
  if (stats == nullptr) return ErrnoResult(EINVAL);
  const HandleCall inRecord(stats, kReadStatisticsHandle);
  if (!inRecord) return ErrnoResult(Refuse(inRecord, __func__));
  // Works on the counts as they were when the record was made: 1000 bytes in total with 300 local
  // give 700.
  return static_cast<int64_t>(stats->totalBytesRead - stats->totalLocalBytesRead);
}

void hdfsFileFreeReadStatistics(hdfsReadStatistics* stats) {
  if (stats == nullptr) return;
  // Must precede the free: it waits for calls still reading the record and refuses one already
  // freed. As nothing is returned, the error is left in errno.
  if (int err = TakeBack(stats, kReadStatisticsHandle, __func__, Module::LibHdfsApi)) {
    errno = err;
    return;
  }
  free(stats);
}

}  // extern "C"

}  // namespace vesk::fs
