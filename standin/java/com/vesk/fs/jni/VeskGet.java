package com.vesk.fs.jni;

/** One row to read in a batched get. */
public final class VeskGet {
  public VeskRowConstraint rowConstraint;
  public byte[] key;
  public VeskResult result;
  /** Written: the memory that holds the fetched rows, freed through the table tools. */
  public long arenaAddr;
  /** A serialized filter, or null. */
  public byte[] filter;
  /** The row as a direct buffer (JSON tables only). */
  public boolean isEncodedResult;
}
