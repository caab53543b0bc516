// The calls that carry rows to and from a tablet. Each is the common loop of ServerCall with the
// few things that it adds: sealed payloads, reply data placed in the caller's memory, counters, and
// its own log lines.

#include "table/table_calls.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "base/check.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/iov.h"
#include "base/program_id.h"
#include "base/server_address.h"
#include "client/client_stats.h"
#include "client/inode.h"
#include "client/server_call.h"
#include "client/settings.h"
#include "client/tulm_client.h"
#include "client/user_database.h"
#include "data/page_pool.h"
#include "dbserver.pb.h"
#include "dbserver_bulkload.pb.h"
#include "location/cid_cache.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_thr.h"
#include "security.pb.h"
#include "security/security.h"
#include "table/table_errors.h"
#include "tovrinserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// What a sealed payload of `plain` bytes takes on the wire.
uint64_t SealedSize(uint64_t plain) {
  // Zero must stay zero, because an empty payload is not sealed at all. With an overhead of N
  // bytes, 100 plain bytes take 100 + N on the wire and 0 take 0, so a reply that carries a key
  // but no rows must come with no bytes.
  return plain == 0 ? 0 : plain + Security::EncryptionOverHeadBytes;
}

template <typename Values>
uint64_t SumOfLengths(const Values& values) {
  // Adds up the lengths that the message states. The value bytes travel apart from the message and
  // are not looked at here.
  uint64_t sum = 0;
  for (const FamilyValueIndex& value : values) sum += value.length();
  return sum;
}

// The values of the rows that were found, one after another.
uint64_t PlainLengthOf(const GetResponse& resp) {
  uint64_t sum = 0;
  for (const GetResponse::Row& row : resp.rows()) {
    // A row with any other status adds nothing to the sum, even if its message lists values. Bytes
    // sent for such a row would make the reply fail the length check.
    if (row.row_status() == 0) sum += SumOfLengths(row.values());
  }
  return sum;
}

// Each row's key, then its values.
uint64_t PlainLengthOf(const ScanResponse& resp) {
  uint64_t sum = 0;
  // A row with a key of 5 bytes and values of 10 and 20 adds 35. Unlike the sum for a get, this
  // one counts the key and looks at no row status.
  for (const ScanRow& row : resp.rows()) sum += row.keylength() + SumOfLengths(row.values());
  return sum;
}

// The dash stands in the log line when there is no server to name, as when a call ended before any
// try had a binding.
std::string ServerOf(RpcBinding* binding) {
  return binding != nullptr ? FormatServerAddress(binding->GetPeer()) : std::string("-");
}

// Decides whether a payload goes sealed, and seals it at the first try that has a server. The
// sealed pages and the key serve every later try: a retry resends the very same bytes.
class Sealer {
 public:
  // `onSealed` puts the key and the sealed length into the request.
  Sealer(const char* callName, std::function<void(const Key&, uint32_t)> onSealed)
      : callName_(callName), onSealed_(std::move(onSealed)) {}

  // Called from RowCall::Prepare until sealed() holds. On an error the request has been given
  // neither a key nor a length, since onSealed_ is the last step.
  int Seal(const RpcBinding& binding, std::span<const iovec> payload) {
    const uint64_t plain = TotalLength(payload);
    // The key comes from the server's session where the binding has one, and is made up at random
    // otherwise. Either way onSealed_ puts the key used here into the request, so later tries do
    // not depend on the session that it came from.
    if (!binding.CopySessionKey(&key_)) Security::GenerateRandomKey(&key_);
    if (key_.key().empty()) {
      TRACE(Client, Err, "Key size of 0 is not valid");
      return EINVAL;
    }
    if (plain > static_cast<uint64_t>(Security::kMaxPlainTextBytes)) return EINVAL;
    const uint64_t sealed = SealedSize(plain);
    // An empty payload takes no pages and leaves the request without a key. sealed() stays false,
    // so Prepare comes back here at the next try, and again nothing is sealed.
    if (sealed == 0) return 0;
    // The count is rounded up to whole blocks. With a block of B bytes, sealed lengths from 1 to B
    // ask for one page and B + 1 asks for two.
    if (!pages_.Take((sealed + BlockSize - 1) / BlockSize, PageSource::kHeap)) return ENOMEM;
    int encLen = 0;
    const std::span<const iovec> out = pages_.vectors();
    if (int err = Security::Encrypt(key_, payload.data(), static_cast<int>(payload.size()),
                                    out.data(), static_cast<int>(out.size()), &encLen)) {
      TRACE(Client, Err, "Encryption failed with return code %d", err);
      return err;
    }
    // The pages were taken as whole blocks, so their vectors are cut to what Encrypt wrote.
    // Otherwise the unused end of the last page would go out with the data and disagree with the
    // length put into the request.
    pages_.EndAt(static_cast<size_t>(encLen));
    TRACE(Client, Debug,
          "%s: Sending encrypted data of length %lld in %lld iovecs, with encrypted length %lld, "
          "using %lld iovecs, using a key of length %lld",
          callName_, plain, payload.size(), encLen, pages_.size(), key_.key().size());
    onSealed_(key_, static_cast<uint32_t>(encLen));
    return 0;
  }

  // Serves as the mark that sealing is done. It is also false after Seal has succeeded on an empty
  // payload, so callers must be ready to send the plain vectors.
  bool sealed() const { return !pages_.empty(); }
  // The span points into pages_, so the Sealer must outlive the Send that uses it. The callers
  // keep both on the stack and declare the Sealer first.
  std::span<const iovec> pages() const { return pages_.vectors(); }

