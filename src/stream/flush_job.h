// The write-queue job that writes a run of one partition's batches, one message row each, in one
// put, and then tells every record how it went.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "base/string_ref.h"
#include "client/fid.h"
#include "client/write_queue.h"
#include "table/tablet_entry.h"

namespace vesk::fs {

class CredentialsMsg;
class ProducerRecordBatch;
class PutRequest;
class PutResponse;
class TovrinSendBuffer;
class TovrinStreamInfo;
class TulmClient;

// Built by its send buffer, which it holds a reference on until it ends. A write-queue thread
// opens the stream and encodes the rows; the put, its retries and the callbacks come in the
// partition's turn (see TovrinSendBuffer), on that thread or on the one whose job went before.
// One thread at a time has the job, so its fields are its own. It reaches shared state only
// through its send buffer.
class TovrinFlushBuffer final : public WriteBuffer {
 public:
  // A non-zero `err` makes a job whose records fail with it, without a call.
  TovrinFlushBuffer(StringRef streamName, const Fid& streamFid, TovrinSendBuffer* sendBuffer,
                    ProducerRecordBatch* head, ProducerRecordBatch* end, int32_t numBatches,
                    uint32_t size, StringRef rowKey, int32_t err);
  ~TovrinFlushBuffer();

  // Opens the stream and encodes the rows. Always 0: errors go to the records' callbacks.
  int FlushWrite(JNIEnv** env) override;
  // Hands the job back to its send buffer, which sends it in its turn and deletes it.
  void Free(JNIEnv* env) override;

  // In the partition's turn: sends the put, sends again the rows that the server asks for, and
  // calls every record back.
  void PutAndCallBack(JNIEnv* env);
  // Gives the batches' bytes back and frees them; the number freed.
  int32_t FreeRecordBatches();

  // The job holds a reference on its send buffer until its end.
  void SetHoldsBufferReference() { holdsBufferReference_ = true; }
  bool holdsBufferReference() const { return holdsBufferReference_; }

  int32_t err() const { return err_; }
  TovrinStreamInfo* TakeStream() { return std::exchange(sinfo_, nullptr); }
  uint32_t size() const { return size_; }
  // The ordinal of the job's first batch, for a blocking flush waiting for it.
  int64_t firstOrdinal() const { return firstOrdinal_; }

  // The send buffer's list of jobs in flight, under its lock.
  TovrinFlushBuffer* next_ = nullptr;
  TovrinFlushBuffer* prev_ = nullptr;
  // Under the send buffer's lock: the rows are encoded, and the job may take the put turn.
  bool prepared_ = false;

 private:
  int Init();
  int PreparePut();
  // Sends the rows that are neither stored nor refused until none is left; a failure of the call
  // itself is returned, and is theirs.
  int SendPut();
  // The request for the rows still to send: the whole put at first.
  PutRequest* RequestForPendingRows();
  void AddBytes(const void* bytes, size_t len);
  // Gives every batch's pool bytes and its share of the send buffer's bytes back, before the
  // records hear of them.
  void SettleBatches();
  void DoCallbacks(int32_t result, JNIEnv* env);
  // Puts each row's own outcome in the reply, for the callbacks.
  void PublishRowOutcomes(int32_t callErr);

  const StringRef streamName_;
  const Fid streamFid_;
  TulmClient* tulmclient_ = nullptr;
  TovrinSendBuffer* const sendBuffer_;
  ProducerRecordBatch* head_;
  ProducerRecordBatch* end_;
  int32_t numBatches_;
  uint32_t size_;
  const int64_t firstOrdinal_;
  const StringRef rowKey_;
  TovrinStreamInfo* sinfo_ = nullptr;
  int32_t err_;
  std::unique_ptr<PutRequest> putReq_;
  std::unique_ptr<PutResponse> putResp_;
  // A row's document and its serialized shares, freed once its bytes are in `encoderBuffer_`.
  Arena jsonArena_;
  std::string encoderBuffer_;  // Key and document of each row, one after the other.
  std::vector<iovec> iovs_;
  int32_t iovCnt_ = 0;
  std::unique_ptr<CredentialsMsg> creds_;
  uint32_t messageFamilyId_ = 0;
  TabletEntry tablet_;
  bool holdsBufferReference_ = false;
  // What the rows were encoded to, or the reason they could not be.
  int32_t prepareResult_ = 0;
  // Each row's own outcome, by its place in the job: its status and the sequence it was stored
  // at. The rows still to send, and the request and vector that carry them when they are not all.
  std::vector<int32_t> rowStatus_;
  std::vector<int64_t> rowSeq_;
  std::vector<int32_t> pendingRows_;
  // Rows of a try that may have been stored though its reply was lost: a failure of theirs is
  // told as ETIMEDOUT, the outcome not known, rather than as a refusal.
  std::vector<bool> maybeStored_;
  std::unique_ptr<PutRequest> retryReq_;
  std::vector<iovec> retryIovs_;
};

// The check word of a message row: its bytes as little-endian 32-bit words, XORed, with 1 to 3
// trailing bytes padded with zeros into one more.
uint32_t MessageRowCrc(StringRef bytes);

}  // namespace vesk::fs
