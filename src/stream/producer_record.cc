/*
 * Walks the batches of a finished flush job and tells each record's callback its outcome, giving
 * up the producer's hold on the record first; a record destroyed with a claim still in place
 * returns those bytes to its pool.
 */
#include "stream/producer_record.h"

#include "stream/send_buffer.h"
#include "stream/topic_feed.h"

namespace vesk::fs {

ProducerRecordCommon::~ProducerRecordCommon() {
  // A record that was refused before it joined a batch still holds its bytes.
  if (claim_.myPool_ != nullptr) claim_.myPool_->ReleaseClaim(&claim_);
}

StringRef ProducerRecordC::topicFullName() const { return feed_->topicFullName(); }

int32_t ProducerRecordC::topicFeedID() const { return feed_->topicFeedID(); }

void ProducerRecordC::DoCallbacks(const PutResponse* response, ProducerRecordBatch* first,
                                  int32_t numBatches, int32_t partition, int32_t err,
                                  JNIEnv* /*env*/) {
  ProducerRecordBatch* batch = first;
  for (int32_t b = 0; b < numBatches && batch != nullptr; ++b) {
    // Read before the callbacks, which may free or resend their records.
    ProducerRecordBatch* const nextBatch = batch->next();
    const BatchOutcome outcome = batch->Outcome(response, b, err);
    int64_t offset = outcome.firstOffset;
    RecordCallbackCtx* ctx = batch->records();
    for (int32_t r = 0; r < batch->numRecords() && ctx != nullptr; ++r) {
      RecordCallbackCtx* const next = ctx->next_;
      auto* record = static_cast<ProducerRecordC*>(ctx->record_);
      const ProducerCallback cb = ctx->cb_;
      void* const cbCtx = ctx->ctx_;
      // From here on only the locals above are used: once the in-use mark is cleared, the record
      // can be sent again. With `myPool_` null its destructor releases nothing.
      record->claim()->myPool_ = nullptr;
      record->claim()->claimSz_ = 0;
      record->ResetInUse();
      if (cb != nullptr) cb(outcome.err, record, partition, outcome.err == 0 ? offset : -1, cbCtx);
      // With `firstOffset` 100, three written records get 100, 101 and 102.
      if (outcome.err == 0) ++offset;
      ctx = next;
    }
    batch = nextBatch;
  }
}

}  // namespace vesk::fs
