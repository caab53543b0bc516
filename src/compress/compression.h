// Moves heavy work off a dispatcher: for programs that host dispatch queues.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/dispatch.h"
#include "compress/compressor.h"

namespace vesk::fs {

class Key;
class Security;

// `scratch` is a CompressorScratchMem that the job may use until it returns.
using WorkerFunc = void(void* arg, void* scratch);

// The state of one job. The caller owns it, and keeps it and the job's buffers alive until the
// callback starts. A request fills it in; a job function may set `err`.
struct CompressionWA {
  bool doCompress = false;
  bool verifyCRC = false;
  uint32_t compressionType = 0;
  CompressionWA* next = nullptr;  // For the owner's lists.
  int32_t err = 0;
  uint8_t* buf = nullptr;  // The plain bytes; only read when compressing.
  uint32_t buflen = 0;
  const iovec* iov = nullptr;  // The compressed bytes.
  int32_t nIov = 0;
  uint16_t* retlen = nullptr;
  uint32_t* crcOut = nullptr;
  uint32_t crc = 0;
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
  void* workerArg = nullptr;
  WorkerFunc* workerFunc = nullptr;  // Null for compression and decompression.
  int32_t cbQid = 0;
  GlobalDispatchWA globWA;
};

// The state of an encryption or decryption job, over buffers or else over vectors.
struct SecurityWA {
  CompressionWA compressionwa;
  bool isEncrypt = false;
  Security* security = nullptr;
  const Key* key = nullptr;
  const iovec* inIov = nullptr;
  int32_t inIovLen = 0;
  const uint8_t* inBuf = nullptr;
  int32_t inBufLen = 0;
  const iovec* outIov = nullptr;
  int32_t outIovLen = 0;
  uint8_t* outBuf = nullptr;
  int32_t outBufLen = 0;
  int32_t* retlen = nullptr;
};

// Runs jobs on up to three workers, the dispatchers of the queues CpuQ_Compress1 to 3 of one
// instance, and calls `cb(cbarg, err)` on the queue that asked. A small job runs on the calling
// thread, and so does any job when there are no workers or the caller is no dispatcher of that
// instance; the callback then comes before the request returns.
//
// After Initialize, requests may come from any number of threads. The workers never stop, so an
// instance has at most one such object with workers.
class Compression {
 public:
  // Jobs of this many bytes or fewer are not worth a change of thread.
  static constexpr size_t MinLenForCtxSwitch = 16384;

  // Called once. Starts as many of the workers as it can.
  void Initialize(int numThreads, int instanceId);
  int numThreads() const { return numThreads_; }

  // `err` is the result of Compressor::Compress: 0 or negative.
  void Compress(uint32_t type, const uint8_t* in, uint32_t inLen, const iovec* out, int outCount,
                uint16_t* retLen, uint32_t* crc, CallbackFunc* cb, void* cbarg, CompressionWA* wa);

  // `err` is 0, or the error of Compressor::Decompress made positive.
  void Decompress(uint32_t type, const iovec* in, int inCount, uint8_t* out, uint32_t outLen,
                  CallbackFunc* cb, void* cbarg, CompressionWA* wa);

  // The same, on a worker whatever the size. EBADE, with `out` untouched, for a wrong checksum.
  void DecompressAndVerifyCRC(uint32_t type, const iovec* in, int inCount, uint8_t* out,
                              uint32_t outLen, uint32_t crc, CallbackFunc* cb, void* cbarg,
                              CompressionWA* wa);

  // Takes both buffers or both vector lists. `err` is that of Security::Encrypt or Decrypt.
  void EncryptDecryptCommon(bool isEncrypt, Security* security, const Key* key,
                            const uint8_t* inBuf, int inBufLen, const iovec* inIov, int inIovLen,
                            uint8_t* outBuf, int outBufLen, const iovec* outIov, int outIovLen,
                            int* retLen, CallbackFunc* cb, void* cbarg, SecurityWA* wa);

  // Runs `func(arg, scratch)`. `err` is the work area's: 0 unless the function has set it.
  void RunWorker(void* arg, WorkerFunc* func, CallbackFunc* cb, void* cbarg, CompressionWA* wa);

 private:
  void Submit(CompressionWA* wa, bool wantsWorker);

  int instanceId_ = 0;
  int numThreads_ = 0;
  // The jobs that each queue has handed to workers; only that queue's thread touches its count.
  std::array<uint64_t, GlobalDispatch::CpuQ_Max> numCalls_ = {};
};

}  // namespace vesk::fs
