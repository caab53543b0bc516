package com.vesk.fs.jni;

/**
 * The natives of the file client.
 *
 * <p>{@code clntPtr} is the handle of an open client. A status is 0 or an error code, and a failure
 * is also written to the {@link ErrorValue}. A null {@link VeskUserInfo} is the process user.
 */
public final class DuveDadent {
  static {
    System.loadLibrary("DuveDadent");
  }

  // ---- Clients. The addresses of the RADIs are words: the IPv4 address << 32 | the port. ----

  /** Counts as a call from another build, so it gives 0 unless the options allow that. */
  public static native long OpenClient(
      String cluster, long[] ips, String auth, boolean dontCache, TulmClientInitParams params);

  /**
   * Returns the client's handle, or 0 with the reason in the trace on standard error: for a secure
   * cluster without a ticket, the ticket file that was looked for.
   */
  public static native long OpenClient2(
      String cluster, long[] ips, String auth, boolean dontCache, TulmClientInitParams params,
      String buildVersion, String patchVersion, boolean bailOutOnLibMismatch);

  public static native void CloseClient(long clntPtr);

  public static native int initSpoofedUser(
      String spoofedUser, int spoofedUid, String spoofedGroup, int spoofedGid);

  public static native void cleanup();

  /** Fills in the ids of the user. */
  public static native int GetUserInfo(long clusterPtr, VeskUserInfo userInfo);

  public static native int getNumAvailRAPages();

  public static native int getNumRAPages();

  // ---- Files by path. ----

  /**
   * Returns the handle of the open file, or 0. With {@code append} or {@code overwrite} an existing
   * file's handle comes together with the error EEXIST.
   */
  public native long create(
      long clntPtr, String path, int mask, int mode, boolean create, boolean append,
      boolean overwrite, short replication, long blockSize, boolean createParent,
      ErrorValue errorValue, VeskUserInfo userInfo);

  public native InodeAttributes open(
      long clntPtr, String path, int readWrite, ErrorValue errorValue, VeskUserInfo userInfo);

  public native int remove(
      long clntPtr, String path, boolean recursive, boolean batched, ErrorValue errorValue,
      VeskUserInfo userInfo);

  public native JNIFileStatus getattr(
      long clntPtr, String path, boolean needSlashVesk, String authority, ErrorValue errorValue,
      VeskUserInfo userInfo);

  /** Changes what {@code mask}, a sum of {@link AttrMask} bits, selects. */
  public native int setattr(
      long clntPtr, String path, int mask, String user, String group, long mtime, long atime,
      int mode, short replication, boolean canCompress, String compressionName, long chunkSize,
      boolean wireSecurityEnabled, boolean audit, ErrorValue errorValue, VeskUserInfo userInfo);

  /** With {@code needFid} the directory's id comes in {@link ErrorValue#fid}. */
  public native int mkdirs(
      long clntPtr, String path, int mask, int mode, boolean compress, long chunkSize,
      ErrorValue errorValue, boolean needFid, boolean createParent, VeskUserInfo userInfo);

  /** An existing directory {@code dst} takes the source in under its own name. */
  public native int rename(
      long clntPtr, String src, String dst, ErrorValue errorValue, VeskUserInfo userInfo);

  public native void createHardlink(
      long clntPtr, String src, String dst, ErrorValue errorValue, VeskUserInfo userInfo);

  /** The mask, mode and chunk size are those of missing parents. */
  public native void createSymlink(
      long clntPtr, String target, String link, boolean createParent, int mask, int mode,
      long chunkSize, ErrorValue errorValue, VeskUserInfo userInfo);

  public native String readlink(long clntPtr, String path, ErrorValue errorValue);

  public native JNIFileStatus[] readdirplus(
      long clntPtr, String path, boolean showVols, boolean needSlashVesk, boolean showHidden,
      String authority, ErrorValue errorValue, VeskUserInfo userInfo);

  /** Returns those of the access bits that the user holds. */
  public native int getuserpermission(
      long clntPtr, String path, int accessBitsIn, ErrorValue errorValue, VeskUserInfo userInfo);

  /** Null, without an error, for a range that lies outside the file. */
  public native JNIBlockLocation[] getBlockInfo(
      long clntPtr, String path, long start, long len, boolean usePrimaryFid,
      boolean needDiskBlocks, ErrorValue errorValue);

  // ---- Extended attributes and access control. Results are serialized replies. ----

  public native int setxattr(
      long clntPtr, String path, String name, byte[] value, ErrorValue errorValue,
      VeskUserInfo userInfo);

  public native byte[] getxattr(
      long clntPtr, String path, String name, ErrorValue errorValue, VeskUserInfo userInfo);

  public native byte[] listxattr(
      long clntPtr, String path, ErrorValue errorValue, VeskUserInfo userInfo);

