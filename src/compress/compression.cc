/*
 * Runs compression, cipher and custom jobs on the calling thread or on a worker queue, then
 * reports to a callback. Requests fill the caller's work area and meet in Submit, which picks the
 * thread. Both routes pass through HandleCompDecomp, which uses the executing thread's scratch and
 * leaves the result in err. Inline jobs then call back directly, while HandleCompressionWork posts
 * the callback to the queue saved in cbQid. Until Initialize has run there are no workers, so jobs
 * run inline.
 */
#include "compress/compression.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <span>

#include "base/check.h"
#include "base/iov_cursor.h"
#include "base/thread.h"
#include "security/security.h"

namespace vesk::fs {
namespace {

constexpr int kMaxWorkers = GlobalDispatch::CpuQ_CompressMax - GlobalDispatch::CpuQ_Compress1 + 1;

int DecompressChunk(const CompressionWA& wa, CompressorScratchMem* scratch) {
  if (wa.verifyCRC && XorCrc32::Compute(VectorsOf(wa.iov, wa.nIov)) != wa.crc) return EBADE;
  // Compressor::Decompress takes an int, so a longer length is cut to INT_MAX rather than turning
  // negative.
  const int expected = static_cast<int>(std::min<uint32_t>(wa.buflen, INT_MAX));
  // Success arrives as a byte count and failure as a negative code: 8192 becomes 0, and -EINVAL
  // becomes EINVAL.
  return -std::min(
      0, Compressor::Decompress(wa.compressionType, wa.iov, wa.nIov, wa.buf, expected, scratch));
}

void HandleCompDecomp(CompressionWA* wa, CompressorScratchMem* scratch) {
  if (scratch == nullptr) {
    // Without scratch a compression still has a usable answer, since the chunk can stay raw. Other
    // jobs, worker functions included, do not run and report ENOMEM.
    wa->err = wa->doCompress ? Compressor::kKeepRaw : ENOMEM;
  } else if (wa->workerFunc != nullptr) {
    wa->workerFunc(wa->workerArg, scratch);
  } else if (wa->doCompress) {
    wa->err = Compressor::Compress(wa->compressionType, wa->buf, wa->buflen, wa->iov, wa->nIov,
                                   wa->retlen, wa->crcOut, scratch);
  } else {
    wa->err = DecompressChunk(*wa, scratch);
  }
}

void HandleCompressionWork(void* arg, int /*err*/) {
  auto* wa = static_cast<CompressionWA*>(arg);
  HandleCompDecomp(wa, CreateCompressScratchMem());
  // This must be the last use of the work area here: the callback may already be running on the
  // other queue, and the owner may then release it. The same globWA carries the job both ways, so
  // a work area holds one job at a time.
  GlobalDispatch::ExecuteAt(wa->cbQid, wa->cb, wa->cbarg, wa->err,
                            GlobalDispatch::GetMyDispatchId(), &wa->globWA);
}

void CompressionThread(uint32_t qid, int iid) {
  GlobalDispatch::SetMyCpuQid(qid, iid);
  while (true) GlobalDispatch::Dispatch(/*forever=*/true);
}

// The four values in `data` are two pointer and length pairs, for buffers or for vectors; their
// types select the overload.
int EncryptOrDecrypt(const SecurityWA& wa, auto... data) {
  return wa.isEncrypt ? Security::Encrypt(wa.key, data..., wa.retlen)
                      : Security::Decrypt(wa.key, data..., wa.retlen);
}

void EncryptDecryptWorker(void* arg, void* /*scratch*/) {
  auto& wa = *static_cast<SecurityWA*>(arg);
  wa.compressionwa.err = wa.inBuf != nullptr && wa.outBuf != nullptr
                             ? EncryptOrDecrypt(wa, wa.inBuf, wa.inBufLen, wa.outBuf, wa.outBufLen)
                             : EncryptOrDecrypt(wa, wa.inIov, wa.inIovLen, wa.outIov, wa.outIovLen);
}

size_t InputLength(const SecurityWA& wa) {
  // A negative length counts as 0; converted to size_t as it is, it would be huge and ask for a
  // worker.
  if (wa.inIov == nullptr) return std::max(wa.inBufLen, 0);
  return TotalLength(VectorsOf(wa.inIov, wa.inIovLen));
}

// Makes `wa` the given job. Its link belongs to the owner.
void Fill(CompressionWA* wa, CompressionWA job) {
  job.next = wa->next;
  *wa = job;
}

CompressionWA DecompressionJob(uint32_t type, const iovec* in, int inCount, uint8_t* out,
                               uint32_t outLen, CallbackFunc* cb, void* cbarg) {
  return {.compressionType = type,
          .buf = out,
          .buflen = outLen,
          .iov = in,
          .nIov = inCount,
          .cb = cb,
          .cbarg = cbarg};
}

}  // namespace

void Compression::Initialize(int numThreads, int instanceId) {
  instanceId_ = instanceId;
  // The member is the loop counter, so it ends as the number of threads that started. Stopping at
  // the first failure keeps the queues in use consecutive, as Submit's modulo needs: if the third
  // start fails, it stays 2.
  for (numThreads_ = 0; numThreads_ < std::min(numThreads, kMaxWorkers); ++numThreads_) {
    const uint32_t qid = GlobalDispatch::CpuQ_Compress1 + numThreads_;
    if (StartDetachedThread("vesk-compress", [=] { CompressionThread(qid, instanceId); }) != 0)
      break;
  }
}

void Compression::Submit(CompressionWA* wa, bool wantsWorker) {
  wa->cbQid = GlobalDispatch::GetMyCpuQid();
  // Nobody would run a callback posted for a thread that has no queue among the workers'.
  const bool canBeCalledBack = wa->cbQid >= static_cast<int>(GlobalDispatch::CpuQ_Min) &&
                               GlobalDispatch::GetMyInstanceId() == instanceId_;
  if (!wantsWorker || numThreads_ == 0 || !canBeCalledBack) {
    HandleCompDecomp(wa, CreateCompressScratchMem());
    // The callback may free or reuse the work area, so nothing may read it afterwards.
    return wa->cb(wa->cbarg, wa->err);
  }
  // Takes the workers in turn. With three of them, a queue's first jobs go to offsets 1, 2 and 0
  // from CpuQ_Compress1.
  const uint32_t worker = GlobalDispatch::CpuQ_Compress1 + ++numCalls_[wa->cbQid] % numThreads_;
  GlobalDispatch::ExecuteAt(worker, HandleCompressionWork, wa, 0, GlobalDispatch::GetMyDispatchId(),
                            &wa->globWA);
}

void Compression::Compress(uint32_t type, const uint8_t* in, uint32_t inLen, const iovec* out,
                           int outCount, uint16_t* retLen, uint32_t* crc, CallbackFunc* cb,
                           void* cbarg, CompressionWA* wa) {
  Fill(wa, {.doCompress = true,
            .compressionType = type,
            .buf = const_cast<uint8_t*>(in),
            .buflen = inLen,
            .iov = out,
            .nIov = outCount,
            .retlen = retLen,
            .crcOut = crc,
            .cb = cb,
            .cbarg = cbarg});
  Submit(wa, inLen > MinLenForCtxSwitch);
}

void Compression::Decompress(uint32_t type, const iovec* in, int inCount, uint8_t* out,
                             uint32_t outLen, CallbackFunc* cb, void* cbarg, CompressionWA* wa) {
  Fill(wa, DecompressionJob(type, in, inCount, out, outLen, cb, cbarg));
  Submit(wa, outLen > MinLenForCtxSwitch);
}

void Compression::DecompressAndVerifyCRC(uint32_t type, const iovec* in, int inCount, uint8_t* out,
                                         uint32_t outLen, uint32_t crc, CallbackFunc* cb,
                                         void* cbarg, CompressionWA* wa) {
  Fill(wa, DecompressionJob(type, in, inCount, out, outLen, cb, cbarg));
  // Set after Fill, which resets each field that the job does not name.
  wa->verifyCRC = true;
  wa->crc = crc;
  Submit(wa, /*wantsWorker=*/true);
}

void Compression::EncryptDecryptCommon(bool isEncrypt, Security* security, const Key* key,
                                       const uint8_t* inBuf, int inBufLen, const iovec* inIov,
                                       int inIovLen, uint8_t* outBuf, int outBufLen,
                                       const iovec* outIov, int outIovLen, int* retLen,
                                       CallbackFunc* cb, void* cbarg, SecurityWA* wa) {
  // One pair must be complete; inBuf with outIov is not enough. The value below is built before it
  // is assigned, so the owner's link survives. Its workerArg points back at this SecurityWA, which
  // must therefore stay in place until the job is done.
  VESK_CHECK((inBuf && outBuf) || (inIov && outIov));
  *wa = {.compressionwa = {.next = wa->compressionwa.next,
                           .cb = cb,
                           .cbarg = cbarg,
                           .workerArg = wa,
                           .workerFunc = EncryptDecryptWorker},
         .isEncrypt = isEncrypt,
         .security = security,
         .key = key,
         .inIov = inIov,
         .inIovLen = inIovLen,
         .inBuf = inBuf,
         .inBufLen = inBufLen,
         .outIov = outIov,
         .outIovLen = outIovLen,
         .outBuf = outBuf,
         .outBufLen = outBufLen,
         .retlen = retLen};
  Submit(&wa->compressionwa, InputLength(*wa) > MinLenForCtxSwitch);
}

void Compression::RunWorker(void* arg, WorkerFunc* func, CallbackFunc* cb, void* cbarg,
                            CompressionWA* wa) {
  Fill(wa, {.cb = cb, .cbarg = cbarg, .workerArg = arg, .workerFunc = func});
  Submit(wa, /*wantsWorker=*/true);
}

}  // namespace vesk::fs
