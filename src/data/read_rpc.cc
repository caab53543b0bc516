// Reads file data from the servers: one request for each piece of the range that lies in one fid.

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/errors.h"
#include "client/fidmap.h"
#include "client/inode_table.h"
#include "client/server_call.h"
#include "client/settings.h"
#include "client/tulm_client.h"
#include "compress/compression_type.h"
#include "data/blocks.h"
#include "data/call_trace.h"
#include "data/file_io.h"
#include "data/read_landing.h"
#include "fileserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// The part of a read that one request serves.
struct Piece {
  // Whether the caller has a vector with room enough for each block.
  bool FitsVectors() const {
    // With the count checked first, the loop meets one vector for each block. A vector may be
    // longer than its block needs, but not shorter.
    if (iov.size() != calculateNumIovs(off, length)) return false;
    uint32_t done = 0;
    for (const iovec& vector : iov) {
      const uint32_t needed = LengthWithin(BlockSize, off + done, length - done);
      if (vector.iov_len < needed) return false;
      done += needed;
    }
    return true;
  }

  uint64_t off;  // In the file.
  uint64_t offsetInFid;
  uint32_t length;
  std::span<iovec> iov;
};

// The request for one piece, with its retries.
class PieceCall final : CallHooks {
 public:
  // `args` and `piece` are kept by reference and must outlive this object; the fid is copied.
  PieceCall(TulmClient* client, const ReadArgs& args, const Piece& piece, const Fid& fid,
            ReadFileResponse* response)
      : client_(client),
        args_(args),
        piece_(piece),
        fid_(fid),
        response_(response),
        landing_(piece.iov, piece.off, piece.length, /*keepCompressed=*/args.vcdList != nullptr) {}

  // Leaves the data in the piece's vectors. ESTALE, which the caller may heal, is not traced here
  // as a failure.
  int Read() {
    TRACE(Client, Debug,
          "ReadRPC: %s %lld len: %lld, req for: fid %llu.%llu.%llu off %lld len %lld", Name(),
          piece_.off, piece_.length, FID_ARGS(fid_), piece_.offsetInFid, piece_.length);
    // Filled once and used for both sends, so Prepare() must reset whatever depends on the single
    // try.
    FillRequest();
    // A reply whose check words do not match is asked for once more, with the retry flag set; a
    // second mismatch ends in EIO. Plain blocks may already lie in the caller's vectors by then,
    // so after an error their contents mean nothing.
    for (const bool retrying : {false, true}) {
      if (retrying) request_.set_retryingoncrcfailure(true);
      if (int err = Send()) return err;
      if (landing_.CrcOk(*response_)) return landing_.Deliver(*response_);
      TRACE(Client, Err,
            "***Read: File %s, CRC FAILURE pfid %llu.%llu.%llu, startOff %lld, len %lld, "
            "%llu.%llu.%llu off %lld len %lld",
            Name(), FID_ARGS(args_.inode != nullptr ? args_.inode->primaryFid() : args_.dirFid),
            args_.startOff, args_.reqLength, FID_ARGS(fid_), piece_.offsetInFid, piece_.length);
    }
    return EIO;
  }

  bool wasLocal() const { return landing_.cameThroughSharedMemory(); }

 private:
  std::string Name() const { return TracedName(args_.inode); }

  void FillRequest() {
    // Without an inode, OpenFromReply() needs the attributes from the reply.
    if (args_.inode == nullptr) request_.set_needrespattrs(true);
    // With a name, `fid_` is the directory to look in, and the file's own fid comes back as the
    // reply's child.
    if (args_.inode == nullptr && args_.file != nullptr) {
      fid_.CopyTo(request_.mutable_dirfid());
      request_.set_filepath(args_.file);
    } else {
      fid_.CopyTo(request_.mutable_fid());
    }
    if (args_.vcdList != nullptr) request_.set_isoffloadread(true);
    request_.set_offset(piece_.offsetInFid);
    request_.set_count(piece_.length);
    request_.set_checkpermsforowner(true);
    request_.set_clientid(Settings().ReadaheadClientId);
  }