  public native int removexattr(
      long clntPtr, String path, String name, ErrorValue errorValue, VeskUserInfo userInfo);

  public native byte[] getace(
      long clntPtr, String path, ErrorValue errorValue, VeskUserInfo userInfo);

  public native int delace(long clntPtr, String path, ErrorValue errorValue, VeskUserInfo userInfo);

  /** Stores a serialized FileACEs; without {@code isSet}, merged with the stored one. */
  public native int setace(
      long clntPtr, String path, byte[] aces, boolean isSet, String hintAcePath,
      ErrorValue errorValue, VeskUserInfo userInfo);

  // ---- Files by id, which as text is "cid.cinum.uniq". ----

  /** {@code ips}, which may be null, are the servers of the directory's container. */
  public native InodeAttributes openFid(
      long clntPtr, String parentFid, String name, long[] ips, ErrorValue errorValue,
      VeskUserInfo userInfo);

  /** Asks no server. */
  public native InodeAttributes openFidWithParams(
      long clntPtr, String fid, long[] ips, long chunkSize, long fileSize, ErrorValue errorValue,
      VeskUserInfo userInfo);

  /** Makes the directories of {@code path} too. Returns the handle of the open file, or 0. */
  public native long createFid(
      long clntPtr, String parentFid, String path, int mask, int mode, long chunkSize,
      ErrorValue errorValue, VeskUserInfo userInfo);

  /** Returns the id of the last directory. */
  public native String mkdirsFid(
      long clntPtr, String parentFid, String path, int mask, int mode, boolean compress,
      long chunkSize, ErrorValue errorValue, VeskUserInfo userInfo);

  /** Removes the tree {@code name}; for null, all that is in the parent. */
  public native int removeFid(
      long clntPtr, String parentFid, String name, ErrorValue errorValue, VeskUserInfo userInfo);

  public native String getPathFromFid(
      long clntPtr, String user, int cid, int cinum, int uniq, VeskUserInfo userInfo);

  // ---- Open files. ----

  /** What {@link #readRPC} gives for any failure. */
  public static final int READ_FAILED = Integer.MAX_VALUE;

  /**
   * Fills the valid range of each page up to the first null. Returns the bytes read, or their
   * complement at the end of the file. With {@code filePtr} 0 it opens {@code file} in the
   * directory {@code fid}, or without a name the file {@code fid}, and leaves the handle in {@link
   * ErrorValue#fileptr}.
   */
  public static native int readRPC(
      long clntPtr, long filePtr, Page[] pages, long intendReadTillOffset, SecondaryFid sFid,
      String fid, long[] ips, String file, ErrorValue errorValue, InodeAttributes attributes);

  /** Returns 0, or an error of either sign, which may be that of an earlier write. */
  public static native int writeRPC(
      long clntPtr, long filePtr, Page[] pages, long flushToPos, boolean flushToServer,
      VeskUserInfo userInfo);

  /** A position of 0 flushes everything. */
  public static native int flushJniBuffers(long clntPtr, long filePtr, long flushToPos);

  /** Only the type 0, "not needed any more", has an effect. */
  public static native int adviseFile(
      long clntPtr, long filePtr, int type, long offset, long count);

  /** Returns the file's size, or -1. */
  public static native long getAttrs(long clntPtr, long filePtr, InodeAttributes attributes);

  public static native int closeFile(long clntPtr, long filePtr);

  // ---- Volumes. The name of a user may be null. ----

  public native int createVolLink(
      long clntPtr, String volName, String volLink, boolean writeable, boolean hidden,
      VeskUserInfo userInfo);

  public native int deleteVolLink(long clntPtr, String volLink, VeskUserInfo userInfo);

  public native int mountVolume(
      long clntPtr, String volName, String mountPath, String user, VeskUserInfo userInfo, int mode);

  public native int unmountVolume(
      long clntPtr, String volName, String mountPath, String user, int parentCid, int parentCinum,
      int parentUniq, VeskUserInfo userInfo);

  public native int createSnapshot(
      long clntPtr, String volName, int volId, int rootCid, String snapshot, boolean mirrorSnapshot,
      String user, VeskUserInfo userInfo);

  /** For the operation 2, returns the file's tier status. */
  public native int tierOp(
      long clntPtr, int op, String path, boolean verbose, ErrorValue errorValue,
      VeskUserInfo userInfo);

  // ---- Key-value stores. Keys, ids and results are serialized messages. ----

  public native byte[] scanKV(
      long clntPtr, String path, byte[] start, byte[] end, int maxKeys, ErrorValue errorValue);

  /** Returns one reply of the server. */
  public native byte[] scankvgivenfid(
      long clntPtr, byte[] fid, byte[] start, byte[] end, ErrorValue errorValue);

