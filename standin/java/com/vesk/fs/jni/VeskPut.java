package com.vesk.fs.jni;

import java.nio.ByteBuffer;

/**
 * One row to put or delete. Cells go family by family, in the order of {@code families}. A JSON
 * row carries one pre-encoded buffer per family in {@code encBuffers} instead; a null buffer
 * deletes that family. examples/Tables.java builds and sends a few.
 *
 * <p>{@code type} decides what the row does and how its outcome is told:
 *
 * <pre>
 *   0 put            17 delete the row    20 delete columns        synchronous: the call's status
 *   1 put            18 delete the row    24 delete columns        asynchronous: status, then done()
 *   2 put            19 delete the row    25 delete columns        buffered: status, then done()
 *                                         28 delete one version    asynchronous
 * </pre>
 *
 * The synchronous and buffered types read the cells' serialized form, the asynchronous ones their
 * split form (see {@link VeskKeyValue}). A buffered row waits in the put buffer until a flush
 * ({@code shouldFlush}, {@code FlushPuts}, or the periodic one); a check-and-put refuses it.
 *
 * <p>{@code rowTotalBytes} is the row's size as the caller counts it, the key and each cell with its
 * key, lengths, time and type; the library sizes the row's buffer by it, so it must not be less.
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

  /**
   * Written for an asynchronous or buffered row once it has been flushed, before {@link #done}:
   * 0, an error, or 110 (ETIMEDOUT) when a try whose reply was lost may have stored it. A
   * synchronous row's outcome is the call's status, and this stays -1; after {@code
   * CheckAndPutOrDeleteRPC} it is 1 when the condition held and the row was changed, and stays as
   * it was otherwise.
   */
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