 private:
  const char* const callName_;
  const std::function<void(const Key&, uint32_t)> onSealed_;
  Key key_;
  PageSet pages_;  // Back to the pool with the call.
};

// One row call: the loop's options and what the call adds around each try.
class RowCall final : public CallHooks {
 public:
  // The loop is given a pointer to this object for its hooks, so a RowCall must stay where it was
  // built until Send has returned. The setters below return a reference to it for the same reason,
  // not a copy.
  RowCall(TulmClient& client, uint16_t procId, const Fid& tablet)
      : call_(&client, procId, tablet, kUpdate) {
    // Each call fills the credentials as its procedure wants them, or sends the caller's.
    call_.Program(ProgramId::DBServer)
        .OwnTraces()
        .SkipAliveTest()
        .NegateNoServer()
        .KeepCredentials()
        .Hooks(this);
  }

  // The payload, sealed when `sealer` is given.
  RowCall& Payload(std::span<const iovec> payload, Sealer* sealer) {
    // Just a view of the caller's vectors is kept. They must stay valid through the last try,
    // because Prepare may hand them out again for each one.
    payload_ = payload;
    sealer_ = sealer;
    return *this;
  }
  RowCall& ReplyData(std::function<std::span<const iovec>(uint32_t)> setup, uint32_t* replyBytes,
                     const int* setupError) {
    // The three arguments belong together: the callback finds room for the bytes that follow a
    // reply, replyBytes receives their number, and setupError is where the callback leaves its
    // error for Inspect to read. The two pointers lead to the caller's variables, which must live
    // until Send returns.
    replySetup_ = std::move(setup);
    replyBytes_ = replyBytes;
    setupError_ = setupError;
    return *this;
  }
  RowCall& ReadReplicas() {
    call_.ReplicasOfSnapshots();
    return *this;
  }
  // See ServerCall::ChangesNothing.
  RowCall& ChangesNothing() {
    call_.ChangesNothing();
    return *this;
  }
  // A stale tablet or a key outside it ends the call at once: the caller looks the tablet up.
  RowCall& EndOnWrongTablet() {
    call_.KeepsAnswer(kStaleTablet).KeepsAnswer(kKeyOutsideTablet);
    // KeepsAnswer alone does not make Inspect end the call. DBPutRPC keeps kStaleTablet without
    // this flag, and Inspect then returns 0 for it.
    endOnWrongTablet_ = true;
    return *this;
  }
  // See ServerCall::KeepsAnswer.
  RowCall& KeepsAnswer(int err) {
    call_.KeepsAnswer(err);
    return *this;
  }
  // See ServerCall::NotRepeatable.
  RowCall& NotRepeatable() {
    call_.NotRepeatable();
    return *this;
  }
  RowCall& BeforeEachSend(std::function<void()> count) {
    // Runs once for each try, not once for each call. A put of 10 rows that takes three tries adds
    // 30 to its counter.
    beforeEachSend_ = std::move(count);
    return *this;
  }

  template <typename Request, typename Response>
  int Send(Request* request, Response* response) {
    // Meant for one use per object: the number of tries is not set back, and the results below
    // describe what the hooks recorded during this call.
    return call_.Send(request, response);
  }

  bool noServerFound() const { return call_.noServerFound(); }
  bool toMaster() const { return call_.toMaster(); }
  int triesMade() const { return triesMade_; }
  bool mayHaveRun() const { return call_.aTryMayHaveRun(); }
  RpcBinding* lastBinding() const { return lastBinding_; }

  // The last try took at least the threshold of slow calls.
  bool lastTryWasSlow() const {
    const int threshold = Settings().slowOpsTraceThreshold;
    // The first test is needed because a threshold of 0 would otherwise make each try slow. With a
    // threshold of 500, a try of 500 ms counts as slow and one of 499 ms does not.
    return threshold > 0 && lastMillis_ >= static_cast<uint64_t>(threshold);
  }
  uint64_t lastMillis() const { return lastMillis_; }

 private:
  int Prepare(Attempt& attempt) override {
    // Sealing waits until here because it needs the binding of a server, which is not known when
    // Payload is called. Once there are sealed pages, later tries skip this step.
    if (sealer_ != nullptr && !sealer_->sealed()) {
      if (int err = sealer_->Seal(*attempt.binding, payload_)) return err;
    }
    // Three cases meet here. Without a sealer the plain vectors go out; with sealed pages those go
    // instead; with a sealer and an empty payload there are no pages, and payload_ adds no bytes.
    attempt.data.request = sealer_ != nullptr && sealer_->sealed() ? sealer_->pages() : payload_;
    // Copied and not moved, since a later try needs the same callback again.
    attempt.data.iovSetupCB = replySetup_;
    attempt.data.replyBytes = replyBytes_;
    // Comes last, so that a try whose payload could not be sealed is not counted as sent.
    if (beforeEachSend_) beforeEachSend_();
    return 0;
  }

  // A value other than 0 is the error with which the call should end, and 0 leaves the decision to
  // the loop. The error from placing the data goes first: with it set, the status of the reply no
  // longer matters.
  int Inspect(Attempt& attempt) override {
    // Rows that do not add up to the data that came are no reply to try again.
    if (setupError_ != nullptr && *setupError_ != 0) return *setupError_;
    const bool wrongTablet = attempt.status == kStaleTablet || attempt.status == kKeyOutsideTablet;
    // The status is used only if the exchange itself worked, which attempt.err == 0 says. A failed
    // exchange is left to the loop even when a status is set.
    if (endOnWrongTablet_ && attempt.err == 0 && wrongTablet) return attempt.status;
    return 0;
  }

