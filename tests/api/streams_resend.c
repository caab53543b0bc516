/*
 * Keeps one record in flight: SendResent passes Resend as the callback, and Resend calls
 * SendResent again until no resends are left or an error comes.
 */
#include "streams_resend.h"

static void Resend(int32_t err, streams_producer_record_t record, int partition, int64_t offset,
                   void* cb_ctx) {
  struct ResentRecord* resent = cb_ctx;
  (void)partition;
  (void)offset;
  if (record != resent->record || err != 0) {
    ++resent->failures;
  } else if (resent->resends > 0) {
    --resent->resends;
    if (SendResent(resent) != 0) ++resent->failures;
  }
  /* Release order lets a thread that loads this count with acquire see the changes made above it. */
  __atomic_fetch_add(&resent->callbacks, 1, __ATOMIC_RELEASE);
}

int32_t SendResent(struct ResentRecord* resent) {
  return streams_producer_send(resent->producer, resent->record, Resend, resent);
}
