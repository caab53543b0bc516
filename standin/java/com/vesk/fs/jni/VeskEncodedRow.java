package com.vesk.fs.jni;

import java.nio.ByteBuffer;

/** One row of a bulk load whose families are encoded already: one buffer per family id. */
public final class VeskEncodedRow {
  public byte[] key;
  public int[] familyIdList;
  /** A null buffer deletes that family. */
  public ByteBuffer[] recordList;
  public int nFamilies;
}
