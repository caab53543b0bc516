package com.vesk.fs.jni;

import java.nio.ByteBuffer;

/**
 * One row to put or delete. Cells go family by family, in the order of {@code families}. A JSON
 * row carries one pre-encoded buffer per family in {@code encBuffers} instead; a null buffer
 * deletes that family.
 */
public final class VeskPut {
  public byte[] key;
  public int[] families;
  public int[] cellsPerFamily;
  public int numFamilies;
  public int numCells;
  public long rowTotalBytes;
  public byte type;
  public long rowTimeStamp = Long.MAX_VALUE;
  public byte[] tableUuid;
  public boolean isEncoded;
  public VeskKeyValue[] keyvals;
  public ByteBuffer[] encBuffers;
  public int[] encPositions;
  public int[] encLimits;

  /** Written when the row has been flushed. */
  public volatile int status = -1;
  /** The next row that completed in the same flush. */
  public VeskPut next;

  /** Set by {@link #done} on every row of the chain it was called on. */
  public volatile Thread doneThread;
  /** How often {@link #done} was called on this very row. */
  public volatile int doneCalls;
  /** When set, {@link #done} throws it after marking the chain. */
  public RuntimeException throwFromDone;
  /**
   * When set, the first {@link #done} that reaches this row calls it, as an application's
   * completion of the row would, before marking the row; its answer goes to {@link
   * #answerFromDone}.
   */
  public java.util.function.IntSupplier callFromDone;
  public volatile int answerFromDone = Integer.MIN_VALUE;

  /**
   * Called once per flush on its first completed row: marks that row and every row that {@code
   * next} leads to, and wakes whoever waits for them.
   */
  public void done() {
    doneCalls++;
    Thread thread = Thread.currentThread();
    for (VeskPut put = this; put != null; put = put.next) {
      if (put.callFromDone != null && put.doneThread == null) {
        put.answerFromDone = put.callFromDone.getAsInt();
      }
      synchronized (put) {
        put.doneThread = thread;
        put.notifyAll();
      }
    }
    if (throwFromDone != null) throw throwFromDone;
  }

  /** Waits until {@link #done} has marked this row, at most {@code millis}; true when it has. */
  public synchronized boolean awaitDone(long millis) throws InterruptedException {
    long end = System.currentTimeMillis() + millis;
    while (doneThread == null) {
      long left = end - System.currentTimeMillis();
      if (left <= 0) return false;
      wait(left);
    }
    return true;
  }
}
