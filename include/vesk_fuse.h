/*
 * The entry points through which a FUSE daemon serves a mount of the cluster file system.
 *
 * There are two families. One names objects by path, and its calls begin with "fuse"; the other
 * names them by file id, and most of its calls end in "_ll". A daemon starts alike for both:
 *
 *     fuseInit(logFile, &params);             once
 *     fuseConnectCluster(name, &fs);          for each cluster
 *     fusePopulateUid(fs, uid, gid);          on the serving thread, before each request
 *
 * Results. A "code" is 0 or a positive error: an errno value, 136 (the path leads into another
 * cluster), 20020 (VESK_ENOTICKET of hdfs.h: no ticket; the trace names the file looked for) or
 * 20021 (VESK_EBADTICKET: an invalid ticket). Most calls of the fid family return a code, and
 * most of the path family -1 with the code in errno; each call says which. A null pointer is
 * refused with EINVAL unless the call says that it may be null, and a lack of memory gives ENOMEM.
 *
 * A change whose request reached a server that gave no answer is sent again; if that fails, or its
 * copy's answer may be about what the lost try did, the code is 110 (ETIMEDOUT): the outcome is not
 * known, and a lookup or getattr_ll tells it. Any call that changes something may give it; those
 * below that name it are the ones where a daemon most often meets it.
 *
 * Writes are buffered: what is neither flushed (flush_ll, fuseFlushBuffers) nor closed with
 * fuseCloseFile before the daemon exits is lost, with no line to say so.
 *
 * A broken connection to a server gives the code that it was closed with, whatever strerror()
 * calls it: hdfs.h lists them (1, 7, 14, 72, 104, 111).
 *
 * Handles. The hdfsFS, the open files and the fids of fuseGetFid are asked of the library before
 * they are read: one that was closed or freed (so a second close too), one of another kind and an
 * address never handed out are refused with EINVAL, with a line naming the call. In a child of
 * fork(), every call on a handle, fuseInit and every connect fail at once with ECHILD, with a line
 * on standard error.
 *
 * Paths. They are absolute within the cluster, and are followed through links into other clusters,
 * except by fuseCreateSymlink, fuseGetFid and the secondary calls, which fail there with 136.
 *
 * Threads. Any number may call at once, also on one open file. A close waits for the calls in the
 * file, and those that come after it are refused.
 *
 * Primary and secondary. A daemon may load several instances of the library over the same files.
 * The one that makes a change is its primary; the others learn of it through the "secondary" calls,
 * which flush what they have buffered and bring their caches up to date.
 */
#ifndef VESK_FUSE_H_
#define VESK_FUSE_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "hdfs.h"

