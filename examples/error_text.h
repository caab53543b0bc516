/*
 * The text of an error code, for the examples' messages. Include it after a header of the library,
 * which names the ticket codes.
 */
#ifndef VESK_EXAMPLES_ERROR_TEXT_H
#define VESK_EXAMPLES_ERROR_TEXT_H

#include <string.h>

/* The ticket codes are the platform's own, which strerror() does not know. */
static const char* ErrorText(int err) {
  if (err == VESK_ENOTICKET) {
    return "no ticket for this secure cluster: get one, or set VESK_TICKETFILE_LOCATION to its "
           "file";
  }
  if (err == VESK_EBADTICKET) return "the ticket is not valid: get a new one";
  return strerror(err);
}

#endif
