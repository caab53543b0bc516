package com.vesk.fs.jni;

/** The bits that select the attributes of a new or changed file. */
public final class AttrMask {
  public static final int OWNER = 0x1;
  public static final int GROUP = 0x2;
  public static final int MTIME = 0x4;
  public static final int ATIME = 0x8;
  public static final int MODE = 0x10;
  public static final int CAN_COMPRESS = 0x40;
  public static final int CHUNK_SIZE = 0x80;
  public static final int SIZE = 0x100;
  public static final int COMPRESSION_TYPE = 0x200;
  /** The path of {@code setattr} is a file id, "cid.cinum.uniq". */
  public static final int PATH_IS_FID = 0x400;
  public static final int WIRE_SECURITY = 0x1000;
  public static final int AUDIT = 0x2000;

  private AttrMask() {}
}
