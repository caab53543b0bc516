package com.vesk.fs.jni;

/** A reader's note of the chunk that it read last, which spares the next read a look-up. */
public final class SecondaryFid {
  /** The chunk's index, or -1. */
  public long offset = -1;
  public int cid;
  public int cinum;
  public int uniq;
}