  // Each try overwrites the binding and the time, so after Send they describe the last one, while
  // triesMade_ counts them all.
  void Finish(const Attempt& attempt) override {
    ++triesMade_;
    lastBinding_ = attempt.binding;
    lastMillis_ = attempt.elapsedMillis;
  }

  ServerCall call_;
  std::span<const iovec> payload_;
  // Not owned. Null means that the payload goes as it is.
  Sealer* sealer_ = nullptr;
  std::function<std::span<const iovec>(uint32_t)> replySetup_;
  uint32_t* replyBytes_ = nullptr;
  // Points at the err field of the callback's record. Null for calls that expect no data beside
  // the reply, and Inspect then skips that test.
  const int* setupError_ = nullptr;
  bool endOnWrongTablet_ = false;
  std::function<void()> beforeEachSend_;

  int triesMade_ = 0;
  // Not owned, and null until a try has finished. ServerOf accepts that.
  RpcBinding* lastBinding_ = nullptr;
  uint64_t lastMillis_ = 0;
};

bool SealsPayload(TulmClient& client, Inode& table) {
  // Both must agree: security on the client and wire security on the table. With either one off,
  // the callers pass no Sealer and the rows go plain.
  return client.IsDataSecurityOn() && table.dataAttrs().wireSecurityEnabled;
}

// Opens a sealed reply into `plain`, which must take exactly `plainLength` bytes.
int Unseal(const char* callName, const Key& key, const iovec& sealed, uint8_t* plain,
           uint64_t plainLength, const Fid& tablet) {
  int outLen = 0;
  if (int err = Security::Decrypt(key, static_cast<const uint8_t*>(sealed.iov_base),
                                  static_cast<int>(sealed.iov_len), plain,
                                  static_cast<int>(plainLength), &outLen)) {
    TRACE(Client, Err,
          "%s: Decryption failed with error %lld; iovec length %lld, buffer length %lld, returned "
          "length %d for fid %llu.%llu.%llu",
          callName, err, sealed.iov_len, plainLength, outLen, FID_ARGS(tablet));
    return err;
  }
  // A successful decryption is not enough. Rows are found by adding up their announced lengths, so
  // with 90 bytes out of an expected 100 the last rows would be read from memory that was not
  // filled.
  if (static_cast<uint64_t>(outLen) != plainLength) {
    TRACE(Client, Err,
          "%s: Decryption returned unexpected length; expected %d, received %d for fid "
          "%llu.%llu.%llu",
          callName, plainLength, outLen, FID_ARGS(tablet));
    return EINVAL;
  }
  return 0;
}

// The announced lengths against the bytes that came: the server's lengths alone never say where
// rows lie.
int CheckReplyLength(const char* callName, uint64_t announced, uint64_t received) {
  // Two zeros agree, which is the normal case of a reply without rows. If the message announces 35
  // bytes and none follow, the placing callback does not run; the calls find this by checking
  // again after Send, with a received count that is still 0.
  if (announced == received) return 0;
  TRACE(Client, Err, "%s: the reply announces %lld bytes of rows, and %lld came", callName,
        announced, received);
  return EINVAL;
}

std::string UserOf(const CredentialsMsg& creds) {
  return GetUserName(static_cast<int>(creds.uid()));
}

}  // namespace

void SlowTryTrace::Finish(const Attempt& attempt) {
  const int threshold = Settings().slowOpsTraceThreshold;
  // Each try is judged by itself, so a call with two slow tries writes two lines.
  // RowCall::lastTryWasSlow looks at the last try alone.
  if (threshold > 0 && attempt.elapsedMillis >= static_cast<uint64_t>(threshold)) {
    TRACE(Client, Err, "RPC %lld.%lld to server %s took %lld ms", ProgramId::DBServer,
          attempt.procId, ServerOf(attempt.binding), attempt.elapsedMillis);
  }
}

// ---- Placing reply data ----

std::span<const iovec> SetupGetIovCB(SetupGetIovArg* arg, uint32_t bytesToRead) {
  arg->unencryptedLen = PlainLengthOf(*arg->getResp);
  // The key in the reply, not the table's setting, tells whether the bytes are sealed. DBGetRPC
  // decides in the same way, and the two must stay in step.
  arg->totalBytes =
      arg->getResp->has_getkey() ? SealedSize(arg->unencryptedLen) : arg->unencryptedLen;
  // The check comes before any memory is taken. It also writes err on each run, so a reply whose
  // lengths agree clears what an earlier run left there.
  if ((arg->err = CheckReplyLength("DBGetRPC", arg->totalBytes, bytesToRead))) return {};
  // The RPC thread must not meet the arena's exception.
  char* room = nullptr;
  try {
    // For a sealed reply this room holds the sealed bytes, and DBGetRPC takes a second piece of
    // the arena for the opened ones.
    room = arg->allocator->Allocate(arg->totalBytes);
  } catch (const std::bad_alloc&) {
    TRACE(Client, Err, "DBGetRPC: failed to allocate memory of %lld bytes", arg->totalBytes);
    arg->err = ENOMEM;
    return {};
  }
  *arg->iov = {room, arg->totalBytes};
  // The span covers the caller's own iovec, which therefore both directs the incoming bytes and
  // tells the caller afterwards where they are.
  return {arg->iov, 1};
}

