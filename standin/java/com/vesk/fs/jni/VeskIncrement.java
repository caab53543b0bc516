package com.vesk.fs.jni;

/** Counters of one row to increment: one column of the row constraint per amount. */
public final class VeskIncrement {
  public VeskRowConstraint rowConstraint;
  public byte[] key;
  public long[] deltas;
  /** Written: each counter after the increment. */
  public long[] newValues;
  /** Written. */
  public long timestamp;
}
