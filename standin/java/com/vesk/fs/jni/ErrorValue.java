package com.vesk.fs.jni;

/** Where a native leaves what its result cannot carry. Success leaves {@code error} as it is. */
public final class ErrorValue {
  public int error;
  /** With the error 136: the path as it continues in another cluster. */
  public String trailpath;
  public String fid;
  /** The handle of the file that a read used. */
  public long fileptr;
}
