// The interface's own log lines, written into the library's trace output.
#pragma once

#include <cstdio>

extern "C" {
// Routes the calling thread's trace records to `stream`, creating the tracer if need be.
void vkdb_log_set_stream(FILE* stream);
// Writes one finished line as a trace record of the calling thread.
void vkdb_log_message(const char* formattedMsg);
// The calling thread's buffers: time (1024 bytes), line and format (4096 bytes each).
char* get_time_buffer();
char* get_format_line_buffer();
char* get_format_log_buffer();
// Standard error, recorded on the first call.
FILE* getLogStream();
}
