/*
 * The C file interface of libDuveDadent, compatible with the libhdfs API. It needs no Java VM.
 *
 *     hdfsFS fs = hdfsConnect("default", 0);
 *     hdfsFile file = hdfsOpenFile(fs, "/logs/today", O_WRONLY, 0, 0, 0);
 *     hdfsWrite(fs, file, "hello\n", 6);
 *     if (hdfsCloseFile(fs, file) != 0) perror("close");
 *     hdfsDisconnect(fs);
 *
 * Errors. A call that fails returns -1, or NULL where it returns a pointer, and sets errno; the
 * exceptions are noted. A NULL handle or buffer, a NULL or empty path and a negative length or
 * offset give EINVAL. Besides the usual values, errno may be one of the platform's own:
 *
 *     136    the path leads into another cluster, and the call cannot follow it there
 *     20020  VESK_ENOTICKET: the cluster is secure and the user has no ticket for it; the trace
 *            names the ticket file looked for ($VESK_TICKETFILE_LOCATION when set)
 *     20021  VESK_EBADTICKET: the user's ticket is not valid
 *
 * A call whose connection to a server breaks fails with the code that the connection was closed
 * with. strerror() gives these the names of other errno values, which do not apply:
 *
 *     1      the server closed the connection
 *     7      a frame from the server had lengths that do not hold (too long, or beyond its frame)
 *     14     a frame from the server was refused: a header, ticket or seal that does not check, a
 *            request seen before, or a reply that does not answer its call
 *     72     a frame came from a peer that no binding of this process could take
 *     104    ECONNRESET: the connection was closed on this side, or refused, and no other served
 *     111    the server's address was removed from the process's connections for good
 *
 * A change of names or attributes, and a write of data, whose request reached a server that gave no
 * answer is sent again. If it then fails, errno is ETIMEDOUT (110): the outcome is not known, and
 * the change or the bytes may have been stored; look, or read them back, to learn. A removal,
 * rename, link or creation that finds its own work done succeeds.
 *
 * Writes are buffered. What a program writes and neither flushes nor closes before it exits, by
 * exit() too, is lost, with no line to say so: check hdfsCloseFile.
 *
 * Paths. A path is absolute, relative to the working directory, or a URI of the form
 * veskfs://host:port/path or veskfs:/path. Only the path of a URI counts: the handle decides the
 * cluster. Made absolute, a path has at most 4095 characters; a longer one gives ENAMETOOLONG.
 *
 * Other clusters. A symbolic link whose target is /vesk/CLUSTER/path or a veskfs:// URI leads into
 * that cluster, and calls follow it there unless noted. Too many such steps give ELOOP.
 *
 * Caching. Paths and attributes are cached for a few seconds, so a change by another process may
 * take that long to show. A path serves for 3 seconds from the walk that found it, however often it
 * is used, so a right to pass through a directory that another process takes away lasts here no
 * longer; one taken away through this process ends at once. An open file keeps the size it had,
 * plus what this process writes.
 *
 * Handles. Each call asks the library about every handle it is given before it reads it. NULL, a
 * handle that was closed or disconnected (so a second close too), one of another kind and an
 * address that was never handed out give EINVAL, with a line that names the call and says why. A
 * close or disconnect waits for the calls that are in its handle, and refuses those that come
 * after. An address handed out again for a new handle is that handle, as a reused file descriptor
 * is. A file may be handed with any live hdfsFS, not only the one that opened it: each call acts as
 * the user of the hdfsFS that it is given.
 *
 * Threads. Any thread may call anything at any time, on the same handles too. Threads that read
 * one file at once use hdfsPread: two hdfsRead calls that overlap may get the same bytes.
 *
 * fork(). The child of a process that has connected has none of the library's threads. In it every
 * call on a handle of the parent, every connect and hdfsNewBuilder fail at once with ECHILD, with
 * a line on standard error saying why; the child may still exit. A program that the child exec()s
 * connects as any other.
 *
 * Configuration. The first connect reads two files below $VESK_HOME (by default /opt/vesk): the
 * cluster list conf/vesk-clusters.conf, and the options hadoop/hadoop-0.20.2/conf/core-site.xml.
 *
 * Trace. The library writes nothing to standard output. Why a call failed is told on standard
 * error, the trace's only file, in ERROR lines for routine outcomes too (a path that does not
 * exist), but for hdfsExists and hdfsGetPathInfo, which programs call to learn whether a path
 * exists; the option fs.vesk.trace sets their level, and FATAL quiets them.
 */
#ifndef VESK_HDFS_H_
#define VESK_HDFS_H_

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

