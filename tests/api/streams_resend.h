/* A C program's record that its callback sends again, from strict C99. */
#ifndef VESK_TESTS_API_STREAMS_RESEND_H_
#define VESK_TESTS_API_STREAMS_RESEND_H_

#include <vesk_streams.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ResentRecord {
  streams_producer_record_t record;
  streams_producer_t producer;
  int resends; /* Left to do. */
  int failures;
  int callbacks; /* Read with __atomic_load_n while callbacks run. */
};

/* Sends the record, and from each callback sends it again while resends are left. */
int32_t SendResent(struct ResentRecord* resent);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VESK_TESTS_API_STREAMS_RESEND_H_ */
