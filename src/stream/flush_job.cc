/*
 * Turns a run of one partition's record batches into message rows, one row for each batch, sends
 * them in one put and reports how each row fared. FlushWrite opens the stream and encodes the
 * rows, keeping any failure in `prepareResult_`; Free then passes the job to its send buffer.
 * PutAndCallBack must come after FlushWrite, since it reads that result to decide whether there is
 * anything to send. A row is known throughout by its index, which is the batch's place in the list
 * and the index into the request's rows, `iovs_`, `rowStatus_`, `rowSeq_` and `maybeStored_`.
 * Retries send a subset of the rows, so replies are mapped back through `pendingRows_`.
 */
#include "stream/flush_job.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "client/unknown_outcome.h"
#include "common.pb.h"
#include "compress/checksum.h"
#include "compress/compression_type.h"
#include "dbserver.pb.h"
#include "rowformat/arena_objects.h"
#include "rowformat/document.h"
#include "rowformat/family_split.h"
#include "security.pb.h"
#include "stream/producer.h"
#include "stream/send_buffer.h"
#include "stream/tovrin_client.h"
#include "table/table_state.h"
#include "table/tablet_cache.h"
#include "trace/trace.h"

namespace vesk::fs {

namespace {

// The stream table's family of messages, and the fields of a message row.
constexpr char kMessageFamily[] = "default";
// A row's document holds the array "m", the record count "c" and the client id "p"; each element
// of "m" holds a value "v", and a key "k" when the record has one.
constexpr StringRef kMsgsList = "m";
constexpr StringRef kMsgsCount = "c";
constexpr StringRef kMsgsProd = "p";
constexpr StringRef kMsgsKey = "k";
constexpr StringRef kMsgsValue = "v";

// While the server asks for a row again, the pause grows by a step from the first up to the
// last step, and then stays at the plateau; there is no limit on the tries.
constexpr Duration kFirstRetryPause = 100ms;
constexpr Duration kLastRetryStep = 900ms;
constexpr Duration kRetryPausePlateau = 1s;

ByteSpan Bytes(const void* data, uint32_t size) {
  return ByteSpan(static_cast<const uint8_t*>(data), size);
}

}  // namespace

// Rows lie end to end in the encoder buffer, so one can start at an address that is not a multiple
// of four.
uint32_t MessageRowCrc(StringRef bytes) {
  return XorCrc32::ComputeUnalign(bytes.data(), 0, bytes.size());
}

// `head` must not be null, even for a job built with an error: its ordinal is read here. The copy
// in `firstOrdinal_` stays readable after FreeRecordBatches has emptied the list.
TovrinFlushBuffer::TovrinFlushBuffer(StringRef streamName, const Fid& streamFid,
                                     TovrinSendBuffer* sendBuffer, ProducerRecordBatch* head,
                                     ProducerRecordBatch* end, int32_t numBatches, uint32_t size,
                                     StringRef rowKey, int32_t err)
    : WriteBuffer(kTablePut),
      streamName_(streamName),
      streamFid_(streamFid),
      sendBuffer_(sendBuffer),
      head_(head),
      end_(end),
      numBatches_(numBatches),
      size_(size),
      firstOrdinal_(head->seqnum()),
      rowKey_(rowKey),
      err_(err),
      putReq_(std::make_unique<PutRequest>()),
      putResp_(std::make_unique<PutResponse>()),
      creds_(std::make_unique<CredentialsMsg>()) {}

// Batches that are still on the list are settled and freed here; after an earlier
// FreeRecordBatches the list is empty and the send buffer is not touched. The stream is not given
// back here: TakeStream passes it on.
TovrinFlushBuffer::~TovrinFlushBuffer() {
  TRACE(StreamsClient, Debug, "~TovrinFlushBuffer() start");
  FreeRecordBatches();
  TRACE(StreamsClient, Debug, "~TovrinFlushBuffer() end");
}

// The stream comes first because the client and the inode used by the later steps are reached
// through it. Errors are made positive with abs and kept in `err_`. After a failure past
// OpenStream, `sinfo_` stays set.
int TovrinFlushBuffer::Init() {
  // A job built with an error stops before any call, so `sinfo_` and `tulmclient_` stay null.
  if (err_ != 0) return err_;
  TovrinProducer* producer = sendBuffer_->producer();
  if (int err = std::abs(producer->OpenStream(streamName_, /*canCache=*/true, &sinfo_))) {
    TRACE(StreamsClient, Err, "OpenStream in TovrinFlushBuffer constructor failed: %d", err);
    return err_ = err;
  }
  tulmclient_ = sinfo_->tulmClient();
  if (int err = std::abs(tulmclient_->AddCredentials(creds_.get()))) {
    TRACE(StreamsClient, Err, "Failed to get credentials for TovrinFlushBuffer: %d", err);
    return err_ = err;
  }
  Inode& inode = *sinfo_->inode();
  if (int err = std::abs(inode.GetTabletEntry(*tulmclient_, rowKey_, &tablet_))) {
    TRACE(StreamsClient, Err, "GetTabletEntry in TovrinFlushBuffer constructor failed: %d", err);
    return err_ = err;
  }
  if (int err = std::abs(inode.GetFamilyId(*tulmclient_, kMessageFamily, &messageFamilyId_))) {
    TRACE(StreamsClient, Err, "GetFamilyId in TovrinFlushBuffer constructor failed %d", err);
    return err_ = err;
  }
  TRACE(StreamsClient, Debug, "Init: TovrinFlushBuffer ready");
  return 0;
}

int TovrinFlushBuffer::FlushWrite(JNIEnv** env) {
  AttachToJavaIfAny(env);
  int result = Init();
  // The test of `result` must come first: `sinfo_` is null when Init failed before or in
  // OpenStream.
  if (result == 0 && !(streamFid_ == sinfo_->inode()->primaryFid())) {
    // The stream was deleted and made again under its name: the topic's view is stale.
    sendBuffer_->NeedMetadataRefresh();
    // The rows were meant for the old stream, so they fail here instead of being written to the
    // new one.
    result = ESTALE;
  }
  if (result == 0) {
    TRACE(StreamsClient, Debug, "FlushWrite: preparing put request");
    result = PreparePut();
    if (result != 0) {
      TRACE(StreamsClient, Err, "FlushWrite: PreparePut() failed with err %d, doing callback",
            result);
    }
  }
  prepareResult_ = result;
  return 0;
}

// The order matters: the outcomes go into the reply before the callbacks read it, and the batches'
// bytes are given back before any record hears of its fate. When preparing failed, nothing is sent
// and that error goes to the callbacks.
void TovrinFlushBuffer::PutAndCallBack(JNIEnv* env) {
  int result = prepareResult_;
  if (result == 0) {
    result = SendPut();
    PublishRowOutcomes(result);
  }
  TRACE(StreamsClient, Debug, "FlushWrite: making callbacks");
  SettleBatches();
  // After a put every row has its own outcome in the reply.
  DoCallbacks(prepareResult_ == 0 ? 0 : result, env);
  // The first error is kept. Rows refused one by one do not show here, because SendPut returns 0
  // once no row is left to send.
  if (err_ == 0) err_ = result;
}

// `pendingRows_` holds distinct rows of the job, so equal counts mean all of them. Otherwise a
// copy keeps the put's common fields and takes only the pending rows: with rows 1 and 3 of 4
// pending, the copy has two rows, and place 1 in its reply speaks of row 3.
PutRequest* TovrinFlushBuffer::RequestForPendingRows() {
  if (pendingRows_.size() == static_cast<size_t>(iovCnt_)) return putReq_.get();
  retryReq_ = std::make_unique<PutRequest>(*putReq_);
  retryReq_->clear_compressedrows();
  retryIovs_.clear();
  for (const int32_t row : pendingRows_) {
    *retryReq_->add_compressedrows() = putReq_->compressedrows(row);
    retryIovs_.push_back(iovs_[row]);
  }
  return retryReq_.get();
}

// `pendingRows_` holds, in ascending order, the rows with no final outcome. 0 is returned only
// when it is empty; on any other return the rows left in it are the ones PublishRowOutcomes marks
// with the error.
int TovrinFlushBuffer::SendPut() {
  Inode& inode = *sinfo_->inode();
  Duration pause = kFirstRetryPause;
  rowStatus_.assign(iovCnt_, 0);
  rowSeq_.assign(iovCnt_, 0);
  maybeStored_.assign(iovCnt_, false);
  pendingRows_.resize(iovCnt_);
  for (int32_t row = 0; row < iovCnt_; ++row) pendingRows_[row] = row;
  for (;;) {
    TRACE(StreamsClient, Debug, "FlushWrite: sending put request");
    PutRequest* const request = RequestForPendingRows();
    // The request carries lengths and check words while the vectors carry the bytes, so both must
    // list the same rows in the same order.
    const std::span<const iovec> iovs = request == putReq_.get()
                                            ? std::span<const iovec>(iovs_.data(), iovCnt_)
                                            : std::span<const iovec>(retryIovs_);
    // A try whose reply is lost is sent again by the call, and then by this loop to the tablet's
    // new place: its rows may be stored twice, and are told stored once a copy is.
    bool mayHaveRun = false;
    const int err = std::abs(
        tulmclient_->DBPutRPC(inode, tablet_.fid, request, putResp_.get(), iovs, &mayHaveRun));
    // The mark is never taken back during the job, so a row refused on a later try still counts as
    // one that may have been stored by an earlier one.
    if (mayHaveRun) {
      for (const int32_t row : pendingRows_) maybeStored_[row] = true;
    }
    if (err == ESTALE) {
      TRACE(StreamsClient, Debug, "FlushWrite: put response ESTALE");
      const Fid old = tablet_.fid;
      int lookup = 0;
      // Only a changed tablet is worth another try, which starts at once with the same pending
      // rows. A failed lookup returns its own error, and an unchanged tablet returns ESTALE.
      switch (LookUpAgain(inode, *tulmclient_, rowKey_, &tablet_, &lookup)) {
        case LookedUpAgain::kLookupFailed:
          TRACE(StreamsClient, Err, "FlushWrite: DBPutRPC failed with error %d: calling callbacks",
                std::abs(lookup));
          return std::abs(lookup);
        case LookedUpAgain::kSameTablet:
          TRACE(StreamsClient, Err, "FlushWrite: DBPutRPC failed with error %d: calling callbacks",
                err);
          return ESTALE;
        case LookedUpAgain::kNewTablet:
          break;
      }
      TRACE(StreamsClient, Debug,
            "FlushWrite: Table %s, old tablet %llu.%llu.%llu, Retrying op again with updated "
            "tablet%llu.%llu.%llu",
            streamName_, FID_ARGS(old), FID_ARGS(tablet_.fid));
      continue;
    }
    if (err != 0) {
      if (err == EOPNOTSUPP) {
        TRACE(StreamsClient, Err,
              "FlushWrite: Cannot perform put operation since the bulkload attribute is set on "
              "the stream %s, tablet %llu.%llu.%llu",
              streamName_, FID_ARGS(tablet_.fid));
      }
      TRACE(StreamsClient, Err, "FlushWrite: DBPutRPC failed with error %d: calling callbacks",
            err);
      return err;
    }
    const int sent = request->compressedrows_size();
    // Statuses and sequences are matched to rows by place alone, so a reply with other counts
    // can't be read, and every pending row fails with EINVAL.
    if (putResp_->row_status_size() != sent || putResp_->tovrinseqnum_size() != sent) {
      TRACE(StreamsClient, Err,
            "FlushWrite: Invalid response: should have rows (%d) == acks (%d) == numseqnums (%d)",
            sent, putResp_->row_status_size(), putResp_->tovrinseqnum_size());
      return EINVAL;
    }
    TRACE(StreamsClient, Debug, "FlushWrite: received response to putRPC");
    if (putResp_->topicmetaold()) sendBuffer_->NeedMetadataRefresh();
    // A row that was stored keeps its sequence, and one that was refused its status; only those
    // that the server asks for again go again, so that none is stored twice.
    bool again = false;
    bool moved = false;
    // The pending list is compacted in place: `left` never passes `i`, so no entry is overwritten
    // before it is read. With rows 0, 2 and 5 pending and statuses 0, EAGAIN and ERANGE, row 0
    // gets its sequence and the list becomes 2, 5.
    size_t left = 0;
    for (int i = 0; i < sent; ++i) {
      const int32_t row = pendingRows_[i];
      switch (const int status = putResp_->row_status(i)) {
        case 0:
          rowSeq_[row] = putResp_->tovrinseqnum(i);
          break;
        case EAGAIN:
          again = true;
          pendingRows_[left++] = row;
          break;
        case ERANGE:  // The tablet no longer holds the partition's key.
          moved = true;
          pendingRows_[left++] = row;
          break;
        case ENOENT:
          TRACE(StreamsClient, Debug, "PutRPC received ENOENT");
          rowStatus_[row] = status;
          break;
        case EACCES:
        case EINVAL:
          rowStatus_[row] = status;
          break;
        // Other statuses are folded into EINVAL, so a refused row ends here with ENOENT, EACCES or
        // EINVAL.
        default:
          rowStatus_[row] = EINVAL;
          break;
      }
    }
    pendingRows_.resize(left);
    if (pendingRows_.empty()) return 0;
    // A move takes precedence over a request to try again: all rows left go to the tablet now
    // looked up, without a pause. The old entry is invalidated first, so that the lookup does not
    // answer with it.
    if (moved) {
      inode.InvalidateTabletEntry(tablet_);
      if (int lookup = std::abs(inode.GetTabletEntry(*tulmclient_, rowKey_, &tablet_))) {
        return lookup;
      }
    } else if (again) {
      BackoffSleep(pause);
      // The sleeps run 100 ms, 200 ms and so on to 900 ms, then 1 s each time. The pause is not
      // reset by a move in between.
      pause = pause >= kLastRetryStep ? kRetryPausePlateau : pause + kFirstRetryPause;
    }
  }
}

// With `callErr` 0 no row is pending and the first loop does nothing. If row 0 of two was stored
// at 40 and the call then failed with EIO for row 1, the reply reads 0 and EIO, or ETIMEDOUT for
// row 1 if a try of it may have run.
void TovrinFlushBuffer::PublishRowOutcomes(int32_t callErr) {
  for (const int32_t row : pendingRows_) rowStatus_[row] = callErr;
  for (int32_t row = 0; row < iovCnt_; ++row) {
    rowStatus_[row] = OutcomeOnceTried(rowStatus_[row], maybeStored_[row]);
  }
  // The last reply covers only the rows of the last try, by their places in it; the callbacks get
  // one entry for each row of the job.
  putResp_->clear_row_status();
  putResp_->clear_tovrinseqnum();
  for (int32_t row = 0; row < iovCnt_; ++row) {
    putResp_->add_row_status(rowStatus_[row]);
    putResp_->add_tovrinseqnum(rowStatus_[row] == 0 ? rowSeq_[row] : 0);
  }
}

// Works in two passes: the first appends each row's key and document to `encoderBuffer_`, the
// second describes the finished bytes in the request and in `iovs_`. Any failure ends the whole
// job's preparation, so no part of the run is sent.
int TovrinFlushBuffer::PreparePut() {
  Inode& inode = *sinfo_->inode();
  putReq_->Clear();
  tablet_.fid.CopyTo(putReq_->mutable_tablet());
  putReq_->set_schemaversion(TableOf(inode).schemaVersion.load());
  *putReq_->mutable_creds() = *creds_;
  TRACE(StreamsClient, Debug, "PreparePut: creating %d rows", numBatches_);

  std::shared_ptr<const IdToJsonPath> idToPath;
  std::shared_ptr<const SortedFamilyIds> sortedIds;
  if (int err = inode.GetIdtoJsonPathMap(&idToPath); err != 0 || idToPath == nullptr) {
    TRACE(StreamsClient, Err, "ERROR: Failed to get CF map, err %d", err);
    TRACE(StreamsClient, Err,
          "Error %d during encoding row %d out of %d, cfRowCosl %p, numCfRowCols %d", err, 0,
          numBatches_, nullptr, 0);
    return err != 0 ? err : EINVAL;
  }
  if (int err = inode.GetSortedCFIds(&sortedIds); err != 0 || sortedIds == nullptr) {
    TRACE(StreamsClient, Err, "ERROR: Failed to get sorted CFid vector, err %d", err);
    TRACE(StreamsClient, Err,
          "Error %d during encoding row %d out of %d, cfRowCosl %p, numCfRowCols %d", err, 0,
          numBatches_, nullptr, 0);
    return err != 0 ? err : EINVAL;
  }
  // The smallest of the three counts keeps the spans below within both id and compression vectors.
  const size_t numFamilies =
      std::min({size_t{inode.getNumCF()}, idToPath->paths.size(), sortedIds->ids.size()});
  // The family map outlives the rows' documents, which go one by one.
  Arena schemaArena(ArenaDbg::TagTovrin);
  FamilyPaths paths(static_cast<uint32_t>(2 * numFamilies + 1), IntHash, eqint, &schemaArena);
  // The map is given pointers to the path strings, which `idToPath` keeps alive until the encoding
  // is done.
  for (const auto& [id, path] : idToPath->paths) paths.Insert(static_cast<int>(id), path.c_str());
  const std::span<const uint32_t> ids(sortedIds->ids.data(), numFamilies);
  std::span<const uint32_t> types;
  if (sortedIds->compressionTypes && sortedIds->compressionTypes->size() >= numFamilies) {
    types = std::span<const uint32_t>(sortedIds->compressionTypes->data(), numFamilies);
  }

  const std::string& clientId = sendBuffer_->producer()->clientId();
  // Where each row starts in the row bytes, and its document's length.
  std::vector<std::pair<size_t, size_t>> rows;
  rows.reserve(numBatches_);
  encoderBuffer_.clear();
  // An estimate, not a limit: for 64000 bytes in 4 batches with a 16-byte key it is 64000 + 4 *
  // 1040 = 68160. Appending may still grow and move the buffer, which is why `rows` keeps offsets
  // and not pointers.
  encoderBuffer_.reserve(size_ + static_cast<size_t>(numBatches_) * (rowKey_.size() + 1024));
  int32_t index = 0;
  for (ProducerRecordBatch* batch = head_; batch != nullptr; batch = batch->next(), ++index) {
    TRACE(StreamsClient, Debug, "PreparePut: Json encoding %d-th row out of %d with %d numRecords",
          index, numBatches_, batch->numRecords());
    Document* document = Document::Alloc(&jsonArena_, /*isRoot=*/true, /*isArray=*/false);
    std::vector<JsonValue*> messages;
    messages.reserve(batch->numRecords());
    int32_t r = 0;
    for (RecordCallbackCtx* ctx = batch->records(); ctx != nullptr; ctx = ctx->next_, ++r) {
      // The records were linked on the threads that sent them: the next one is fetched while this
      // one is encoded, rather than after.
      __builtin_prefetch(ctx->next_);
      TRACE(StreamsClient, Debug, "PreparePut: Adding record %d", r);
      const ProducerRecordCommon& record = *ctx->record_;
      Document* message = Document::Alloc(&jsonArena_, /*isRoot=*/false, /*isArray=*/false);
      // An empty key is left out, so it is stored just as a record without a key.
      if (record.keySz() != 0) message->set(kMsgsKey, Bytes(record.key(), record.keySz()));
      message->set(kMsgsValue, Bytes(record.value(), record.valueSz()));
      messages.push_back(message->asDocValue());
    }
    document->setArray(kMsgsList, messages);
    document->set(kMsgsCount, static_cast<int8_t>(batch->numRecords()));
    document->set(kMsgsProd, StringRef(clientId));

    const auto shares = getPerFamilySerBuffers(&jsonArena_, document, paths, ids, types);
    const SerFamInfo* chosen = nullptr;
    // The request lists a single family for each row, so the first share with bytes is the one
    // written.
    for (const SerFamInfo& share : shares.value_or(std::span<SerFamInfo>())) {
      if (!share.serBuf.empty()) {
        chosen = &share;
        break;
      }
    }
    if (chosen == nullptr) {
      TRACE(StreamsClient, Err,
            "Error %d during encoding row %d out of %d, cfRowCosl %p, numCfRowCols %d", EINVAL,
            index, numBatches_, shares ? shares->data() : nullptr,
            shares ? shares->size() : size_t{0});
      return EINVAL;
    }
    StringRef bytes = chosen->serBuf;
    if (chosen->clientCompressionType != CompressionType::OFF) {
      bytes = Document::CompressSerializedDoc(bytes, chosen->clientCompressionType, &jsonArena_);
    }
    // The offset must be taken before the key is appended, as the row starts with its key.
    rows.emplace_back(encoderBuffer_.size(), bytes.size());
    AddBytes(rowKey_.data(), rowKey_.size());
    // `bytes` may lie in `jsonArena_`, so it is copied out before the arena is freed below.
    AddBytes(bytes.data(), bytes.size());
    TRACE(StreamsClient, Debug,
          "PreparePut: current batch %d out of numBatches %d, size %lu, numRecords %d", index,
          numBatches_, bytes.size(), batch->numRecords());
    // Only the row's bytes are kept: a job holds up to about 128 KiB of them, while a batch's
    // documents take several times their records' size.
    jsonArena_.FreeMem();
  }

  // The row bytes stay where they are from here on.
  iovs_.assign(rows.size(), iovec{});
  iovCnt_ = numBatches_;
  // With a 10-byte key and a 300-byte document, the key length is 10, the family length 300 and
  // the payload 310, and the next row starts 310 bytes further on. The check word covers key and
  // document as sent, after compression.
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto [start, documentSize] = rows[i];
    const size_t length = rowKey_.size() + documentSize;
    char* const bytes = encoderBuffer_.data() + start;
    CompressedRow* row = putReq_->add_compressedrows();
    row->set_compressedkeylength(static_cast<uint32_t>(rowKey_.size()));
    FamilyValueIndex* family = row->add_families();
    family->set_id(static_cast<int32_t>(messageFamilyId_));
    family->set_length(static_cast<uint32_t>(documentSize));
    row->set_payloadlength(static_cast<uint32_t>(length));
    row->set_crc(MessageRowCrc(StringRef(bytes, length)));
    iovs_[i] = iovec{bytes, length};
  }
  TRACE(StreamsClient, Debug, "PreparePut: Done");
  return 0;
}