/* The platform's codes for tickets, which strerror() does not know; every interface gives them. */
#ifndef VESK_ENOTICKET
#define VESK_ENOTICKET 20020  /* The cluster is secure and the user has no ticket for it. */
#define VESK_EBADTICKET 20021 /* The user's ticket is not valid: expired, or not for this user. */
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Types ---- */

typedef int32_t tSize;   /* The length of one read or write. */
typedef int64_t tOffset; /* A position in a file, or a size. */
typedef time_t tTime;    /* Seconds since the epoch. */
typedef uint16_t tPort;

/* A connection to one cluster, as one user. */
typedef struct hdfs_internal* hdfsFS;

/* An open file. */
typedef struct hdfsFile_internal* hdfsFile;

/* The arguments of a connection that is yet to be made. */
struct hdfsBuilder;

typedef enum tObjectKind {
  kObjectKindFile = 'F', /* Anything but a directory. */
  kObjectKindDirectory = 'D'
} tObjectKind;

/* What is known of one path. The record owns its texts; see hdfsFreeFileInfo. */
typedef struct {
  tObjectKind mKind;
  char* mName; /* The absolute path. */
  tTime mLastMod;
  tOffset mSize;
  short mReplication;
  tOffset mBlockSize; /* The chunk size; of a directory, the one that new entries inherit. */
  char* mOwner;       /* A name, or the id in decimal when this host knows none. */
  char* mGroup;       /* Likewise. */
  short mPermissions;
  tTime mLastAccess;
} hdfsFileInfo;

struct hdfsReadStatistics {
  uint64_t totalBytesRead;
  uint64_t totalLocalBytesRead;        /* Those that came from a file server on this node. */
  uint64_t totalShortCircuitBytesRead; /* Always 0. */
  uint64_t totalZeroCopyBytesRead;     /* Always 0. */
};

/* ---- Connecting ---- */

/*
 * Connects, as the user of the process, to the cluster that has a RADI (location service) at `host`
 * and `port`. A `port` of 0 matches any port in the cluster list, and the `host` "default" names
 * the first cluster there. All handles of a cluster share one client and its caches.
 *
 * Returns a handle for hdfsDisconnect to free, or NULL: ENOENT when there is no default cluster or
 * the host has no address, as a cluster's name has none (the trace says which, and when the cluster
 * list is missing, names the file looked for and $VESK_HOME), else the reason that the cluster
 * could not be reached, with a line that names the cluster and the addresses tried: ECONNRESET
 * when no RADI answers. Once connected, calls wait for servers that are down, unless the option
 * fs.vesk.hardmount is false.
 */
hdfsFS hdfsConnect(const char* host, tPort port);

/*
 * As hdfsConnect, but the handle acts as `user`, or as the user of the process if `user` is NULL.
 * Another user than the process's own needs the right to act for others on the handle's cluster (on
 * a secure cluster, that of the ticket; what one cluster allows, no other does): without it, EPERM.
 * EINVAL when there is no such user. Once the right is gone, calls through the handle fail with
 * EPERM too, but hdfsCloseFile still closes its files. Each call acts as the handle's user and
 * leaves the calling thread as it found it.
 */
hdfsFS hdfsConnectAsUser(const char* host, tPort port, const char* user);

/*
 * As the two calls above, with a client and caches of the handle's own. That client outlives the
 * handle: it is freed only if the option fs.vesk.stale.client.cleanup.interval is set.
 */
hdfsFS hdfsConnectNewInstance(const char* host, tPort port);
hdfsFS hdfsConnectAsUserNewInstance(const char* host, tPort port, const char* user);

/*
 * Waits for the calls in the handle to return, frees it and returns 0. It closes no file: those
 * opened through it stay open, to be used and closed through another handle.
 */
int hdfsDisconnect(hdfsFS fs);

/* Returns an empty builder for hdfsFreeBuilder to free, or NULL with ENOMEM. */
struct hdfsBuilder* hdfsNewBuilder(void);

/* The `host` and `port` of hdfsConnect. The text is not copied, and must last until the connect. */
void hdfsBuilderSetNameNode(struct hdfsBuilder* bld, const char* nn);
void hdfsBuilderSetNameNodePort(struct hdfsBuilder* bld, tPort port);

/* Makes the builder connect as hdfsConnectNewInstance does. */
void hdfsBuilderSetForceNewInstance(struct hdfsBuilder* bld);

/*
 * Makes the builder connect as hdfsConnectAsUser does, for `userName`, with the same right needed;
 * NULL for the user of the process. The text is not copied, and must last until the connect.
 */
