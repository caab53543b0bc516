// Sends one prepared write request to the master of its fid's container.

#include <cerrno>
#include <cstdlib>

#include "base/errors.h"
#include "base/iov_cursor.h"
#include "client/identity.h"
#include "client/inode.h"
#include "client/server_call.h"
#include "client/settings.h"
#include "client/shmem.h"
#include "client/tulm_client.h"
#include "compress/compression_type.h"
#include "data/call_trace.h"
#include "data/idle_flusher.h"
#include "data/page_pool.h"
#include "fileserver.pb.h"
#include "security.pb.h"
#include "security/security.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// The server has found a block that does not match its check word.
constexpr int kBadCheckWord = EBADE;

// The hooks of one write request, which may take several tries. Prepare shapes the request for the
// way that a try takes, and Finish undoes what must not outlive it. The sealed data, its key and
// the two flags are kept across the tries, and DoWriteRPC reads the flags once Send has returned.
class WriteCall final : CallHooks {
 public:
  WriteCall(Inode& inode, WriteFileRequest* request, bool allpagesFromShm,
            std::span<const iovec> iov)
      : client_(inode.client()),
        inode_(inode),
        request_(request),
        fid_(Fid::From(request->fid())),
        allpagesFromShm_(allpagesFromShm),
        iov_(iov) {}

  // The error comes back negated when no server was found and otherwise as the call gave it, so a
  // caller who compares it must allow for either sign.
  int Send(WriteFileResponse* response) {
    ServerCall call(client_, FileWriteProc, fid_, kUpdate);
    const int err =
        call.Hooks(this).OwnTraces().SkipAliveTest().KeepsAnswer(ESTALE).Send(request_, response);
    // Taken before the returns below, so that it holds for a failed call too.
    mayHaveRun_ = call.aTryMayHaveRun();
    if (call.noServerFound()) {
      TRACE(Client, Err, "write failed for file %s, no server found for cid %llu", inode_.name(),
            fid_.cid);
      return -err;
    }
    if (err == kBadCheckWord) {
      TRACE(Client, Err, "write failed for file %s, because the crc is invalid on the data pages",
            inode_.name());
    }
    return err;
  }

  bool localTryTimedOut() const { return localTryTimedOut_; }
  bool mayHaveRun() const { return mayHaveRun_; }

 private:
  // Fits the request to the server of this try. A later try may go another way than the one
  // before, so each field that depends on the way is set or cleared here again.
  int Prepare(Attempt& attempt) override {
    const bool isLzf = CompressionType::Equal(request_->compressortype(), CompressionType::LZF);
    // Only LZF data from a client without useMCProc() keeps the procedure that the attempt came
    // with. Another compressor goes to FileWriteMCProc whatever the client says.
    if (client_->useMCProc() || !isLzf) attempt.procId = FileWriteMCProc;

    // A local try sends the segment's id in place of the bytes, so it needs every page in shared
    // memory, a peer that the binding calls local, and the setting. One missing condition makes
    // the try remote.
    attempt.local = allpagesFromShm_ && attempt.binding->peerLocal_ && Settings().configuredLocalIO;
    request_->set_isremote(!attempt.local);
    if (attempt.local) {
      TRACE(Client, Debug, ">DoWriteRPC: local write for File %s", inode_.name());
      request_->set_shmsegid(shmem().GetShmid());
      return 0;
    }

    TRACE(Client, Debug, ">DoWriteRPC: remote write for File %s", inode_.name());
    // An earlier local try may have left its segment id in the request.
    request_->clear_shmsegid();
    if (enIov_.empty() && client_->IsDataSecurityOn() && inode_.dataAttrs().wireSecurityEnabled) {
      if (int err = Encrypt(*attempt.binding)) return err;
    }
    if (enIov_.empty()) {
      attempt.data.request = iov_;
    } else {
      attempt.data.request = enIov_.vectors();
      // Set for every try that sends sealed data, even when the data was sealed for an earlier
      // one, because Finish clears both fields.
      request_->set_encryptedlength(TotalLength(enIov_.vectors()));
      *request_->mutable_datakey() = msgKey_;
    }
    return 0;
  }

