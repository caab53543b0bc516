package com.vesk.fs.jni;

/**
 * One cell of a put, in one of two forms: serialized (the whole cell in {@code serializedKeyValue},
 * the name and value found by offset and length) or split ({@code qualifier} and {@code value}).
 * Which one is read depends on the row's {@link VeskPut#type}: the asynchronous types (1, 24, 28)
 * read the split form, all others the serialized one; the other form is ignored, so a cell that
 * fills both serves any type. {@code timestamp} Long.MAX_VALUE takes the row's time, or the
 * server's.
 */
public final class VeskKeyValue {
  public long timestamp = Long.MAX_VALUE;
  public byte[] serializedKeyValue;
  public int columnOff;
  public int columnLen;
  public int valueOff;
  public int valueLen;
  /** Also the new value after an append that asked for results. */
  public byte[] value;
  public byte[] qualifier;
  /** The first and the last version of its column. */
  public boolean firstCell = true;
  public boolean lastCell = true;
  /** A delete of exactly this version. */
  public boolean deleteColumn;
}
