package com.vesk.fs.jni;

import java.nio.ByteBuffer;

/**
 * One row as the table server encoded it: the bytes (a copy for binary tables, a direct buffer over
 * native memory for JSON tables) and where its key and families lie in them.
 */
public final class VeskResult {
  public int bufSize;
  public boolean isDelete;
  public int keyLength;
  public int[] familyOffsets;
  public int[] cfIds;
  /** JSON tables; valid until the next scan step, the scanner's close or the arena's release. */
  public ByteBuffer bbuf;
  /** Binary tables. */
  public byte[] bufBytes;

  /** Back to the state of a new result, so that a filled one can be told from one left alone. */
  public void clear() {
    bufSize = 0;
    isDelete = false;
    keyLength = 0;
    familyOffsets = null;
    cfIds = null;
    bbuf = null;
    bufBytes = null;
  }
}
