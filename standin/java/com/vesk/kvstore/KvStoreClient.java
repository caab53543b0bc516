package com.vesk.kvstore;

/**
 * A client of one file server, for the key-value store files of a cluster node. A store is known
 * by its serialized file id.
 */
public final class KvStoreClient {
  static {
    System.loadLibrary("DuveDadent");
  }

  /** A client of the file server on this node, at 127.0.0.1:5660, whose root container is 1. */
  public native long OpenClient(String cluster);

  /** 0 unless {@code fsH} is a dotted IPv4 address and the client is made. */
  public native long OpenClientWithCid(String cluster, int rootCid, String fsH, int fsPort);

  public native void CloseClient(long clntPtr);

  /** Keeps a cached container location from being dropped; nothing for one not cached. */
  public native void setNoDelete(long clntPtr, int cid, boolean val);

  /** Makes the store and every missing directory above it with {@code mode}. 0 or the error. */
  public native int create(long cptr, String path, int mode, int keytype);

  /** The serialized file id of whatever the path leads to, or null. */
  public native byte[] lookup(long clntPtr, String path);

  /** The store's key type, 0 when its attributes cannot be had. */
  public native int gettype(long clntPtr, byte[] fid);

  /** 0, or the error; non-zero for a file that is no key-value store. */
  public native int remove(long clntPtr, String path);
}