void TovrinFlushBuffer::AddBytes(const void* bytes, size_t len) {
  TRACE(StreamsClient, Debug, "AddBytes: currentSpaceUsed %lu, len %lu, encoderMaxBufferSz_ %lu",
        encoderBuffer_.size(), len, encoderBuffer_.capacity());
  encoderBuffer_.append(static_cast<const char*>(bytes), len);
}

// Safe to repeat: `settled_` makes each batch count once, so the call from FreeRecordBatches finds
// nothing left after PutAndCallBack. Claims of 4000 and 2000 bytes lower `size_` by 6000 and reach
// the send buffer as one call for 2 batches.
void TovrinFlushBuffer::SettleBatches() {
  // The partition's senders share its lock with this: it is taken once for the whole job.
  uint32_t settledSize = 0;
  int32_t settled = 0;
  for (ProducerRecordBatch* batch = head_; batch != nullptr; batch = batch->next()) {
    if (batch->settled_) continue;
    batch->settled_ = true;
    settledSize += batch->claimSize();
    ++settled;
  }
  if (settled == 0) return;
  size_ -= settledSize;
  sendBuffer_->BatchesSettled(settledSize, settled);
  for (ProducerRecordBatch* batch = head_; batch != nullptr; batch = batch->next()) {
    if (batch->claim_.myPool_ != nullptr) batch->claim_.myPool_->ReleaseClaim(&batch->claim_);
  }
}