  int Send() {
    // The call comes back into this object: Prepare() sets up a try, Inspect() judges its reply,
    // and Finish() traces the result.
    ServerCall call(client_, FileReadProc, fid_, kRead);
    const int err =
        call.Hooks(this).OwnTraces().SkipAliveTest().StayWithGateway().Send(&request_, response_);
    if (call.noServerFound()) {
      TRACE(Client, Err, "Read failed for file %s, no server found for cid %llu fid %llu.%llu.%llu",
            Name(), fid_.cid, FID_ARGS(fid_));
    } else if (err == 0) {
      TRACE(Client, Debug, "ReadRPC %s resp bytes %lld, eof %lld, blockInfo %lld", Name(),
            response_->count(), response_->eof(), response_->blockinfo_size());
    }
    return err;
  }

  int Prepare(Attempt& attempt) override {
    // The request is reused, so pages named for a local server would otherwise still be in it when
    // the next try goes to a remote one.
    request_.clear_shmsegid();
    request_.clear_shmindex();
    request_.clear_maxcompressortype();
    if (client_->useMCProc()) {
      attempt.procId = FileReadMCProc;
      request_.set_maxcompressortype(CompressionType::MaxVal);
    }

    // Whatever has failed a try may be the shared memory, so no retry goes that way.
    attempt.local = attempt.number == 0 && attempt.binding->peerLocal_ &&
                    Settings().configuredLocalIO &&
                    landing_.OfferSharedPages(ExpectsPlainBlocks(), &request_);
    // OfferSharedPages() stands last in the condition because it changes the request. When the
    // pool is short it returns false, and the try goes out as a remote one, even to a local
    // server.
    request_.set_isremote(!attempt.local);
    TraceSending(attempt);

    // Cleared for each try, so that Inspect() can tell an EPROTO that came after the data's place
    // was asked for from one that came before.
    dataOffered_ = false;
    attempt.data.replyBytes = &replyBytes_;
    attempt.data.iovSetupCB = [this](uint32_t /*bytesToRead*/) {
      dataOffered_ = true;
      return landing_.SetupReadIovCB(*response_);
    };
    return 0;
  }

  bool ExpectsPlainBlocks() const {
    // Without an inode nothing is known about compression, so the blocks count as possibly
    // compressed.
    return args_.inode != nullptr && !args_.inode->dataAttrs().canCompress;
  }

  int Inspect(Attempt& attempt) override {
    if (attempt.err == EPROTO && dataOffered_) return EIO;  // The data does not fit its message.
    // There is no good reply to look at; the error or status stays in `attempt` for the call to
    // handle.
    if (attempt.err != 0 || attempt.status != 0) return 0;
    // This has to come before CrcOk() and Deliver() in Read(), which work on the blocks that it
    // finds.
    const int err = landing_.Receive(*response_, attempt.local, replyBytes_);
    // Data cut short on its way is the server's failed try, and another replica is asked.
    if (err == ENODATA) attempt.err = EIO;
    return err == ENODATA ? 0 : err;
  }

  void Finish(const Attempt& attempt) override {
    TraceDataCall("Read", attempt, fid_, request_, args_.inode);
    TRACE(Client, Debug,
          "<ReadRPC: %s %lld len: %lld, resp for fid: %llu.%llu.%llu off %lld len %lld, err: %lld "
          "node %s",
          Name(), piece_.off, piece_.length, FID_ARGS(fid_), piece_.offsetInFid, piece_.length,
          attempt.result, ServerOf(attempt));
    // Only a trace: FileRead::ForgetFid() drops the fid once Read() has returned ESTALE.
    if (attempt.result == ESTALE) {
      TRACE(Client, Err,
            "ReadRPC: %s, Got ESTALE, deleting fid %llu.%llu.%llu from cache, for off %lld node %s",
            Name(), FID_ARGS(fid_), piece_.off, ServerOf(attempt));
    }
  }