std::span<const iovec> SetupScanIovCB(SetupScanIovArg* arg, uint32_t bytesToRead) {
  arg->unencryptedLen = PlainLengthOf(*arg->scanResp);
  arg->totalBytes =
      arg->scanResp->has_scankey() ? SealedSize(arg->unencryptedLen) : arg->unencryptedLen;
  if ((arg->err = CheckReplyLength("DBScanRPC", arg->totalBytes, bytesToRead))) return {};
  ScanBuffer& buffer = *arg->scanBuffer;
  // A buffer that is large enough is used again. With a capacity of 64, a reply of 50 bytes keeps
  // it, and one of 100 replaces it with a buffer of exactly 100.
  if (buffer.capacity < arg->totalBytes) {
    TRACE(Client, Debug,
          "SetupScanIovArg: received %lld bytes from server which is more than %lld bytes "
          "previously allocated; freeing buffer at (%p)",
          arg->unencryptedLen, buffer.capacity, buffer.data.get());
    // The old buffer is freed before the new one is requested, so the two are not held together.
    // Setting the capacity to 0 keeps the record true if the allocation then fails: no data and no
    // capacity, so the next scan allocates anew.
    buffer.data.reset();
    buffer.capacity = 0;
    buffer.data.reset(new (std::nothrow) uint8_t[arg->totalBytes]);
    if (buffer.data == nullptr) {
      TRACE(Client, Err, "SetupScanIovArg: failed to allocate memory to allocate %lld bytes",
            arg->totalBytes);
      arg->err = ENOMEM;
      return {};
    }
    buffer.capacity = arg->totalBytes;
  }
  // The length is that of this reply and not the buffer's capacity, which may be larger. DBScanRPC
  // later passes this iovec to Unseal as the extent of the sealed data.
  arg->iov = {buffer.data.get(), arg->totalBytes};
  return {&arg->iov, 1};
}

std::span<const iovec> SetupMessageFetchIovCB(SetupMessageFetchIovArg* arg, uint32_t bytesToRead) {
  const MessageFetchResponse& resp = *arg->resp;
  // The sum is built up by addition below, so it must start from 0 on each run.
  arg->unencryptedLen = 0;
  TRACE(Client, Debug, "Number of responses %d", resp.responses_size());
  for (int i = 0; i < resp.responses_size(); ++i) {
    const ScanResponse& response = resp.responses(i);
    TRACE(Client, Debug, "Number of messages %d for response %d", response.rows_size(), i);
    const uint64_t len = PlainLengthOf(response);
    // AddIov is given an int, so a longer response has to be refused before the cast further down.
    // The limit holds for each response by itself.
    if (len > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
      arg->err = EINVAL;
      return {};
    }
    arg->unencryptedLen += len;
  }
  // The overhead is added once for the whole reply, not for each response. Responses of 100 and 50
  // bytes make 150 on the wire when plain, and 150 plus one overhead when sealed.
  uint64_t wire = arg->unencryptedLen;
  if (resp.has_msgfetchkey()) {
    arg->encryptedLen = SealedSize(arg->unencryptedLen);
    wire = arg->encryptedLen;
  }
  // Memory is taken only for lengths that the bytes on the way bear out.
  if ((arg->err = CheckReplyLength("MessageFetch", wire, bytesToRead))) return {};
  try {
    for (const ScanResponse& response : resp.responses()) {
      // A response without bytes gets no buffer, so a buffer's index need not be that of its
      // response. Lengths of 100, 0 and 50 give two buffers, of 100 and 50.
      if (const uint64_t len = PlainLengthOf(response)) {
        arg->iovArray->AddIov(static_cast<int>(len));
      }
    }
  } catch (const std::bad_alloc&) {
    TRACE(Client, Err, "SetupMessageFetchIovArg: failed to allocate memory of %lld bytes",
          arg->unencryptedLen);
    arg->err = ENOMEM;
    return {};
  }
  // For a plain reply the bytes go straight into the buffers of the responses. A sealed reply
  // replaces this span below with its single buffer, and the buffers just added wait for the
  // decrypted rows.
  std::span<const iovec> iovs(arg->iovArray->iovs(), arg->iovArray->niovs());
  if (resp.has_msgfetchkey()) {
    arg->encryptedBuffer.reset(new (std::nothrow) uint8_t[arg->encryptedLen]);
    if (arg->encryptedBuffer == nullptr) {
      TRACE(Client, Err, "SetupMessageFetchIovArg: failed to allocate memory of %lld bytes",
            arg->encryptedLen);
      arg->err = ENOMEM;
      return {};
    }
    arg->iov = {arg->encryptedBuffer.get(), arg->encryptedLen};
    iovs = {&arg->iov, 1};
  }
  TRACE(Client, Debug, "Number of iovs added %d", iovs.size());
  return iovs;
}

// ---- Puts ----

