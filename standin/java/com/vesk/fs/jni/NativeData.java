package com.vesk.fs.jni;

/**
 * What the native consumer hands back to Java: longs that describe the result, and the bytes that
 * they point into. A poll, a partition list and a single offset each lay them out in their own way
 * (see {@link TovrinJniListener}).
 */
public class NativeData {
  public long[] long_data;
  public byte[] byte_data;

  public NativeData() {}
}
