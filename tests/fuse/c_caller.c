/* The public header is C99, and its records have the layout that a daemon was built with. */

#include "vesk_fuse.h"

#define PINNED(name, condition) typedef char name[(condition) ? 1 : -1]

PINNED(fid_size, sizeof(fuse_fid) == 12);
PINNED(attr_compression, offsetof(fuse_file_attr, canCompress) == 20);
PINNED(attr_stat, offsetof(fuse_file_attr, stbuf) == 24);
PINNED(params_index, offsetof(init_params_t, lib_index) == 20);
PINNED(entry_cookie, offsetof(read_dir_entry, offset) == 264);
PINNED(entry_size, sizeof(read_dir_entry) == 416);