int TulmClient::DBPutRPC(Inode& table, const Fid& tablet, PutRequest* req, PutResponse* resp,
                         std::span<const iovec> payload, bool* mayHaveRun) {
  const int rows = req->compressedrows_size();
  TRACE(Client, Debug, "-- Enter DBPutRPC -- table %s, tablet%llu.%llu.%llu, rows = %lld",
        table.name(), FID_ARGS(tablet), rows);
  tablet.CopyTo(req->mutable_tablet());

  // The callback writes through req, which must stay valid until Send returns. Length and key are
  // set together, so the request has both or neither.
  Sealer sealer("DBPutRPC", [req](const Key& key, uint32_t length) {
    req->set_encryptedlength(length);
    *req->mutable_putkey() = key;
  });
  // A stale tablet's rows go to the tablet that now holds them, and the flush keeps track of the
  // rows that a try without a reply may have stored.
  RowCall call(*this, PutProc, tablet);
  call.KeepsAnswer(kStaleTablet)
      .Payload(payload, SealsPayload(*this, table) ? &sealer : nullptr)
      .BeforeEachSend([rows] { clientStats().putnumrows += rows; });
  const int err = call.Send(req, resp);
  // Sets true and otherwise leaves the value alone, so one flag can gather the answer over several
  // puts. The caller must give it its first value.
  if (mayHaveRun != nullptr && call.mayHaveRun()) *mayHaveRun = true;
  if (call.noServerFound()) {
    TRACE(Client, Err, "DBPutRPC failed on table %s, no server found for cid %llu", table.name(),
          tablet.cid);
  } else if (err == 0 && call.lastTryWasSlow()) {
    TRACE(Client, Err, "PutRPC for table %s, server %s, took %lld ms", table.name(),
          ServerOf(call.lastBinding()), call.lastMillis());
  }
  TRACE(Client, Debug, "-- Exit DBPutRPC -- table %s, error = %s(%lld),rows = %lld", table.name(),
        STRERROR(std::abs(err)), err, rows);
  return err;
}

// ---- Scans and gets ----

int TulmClient::DBScanRPC(Inode& table, const Fid& tablet, ScanRequest* req, ScanResponse* resp,
                          std::vector<RpcBinding*>* bindings, ScanBuffer* buffer,
                          uint64_t* bytesReceived) {
  TRACE(Client, Debug, "-- Enter DBScanRPC -- table %s", table.name());
  tablet.CopyTo(req->mutable_tablet());
  // Emptied before the call, so that a failed scan leaves no bindings of an earlier one behind.
  if (bindings != nullptr) bindings->clear();

  // Shared between this thread and the callback: the callback records the wire iovec and any
  // error, RowCall reads the error through its pointer, and the code after Send uses the iovec.
  SetupScanIovArg arg{.scanReq = req, .scanResp = resp, .scanBuffer = buffer};
  uint32_t received = 0;
  RowCall call(*this, ScanProc, tablet);
  call.ReplyData([&arg](uint32_t bytes) { return SetupScanIovCB(&arg, bytes); }, &received,
                 &arg.err)
      .ReadReplicas()
      .ChangesNothing();
  int err = call.Send(req, resp);
  if (call.noServerFound()) {
    TRACE(Client, Err, "Scan failed on table %s, no server found for cid %llu fid %llu.%llu.%llu",
          table.name(), tablet.cid, FID_ARGS(tablet));
  }

  uint64_t plainBytes = 0;
  if (err == 0) {
    // The lengths are checked here as well as in the callback, because the callback runs only when
    // bytes follow the message. Rows announced without any data would otherwise pass as a good
    // scan.
    const uint64_t plain = PlainLengthOf(*resp);
    err = CheckReplyLength("DBScanRPC", resp->has_scankey() ? SealedSize(plain) : plain, received);
    if (err == 0 && resp->has_scankey() && received > 0) {
      // Opened into a new buffer of the plain size, since the sealed bytes still fill the scan's
      // own buffer.
      ScanBuffer opened{std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[plain]), plain};
      err = opened.data == nullptr
                ? ENOMEM
                : Unseal("DBScanRPC", resp->scankey(), arg.iov, opened.data.get(), plain, tablet);
      // Replacing the buffer frees the sealed bytes that arg.iov points to, so it must follow
      // Unseal. If decryption fails, the buffer keeps the sealed bytes and the reported byte count
      // is 0.
      if (err == 0) *buffer = std::move(opened);
    }
    if (err == 0) plainBytes = plain;
  }
  *bytesReceived = plainBytes;

  if (err == 0) {
    if (call.lastTryWasSlow()) {
      TRACE(Client, Err, "ScanRPC for table %s, server %s, took %lld ms", table.name(),
            ServerOf(call.lastBinding()), call.lastMillis());
    }
    if (bindings != nullptr) {
      int lookupErr = 0;
      // The result of this lookup does not touch err: the rows are already in, and the scan stays
      // successful whatever lookupErr says.
      const auto all = cidCache().GetAllBindings(tablet.cid, call.toMaster(), &lookupErr);
      bindings->assign(all.begin(), all.end());
    }
  }
  TRACE(Client, Debug, "-- Exit DBScanRPC -- table %s, error = %s(%lld)", table.name(),
        STRERROR(std::abs(err)), err);
  return err;
}

