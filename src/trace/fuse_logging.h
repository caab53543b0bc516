#pragma once

// The FUSE daemon's way into the trace log. `file` names the daemon's source file and with it the
// module: 0 fuse, 1 fuse_ll, 2 fuse_ops_ll (and any unknown number), 3 fusemonitor, 4 fuseino.
// `level` is 0 (FATAL) to 4 (DEBUG). A record keeps four string slots of the message: 508
// characters in the daemon. Before there is a tracer, every line goes straight to standard error.
// Thread-safe.
extern "C" void fuseLogging(int file, unsigned line, unsigned level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