void hdfsBuilderSetUserName(struct hdfsBuilder* bld, const char* userName);
/* Does nothing: tickets come from the user's ticket file. */
void hdfsBuilderSetKerbTicketCachePath(struct hdfsBuilder* bld, const char* kerbTicketCachePath);

/*
 * Notes an option, which has no effect on the connection. Returns 0, -ENOMEM, or -1 with EINVAL for
 * a NULL builder.
 */
int hdfsBuilderConfSetStr(struct hdfsBuilder* bld, const char* key, const char* val);

/*
 * Connects as hdfsConnect, or with a user name as hdfsConnectAsUser, does. The builder stays the
 * caller's, to use again or to free.
 */
hdfsFS hdfsBuilderConnect(struct hdfsBuilder* bld);

/* Frees a builder; NULL is ignored. */
void hdfsFreeBuilder(struct hdfsBuilder* bld);

/* ---- Settings of the process ---- */

/*
 * Sets the time that the three attempts of a remote call, with the pauses between them, may take
 * together on a soft mount, overriding the option fs.vesk.rpc.timeout: each attempt gets a third of
 * what is left of it after the two pauses of a second, and a call still going when it has passed
 * ends with ETIMEDOUT. Returns 0, or -1 with EINVAL for less than 30 (0 too: there is no unlimited
 * time-out) or more than 904 seconds, with a line that says so, before the first connect too.
 */
int hdfsSetRpcTimeout(int seconds);

/*
 * Sets the number of threads that send buffered writes, overriding the option fs.vesk.threads. It
 * counts only before the first connect. Returns the previous number (0 if none had been chosen), or
 * -1 with EINVAL for less than 1.
 */
int hdfsSetThreads(int threads);

/*
 * Sets the directory that relative paths start from, for all handles and threads. It starts as the
 * option fs.vesk.working.dir, or else as /user/$USERNAME. The text "$USERNAME" stands for the name
 * of the process's user. The directory need not exist. Returns 0 or -1.
 */
int hdfsSetWorkingDirectory(hdfsFS fs, const char* path);

/* Copies the working directory to `buffer` and returns that; NULL with ERANGE if it cannot fit. */
char* hdfsGetWorkingDirectory(hdfsFS fs, char* buffer, size_t bufferSize);

/* ---- Opening and closing files ---- */

/*
 * Opens a regular file, following symbolic links. Of `flags` only these count:
 *
 *     O_RDONLY            reads a file that exists
 *     O_WRONLY, O_RDWR    create the file, with any missing parents, or EMPTY the one that exists
 *     ... | O_APPEND      keeps the contents instead, and starts at their end; two handles
 *                         that append to one file at once each start at the end they found,
 *                         and overwrite each other's bytes
 *     ... | O_CREAT | O_EXCL
 *                         only creates: EEXIST for a name that is taken, which stays as it is
 *
 * A new file has the mode 0777 less the umask, 0755 by default. The umask is the option
 * dfs.umaskmode, a decimal number: its default 18 is octal 022, and "022" is octal 026. `blocksize`
 * is its chunk size, a multiple of 65536; 0 takes the option fs.vesk.block.size, or else the
 * directory's. `bufferSize` and `replication` have no effect.
 *
 * Returns a handle for hdfsCloseFile to free, or NULL: ENOENT, EACCES, ENOTDIR, EEXIST, or EINVAL
 * for a bad `blocksize` and for a path that is no regular file.
 */
hdfsFile hdfsOpenFile(hdfsFS fs, const char* path, int flags, int bufferSize, short replication,
                      tSize blocksize);

/*
 * As hdfsOpenFile. When it opens for writing, `*nameSizeInBytes` (may be NULL) receives the size of
 * the container that holds the file's name, or 0 if the server does not tell it.
 */
hdfsFile hdfsOpenFile2(hdfsFS fs, const char* path, int flags, int bufferSize, short replication,
                       tSize blocksize, int* nameSizeInBytes);

/*
 * Waits until all that was written is on the servers, and frees the handle, also when it fails.
 * Returns 0, or -1 with the error of any write of the file: always check it. ETIMEDOUT (110) says
 * that a write's reply was lost and its copy failed too: the bytes may or may not be stored. With a
 * NULL `fs` the file stays open.
 */
int hdfsCloseFile(hdfsFS fs, hdfsFile file);

/* ---- Reading and writing ---- */

/*
 * Reads up to `length` bytes at the file's position and moves the position on. Returns the count,
 * which is 0 at the end of the file, or -1: EINVAL for a file opened with O_WRONLY, else the error
 * of the read. Sequential reads are served from pages that are fetched ahead.
 */