  /** The store must be a table. Returns the server's reply, whose status is 0. */
  public native byte[] lookupkv(long clntPtr, String path, byte[] key, ErrorValue errorValue);

  // ---- Tables. Attributes, descriptions and results are serialized messages. ----

  /** Returns the handle of the open table, which {@link #closeFile} closes; or 0. */
  public native long opentable(
      long clntPtr, String path, ErrorValue errorValue, VeskUserInfo userInfo);

  /**
   * Makes a table with a tablet for each range between the split keys, which may be null. With
   * {@code needServerInfo} returns the "host:port" of the new table's master, if it is known.
   */
  public native String createtable(
      long clntPtr, String path, String user, byte[] attr, byte[] aces, int mode,
      byte[][] splitKeys, boolean needServerInfo, int auditValue, ErrorValue errorValue,
      VeskUserInfo userInfo);

  /** Up to 50 tablets from the one that holds the start key. */
  public native byte[] gettablets(
      long clntPtr, String path, byte[] startKey, ErrorValue errorValue, VeskUserInfo userInfo);

  public native void createcolumnfamily(
      long clntPtr, String path, String name, byte[] family, ErrorValue errorValue,
      VeskUserInfo userInfo);

  public native void modifycolumnfamily(
      long clntPtr, String path, String name, byte[] family, ErrorValue errorValue,
      VeskUserInfo userInfo);

  public native void deletecolumnfamily(
      long clntPtr, String path, String name, ErrorValue errorValue, VeskUserInfo userInfo);

  /** Without {@code wantAces}, the table's schema; null when that is empty. */
  public native byte[] listcolumnfamily(
      long clntPtr, String path, boolean wantAces, ErrorValue errorValue, VeskUserInfo userInfo);

  public native void modifytableattr(
      long clntPtr, String path, byte[] attr, byte[] aces, boolean genUuid, ErrorValue errorValue,
      VeskUserInfo userInfo);

  public native byte[] gettableattr(
      long clntPtr, String path, ErrorValue errorValue, VeskUserInfo userInfo);

  // Tablets are named by their ids, and the calls act as the thread's last user.

  public native void splittableregion(
      long clntPtr, String fid, boolean ignoreRegionTooSmallError, ErrorValue errorValue);

  /** {@code comtype} is the kind of compaction. */
  public native void packtableregion(long clntPtr, String fid, int comtype, ErrorValue errorValue);

  public native void mergetableregion(long clntPtr, String fid, ErrorValue errorValue);

  public native byte[] tabletstat(long clntPtr, String fid, ErrorValue errorValue);

  // ---- Replication of tables. ----

  /** With both flags the statistics are gathered afresh from every container of the volume. */
  public native byte[] listtablereplicas(
      long clntPtr, String path, boolean wantStats, boolean refreshNow, ErrorValue errorValue,
      VeskUserInfo userInfo);

  public native void addtablereplica(
      long clntPtr, String path, byte[] desc, ErrorValue errorValue, VeskUserInfo userInfo);

  /** Changes the replica at {@code replicaPath} of {@code cluster}. */
  public native void edittablereplica(
      long clntPtr, String path, String cluster, String replicaPath, boolean allowAllCfs,
      byte[] desc, ErrorValue errorValue, VeskUserInfo userInfo);

  public native void removetablereplica(
      long clntPtr, String path, byte[] desc, ErrorValue errorValue, VeskUserInfo userInfo);

  public native byte[] listtableupstreams(
      long clntPtr, String path, ErrorValue errorValue, VeskUserInfo userInfo);

  public native void addtableupstream(
      long clntPtr, String path, byte[] desc, ErrorValue errorValue, VeskUserInfo userInfo);

  public native void removetableupstream(
      long clntPtr, String path, byte[] desc, ErrorValue errorValue, VeskUserInfo userInfo);

  /**
   * The gateways that replicate {@code file} to {@code cluster}, null for this one. {@code source},
   * which may be null, learns where the server found them.
   */
  public static native IPPort[] getGatewayIps(
      long clntPtr, String file, String cluster, boolean skipCache, GatewaySource source,
      ErrorValue errorValue, VeskUserInfo userInfo);

  // ---- The cluster. ----

  public native JNIFsStatus getStatus(long clntPtr);

  public static native String getZkConnectString(long clntPtr, boolean cached);

  /** Returns the RADI's serialized reply. */
  public native byte[] getContainerInfo(
      long clntPtr, int[] cids, ErrorValue errorValue, VeskUserInfo userInfo);

  /** The address words of the container's servers. */
  public static native long[] getFidServers(long clntPtr, int cid);

  /** The container's master, as "host:port". */
  public native String getServerForCid(long clntPtr, int cid, ErrorValue errorValue);

  public native void enablePrivilegedProcessAccess(long clntPtr, boolean enable);
}
