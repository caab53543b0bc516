package com.vesk.fs.jni;

/** The outcome of a conditional update, a record update or an update-and-get. */
public final class VeskUpdateResult {
  public int status;
  public int numSuccess;
  public int numFailed;
  public byte opType;
  public boolean conditionSuccess = true;
}