tSize hdfsRead(hdfsFS fs, hdfsFile file, void* buffer, tSize length);

/* As hdfsRead, but at `position` and straight from the servers. The file's position stays. */
tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void* buffer, tSize length);

/*
 * Writes `length` bytes at the file's position and moves the position on. The bytes are copied, and
 * sent in the background. Returns `length`, or -1: EINVAL for a file opened with O_RDONLY, else the
 * error of this or an earlier write, ETIMEDOUT (110) when its outcome is not known (a lost reply
 * whose copy failed). After such an error all writes and flushes of the file fail.
 */
tSize hdfsWrite(hdfsFS fs, hdfsFile file, const void* buffer, tSize length);

/* As hdfsWrite, but at `position`. The file's position stays. A gap before it reads as zeros. */
tSize hdfsPwrite(hdfsFS fs, hdfsFile file, tOffset position, const void* buffer, tSize length);

/*
 * Waits until all that was written is on the servers. Returns 0, or -1: EINVAL for a file opened
 * with O_RDONLY, else the error of any write of the file, ETIMEDOUT (110) for one whose outcome is
 * not known.
 */
int hdfsFlush(hdfsFS fs, hdfsFile file);

/* Sets the position of a file opened in any way, also beyond its end. Returns 0 or -1. */
int hdfsSeek(hdfsFS fs, hdfsFile file, tOffset desiredPos);

/* Returns the file's position, or -1. */
tOffset hdfsTell(hdfsFS fs, hdfsFile file);

/* Returns the size of the WHOLE file, whatever its position, but at most INT_MAX; or -1. */
int hdfsAvailable(hdfsFS fs, hdfsFile file);

/*
 * Says how much has been read through the handle. Returns 0 and in `*stats` a record for
 * hdfsFileFreeReadStatistics to free, or -1.
 */
int hdfsFileGetReadStatistics(hdfsFile file, struct hdfsReadStatistics** stats);

/* Returns the number of bytes that came over the network, or -1. */
int64_t hdfsReadStatisticsGetRemoteBytesRead(const struct hdfsReadStatistics* stats);

/* Frees a record; NULL is ignored. One freed already or never handed out sets errno to EINVAL. */
void hdfsFileFreeReadStatistics(struct hdfsReadStatistics* stats);

/* ---- Directories and names ---- */

/*
 * Returns 0 if the path exists, else -1. A symbolic link at its end is not followed. Only a bad
 * argument sets errno; hdfsGetPathInfo tells why a path cannot be found.
 */
int hdfsExists(hdfsFS fs, const char* path);

/* As hdfsExists, but always asks the servers. A path into another cluster counts as missing. */
int hdfsExists2(hdfsFS fs, const char* path);

/*
 * Makes a directory and its missing parents, with the mode 0777 less the option dfs.umaskmode.
 * Returns 0, also for one that exists, or -1: EEXIST or ENOTDIR when a file is in the way, EACCES.
 */
int hdfsCreateDirectory(hdfsFS fs, const char* path);

/* As hdfsCreateDirectory, with the `nameSizeInBytes` of hdfsOpenFile2. */
int hdfsCreateDirectory2(hdfsFS fs, const char* path, int* nameSizeInBytes);

/*
 * Lists a directory, without "." and "..". Returns `*numEntries` records for hdfsFreeFileInfo to
 * free, or NULL: ENOENT, ENOTDIR, EACCES. An empty directory gives a count of 0 and a result that
 * is not NULL, which must be freed too.
 */
hdfsFileInfo* hdfsListDirectory(hdfsFS fs, const char* path, int* numEntries);

/*
 * Describes a path; of a symbolic link, the link itself. The size includes what this process has
 * written but not yet sent. Returns one record for hdfsFreeFileInfo to free, or NULL: ENOENT,
 * ENOTDIR, EACCES.
 */
hdfsFileInfo* hdfsGetPathInfo(hdfsFS fs, const char* path);

/*
 * Frees the result of hdfsListDirectory, with its count, or of hdfsGetPathInfo, with a count of 1.
 * All the records that the result holds are freed, and a count that differs is traced. NULL, a
 * negative count, and a pointer that no call handed out or that was freed already free nothing and
 * set errno to EINVAL.
 */
void hdfsFreeFileInfo(hdfsFileInfo* hdfsInfo, int numEntries);

