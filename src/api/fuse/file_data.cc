// Reading, writing and flushing open files, in both families.

#include <algorithm>
#include <climits>
#include <span>

#include "api/fuse/call.h"
#include "api/fuse/conversions.h"
#include "client/inode_table.h"
#include "client/tulm_client.h"

namespace vesk::fs {
namespace {

// The result has to hold the count.
int ClampLength(size_t length) { return static_cast<int>(std::min<size_t>(length, INT_MAX)); }

// No buffer is larger, so a length past this is a slip that clamping would turn into an overrun.
bool IsBufferLength(size_t length) { return length <= PTRDIFF_MAX; }
constexpr const char* kNoSuchBuffer = "length larger than any buffer";

// With `dora` the stream takes note of the read, may read ahead, and has the say.
bool ReadsDirectly(InodePlus& stream, uint64_t offset, int length, bool dora, bool skipCache) {
  // With `dora` the caller's `skipCache` is overwritten, not combined. The stream must hear of the
  // read even if another condition below decides it, so this comes before the short-circuiting
  // test.
  if (dora) skipCache = stream.updateReadAhead(offset, length);
  return skipCache || stream.skipCache() || !CanRead(stream.type());
}

// The offsets are unsigned here, so a negative off_t arrives as a huge number: -1 becomes 2^64 - 1
// and is refused.
bool IsFileOffset(uint64_t offset) { return offset <= INT64_MAX; }
constexpr char kNegativeOffset[] = "position cannot be negative";

}  // namespace

extern "C" {

// ---- By fid ----

tSize read_ll(hdfsFS fs, hdfsFile file, struct iovec* iov, int* outIovCount, uint64_t offset,
              uint32_t length, bool* eofp, void* pageList, int* pread, int dora, int skip_cache) {
  return FidCall(__func__, fs, "read_ll: File client object is NULL")
      .On(file, "read_ll: File handle is NULL")
      .Needs(iov, "read_ll: iovecs is NULL")
      .Needs(outIovCount && eofp && pageList && pread)
      .Needs(IsBufferLength(length), kNoSuchBuffer)
      .Needs(IsFileOffset(offset), kNegativeOffset)
      .Bytes([&] {
        TRACE(LibHdfsApiSupport, Info,
              "Enter read_ll: offset %llu length %llu dora %d skip_cache %d ", offset, length, dora,
              skip_cache);
        // The stream stays owned by the handle, and this is a plain reference to it for the length
        // of the call.
        InodePlus& stream = *file->file;
        // A request above INT_MAX is shortened, not refused: 3,000,000,000 bytes become
        // 2,147,483,647. The caller has to go by the returned count.
        const int wanted = ClampLength(length);
        auto** pages = static_cast<Page**>(pageList);
        *pread = ReadsDirectly(stream, offset, wanted, dora && !skip_cache, skip_cache);
        // Both kinds of read take the same arguments and lend pages through the list, to be given
        // back with release_pages. `*pread` tells the caller which kind it was.
        const int bytes = *pread ? stream.preadvll(offset, wanted, iov, outIovCount, pages)
                                 : stream.readvll(offset, wanted, iov, outIovCount, pages);
        // The flag is set here but not cleared, so the caller has to start it at false.
        if (bytes == 0) *eofp = true;
        TRACE(LibHdfsApiSupport, Info,
              "Exit read_ll: offset %llu length %llu bytesread %lld error %d pread %d", offset,
              length, bytes, bytes < 0 ? errno : 0, *pread);
        return bytes;
      });
}

// Each page knows which kind of read has lent it, and the file which loans are out: a list that is
// none of them is refused, so that no page is given back twice. The file's close waits for this
// call.
void release_pages(hdfsFile file, void* pageList, int pageCount, int /*pread*/) {
  if (file == nullptr || pageList == nullptr || pageCount == 0) return;
  // Inside the lambda `__func__` would name the lambda's call operator, so the name is taken out
  // here.
  const char* const call = __func__;
  GuardedCode([&] {
    // This object must outlive the release below, since it is what holds off the file's close.
    const HandleCall inFile(file, kFileHandle);
    // The function returns nothing, so errno is the one sign of a failure that the caller can get.
    if (!inFile) return errno = Refuse(inFile, call, Module::LibHdfsApiSupport);
    if (file->file->releasePages(static_cast<Page**>(pageList), pageCount) != 0) {
      TRACE(LibHdfsApiSupport, Err,
            "%s: %d pages at %p are no read's of this file that has yet to be given back", call,
            pageCount, pageList);
      return errno = EINVAL;
    }
    return 0;
  });
}

tSize writev_ll(hdfsFS fs, hdfsFile file, struct iovec* iov, int iovCount, uint64_t offset,
                uint32_t length) {
  return FidCall(__func__, fs, "NULL fs")
      .On(file)
      .ToWrite()
      .Needs(iov && iovCount > 0, "NULL iovecs")
      .Needs(IsFileOffset(offset), kNegativeOffset)
      .Bytes([&] {
        // The count was checked to be positive, because the span would turn a negative one into an
        // enormous size. A length above INT_MAX is shortened, as it is for reads.
        return file->file->writev(/*pwrite=*/true, std::span(iov, iovCount), offset,
                                  ClampLength(length));
      });
}

int flush_ll(hdfsFS fs, hdfsFile file) {
  return FidCall(__func__, fs).On(file).Code([&](TulmClient&) {
    TRACE(LibHdfsApiSupport, Debug, "Enter: flush_ll ");
    // The buffers' own error is kept across the trace and returned, so a failed write can surface
    // here.
    const int err = file->file->flushBuffers();
    TRACE(LibHdfsApiSupport, Debug, "Exit: flush_ll ");
    return err;
  });
}

int flush_ino_ll(hdfsFS fs, fuse_fid* f) {
  // Null arguments are answered before the call object is made, with a Debug trace and through
  // ErrnoResult. Errors from the flush itself are returned as codes.
  if (fs == nullptr || f == nullptr) {
    TRACE(LibHdfsApiSupport, Debug, "flush_ino_ll failed with EINVAL");
    return ErrnoResult(EINVAL);
  }
  return FidCall(__func__, fs).On(f).Code([&](TulmClient& client) {
    return client.FlushBuffers(ToFid(*f));
  });
}

// The call's own result is dropped, so a refused call reads as 0, the same as a file with nothing
// pending.
int inode_has_pending_bufs(hdfsFS fs, fuse_fid* f) {
  bool pending = false;
  FidCall(__func__, fs).On(f).Code([&](TulmClient& client) {
    pending = client.itab().HasPendingBuffers(ToFid(*f));
    return 0;
  });
  return pending;
}

// ---- By path ----

tSize fuseRead(hdfsFS fs, hdfsFile file, void* buffer, size_t length, off_t offset, int dora,
               int skip_cache) {
  return PathCall(__func__, fs)
      .On(file)
      .ToRead()
      .Needs(buffer, "NULL buffer")
      .Needs(IsBufferLength(length), kNoSuchBuffer)
      .Needs(IsFileOffset(offset), kNegativeOffset)
      .Bytes([&] {
        // An empty read ends here, before ReadsDirectly, so it does not count as a read for
        // read-ahead.
        if (length == 0) return 0;
        InodePlus& stream = *file->file;
        const int wanted = ClampLength(length);
        // Here `dora` is passed on even with `skip_cache`, so the stream's answer replaces the
        // caller's wish. In read_ll, `skip_cache` turns `dora` off first.
        return ReadsDirectly(stream, offset, wanted, dora, skip_cache)
                   ? stream.pread(buffer, offset, wanted)
                   : stream.readll(buffer, offset, wanted);
      });
}

// Read-ahead has no result to give, so a refusal is not reported through a return value.
void fuseReadAhead(hdfsFS fs, hdfsFile file, uint64_t start, uint64_t end, uint32_t rasize) {
  PathCall(__func__, fs).On(file).Code([&](TulmClient&) {
    file->file->readAhead(start, end, rasize);
    return 0;
  });
}

tSize fuseWrite(hdfsFS fs, hdfsFile file, const void* buffer, size_t length, off_t offset) {
  return PathCall(__func__, fs)
      .On(file)
      .ToWrite()
      .Needs(buffer, "NULL buffer")
      .Needs(IsBufferLength(length), kNoSuchBuffer)
      .Needs(IsFileOffset(offset), kNegativeOffset)
      .Bytes(
          [&] { return file->file->write(/*pwrite=*/true, buffer, offset, ClampLength(length)); });
}

// A handle that was not opened for writing reports success without touching the stream, whereas
// flush_ll flushes whatever the access mode.
int fuseFlushBuffers(hdfsFS fs, hdfsFile file) {
  return PathCall(__func__, fs).On(file).CodeUnlessRefused([&](TulmClient&) {
    return CanWrite(file->type) ? file->file->flushBuffers() : 0;
  });
}

}  // extern "C"

}  // namespace vesk::fs