  // Since the key travels in the request, the sealed copy serves the tries at any server.
  int Encrypt(const RpcBinding& binding) {
    // The connection's session key is preferred, and a random one is made when there is none to
    // copy. The check below covers both sources.
    if (!binding.CopySessionKey(&msgKey_)) Security::GenerateRandomKey(&msgKey_);
    if (msgKey_.key().empty()) {
      TRACE(Client, Err, "Key size of 0 is not valid");
      return EINVAL;
    }
    const int length = Security::GetEncryptedSize(static_cast<int>(TotalLength(iov_)));
    if (length == 0) return 0;
    // The sealed data gets pages of its own, since iov_ may point into the caller's memory. With
    // blocks of 8 KiB, a sealed length of 20000 takes three pages, and EndAt leaves 3616 bytes in
    // the last, so that the vectors add up to the length that Prepare puts in the request.
    if (!enIov_.Take(calculateNumIovs(0, length), PageSource::kHeap)) return ENOMEM;
    enIov_.EndAt(length);
    const int err =
        Security::Encrypt(msgKey_, iov_.data(), static_cast<int>(iov_.size()),
                          enIov_.vectors().data(), static_cast<int>(enIov_.size()), nullptr);
    if (err != 0) {
      TRACE(Client, Err, "Encryption failed with return code %lld for fid %llu.%llu.%llu", err,
            FID_ARGS(fid_));
    }
    return err;
  }

  void Finish(const Attempt& attempt) override {
    // A try that never went out whole is one that the server cannot have begun to read.
    if (attempt.local && attempt.requestSent && std::abs(attempt.err) == ETIMEDOUT) {
      // The server may still be reading the shared pages. The flag stays set even if a later try
      // succeeds, and DoWriteRPC then reports that the pages must not be released.
      localTryTimedOut_ = true;
    }
    // Cleared before the request is traced, which keeps the key out of what TraceDataCall is
    // given, and before a next try that may send nothing sealed.
    request_->clear_encryptedlength();
    request_->clear_datakey();

    TraceDataCall("Write", attempt, fid_, *request_, &inode_);
    TRACE(Client, Debug, "<DoWriteRPC: write resp for File %s, ret: %lld", inode_.name(),
          attempt.result);
    if (attempt.result != 0 && !attempt.local) {
      TRACE(Client, Err,
            "<DoWriteRPC: write resp for file %s, error %lld, fid %llu.%llu.%llu, primary fid "
            "%llu.%llu.%llu",
            inode_.name(), attempt.result, FID_ARGS(fid_), FID_ARGS(inode_.primaryFid()));
    }
  }

  TulmClient* const client_;
  const Inode& inode_;
  WriteFileRequest* const request_;
  const Fid fid_;
  const bool allpagesFromShm_;
  const std::span<const iovec> iov_;

  PageSet enIov_;  // The sealed data, once a try has needed it.
  // The data in enIov_ can be opened with this key alone, so the two must change together.
  Key msgKey_;
  bool localTryTimedOut_ = false;
  bool mayHaveRun_ = false;
};

}  // namespace

// Returns 0 or an error of either sign. Both result pointers may be null. `*releaseShmPages` is
// set either way, but `*mayHaveRun` is only ever raised to true, so the caller must initialize it
// and can gather it over several calls.
int TulmClient::DoWriteRPC(Inode& inode, WriteFileRequest* wreq, bool allpagesFromShm,
                           std::span<const iovec> iov, uint64_t offsetInPrimary,
                           bool* releaseShmPages, bool* mayHaveRun) {
  TRACE(Client, Debug, " -- Enter DoWriteRPC -- %s", inode.name());
  wreq->set_needrespattrs(true);
  wreq->set_checkpermsforowner(!IsFuseClient());
  CheckIfNewRpcsEnabled();

  WriteFileResponse response;
  WriteCall call(inode, wreq, allpagesFromShm, iov);
  const int err = call.Send(&response);
  if (releaseShmPages != nullptr) *releaseShmPages = !call.localTryTimedOut();
  if (mayHaveRun != nullptr && call.mayHaveRun()) *mayHaveRun = true;

  if (err == 0) {
    // The size is left out because WritePiece raises the inode's size as soon as bytes are
    // buffered, so the server's figure may lag behind it.
    if (response.has_postopattr()) inode.UpdateAttrsExceptFiletypeSize(response.postopattr());
    // A write to a chunk leaves the time of the file itself alone.
    if (offsetInPrimary >= PrimaryFileSizeMax && !response.islastfilelet()) {
      // Queued under the identity in the request's credentials and not the calling thread's, since
      // a buffer may be sent by another thread than its writer's.
      idleFlusherList().EnqueueInode(inode, IdentityOf(wreq->creds()));
    }
  }
  TRACE(Client, Debug, " -- Exit DoWriteRPC -- %s", inode.name());
  return err;
}

}  // namespace vesk::fs
