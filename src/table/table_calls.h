// The table server calls' handling of row bytes, which travel beside the messages: the buffer of a
// scan, and the callbacks that place a reply's rows once its message has been read.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "client/server_call.h"

namespace vesk::fs {

class Arena;
class GetRequest;
class GetResponse;
class IovArray;
class MessageFetchRequest;
class MessageFetchResponse;
class ScanRequest;
class ScanResponse;

// Where the rows of a scan land. The scanner and TulmClient::DBScanRPC hand it back and forth; the
// call grows it, or replaces it with one that holds the plain rows. Always allocated with new[].
struct ScanBuffer {
  std::unique_ptr<uint8_t[]> data;
  size_t capacity = 0;
};

// For a table server call with ServerCall::OwnTraces: writes "RPC 35.21 to server ... took N ms"
// for each try that takes at least the slow-call threshold, whatever its outcome.
class SlowTryTrace final : public CallHooks {
 public:
  void Finish(const Attempt& attempt) override;
};

// The callbacks run on the RPC thread, once the reply message has been parsed and only when bytes
// follow it, and must not block. Each sums the lengths that the reply announces; when that sum is
// not the number of bytes that follow, it sets `err` to EINVAL and offers no room, which fails the
// call. The records live on the calling thread's stack for one call.

struct SetupGetIovArg {
  const GetRequest* getReq = nullptr;
  const GetResponse* getResp = nullptr;
  Arena* allocator = nullptr;
  iovec* iov = nullptr;  // The caller's; receives the payload.
  uint64_t unencryptedLen = 0;
  uint64_t totalBytes = 0;  // On the wire.
  int err = 0;
};
std::span<const iovec> SetupGetIovCB(SetupGetIovArg* arg, uint32_t bytesToRead);

struct SetupScanIovArg {
  const ScanRequest* scanReq = nullptr;
  const ScanResponse* scanResp = nullptr;
  ScanBuffer* scanBuffer = nullptr;
  iovec iov = {};
  uint64_t unencryptedLen = 0;
  uint64_t totalBytes = 0;
  int err = 0;
};
std::span<const iovec> SetupScanIovCB(SetupScanIovArg* arg, uint32_t bytesToRead);

// For the stream server's message fetch: one buffer in `iovArray` for each response that carries
// bytes. An encrypted reply lands in `encryptedBuffer` whole, for the caller to decrypt into them.
struct SetupMessageFetchIovArg {
  const MessageFetchRequest* req = nullptr;
  const MessageFetchResponse* resp = nullptr;
  IovArray* iovArray = nullptr;
  iovec iov = {};
  std::unique_ptr<uint8_t[]> encryptedBuffer;
  uint64_t encryptedLen = 0;
  uint64_t unencryptedLen = 0;
  int err = 0;
};
std::span<const iovec> SetupMessageFetchIovCB(SetupMessageFetchIovArg* arg, uint32_t bytesToRead);

}  // namespace vesk::fs
