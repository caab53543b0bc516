// Operations on a file's data as a whole: advice, truncation elsewhere, and flushes.

#include <algorithm>
#include <cstdlib>

#include "base/clock.h"
#include "base/errors.h"
#include "client/fidmap.h"
#include "client/inode_table.h"
#include "client/server_call.h"
#include "client/tulm_client.h"
#include "data/blocks.h"
#include "data/call_trace.h"
#include "fileserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Advice is worth one try, and its failure says nothing against the server.
class AdviceCall final : CallHooks {
 public:
  // The fid is copied here, so the request must have its fid set before this object is made. The
  // request and the inode are only referred to, and must outlive it.
  AdviceCall(const Inode& inode, AdviseFileRequest* request)
      : inode_(inode), request_(request), fid_(Fid::From(request->fid())) {}

  // Returns nothing: a failure ends up in the trace, and AdviseFile carries on with the next
  // piece.
  void Send() {
    AdviseFileResponse response;
    ServerCall call(inode_.client(), AdviseFileProc, fid_, kRead);
    const int err = call.Hooks(this).OwnTraces().SkipAliveTest().Send(request_, &response);
    if (call.noServerFound()) {
      TRACE(Client, Debug, "AdviseFile: Failed for file %s, no server found for cid %llu",
            inode_.name(), fid_.cid);
    } else if (err != 0) {
      TRACE(Client, Debug,
            "AdviseFile: Failed for file %s, error %s(%lld), fid %llu.%llu.%llu off %lld len %lld",
            inode_.name(), STRERROR(err), err, FID_ARGS(fid_), request_->offset(),
            request_->count());
    }
  }

 private:
  int Prepare(Attempt& /*attempt*/) override {
    startMillis_ = MonotonicMillis();
    return 0;
  }

  int Inspect(Attempt& attempt) override {
    // Relies on Prepare having set the start time for this same try.
    attempt.elapsedMillis = MonotonicMillis() - startMillis_;
    TraceDataCall("AdviseFile", attempt, fid_, *request_, &inode_);
    // The attempt's error goes before its status, so the result is 0 only if both are 0.
    return attempt.err != 0 ? attempt.err : attempt.status;
  }

  const Inode& inode_;
  AdviseFileRequest* const request_;
  const Fid fid_;
  uint64_t startMillis_ = 0;
};

}  // namespace

// Reports only an invalid type or missing credentials. Whatever goes wrong after that still gives
// 0, since the file's data does not depend on advice.
int TulmClient::AdviseFile(Inode& inode, AdviseFileType type, uint64_t startOff, uint64_t length) {
  if (!AdviseFileType_IsValid(type)) return EINVAL;
  AdviseFileRequest request;
  request.set_type(type);
  if (int err = AddCredentials(request.mutable_creds())) return err;

  const Inode::DataAttrs attrs = inode.dataAttrs();
  // Besides having nothing to advise, a start past the end would make the subtraction below wrap
  // around.
  if (startOff >= attrs.fileSize) return 0;
  const uint64_t toEof = attrs.fileSize - startOff;
  // A length of 0 means up to the end of the file. Taking the minimum before adding keeps a huge
  // length from overflowing the sum.
  const uint64_t end = startOff + (length == 0 ? toEof : std::min(length, toEof));

  // Sends one request per fid. In a 100 KiB file with larger chunks, advice from 40 KiB on goes
  // out as 24 KiB for the primary fid and 36 KiB at offset 64 KiB of chunk 0.
  for (uint64_t start = startOff; start < end;) {
    const ChunkPiece piece = FirstPiece(start, end - start, attrs.chunkSize);
    Fid fid;
    if (int err = GetFidForOffset(inode, start, /*create=*/false, &fid)) {
      TRACE(Client, Debug,
            "AdviseFile: GetFidmap failed for file %s at off %lld len %lld error %lld",
            inode.name(), start, piece.length, err);
      break;
    }
    // Holes have no server to advise and are skipped. The request is reused for each piece: type
    // and credentials stay, while fid, offset and count are overwritten.
    if (fid.cid != 0) {
      TRACE(
          Client, Debug,
          "AdviseFile: file %s off %lld len %lld req sent for fid %llu.%llu.%llu off %lld len %lld",
          inode.name(), start, piece.length, FID_ARGS(fid), piece.offsetInFid, piece.length);
      fid.CopyTo(request.mutable_fid());
      request.set_offset(piece.offsetInFid);
      request.set_count(piece.length);
      AdviceCall(inode, &request).Send();
    }
    start += piece.length;
  }
  return 0;
}

int TulmClient::LocalTruncate(const Fid& fid, uint64_t filesize) {
  // Starts out equal to the new size, so that the minimum below is still right if the flush leaves
  // it unset. If the old size is reported, both shrinking from 10 KiB to 4 KiB and growing from 4
  // KiB to 10 KiB give 4 KiB.
  uint64_t previousSize = filesize;
  itab().FlushBuffersOnTruncate(fid, filesize, &previousSize);
  fidmap().ClearAllEntriesForFid(fid);
  // Cached pages would go on showing the bytes that have been cut off.
  itab().IncrementVersion(fid, std::min(filesize, previousSize));
  return 0;
}

int TulmClient::FlushBuffers(const Fid& fid) { return itab().FlushBuffers(fid); }

int TulmClient::FlushAndInvalidateReadPages(const Fid& fid, uint64_t filesize) {
  return itab().FlushBuffers(fid, filesize);
}

// Does not wait for the writes, so a result of 0 does not mean that the data has reached the
// server.
int TulmClient::FlushBuffersNoWait(Inode& inode) { return inode.FlushBuffers(0, /*wait=*/false); }

}  // namespace vesk::fs
