package com.vesk.fs.jni;

/** Where a piece of a file lives. {@code names} and {@code master} are "host:port". */
public record JNIBlockLocation(
    String[] names, String[] hosts, String master, long offset, long length, int cid, int cinum,
    int uniq, long diskBlocks) {}
