#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace google::protobuf {
class MessageLite;
}

namespace vesk::fs {

class RpcBinding;
class RpcProgram;
struct RpcCallContext;

// The raw bytes that travel behind the messages of one call. The buffers must stay valid until the
// call returns; the lists themselves are never changed.
struct BulkData {
  // Sent after the request message.
  std::span<const iovec> request;
  // Filled in order with the data behind the reply message. If there is more data than room, it is
  // dropped and the call fails with EPROTO.
  std::span<const iovec> reply;
  // When set, supplies the buffers in place of `reply`. It runs once, on the RPC thread, after the
  // reply message has been parsed, and only if data follows. It must not block.
  std::function<std::span<const iovec>(uint32_t bytesToRead)> iovSetupCB;
  // When set, receives the number of bytes that followed the reply message of a successful call.
  uint32_t* replyBytes = nullptr;
  // When set, receives whether the whole request went out, so that the server may have carried it
  // out even though the call failed. False only for a call that surely never reached the server.
  bool* requestSent = nullptr;
};

// A call that another process (or this one) has made, and that waits for its answer.
struct IncomingCall {
  RpcBinding* binding;
  RpcCallContext* context;
  uint16_t programId;
  uint16_t procedureId;
  std::span<const uint8_t> message;  // Valid until the call is answered.
};

// The RPC transport as ordinary threads see it: each operation is handed to the RPC thread, and the
// caller sleeps until it is done.
//
// Thread-safe, but never to be called on the RPC thread, which would wait for itself. Results are 0
// or a positive code: ETIMEDOUT, ENOSYS (call rejected), EPROTO (malformed reply), the two ticket
// errors, the errno of a socket operation, or the code that the call's connection was closed with:
// kErrPeerClosed, kErrBadFrameLength, kErrFrameRefused and kErrNoBinding (frame_reader.h) for what
// came on it, ECONNRESET when this side closed it or it was refused, and ECONNREFUSED once its
// address has been removed for good. A call made within a CallDeadline (base/clock.h) times out by
// it; one made when too little of it is left fails with ETIMEDOUT and is not sent.
class RpcThr {
 public:
  using MessageLite = google::protobuf::MessageLite;
  using RawReplyCallback = std::function<void(std::span<const uint8_t> reply)>;

  // Added to a procedure id, exempts the call from the time-out.
  static constexpr uint16_t kDoNotTimeout = 0x8000;

  RpcThr() = delete;

  // Starts the transport on `port` (0: any free one) and returns the port, or a negative errno
  // after which the start may be tried again. Once started, it returns `port` and does nothing.
  //
  // `clusterName` (may be null) decides whether incoming connections must authenticate.
  // `numThreads` dispatch threads serve the programs given to ExportProgram; with a `jvm` (a
  // JavaVM*) they attach to it first.
  static int Initialize(uint16_t port, const char* clusterName = nullptr, int numThreads = 0,
                        void* jvm = nullptr, bool populateHostNames = false);
  // The same, and exports `progIds` before the first connection can arrive. Their calls are taken
  // with JavaFetchNewCall.
  static int Initialize(uint16_t port, const char* clusterName, int numThreads,
                        std::span<const int> progIds, bool populateHostNames = false);
  // The same for program objects, whose calls the dispatch threads serve.
  static int Initialize(uint16_t port, const char* clusterName, int numThreads,
                        std::span<RpcProgram* const> programs);

  // Calling.

  // With the result 0, `response` holds the reply. Otherwise its contents mean nothing.
  [[nodiscard]] static int SendRequest(RpcBinding* binding, uint16_t programId,
                                       uint16_t procedureId, const MessageLite& request,
                                       MessageLite* response, const BulkData& data = {});
  [[nodiscard]] static int SendRequestWithIovSetupCB(RpcBinding* binding, uint16_t programId,
                                                     uint16_t procedureId,
                                                     const MessageLite& request,
                                                     MessageLite* response,
                                                     decltype(BulkData::iovSetupCB) iovSetupCB);
  // A call whose messages are bytes. `onReply` runs on the RPC thread.
  [[nodiscard]] static int SendJavaRequest(RpcBinding* binding, uint16_t programId,
                                           uint16_t procedureId, std::span<const uint8_t> request,
                                           const RawReplyCallback& onReply);
  // Closes the binding's connections and fails its calls. The next call connects again.
  static int CloseBinding(RpcBinding* binding);

  // Serving. Every call that is fetched ends with one SendReply or RejectCall, or with a GetData
  // that fails; after that its context is gone.

  // Queues the program's calls for the dispatch threads (which run its RequestArrived) or for
  // JavaFetchNewCall. The program is never destroyed. False before the transport has started.
  static bool ExportProgram(RpcProgram* program);
  // Waits for the oldest queued call.
  static IncomingCall JavaFetchNewCall();

  // Reads the `context->dataLen` bytes behind the request's message. Until the data is read or the
  // call answered, its connection delivers no other call.
  [[nodiscard]] static int GetData(RpcBinding* binding, RpcCallContext* context,
                                   std::span<const iovec> buffers);
  // Returns once the reply is written. Without a `reply`, a single buffer is sent as the message.
  static int SendReply(RpcBinding* binding, RpcCallContext* context, const MessageLite* reply,
                       std::span<const iovec> data = {});
  // The caller's call fails with ENOSYS.
  static int RejectCall(RpcBinding* binding, RpcCallContext* context);

  // This host, as the started transport sees it.

  // Fills `ips` with non-loopback addresses in host order and returns their number.
  static int GetLocalIpAddresses(std::span<uint32_t> ips);
  // Empty unless the transport was started with `populateHostNames`.
  static std::vector<std::string> GetLocalHostnames();
};

}  // namespace vesk::fs