  void TraceSending(const Attempt& attempt) const {
    if (attempt.local) {
      TRACE(Client, Debug,
            ">ReadRPC: %s %lld len: %lld, local read req for fid: %llu.%llu.%llu off %lld len %lld",
            Name(), piece_.off, piece_.length, FID_ARGS(fid_), piece_.offsetInFid, piece_.length);
    } else {
      TRACE(
          Client, Debug,
          ">ReadRPC: %s %lld len: %lld, remote read req for fid: %llu.%llu.%llu off %lld len %lld "
          "node %s",
          Name(), piece_.off, piece_.length, FID_ARGS(fid_), piece_.offsetInFid, piece_.length,
          ServerOf(attempt));
    }
  }

  TulmClient* const client_;
  const ReadArgs& args_;
  const Piece& piece_;
  const Fid fid_;
  ReadFileRequest request_;
  ReadFileResponse* const response_;
  ReadLanding landing_;
  uint32_t replyBytes_ = 0;
  bool dataOffered_ = false;
};

// One pass over the range.
class FileRead {
 public:
  FileRead(TulmClient* client, const ReadArgs& args, ReadOutcome* outcome)
      : client_(client), args_(args), inode_(args.inode), outcome_(outcome) {}

  // Returns the bytes read, or the negated error.
  int Run() {
    // Set before anything can fail: ReadBelowBufferedWrites() relies on `eof` being false when the
    // result is a negated error and no byte count.
    outcome_->eof = false;
    outcome_->localBytesRead = 0;
    FindBounds();

    uint32_t total = 0;
    std::span<iovec> iov = args_.iov;
    while (args_.startOff + total < endOff_) {
      const Piece piece = CutPiece(total, iov);
      if (!piece.FitsVectors()) return -EINVAL;
      uint32_t count = 0;
      if (int err = ReadPiece(piece, &count)) return -std::abs(err);
      total += count;
      // The bytes returned must follow on from startOff without a gap, so a short piece ends the
      // read. A piece without a fid leaves `count` at 0 and ends it too.
      if (count < piece.length) break;
      iov = iov.subspan(piece.iov.size());
    }

    if (inode_ == nullptr) {
      if (int err = OpenFromReply()) return -err;
    }
    // Measured against what was asked for, not against endOff_. If 500 bytes are asked for at 600
    // in a file of 1000, endOff_ is 1000, 400 bytes come, and 400 < 500 gives eof.
    outcome_->eof = total < args_.reqLength;
    return static_cast<int>(total);
  }

 private:
  void FindBounds() {
    endOff_ = args_.startOff + args_.reqLength;
    chunkSize_ = args_.dirChunkSize;
    if (inode_ == nullptr) return;

    const Inode::DataAttrs attrs = inode_->dataAttrs();
    chunkSize_ = attrs.chunkSize;
    if (client_->IsFuseClient()) return;  // The kernel knows the size better.
    endOff_ = std::min(endOff_, attrs.fileSize);
    // Only traced, since endOff_ is now below startOff: the loop in Run() makes no pass and the
    // read gives 0 bytes.
    if (attrs.fileSize < args_.startOff) {
      TRACE(Client, Debug,
            "ReadRPC: Attempting to read past end of file for file %s, EOF is at offset %lld, "
            "request starts at offset %lld",
            inode_->name(), attrs.fileSize, args_.startOff);
    }
  }

  Piece CutPiece(uint32_t done, std::span<iovec> iov) const {
    const uint64_t off = args_.startOff + done;
    // Cut from the length asked for, not from endOff_, so the last piece may reach past the end of
    // the file. The count of the reply, or FillHole(), then says how much of it is real.
    const ChunkPiece cut = FirstPiece(off, args_.reqLength - done, chunkSize_);
    // first() must not be given more than the span holds. A list that is too short is passed on as
    // it is, and FitsVectors() rejects it by its count.
    return {off, cut.offsetInFid, static_cast<uint32_t>(cut.length),
            iov.first(std::min(iov.size(), calculateNumIovs(off, cut.length)))};
  }