// One call through the first record serves the whole run. The reply is passed only with result 0,
// when it holds an outcome for each row; otherwise `result` applies to them all.
void TovrinFlushBuffer::DoCallbacks(int32_t result, JNIEnv* env) {
  if (head_ == nullptr || head_->records() == nullptr) return;
  // The producer's Flush and Close, called from here, would wait for this job.
  const TovrinProducer::CallingBack callingBack(sendBuffer_->producer());
  head_->records()->record_->DoCallbacks(result == 0 ? putResp_.get() : nullptr, head_, numBatches_,
                                         sendBuffer_->feedindex(), result, env);
}

// Settling comes first because it reads the claims from the batches, and each link is read before
// its batch is deleted. The callbacks walk the same list, so they must be over by now.
int32_t TovrinFlushBuffer::FreeRecordBatches() {
  SettleBatches();
  int32_t freed = 0;
  while (ProducerRecordBatch* batch = head_) {
    head_ = batch->next_;
    delete batch;
    ++freed;
  }
  end_ = nullptr;
  numBatches_ -= freed;
  return freed;
}

// Nothing may touch the job after this call, since the send buffer may already have deleted it.
void TovrinFlushBuffer::Free(JNIEnv* env) { sendBuffer_->JobPrepared(this, env); }

}  // namespace vesk::fs
