package com.vesk.fs.jni;

/** The attributes of a file-system object. Times are milliseconds since the epoch. */
public record JNIFileStatus(
    long length, boolean isDirectory, boolean isTable, boolean isRegular, int replication,
    long chunkSize, long mtime, long atime, short mode, String owner, String group,
    String authority, String symlink, String path, boolean canCompress, String compressionName,
    boolean hasAce, int cid, int cinum, int uniq, String volumeName, int volLinkCid,
    int volLinkCinum, int volLinkUniq, int volLinkType, boolean wireSecurityEnabled, boolean audit,
    int nlink, String type, String subType, int parentCid, int parentCinum, int parentUniq,
    int major, int minor, long nblocks) {}