  // A stale fid is looked up afresh, once.
  int ReadPiece(const Piece& piece, uint32_t* count) {
    // Each pass finds the fid again and makes a new PieceCall, so no landing state is carried
    // over. A second ESTALE is returned, but its fid is forgotten as well.
    for (bool restarted = false;; restarted = true) {
      std::optional<Fid> fid;
      if (int err = FindFid(piece, &fid)) return err;
      if (!fid) return 0;
      // A file's chunk with cid 0 is a hole: it reads as zeros and no server is asked.
      if (inode_ != nullptr && fid->cid == 0) {
        *count = FillHole(piece);
        return 0;
      }

      PieceCall call(client_, args_, piece, *fid, &response_);
      const int err = call.Read();
      if (err == 0) {
        *count = TakeReply(call.wasLocal());
        return 0;
      }
      if (err == ESTALE) ForgetFid(piece);
      if (err != ESTALE || restarted) {
        TRACE(Client, Err,
              "Read failed for file %s, error %s(%lld), off %lld len %lld for fid %llu.%llu.%llu",
              TracedName(inode_), STRERROR(err), err, piece.off, piece.length, FID_ARGS(*fid));
        return err;
      }
      TRACE(Client, Debug, "ReadRPC: %s, Got ESTALE, retry-ing read for off %lld, len %lld",
            TracedName(inode_), piece.off, piece.length);
    }
  }

  // Leaves `*fid` empty past the file's last chunk.
  int FindFid(const Piece& piece, std::optional<Fid>* fid) {
    // Directories and offloaded reads use one fid for all their pieces and bypass the lookup by
    // offset.
    if (inode_ == nullptr || args_.vcdList != nullptr) {
      *fid = inode_ != nullptr ? inode_->primaryFid() : args_.dirFid;
      return 0;
    }

    TRACE(Client, Debug, "ReadRPC: %s >GetFidForOffset off: %lld", inode_->name(), piece.off);
    Fid found;
    bool eof = false;
    if (int err = client_->GetFidForOffset(*inode_, piece.off, /*create=*/false, &found, args_.sfid,
                                           &eof)) {
      TRACE(Client, Err,
            "Read: Failed for file %s, fid %llu.%llu.%llu off %lld len %lld, error %lld",
            inode_->name(), FID_ARGS(inode_->primaryFid()), piece.off, piece.length, err);
      return err;
    }
    if (eof) {
      TRACE(Client, Warn, "Read: Finished for file %s, off %lld len %lld, with EOF", inode_->name(),
            piece.off, piece.length);
      return 0;
    }
    TRACE(Client, Debug, "ReadRPC: %s <GetFidForOffset off: %lld, offset fid %llu.%llu.%llu",
          inode_->name(), piece.off, FID_ARGS(found));
    *fid = found;
    return 0;
  }

  void ForgetFid(const Piece& piece) {
    // The lookup is given both the inode and `sfid`, so the stale fid has to go from the map and
    // from the caller's copy before the next pass.
    if (inode_ != nullptr) client_->fidmap().ClearEntryForOffset(*inode_, piece.off);
    if (args_.sfid != nullptr) *args_.sfid = {};
  }

  uint32_t FillHole(const Piece& piece) const {
    for (const iovec& vector : piece.iov) memset(vector.iov_base, 0, vector.iov_len);
    // Vectors are zeroed whole, but only bytes before endOff_ count: for a piece of 500 at 600
    // with endOff_ 1000, that is 400.
    return static_cast<uint32_t>(std::min<uint64_t>(piece.length, endOff_ - piece.off));
  }

