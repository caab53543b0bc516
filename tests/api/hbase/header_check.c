/* The table interface's header is C99, and its cell record has the layout callers were built
 * with. */

#include "vesk_hb.h"

#define PINNED(name, condition) typedef char name[(condition) ? 1 : -1]

PINNED(cell_size, sizeof(hb_cell_t) == 88);
PINNED(cell_family, offsetof(hb_cell_t, family) == 16);
PINNED(cell_value_len, offsetof(hb_cell_t, value_len) == 56);
PINNED(cell_ts, offsetof(hb_cell_t, ts) == 64);
PINNED(cell_private, offsetof(hb_cell_t, private_) == 80);
PINNED(log_level_trace, HBASE_LOG_LEVEL_TRACE == 6);
PINNED(durability_fsync, DURABILITY_FSYNC_WAL == 4);