int TulmClient::DBGetRPC(Inode& table, const Fid& tablet, GetRequest* req, GetResponse* resp,
                         iovec* payload, Arena* arena) {
  // A request that is used again still has the credentials of its last call. Clearing them makes
  // AddCredentials start from an empty message.
  req->clear_creds();
  if (int err = AddCredentials(req->mutable_creds())) return err;
  TRACE(Client, Debug, "-- Enter DBGetRPC -- table %s, userid %llu", table.name(),
        req->creds().uid());
  tablet.CopyTo(req->mutable_tablet());

  *payload = {nullptr, 0};
  SetupGetIovArg arg{.getReq = req, .getResp = resp, .allocator = arena, .iov = payload};
  uint32_t received = 0;
  RowCall call(*this, GetProc, tablet);
  call.ReplyData([&arg](uint32_t bytes) { return SetupGetIovCB(&arg, bytes); }, &received, &arg.err)
      .ReadReplicas()
      .ChangesNothing();
  int err = call.Send(req, resp);
  if (call.noServerFound()) {
    TRACE(Client, Err, "Get failed on table %s, no server found for cid %llu fid %llu.%llu.%llu",
          table.name(), tablet.cid, FID_ARGS(tablet));
  }

  if (err == 0) {
    const uint64_t plain = PlainLengthOf(*resp);
    // As for scans, this catches a reply that announces values but brings no bytes, for which the
    // callback has not run.
    err = CheckReplyLength("DBGetRPC", resp->has_getkey() ? SealedSize(plain) : plain, received);
    if (err == 0 && resp->has_getkey() && plain > 0) {
      uint8_t* opened = nullptr;
      try {
        // The piece with the sealed bytes is not given back here. Both pieces belong to the arena,
        // so a sealed get uses about twice the memory of its values.
        opened = reinterpret_cast<uint8_t*>(arena->Allocate(plain));
      } catch (const std::bad_alloc&) {
        err = ENOMEM;
      }
      if (opened != nullptr) {
        err = Unseal("DBGetRPC", resp->getkey(), *payload, opened, plain, tablet);
        // Moved over to the plain bytes only after they have been opened, because until then
        // payload is what Unseal reads from.
        if (err == 0) *payload = {opened, plain};
      }
    }
  }
  // Whatever failed after the call was set up, the caller sees an empty payload and not sealed or
  // partly opened bytes.
  if (err != 0) *payload = {nullptr, 0};

  if (err == 0 && call.lastTryWasSlow()) {
    TRACE(Client, Err, "GetRPC for table %s, server %s, took %lld ms", table.name(),
          ServerOf(call.lastBinding()), call.lastMillis());
  }
  TRACE(Client, Debug, "-- Exit DBGetRPC -- table %s, error = %s(%lld)", table.name(),
        STRERROR(std::abs(err)), err);
  return err;
}

// ---- Single-row updates ----

namespace {

// How a call that changes one row writes its failure line.
using FailureLog = void (*)(const char* name, const std::string& table, const std::string& text,
                            const Fid& tablet);

// The failure line of an increment and an append.
void LogUpdateFailure(const char* name, const std::string& table, const std::string& text,
                      const Fid& tablet) {
  TRACE(Client, Err, "%s failed for table %s, error = %s, pfid %llu.%llu.%llu", name, table, text,
        FID_ARGS(tablet));
}

// A call about one tablet, which ends at once when the tablet is gone or does not hold the key.
// Whether it may be sent again after a try that may have been carried out: `once` says not.
template <typename Request, typename Response>
int SendToOneTablet(TulmClient& client, const Fid& tablet, uint16_t procId, Request* req,
                    Response* resp, bool once = false, bool* mayHaveRun = nullptr) {
  RowCall call(client, procId, tablet);
  // Here both wrong-tablet statuses come back as the result, through Inspect, so that the caller
  // can find the right tablet.
  call.ReadReplicas().EndOnWrongTablet();
  if (once) call.NotRepeatable();
  const int err = call.Send(req, resp);
  // Written in both cases, true or false, unlike in DBPutRPC, which can just set it. A caller that
  // sends several requests must combine the answers itself.
  if (mayHaveRun != nullptr) *mayHaveRun = call.mayHaveRun();
  if (call.noServerFound()) {
    TRACE(Client, Err, "Rpc failed, %lld.%lld, no server found for cid %llu", ProgramId::DBServer,
          procId, tablet.cid);
  }
  return err;
}

// The three calls that change one row in place, and end at once on a wrong tablet. A second copy
// of each would add, append or test the condition again, over what the first made of the row: so
// one whose reply is lost ends with ETIMEDOUT instead, and is not sent again.
template <typename Request, typename Response>
int SendSingleRowCall(TulmClient& client, Inode& table, const Fid& tablet, uint16_t procId,
                      const char* name, FailureLog logFailure, Request* req, Response* resp) {
  TRACE(Client, Debug, "-- Enter %s -- table %s", name, table.name());
  tablet.CopyTo(req->mutable_tablet());
  const int err = SendToOneTablet(client, tablet, procId, req, resp, /*once=*/true);
  // The two wrong-tablet results are left out of the log, because the caller is expected to look
  // the tablet up and go on.
  if (err != 0 && err != kStaleTablet && err != kKeyOutsideTablet) {
    const AccessResponse* access = resp->has_accessresp() ? &resp->accessresp() : nullptr;
    // Building the text looks up a user name and formats the error, so it is done only when the
    // line will be written.
    if (TRACE_ENABLED(Client, Err)) {
      logFailure(name, table.name(), ErrorString(client, table, UserOf(req->creds()), err, access),
                 tablet);
    }
  }
  TRACE(Client, Debug, "-- Exit %s -- table %s, error = %s(%lld)", name, table.name(),
        STRERROR(std::abs(err)), err);
  return err;
}

}  // namespace

int TulmClient::DBIncrementRPC(Inode& table, const Fid& tablet, IncrementRequest* req,
                               IncrementResponse* resp) {
  req->clear_creds();
  if (int err = AddCredentials(req->mutable_creds())) return err;
  // Counted once for the call, before it is sent and whatever comes of it. The put counters, by
  // contrast, go up with each try.
  clientStats().incrnumrows += 1;
  return SendSingleRowCall(*this, table, tablet, IncrementProc, "DBIncrementRPC", LogUpdateFailure,
                           req, resp);
}