#ifdef __cplusplus
extern "C" {
#endif

struct timespec;

/* ---- Records ---- */

/* A file id. */
typedef struct fuse_fid {
  uint32_t cid;   /* The container. */
  uint32_t cinum; /* The inode number within the container. */
  uint32_t uniq;  /* Tells the successive users of that number apart. */
} fuse_fid, FuseFid;

/*
 * The attributes of an object. In `stbuf`:
 *  - st_ino is 2^63 + cid * 2^43 + cinum * 2^15 + uniq where cid fits 16 bits and uniq 15, and
 *    otherwise cid * 2^28 + cinum. A fid whose cinum exceeds 28 bits, or whose cid exceeds 31, has
 *    no inode number, and asking for its attributes gives ENOENT.
 *  - Times are exact to the millisecond. st_blksize is 512, and st_blocks follows from st_size.
 *  - Tables and volume links show as symbolic links.
 *  - st_dev is never written, and st_rdev only for a device.
 */
typedef struct fuse_file_attr {
  bool hasAce;             /* The object carries access-control entries. */
  int64_t chunkSize;       /* In bytes. */
  uint32_t compressorType; /* 0 old LZF, 1 LZF, 2 LZ4, 3 zlib, 31 off. */
  bool canCompress;        /* Compression is on. */
  struct stat stbuf;
} fuse_file_attr, FuseFileAttr;

/* The parameters of fuseInit. */
typedef struct init_params_ {
  uint32_t ra_sessions;   /* In: how many open files may read ahead at once. */
  uint64_t chunksize;     /* Out: the option fs.vesk.fuseshard.chunksize. */
  bool flushInline;       /* In: every write is sent on its caller's thread. */
  bool fastLocalDirectIO; /* In: such a write uses shared memory to a server on this node. */
  uint32_t lib_index;     /* In: the number of this instance within the daemon. */
} init_params_t;

/* One entry of readdir_ll. */
typedef struct read_dir_entry {
  int namelen;
  char filename[256]; /* Terminated. */
  uint64_t offset;    /* The cookie with which a read goes on behind this entry. */
  struct stat stbuf;
} read_dir_entry;

/* The bits of an attribute mask. */
enum SetAttrBitMask {
  SAUserBit = 0x1,
  SAGroupBit = 0x2,
  SAMtimeBit = 0x4,
  SAAtimeBit = 0x8,
  SAModeBit = 0x10,
  SAReplBit = 0x20,
  SACompressBit = 0x40,
  SAChunkSizeBit = 0x80,
  SATruncateBit = 0x100, /* The size, be it smaller or larger. */
  SACompressorTypeBit = 0x200,
  SAServerMtimeBit = 0x400, /* The server's clock gives the time. */
  SAServerCtimeBit = 0x800,
  SAWireSecureBit = 0x1000
};

/* ---- Start-up and shared services ---- */

/*
 * Starts the library, with its trace log in `logFile` (may be null), and fills in
 * `config->chunksize`. Returns 0, or -1 with errno EIO whatever stopped the start (ECHILD in a
 * child of fork()).
 */
int fuseInit(const char* logFile, init_params_t* config);

/*
 * Connects to a cluster of the cluster list, which is read again if it lacks the name. The handle
 * lives as long as the process. Returns 0, or -1 with errno (ENOENT: no such cluster) and `*fs`
 * null.
 */
int fuseConnectCluster(const char* cluster, hdfsFS* fs);

/*
 * Makes the calling thread act as user `uid`, with that user's groups and the effective group
 * `gid`, until its next such call. Returns 0, or -1 with errno. The requests of a user whom this
 * host does not know fail with EINVAL. Acting as another user than the process's own needs the
 * right that hdfsConnectAsUser needs: without it the call fails with EPERM, and so does every
 * request of the thread until its next such call.
 */
int fusePopulateUid(hdfsFS fs, uid_t uid, gid_t gid);

/* 1 if the user is in the group; 0 if not, or if `fs` is null; -1 if `fs` has no client. */
int fuseIsPartOfGroup(hdfsFS fs, uid_t uid, gid_t gid);

/* Only tests the handle: 0, or -1 with errno EINVAL. `mark` is not used. */
int fuseMarkClient(hdfsFS fs, uint32_t mark);

/* The cluster's size and usage in bytes; either may be null. Returns 0, or -1 with errno. */
int fuseGetDiskStatus(hdfsFS fs, uint64_t* capacity, uint64_t* used);

/*
 * Reports up to `num` names of the cluster list, each of which the caller gives to free(). If the
 * list has not changed since it was last reported or refreshed, `*count` is -1 and `list` is left
 * alone. Returns 0; -1 with errno EIO before fuseInit; or else a code.
 */
int fuseGetClusters(char** list, int num, int* count);

/*
 * Writes a line of the daemon's to the trace log, or to standard error before fuseInit. `file`
 * names the daemon's source file and with it the module: 0 fuse, 1 fuse_ll, 2 fuse_ops_ll (and any
 * unknown number), 3 fusemonitor, 4 fuseino. `level` is 0 (FATAL) to 4 (DEBUG). The log keeps 508
 * characters of the message; a NULL format writes nothing. errno is left alone.
 */
void fuseLogging(int file, unsigned line, unsigned level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/*
 * The access bits (1 read, 2 search, 4 modify, 32 execute) that an open with these flags needs,
 * where the flag 0x20 asks to execute; and those that a mask of R_OK, W_OK and X_OK asks for.
 */
int fuseGetVeskAccessBits(int flags);
int getVeskAccessBitsFromMask(int mask, bool isDirectory);

/* ---- Open files of either family ---- */

/*
 * A read-ahead session is an open file's right to read ahead. Every open takes one if one is free,
 * except with O_DIRECT, O_SYNC or O_DSYNC. fuseCloseFile gives it back; after closefile_ll the
 * daemon does.
 *
 * canReadAhead takes a session, and says whether one was free. closeRASession gives one back, and
 * does nothing when none is taken.
 */
bool canReadAhead(void);
void closeRASession(void);

/*
 * Has the bytes from `start` to `end`, inclusive, fetched in the background, in whole units of
 * `rasize`. Does nothing for a file that does not read ahead. Sets errno only for a null argument.
 */
void fuseReadAhead(hdfsFS fs, hdfsFile file, uint64_t start, uint64_t end, uint32_t rasize);

/* The size as this instance knows it, buffered writes included; or UINT64_MAX with errno. */
uint64_t fuseGetFileSize(hdfsFS fs, hdfsFile file);

/* Raises that size, and never lowers it. Returns 0, or -1 with errno. */
int fuseSetFileSize(hdfsFS fs, hdfsFile file, uint64_t size);

/*
 * Whether this instance is the one that removes the file at its last close, if it is marked for
 * delete. Until told otherwise it is. Both return 0, or -1 with errno.
 */
int fuseSetPrimary(hdfsFS fs, hdfsFile file, uint8_t value);
int set_primary_ll(hdfsFS fs, hdfsFile file, uint8_t value);

/* Readers stop trusting what they have cached from `offset` on. Returns 0, or -1 with errno. */
int fuseIncrVersion(hdfsFS fs, hdfsFile file, uint64_t offset);

/* ---- By fid: lookup and attributes ---- */

/*
 * Finds `name` in the directory `pFid`; a symbolic link is not followed. `attr` may be null.
 * Returns a code. `*retFid` is written once the name is found, even if its attributes cannot be
 * had. Here and below the size of an open file includes its buffered writes.
 *
 * Every directory also has a file ".dfs_attributes", which is not in the cluster and not listed.
 * Each lookup gives it a new fid, and any failure is EINVAL. The daemon supplies its contents.
 */
int lookup_ll(hdfsFS fs, fuse_fid* pFid, const char* name, fuse_fid* retFid, fuse_file_attr* attr);

/*
 * The attributes, from a cache of a few seconds or from the server. A `uniq` of 0 stands for the
 * inode's present one, which is written to `f`. Returns a code.
 */
int getattr_ll(hdfsFS fs, fuse_fid* f, fuse_file_attr* attr);

/* The same from the cache alone: 1 when it holds nothing. */
int getattrcache_ll(hdfsFS fs, fuse_fid* f, fuse_file_attr* attr);

/* lookup_ll without the fid; `attr` may be null here too. */
int getattr_by_name_ll(hdfsFS fs, fuse_fid* pFid, const char* name, fuse_file_attr* attr);

/* The fid and attributes of the root. Returns a code, which is EINVAL unless `path` is "/". */
int getattrpath_ll(hdfsFS fs, const char* path, fuse_fid* fid, fuse_file_attr* attr);

/* The mode as the server stores it, without type bits; cached ones will do. Returns a code. */
int inode_filetype_ll(hdfsFS fs, fuse_fid* f, int* mode);

/* 0 if the caller has all of R_OK, W_OK and X_OK in `mask`; else EACCES, or another code. */
int access_ll(hdfsFS fs, fuse_fid* fid, int mask, bool isDirectory);

/*
 * Gets the extended attribute `name` or, with `listxattr`, all the names, each terminated (`name`
 * may then be null). Returns a code, which is ENODATA when there is no such attribute.
 *
 * `*valLen` is always the whole length; a `size` that is too small is no error. A `size` of 0 asks
 * for the length only. Otherwise `*val` becomes a buffer for the caller to free(): with a value,
 * unterminated, only if `size` holds it; with a list always, of `size` bytes and with the names
 * that fit. When nothing is allocated `*val` is left alone, so start with it null.
 */
int getxattr_ll(hdfsFS fs, fuse_fid* fid, const char* name, char** val, int* valLen, size_t size,
                bool listxattr);

/*
 * Creates or replaces an extended attribute. Its name is "ace", or begins with "user.", "raw.",
 * "system.", "security." or "trusted."; any other gives EINVAL. Returns a code: ETIMEDOUT (110),
 * the outcome not known, when a try whose reply was lost may have set it and its copy failed.
 */
int setxattr_ll(hdfsFS fs, fuse_fid* fid, const char* name, const char* value, size_t size);

/* Returns a code, which is ENODATA when there is no such attribute, and ETIMEDOUT, the outcome not
 * known, when a try whose reply was lost may have removed it. */
int removexattr_ll(hdfsFS fs, fuse_fid* fid, const char* name);

/*
 * The text of a symbolic link, for the caller to free(); of a table, "vesk::table::cid.cinum.uniq".
 * Null with errno on failure, which is EINVAL for any other object.
 */
char* readlink_ll(hdfsFS fs, fuse_fid* f);

/*
 * The quota and usage in bytes of the volume that holds `f`, or the cluster's when it has no quota.
 * Returns a code; -1 with errno EINVAL for a null handle.
 */
int statfs_ll(hdfsFS fs, fuse_fid* f, uint64_t* cap, uint64_t* used);

/* As fuseGetDiskStatus. */
int get_diskstatus(hdfsFS fs, uint64_t* cap, uint64_t* used);

/* The size in bytes of the name container of the volume that holds `f`; 0 on any failure. */
uint64_t getNameContainerSize_ll(hdfsFS fs, fuse_fid* f);

/* Always null: this family gives no block locations. */
char*** getBlockInfo_ll(hdfsFS fs, fuse_fid* f, long start, long len, bool usePrimaryFid);

/*
 * The attributes of the ".dfs_attributes" of directory `pFid`, under the fid `childFid`: those of
 * the directory, but of a regular file that nobody may execute, with fixed times. Returns a code.
 */
int dfs_getattr_ll(hdfsFS fs, fuse_fid* pFid, fuse_fid childFid, fuse_file_attr* attr);

/* That file's size: 28, plus the digits of the chunk size, plus 1 without compression. Or -1. */
int dfs_attr_get_size(fuse_file_attr* attr);

/* The number of decimal digits. */
int dfs_get_nr_char_in_number(uint64_t number);

/* The next `cinum` for such a file. Its `cid` is 2047 - lib_index, and its `uniq` 0xC0FFEE. */
uint32_t dfs_get_inum(void);

/* ---- By fid: changing the name space ---- */

/*
 * Makes a regular file of mode `mode & ~mask` or, when `dev` is given and the mode has another
 * type, a device, pipe or socket. Leaves nothing open. Returns a code, which is also put in errno.
 *
 * `mask` also serves as the attribute mask: with SAChunkSizeBit the file gets the configured chunk
 * size. Of `flags`, only O_EXCL counts. `nameSizeInBytes` (the size of the directory's container),
 * `dev`, `childFid` and `attr` may be null.
 *
 * If the name is taken, a regular file's create describes what is there and returns 0, with no
 * check of access; only when `attr` is null, or `flags` has O_EXCL, does it return EEXIST. A
 * device's gives EEXIST. An exclusive create or a device's returns ETIMEDOUT (110), the outcome not
 * known, when a try whose reply was lost may have made the entry that the try sent again finds
 * there: a lookup tells.
 */
int create_ll(hdfsFS fs, fuse_fid* pFid, const char* name, int flags, mode_t mask, mode_t mode,
              uint64_t* nameSizeInBytes, dev_t* dev, fuse_fid* childFid, fuse_file_attr* attr);

/*
 * Makes a directory, with the configured chunk size if there is one. `compress` counts only when
 * `mask` has SACompressBit. Returns a code: EEXIST for a name that is taken, and ETIMEDOUT, the
 * outcome not known, when the directory found there may have been made by a try whose reply was
 * lost.
 */
int mkdir_ll(hdfsFS fs, fuse_fid* pFid, const char* name, int mask, int mode, bool compress,
             fuse_fid* childFid, fuse_file_attr* attr);

/*
 * Makes a symbolic link. `mask` is not used; `childFid` and `attr` may be null. Returns a code; or
 * -1 with errno when a text is null or empty, or the new link has no inode number. The code is
 * ETIMEDOUT, the outcome not known, when the link may have been made by a try whose reply was lost
 * and the try sent again finds the name taken; a lookup tells.
 */
int symlink_ll(hdfsFS fs, const char* target, fuse_fid* parentFid, const char* linkname, int mask,
               fuse_fid* childFid, fuse_file_attr* attr);

/*
 * Gives the file `sFuseFid` a further name in the directory `tFuseFid`. Returns a code, which is
 * EXDEV when the two are in different containers; or -1 with errno if the file has no inode number.
 * A try whose reply was lost is sent again: a copy that finds the name leading to the file has
 * succeeded, and one that cannot tell gives ETIMEDOUT (110), the outcome not known.
 */
int link_ll(hdfsFS fs, fuse_fid* sFuseFid, fuse_fid* tFuseFid, const char* linkname,
            fuse_file_attr* attr);

/*
 * Moves an entry; a null `dstName` keeps its name. Returns a code, which is ENOENT when either
 * directory is marked for delete. A rename whose reply is lost is sent again; where the copy finds
 * the source gone and a target there, nothing tells whether the lost try moved it, and the code is
 * 110 (ETIMEDOUT): the outcome is not known, and a lookup tells it.
 */
int rename_ll(hdfsFS fs, fuse_fid* srcPFid, const char* srcName, fuse_fid* dstPFid,
              const char* dstName);

/*
 * Removes the entry `name`, which is the object `cFid`: a file, an empty directory or, with
 * `recursive`, any directory. Returns a code.
 *
 * The last name of a file that this instance has open is only hidden, as by make_hidden, and goes
 * at the last close. Without `cFid` the entry is taken for a file that is not open.
 */
int remove_ll(hdfsFS fs, fuse_fid* pFid, const char* name, fuse_fid* cFid, bool recursive);

/*
 * The steps of remove_ll, for a daemon that has several instances to ask. Each returns a code.
 *
 * mark_delete has the last close remove the file from the directory `pFid`. If this instance does
 * not have it open, nothing is marked and `*canDelete` is true. make_hidden puts ".fuse" before the
 * name, as often as it takes to reach a free one; call it while the file is still open. unlink_ll
 * and rmdir_ll remove at once, and leave the caches alone; one whose reply is lost, and whose copy
 * finds the name gone, gives 110 (ETIMEDOUT), since it may never have been there. remove_ll, given
 * `cFid`, knows that it was, and gives 0.
 */
int mark_delete(hdfsFS fs, fuse_fid* cFid, fuse_fid* pFid, bool* canDelete);
int make_hidden(hdfsFS fs, fuse_fid* pFid, const char* name);
int unlink_ll(hdfsFS fs, fuse_fid* pFid, const char* name);
int rmdir_ll(hdfsFS fs, fuse_fid* pFid, const char* name);

/*
 * Flushes the file, and sets what the SetAttrBitMask bits of `mask` select from `inAttr`. Times
 * lose their fractions of a second. With `perm`, even the owner needs the permission to write in
 * order to change the size. `outAttr` (may be null) receives the new attributes. Returns a code:
 * ETIMEDOUT (110), the outcome not known, when the flush or the change lost its reply and its copy
 * failed too; getattr_ll tells what the object holds.
 */
int setattr_ll(hdfsFS fs, fuse_fid* fuseFid, int mask, fuse_file_attr* inAttr, short replication,
               fuse_file_attr* outAttr, bool perm);

/*
 * Forgets the cached attributes, unless the file is open. With `forced` even then, after which its
 * open handles give EBADF. Returns a code.
 */
int invalidate_inode(hdfsFS fs, fuse_fid* f, bool forced);

/*
 * Another instance has moved an entry between these directories; has removed the file `cFid`; has
 * changed what the SetAttrBitMask bits of `to_set` select. These return 0, or -1 with errno.
 */
int rename_ll_secondary(hdfsFS fs, fuse_fid* spFid, fuse_fid* dpFid);
int unlink_ll_secondary(hdfsFS fs, fuse_fid* pFid, fuse_fid* cFid);
int setattr_ll_secondary(hdfsFS fs, fuse_fid* cFid, int to_set, struct stat* attr);

/* ---- By fid: data and directories ---- */

/*
 * Opens a file, until closefile_ll. Returns null with errno on failure: EINVAL for a directory or a
 * device, EACCES without the access or for O_RDONLY with O_TRUNC.
 *
 * Of `flags` these count: the access mode; O_TRUNC; O_APPEND; O_DIRECT, O_SYNC and O_DSYNC, which
 * bypass the cache and make writes wait for the server; 0x20, which asks for the right to execute;
 * and O_CREAT, which skips the check of access, and so is only for a file that the caller has just
 * made. `mode` is not used. The callbacks (may be null) are called with `cbarg` on a read-ahead
 * thread, before and after each of its fetches for this file. A close waits for no fetch that has
 * yet to begin: the file may be closed from inside `ralockcb`, or by a thread that holds what it
 * waits for. A read-ahead thread inside `ralockcb` when the close begins fetches nothing, and
 * calls `raunlockcb` once `ralockcb` returns, which may be after the close.
 */
hdfsFile open_ll(hdfsFS fs, fuse_fid* f, int flags, int mode, void (*ralockcb)(uint64_t),
                 void (*raunlockcb)(uint64_t), uint64_t cbarg);

/*
 * Reads without a copy. The data is in the first `*outIovCount` entries of `iov`, which point into
 * as many pages, listed in `pageList`, an array of void*. Both arrays need an entry for each
 * 8192-byte block of the file that the range touches; length / 8192 + 2 always do.
 *
 * `skip_cache` reads from the servers. Otherwise `dora` lets the library read ahead, and bypass the
 * cache while the reads look random. `*pread` is 1 if the cache was bypassed.
 *
 * Returns the number of bytes, fewer than `length` only at the file's end, or -1 with errno. When
 * it is 0, `*eofp` is set; it is never cleared.
 */
tSize read_ll(hdfsFS fs, hdfsFile file, struct iovec* iov, int* outIovCount, uint64_t offset,
              uint32_t length, bool* eofp, void* pageList, int* pread, int dora, int skip_cache);

/*
 * Gives back the pages of one read_ll, with its `*outIovCount` and `*pread`: on any thread, and
 * before the file is closed, which frees the pages of reads not given back. `pageList` is the
 * list that read_ll filled, not a copy. A list or count that is no read's of this file still out
 * (given back already, a copy, counted otherwise) is refused: errno EINVAL and a line, nothing
 * given back. Does nothing with a null argument or a count of 0.
 */
void release_pages(hdfsFile file, void* pageList, int pageCount, int pread);

/*
 * Writes the first `length` bytes of `iov` at `offset`. They are copied, and as a rule sent later,
 * so a failure may show only in a later write or flush. Returns `length`, or -1 with errno.
 */
tSize writev_ll(hdfsFS fs, hdfsFile file, struct iovec* iov, int iovCount, uint64_t offset,
                uint32_t length);

/*
 * Waits until the file's writes are on the servers. Returns a code; an error is in errno too. It is
 * ETIMEDOUT (110), the outcome not known, when a write's reply was lost and its copy failed.
 */
int flush_ll(hdfsFS fs, hdfsFile file);

/* The same by fid, and 0 if the file is not open. Returns a code; -1 with errno EINVAL for null. */
int flush_ino_ll(hdfsFS fs, fuse_fid* f);

/*
 * Another instance has changed the file: flushes the writes below `filesize` (0: all), and drops
 * what is cached from there on. Returns a code; -1 with errno EINVAL for null.
 */
int flush_ll_secondary(hdfsFS fs, fuse_fid* cFid, uint64_t filesize);

/*
 * Closes the file and frees the handle. A failure of the flush is not reported: call flush_ll
 * first. Nor is the read-ahead session given back. Waits for the calls in the file and the
 * read-ahead fetches under way, not for read-ahead waiting in `ralockcb`. Returns 0, or -1 with
 * errno EINVAL.
 */
int closefile_ll(hdfsFS fs, hdfsFile file, bool flush);

/* 1 if this instance holds writes of the file that have yet to reach the servers; else 0. */
int inode_has_pending_bufs(hdfsFS fs, fuse_fid* f);

/*
 * Fills `buf` with read_dir_entry records, as many as fit in `bufsize` bytes or fewer, "." and ".."
 * among them. `offset` is 0, or that of the last entry used; no entries mean the directory's end.
 * Objects without an inode number are left out.
 *
 * `showVols` shows a volume's mount point as a link, `showHidden` includes hidden ones, and without
 * `needsChildAttrs` no more than the inode number and the type is to be relied on. `needSlashVesk`
 * is not used. The result is always null. The count goes to `*numEntries` and the code to `*perr`,
 * which is EINVAL if not even one entry fits; either may be null.
 */
hdfsFileInfo* readdir_ll(hdfsFS fs, fuse_fid* dFid, bool showVols, bool needSlashVesk,
                         bool showHidden, int* numEntries, int* perr, uint64_t offset,
                         bool needsChildAttrs, char* buf, uint32_t bufsize);

/* ---- By path: files ---- */

/*
 * Opens a file, until fuseCloseFile. With `createFile` a missing one is made with `mode`, and so
 * are its parents. Of `flags`, O_EXCL counts and those of open_ll, except O_CREAT. Access is
 * checked unless this call has made the file. Returns null with errno on failure.
 */
hdfsFile fuseOpenFile(hdfsFS fs, const char* path, int flags, int mode, uint8_t createFile);

/* fuseOpenFile(fs, path, flags, mode & ~umask, 1). */
hdfsFile fuseCreateFile(hdfsFS fs, const char* path, int flags, mode_t umask, mode_t mode);

/*
 * Flushes and closes the file, and gives back its read-ahead session. Returns 0, or -1 with errno.
 * Unless an argument was refused, the handle is freed either way.
 */
int fuseCloseFile(hdfsFS fs, hdfsFile file);

/*
 * Reads into `buffer`. `skip_cache` reads from the servers; with `dora` the library decides that by
 * itself, and reads ahead. Returns the number of bytes, fewer than `length` only at the file's end,
 * or -1 with errno. One call reads or writes less than 2 GiB; a length that no buffer can have
 * (above PTRDIFF_MAX) is refused with EINVAL.
 */
tSize fuseRead(hdfsFS fs, hdfsFile file, void* buffer, size_t length, off_t offset, int dora,
               int skip_cache);

/* Writes as writev_ll does. Returns the number of bytes, or -1 with errno. */
tSize fuseWrite(hdfsFS fs, hdfsFile file, const void* buffer, size_t length, off_t offset);

/*
 * As flush_ll, but does nothing for a read-only handle. Returns a code, an error in errno too; -1
 * with errno EINVAL for null.
 */
int fuseFlushBuffers(hdfsFS fs, hdfsFile file);

/* ---- By path: the name space ---- */

/* The attributes; of a symbolic link, its own. Returns 0, or -1 with errno. */
int fuseGetAttr(hdfsFS fs, const char* path, fuse_file_attr* attr);

/*
 * Lists the entries behind `*cookie`, "." and ".." among them. `*cookie` is only read: it is 0, or
 * the cookie of the last entry used. No entries mean the directory's end.
 *
 * `buf` holds THREE regions of `bufSize` bytes, with an item in each for every entry: in the first
 * a struct stat; in the second a length byte, the name and a NUL; in the third a uint64_t cookie.
 * The count goes to `*numEntries` (may be null). Returns 0, or -1 with errno, which is EINVAL if
 * not even one entry fits.
 */
int fuseListDirectory(hdfsFS fs, const char* path, int* numEntries, uint64_t* cookie, char* buf,
                      uint32_t bufSize);

/* Makes a directory and its parents; one that exists is no error. Returns 0, or -1 with errno. */
int fuseCreateDirectory(hdfsFS fs, const char* path, mode_t umask, mode_t mode);

/*
 * Makes a device, pipe or socket. Returns a code, an error in errno too; -1 with errno EINVAL for a
 * bad handle or path.
 */
int fuseCreateDevice(hdfsFS fs, const char* path, mode_t umask, mode_t mode, dev_t dev);

/*
 * Makes `newPath` a symbolic link to `oldPath`. Missing parents are made, with the attribute mask
 * `mask`. Returns 0, or -1 with errno.
 */
int fuseCreateSymlink(hdfsFS fs, const char* oldPath, const char* newPath, int mask);

/*
 * Copies up to `bufsize` bytes of the link's text AND a NUL, so `buf` must hold `bufsize` + 1.
 * Returns a code, an error in errno too; -1 with errno EINVAL for a bad argument.
 */
int fuseReadLink(hdfsFS fs, const char* path, char* buf, size_t bufsize);

/* As hdfsRename, but returns a code, an error in errno too; -1 and EINVAL for a null `fs`. */
int fuseRename(hdfsFS fs, const char* oldPath, const char* newPath);

/*
 * Changes the owner and the group; of a symbolic link, its own. -1 leaves one of them alone, and
 * for both is EINVAL. Returns 0, or -1 with errno.
 */
int fuseChown(hdfsFS fs, const char* path, int uid, int gid);

/* Cuts or extends a file. Returns 0, or -1 with errno. */
int fuseTruncate(hdfsFS fs, const char* path, tOffset newSize);

/* Sets the modification time to the server's clock; `tv` is not read. 0, or -1 with errno. */
int fuseUtimens(hdfsFS fs, const char* path, const struct timespec* tv);

/* ---- By path: secondary calls ---- */

/*
 * The fid of a path, to be taken before another instance changes it. It is opaque, and only the two
 * calls below free it. Returns null with errno on failure.
 */
void* fuseGetFid(hdfsFS fs, const char* path);

/*
 * Another instance has set the size of the file `obj`; has removed it. These return 0, or -1 with
 * errno; either way they free `obj` if `freeObj` is set, and leave it to the caller otherwise. The
 * first does not use `path`.
 */
int fuseTruncateSecondary(hdfsFS fs, const char* path, void* obj, uint64_t filesize,
                          uint8_t freeObj);
int fuseUnlinkSecondary(hdfsFS fs, const char* path, void* obj, uint8_t freeObj);

/* Another instance has moved `src` to `dst`. Returns 0, or -1 with errno. */
int fuseRenameSecondary(hdfsFS fs, const char* src, const char* dst);

#ifdef __cplusplus
}
#endif

#endif /* VESK_FUSE_H_ */
