package com.vesk.fs.jni;

/** A range of rows to read; a null bound is an open end. */
public final class VeskScan {
  public VeskRowConstraint rowConstraint;
  public byte[] startRow;
  public byte[] stopRow;
  public int batch;
  public int caching;
  /** A serialized filter, or null. */
  public byte[] filter;
  public boolean shouldFlush;
  public boolean shouldDecompress;
}