  uint32_t TakeReply(bool local) {
    if (args_.vcdList != nullptr) {
      // Appended, because a range of several pieces gathers its entries from several replies, in
      // file order.
      args_.vcdList->insert(args_.vcdList->end(), response_.vcdlist().begin(),
                            response_.vcdlist().end());
    }
    if (local) outcome_->localBytesRead += response_.count();
    return response_.count();
  }

  int OpenFromReply() {
    // Not an error: the data stands, and the outcome's inode is left as it was.
    if (!response_.has_attr() || !response_.has_child()) return 0;
    TulmClntFileAttr fattr;
    GetAttrFromMsg(response_.attr(), &fattr);
    fattr.fid = args_.file != nullptr ? Fid::From(response_.child()) : args_.dirFid;
    if (fattr.fid.cid == 0) return EIO;
    // askedAt_ was read when this object was made, before the first request went out, so it is no
    // later than the moment the attributes were true.
    outcome_->inode = client_->itab().GetInodeWithRef(fattr.fid, fattr, askedAt_);
    if (outcome_->inode && outcome_->inode->name().empty()) {
      outcome_->inode->setName(args_.file != nullptr ? args_.file : fattr.fid.ToString());
    }
    return 0;
  }

  TulmClient* const client_;
  const ReadArgs& args_;
  Inode* const inode_;
  ReadOutcome* const outcome_;
  uint64_t endOff_ = 0;
  uint64_t chunkSize_ = 0;
  ReadFileResponse response_;  // The last one.
  const AskedAt askedAt_ = MonotonicClock::now();
};

// A buffered write beyond the servers' end of the file leaves a gap of zeros of which they do not
// know yet. Their short answer is then no end of file.
int ReadBelowBufferedWrites(TulmClient* client, const ReadArgs& args, ReadOutcome* outcome) {
  const uint64_t size = args.inode->fileSize();
  // A pass gets the vectors writable and may change them, so the second pass needs them put back.
  const std::vector<iovec> original(args.iov.begin(), args.iov.end());
  const int bytesRead = FileRead(client, args, outcome).Run();
  // With buffered writes up to 10000 and the servers' end at 4000, a read of 2000 at 3000 gets
  // 1000 bytes and eof. Since 4000 < 10000, that eof is false, and the read is repeated after a
  // flush.
  if (!outcome->eof || args.startOff + bytesRead >= size || args.vcdList != nullptr) {
    return bytesRead;
  }
  args.inode->FlushBuffers();
  std::ranges::copy(original, args.iov.begin());
  return FileRead(client, args, outcome).Run();
}

}  // namespace

int TulmClient::ReadRPC(const ReadArgs& args, ReadOutcome* outcome) {
  if (args.iov.empty()) {
    TRACE(Client, Debug, "ReadRPC: iovLen is zero, fid %llu.%llu.%llu, off %lu, length %u",
          FID_ARGS(args.inode != nullptr ? args.inode->primaryFid() : args.dirFid), args.startOff,
          args.reqLength);
    return 0;
  }
  // These limits let the byte count fit the int result and keep startOff + reqLength from wrapping
  // in 64 bits.
  if (args.reqLength > INT_MAX || args.startOff > INT64_MAX) return -EINVAL;

  TRACE(Client, Debug, "ReadRPC startOff %llu, length %llu, intendReadTillOffset %llu",
        args.startOff, args.reqLength, args.intendReadTillOffset);
  TRACE(Client, Debug, " -- Enter ReadRPC -- %s", TracedName(args.inode));
  CheckIfNewRpcsEnabled();
  const int result = args.inode != nullptr && args.inode->HasPendingBuffers()
                         ? ReadBelowBufferedWrites(this, args, outcome)
                         : FileRead(this, args, outcome).Run();
  TRACE(Client, Debug, " -- Exit ReadRPC -- %s, returning %lld bytes", TracedName(args.inode),
        result);
  return result;
}

}  // namespace vesk::fs
