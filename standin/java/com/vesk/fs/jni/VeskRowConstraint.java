package com.vesk.fs.jni;

/**
 * What to read of a row: families (none for all), per family its column names or JSON field paths
 * (none for all), versions, time range and flags.
 */
public final class VeskRowConstraint {
  public static final long NO_MIN_STAMP = Long.MIN_VALUE + 1;
  public static final long NO_MAX_STAMP = Long.MAX_VALUE;

  public int numFamilies;
  public int[] families;
  public int[] columnsPerFamily;
  public int numColumns;
  public byte[][] columns;
  public int maxVersions = 1;
  public long minStamp = NO_MIN_STAMP;
  public long maxStamp = NO_MAX_STAMP;
  public boolean getDeletes;
  public boolean idOnlyProjection;
  public boolean readAllCfs;
}
