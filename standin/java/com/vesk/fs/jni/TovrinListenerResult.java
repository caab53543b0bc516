package com.vesk.fs.jni;

/** Receives a list of topic names, and for a stream's topics their numbers of partitions. */
public class TovrinListenerResult {
  public String[] names = new String[0];
  /** Null when the list has no partition counts. */
  public int[] partitions;

  /**
   * {@code count} names lie back to back in {@code joined}, {@code lengths[i]} characters each;
   * {@code partitions} is null or holds each one's partition count.
   */
  public void SetStringArrayElements(String joined, int[] lengths, int[] partitions, int count) {
    String[] split = new String[count];
    for (int i = 0, at = 0; i < count; at += lengths[i++]) {
      split[i] = joined.substring(at, at + lengths[i]);
    }
    this.names = split;
    this.partitions = partitions;
  }
}