/*
 * Renames `oldPath`. Neither path may be a URI. If `newPath` is a directory, the entry moves into
 * it and keeps its name. If it is a regular file, that file is replaced: in one step if the server
 * does so, and else removed once the server has named it as what stands in the way.
 *
 * Returns 0, also when both name the same entry, or -1: ENOENT, EACCES, EXDEV between volumes, 136
 * between clusters. A rename whose reply is lost is sent again; when the copy finds the source
 * gone and the target the very object that the source was before the call, the rename has been
 * made and gives 0. A target that stood before the call is no proof: that rename gives ENOENT.
 */
int hdfsRename(hdfsFS fs, const char* oldPath, const char* newPath);

/*
 * Removes a file, a symbolic link or an empty directory; with `recursive` other than 0, also a
 * directory with all that is in it. No link below it is followed. Returns 0, or -1: ENOENT,
 * ENOTEMPTY, EACCES, or EINVAL for the root. A removal whose reply is lost is sent again; when
 * the copy finds the name gone, the lost try removed it, and the removal gives 0.
 */
int hdfsDelete(hdfsFS fs, const char* path, int recursive);

/* These always return -1 with EOPNOTSUPP: copy by reading and writing, and move with hdfsRename
 * within a cluster. */
int hdfsCopy(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst);
int hdfsMove(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst);

/* ---- Attributes ---- */

/*
 * Gives a path, or a symbolic link itself, to the user and the group of these names; NULL keeps
 * one. Returns 0, or -1: ENOENT, EPERM, or EINVAL for a name that this host does not know and when
 * both are NULL.
 */
int hdfsChown(hdfsFS fs, const char* path, const char* owner, const char* group);

/* Sets the permission bits, following a symbolic link. Returns 0, or -1: ENOENT, EPERM, EINVAL. */
int hdfsChmod(hdfsFS fs, const char* path, short mode);

/*
 * Sets the times of a path, or of a symbolic link itself; 0 keeps one. Returns 0, or -1: ENOENT,
 * EPERM, or EINVAL when both are 0 and for a time before 1970 or after 2106.
 */
int hdfsUtime(hdfsFS fs, const char* path, tTime mtime, tTime atime);

/* Always returns -1 with EOPNOTSUPP: replication is a property of the volume. */
int hdfsSetReplication(hdfsFS fs, const char* path, int16_t replication);

/* ---- Placement and space ---- */

/*
 * Says which file servers hold a range of a file: result[i][j] is the j-th host of the i-th chunk
 * that the range touches, and both levels end with NULL. A hole, like a directory, has the hosts of
 * the file's start.
 *
 * Returns the lists for hdfsFreeHosts to free, or NULL. When the file ends at or before `start`,
 * the result is NULL and errno is 0.
 */
char*** hdfsGetHosts(hdfsFS fs, const char* path, tOffset start, tOffset length);

/* Frees the result of hdfsGetHosts. NULL, or lists freed already or never handed out, set errno to
 * EINVAL and free nothing. */
void hdfsFreeHosts(char*** blockHosts);

/* Returns 268435456, the chunk size of a new cluster, or -1. */
tOffset hdfsGetDefaultBlockSize(hdfsFS fs);

/*
 * Returns the chunk size of the path or, if that cannot be found, of its nearest ancestor below the
 * root; without one, that of hdfsGetDefaultBlockSize. Or -1.
 */
tOffset hdfsGetDefaultBlockSizeAtPath(hdfsFS fs, const char* path);

/* Return the bytes that the cluster can hold and that it does hold, or -1. */
tOffset hdfsGetCapacity(hdfsFS fs);
tOffset hdfsGetUsed(hdfsFS fs);

/*
 * Returns the size of the name container of the path's volume, but at most INT_MAX; 0 when it
 * cannot be found; -1 for a bad argument.
 */
int hdfsGetNameContainerSizeBytes(hdfsFS fs, const char* path);

#ifdef __cplusplus
} /* extern "C" */

/* ---- For C++ callers only ---- */

/* As hdfsChown, by number; -1 keeps one. */
int hdfsChown2(hdfsFS fs, const char* path, int uid, int gid);

/* As hdfsUtime, in milliseconds. */
int hdfsUtimeMillis(hdfsFS fs, const char* path, int64_t mtime, int64_t atime);

/*
 * Gives the file `oldPath` the further name `newPath`, or its own name in `newPath` if that is a
 * directory. Neither path may be a URI or lead into another cluster. Returns 0, or -1: ENOENT,
 * EISDIR, EEXIST, ENOTDIR, EXDEV. A link whose reply is lost is sent again; when the copy finds the
 * name taken by the file itself, the link has been made and gives 0.
 */
int hdfsCreateHardlink(hdfsFS fs, const char* oldPath, const char* newPath);
#endif

#endif /* VESK_HDFS_H_ */
