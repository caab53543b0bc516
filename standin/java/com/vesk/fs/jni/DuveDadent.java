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

  /** Returns the client's handle, or 0. */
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
}
