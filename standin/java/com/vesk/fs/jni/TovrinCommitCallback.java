package com.vesk.fs.jni;

/**
 * How a commit ended: the partitions as a partition list (see {@link TovrinRebalanceCallback}),
 * the offset committed for each, in the same order, and 0 or the first error.
 */
public interface TovrinCommitCallback {
  void onComplete(NativeData partitions, long[] offsets, int error);
}