int TulmClient::DBCheckAndPutRPC(Inode& table, const Fid& tablet, CheckAndPutRequest* req,
                                 CheckAndPutResponse* resp) {
  if (int err = AddCredentials(req->mutable_creds())) return err;
  // The lambda captures nothing, which lets it turn into the plain function pointer that
  // FailureLog is. It leaves the name argument unused and has its own wording.
  return SendSingleRowCall(
      *this, table, tablet, CheckAndPutProc, "DBCheckAndPutRPC",
      [](const char*, const std::string& table, const std::string& text, const Fid& tablet) {
        TRACE(Client, Err, "DBCheckAndPutRPC failed for table %s, error: %s, pfid %llu.%llu.%llu",
              table, text, FID_ARGS(tablet));
      },
      req, resp);
}

int TulmClient::DBAppendRPC(Inode& table, const Fid& tablet, AppendRequest* req,
                            AppendResponse* resp) {
  req->clear_creds();
  if (int err = AddCredentials(req->mutable_creds())) return err;
  // As for increments, a failed append is counted too, but not one that stops at the credentials.
  clientStats().appnumrows += 1;
  return SendSingleRowCall(*this, table, tablet, AppendProc, "DBAppendRPC", LogUpdateFailure, req,
                           resp);
}

// ---- Update and get ----

namespace {

int SendUpdateAndGet(TulmClient& client, Inode& table, const Fid& tablet, uint16_t procId,
                     const char* name, UpdateAndGetRequest* req, UpdateAndGetResponse* resp,
                     std::span<const iovec> payload) {
  if (int err = client.AddCredentials(req->mutable_creds())) return err;
  // Takes the mutations of the first row as the number for the counter and the log. The test for
  // rows comes first because rows(0) must not be called on an empty list, and such a request
  // counts 0.
  const int mutations = req->rows_size() > 0 ? req->rows(0).mutations_size() : 0;
  // Chooses the log lines and nothing else. Both procedures send, seal and count in the same way.
  const bool binary = procId == UpdateAndGetProc;
  if (binary) {
    TRACE(Client, Debug,
          "-- Enter DBUpdateAndGetRPC -- table %s, userid %llu, tablet%llu.%llu.%llu, rows size = "
          "%lld, compressedRowWithCond size = %lld",
          table.name(), req->creds().uid(), FID_ARGS(tablet), req->rows_size(), mutations);
  } else {
    TRACE(Client, Debug, "-- Enter DBJsonUpdateAndGetRPC -- table %s", table.name());
  }
  tablet.CopyTo(req->mutable_tablet());

  Sealer sealer(name, [req](const Key& key, uint32_t length) {
    req->set_encryptedlength(length);
    *req->mutable_putencryptkey() = key;
  });
  // Its condition would be tested again over what the first copy made of the row.
  RowCall call(client, procId, tablet);
  call.Payload(payload, SealsPayload(client, table) ? &sealer : nullptr)
      .NotRepeatable()
      .BeforeEachSend([mutations] { clientStats().putnumrows += mutations; });
  const int err = call.Send(req, resp);
  // The JSON call logs a missing server in any case, the binary one only if no try was made before
  // the search failed.
  if (call.noServerFound() && (call.triesMade() == 0 || !binary)) {
    TRACE(Client, Err, "%s failed on table %s, no server found for cid %llu", name, table.name(),
          tablet.cid);
  }
  if (binary && err == ENOSYS) {
    TRACE(Client, Err, "DBUpdateAndGetRPC for table %s, server %s retry %lld failed with err %lld",
          table.name(), ServerOf(call.lastBinding()), call.triesMade(), err);
  }
  if (binary && err == 0 && call.lastTryWasSlow()) {
    TRACE(Client, Err, "DBUpdateAndGetRPC for table %s, server %s, took %lld ms", table.name(),
          ServerOf(call.lastBinding()), call.lastMillis());
  }
  if (binary) {
    TRACE(Client, Debug, "-- Exit DBUpdateAndGetRPC -- table %s, error = %s(%lld), rows = %lld",
          table.name(), STRERROR(std::abs(err)), err, mutations);
  } else {
    TRACE(Client, Debug, "-- Exit DBJsonUpdateAndGetRPC -- table %s, error = %s(%lld)",
          table.name(), STRERROR(std::abs(err)), err);
  }
  return err;
}

}  // namespace

int TulmClient::DBUpdateAndGetRPC(Inode& table, const Fid& tablet, UpdateAndGetRequest* req,
                                  UpdateAndGetResponse* resp, std::span<const iovec> payload) {
  return SendUpdateAndGet(*this, table, tablet, UpdateAndGetProc, "DBUpdateAndGetRPC", req, resp,
                          payload);
}

int TulmClient::DBJsonUpdateAndGetRPC(Inode& table, const Fid& tablet, UpdateAndGetRequest* req,
                                      UpdateAndGetResponse* resp, std::span<const iovec> payload) {
  return SendUpdateAndGet(*this, table, tablet, JsonUpdateAndGetProc, "DBJsonUpdateAndGetRPC", req,
                          resp, payload);
}

// ---- Bulk load ----

int TulmClient::SendSegmentImportRequest(const Fid& tablet, ImportSegmentRequest* req,
                                         ImportSegmentResponse* resp, bool* mayHaveRun) {
  // An import may be sent again after a lost reply, as once is false. mayHaveRun tells the caller
  // that an earlier copy may have been carried out.
  const int err =
      SendToOneTablet(*this, tablet, ImportSegmentProc, req, resp, /*once=*/false, mayHaveRun);
  if (err != 0) {
    TRACE(Client, Err, "ImportSegmentProc failed with error %s(%lld) for fid %llu.%llu.%llu",
          STRERROR(std::abs(err)), err, FID_ARGS(tablet));
  }
  return err;
}

