package com.vesk.fs.jni;

import java.nio.ByteBuffer;

/** One block of a file in native memory, which is the page's until it is closed. */
public final class Page implements AutoCloseable {
  public static final int SIZE = 8192;

  static {
    System.loadLibrary("DuveDadent");
  }

  /** The page covers the file from {@code pageId * SIZE} on. */
  public long pageId;
  public int validStart;
  public int validLen = SIZE;
  public ByteBuffer bbuf;
  public boolean isCompressed;

  /** The memory is of the pool that a file server on this node shares, and not of the heap. */
  public final boolean inShm;
  private final boolean forReadAhead;

  /** Falls back to the heap when the pool, or read-ahead's share of it, is used up. */
  public Page(long pageId, boolean wantShm, boolean forReadAhead) {
    this.pageId = pageId;
    this.forReadAhead = forReadAhead;
    inShm = allocateByteBuf(SIZE, wantShm, forReadAhead);
  }

  @Override
  public void close() {
    releaseMemory(bbuf, inShm, forReadAhead);
    bbuf = null;
  }

  /** Sets {@code bbuf} unless there is one. True when it has taken a page of the pool. */
  public native boolean allocateByteBuf(int size, boolean inShm, boolean allocateForRA);

  /**
   * Gives back the memory of a buffer that {@link #allocateByteBuf} made, as it said where from: 0;
   * or 22 for any other buffer, one given back already, or one named for another source.
   */
  public native int releaseMemory(ByteBuffer bbuf, boolean inShm, boolean allocatedForRA);

  /** Always fails: a read leaves no page compressed. */
  public native int decompress();
}
