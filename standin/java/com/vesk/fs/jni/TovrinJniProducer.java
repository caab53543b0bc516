package com.vesk.fs.jni;

/**
 * The native side of a Java stream producer. The library reports written records through
 * {@link #handleJniCallbacks} and topics whose partition count it has read anew through
 * {@link #handleJniTopicMetadata}, both on threads of its own; this class ignores them, and a
 * producer that wants them overrides the two methods.
 */
public class TovrinJniProducer {
  static {
    System.loadLibrary("DuveDadent");
  }

  /**
   * A new producer, 0 if none could be made. The last argument is accepted and not used. The
   * client id must not be null; empty, it becomes the user's name.
   */
  public native long OpenProducer(String clientId, int rpcTimeoutSeconds, boolean hardMount,
      boolean parallelFlushersPerPartition, long bufferMemory, long bufferMaxMillis,
      long metadataMaxAgeMillis, String reserved);

  /** "/vesk/" and the default cluster's name, or null. */
  public native String GetDefaultClusterPath(long clntPtr);

  /**
   * Sends {@code count} records that lie back to back in the first {@code size} bytes of
   * {@code records}, each as its full topic name, key and value. Record i ends its name, key and
   * value at {@code boundaries[3i]}, {@code [3i+1]} and {@code [3i+2]}; {@code partitions[i]} is
   * its partition id or -1, and {@code contexts[i]} a {@link TovrinProducerResult} handed back
   * with it. Refused records are reported before this returns. 0, or 22 when the arguments do
   * not describe the records.
   */
  public native int Send(long clntPtr, long producerId, byte[] records, int size, int[] boundaries,
      int[] partitions, Object[] contexts, int count);

  /** Returns once every record sent before has been reported. */
  public native int Flush(long clntPtr);

  /** The topic's partition count, or a negated error. */
  public native int GetTopicInfo(long clntPtr, String topic);

  /** Writes what is left and frees the producer. */
  public native void CloseProducer(long clntPtr);

  /**
   * The first {@code count} of {@code offsets} and {@code contexts} are records of the partition
   * at {@code partition} that were written, or with a non-zero {@code error} not written (their
   * offsets -1).
   */
  protected void handleJniCallbacks(int count, long[] offsets, TovrinProducerResult[] contexts,
      int partition, int error) {}

  /**
   * {@code numTopics} topics whose names lie back to back in {@code names}, {@code lengths[i]}
   * characters each, have {@code partitions[i]} partitions now; 0 for a topic the producer no
   * longer keeps.
   */
  protected void handleJniTopicMetadata(String names, int[] lengths, int[] partitions,
      int numTopics) {}
}