int TulmClient::SendBucketImportRequest(const Fid& tablet, ImportBucketRequest* req,
                                        ImportBucketResponse* resp, bool* mayHaveRun) {
  // Returns the error without a line of its own. Only a missing server is logged, by
  // SendToOneTablet.
  return SendToOneTablet(*this, tablet, ImportBucketProc, req, resp, /*once=*/false, mayHaveRun);
}

// ---- Message fetches ----

int TulmClient::TovrinMessageFetchRPC(RpcBinding* binding, MessageFetchRequest* req,
                                      MessageFetchResponse* resp, IovArray* iovArray) {
  TRACE(Client, Debug, "-- Enter TovrinMessageFetchRPC -- server %p", static_cast<void*>(binding));
  // The copying at the end walks through all buffers of the array from offset 0. One left from an
  // earlier fetch would take the first bytes of this reply and shift all that follow.
  VESK_CHECK(iovArray->niovs() == 0);
  if (binding == nullptr) {
    TRACE(Client, Err, "MessageFetch failed as null binding passed");
    // Returned before the statistics start, so their start and end calls stay in pairs.
    return -2;
  }
  const bool timed = Settings().slowOpsTraceThreshold > 0;
  const uint64_t startMicros = timed ? MonotonicMicros() : 0;

  // This call does not use RowCall: it makes one try at the server that the caller chose, and has
  // no retries and no search for another one.
  SetupMessageFetchIovArg arg{.req = req, .resp = resp, .iovArray = iovArray};
  uint32_t received = 0;
  BulkData data;
  data.iovSetupCB = [&arg](uint32_t bytes) { return SetupMessageFetchIovCB(&arg, bytes); };
  data.replyBytes = &received;
  ClientStatsRpcStart(ProgramId::TovrinServer, MessageFetchProc);
  int err =
      RpcThr::SendRequest(binding, ProgramId::TovrinServer, MessageFetchProc, *req, resp, data);
  ClientStatsRpcEnd(ProgramId::TovrinServer, MessageFetchProc);
  // A reply whose data could not be placed fails with what the placing found.
  if (arg.err != 0) err = arg.err;
  if (err == 0) err = resp->status();

  if (err == 0) {
    uint64_t plain = 0;
    for (const ScanResponse& response : resp->responses()) plain += PlainLengthOf(response);
    // The data must be what the answers announce: the rows are found by their lengths alone.
    const uint64_t wire = resp->has_msgfetchkey() ? SealedSize(plain) : plain;
    err = CheckReplyLength("MessageFetch", wire, received);
    // With the lengths equal and plain above 0, bytes must have come. The callback has then run
    // without an error, so encryptedBuffer is set and iovArray has its buffers.
    if (err == 0 && resp->has_msgfetchkey() && plain > 0) {
      // The reply was sealed as one piece across all responses, so it is opened as one piece and
      // then divided among their buffers.
      std::unique_ptr<uint8_t[]> opened(new (std::nothrow) uint8_t[plain]);
      int outLen = 0;
      if (opened == nullptr) {
        err = ENOMEM;
      } else if ((err = Security::Decrypt(resp->msgfetchkey(), arg.encryptedBuffer.get(),
                                          static_cast<int>(arg.encryptedLen), opened.get(),
                                          static_cast<int>(plain), &outLen))) {
        TRACE(Client, Err,
              "TovrinMessageFetchRPC: Decryption failed with error %lld; iovec length %lld, buffer "
              "length %lld, returned length %d for binding %p",
              err, arg.encryptedLen, plain, outLen, static_cast<void*>(binding));
      } else if (static_cast<uint64_t>(outLen) != plain) {
        TRACE(Client, Err,
              "DBScanRPC: Decryption returned unexpected length; expected %d, received %d for "
              "binding %p",
              plain, outLen, static_cast<void*>(binding));
        err = EINVAL;
      } else {
        // The buffers were made in the order of the responses and with the same lengths, so they
        // add up to plain. For buffers of 100 and 50, bytes 0 to 99 go to the first and 100 to 149
        // to the second, and offset ends at 150.
        uint64_t offset = 0;
        for (int i = 0; i < iovArray->niovs(); ++i) {
          iovec* iov = iovArray->iov(i);
          memcpy(iov->iov_base, opened.get() + offset, iov->iov_len);
          offset += iov->iov_len;
        }
      }
    }
    if (err == 0 && timed) {
      // Covers the decryption and copying as well as the exchange. The division drops the rest, so
      // 1999 microseconds count as 1 ms.
      const uint64_t millis = (MonotonicMicros() - startMicros) / 1000;
      if (millis >= static_cast<uint64_t>(Settings().slowOpsTraceThreshold)) {
        TRACE(Client, Err, "MessageFetchRPC for binding %p, server %s, took %lld ms",
              static_cast<void*>(binding), ServerOf(binding), millis);
      }
    }
  }
  TRACE(Client, Debug, "-- Exit TovrinMessageFetchRPC -- error=%s(%lld) for binding %p, %s",
        err == 0 ? "Success" : STRERROR(std::abs(err)), err, static_cast<void*>(binding),
        ServerOf(binding));
  return err;
}

}  // namespace vesk::fs
