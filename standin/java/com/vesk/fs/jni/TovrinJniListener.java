package com.vesk.fs.jni;

/**
 * The native side of a Java stream consumer. Topics are named by full name, stream path, ':' and
 * topic; partitions by two arrays matched by index, full names and ids. The int methods return 0
 * or an error code.
 *
 * <p>A poll's {@link NativeData}: for each partition reported, seven longs (stream name length and
 * offset in {@code byte_data}, topic name length and offset, partition id, its error, the number n
 * of its messages), then eight for each message (offset, timestamp, key length and offset, value
 * length and offset, producer name length and offset). Absent parts have length and offset 0.
 */
public class TovrinJniListener {
  static {
    System.loadLibrary("DuveDadent");
  }

  /**
   * A new consumer. clientId, groupId and autoOffsetReset ("latest", "earliest" or "none") must
   * not be null; defaultStream may be.
   */
  public native long OpenListener(String clientId, String groupId, int rpcTimeoutSeconds,
      boolean hardMount, boolean autoCommit, long autoCommitIntervalMillis,
      long metadataMaxAgeMillis, int fetchMaxBytesPerPartition, int fetchMinBytes,
      int fetchMaxWaitMillis, String autoOffsetReset, String defaultStream, long bufferMemory,
      boolean zeroOffsetOnEof);

  /** The partitions read now, as a partition list. */
  public native int AssignmentList(long clntPtr, NativeData result);

  public native int SubscriptionList(long clntPtr, TovrinListenerResult result);

  public native int SubscribeRegex(long clntPtr, String regex, TovrinRebalanceCallback callback);

  public native int SubscribeTopics(long clntPtr, String[] topics,
      TovrinRebalanceCallback callback);

  public native int AssignFeeds(long clntPtr, String[] names, int[] partitions);

  public native int Unsubscribe(long clntPtr);

  /** Waits up to timeoutMillis (0: without limit). */
  public native int Poll(long clntPtr, long timeoutMillis, NativeData result);

  public native void Wakeup(long clntPtr);

  public native int Commit(long clntPtr, String[] names, int[] partitions, long[] offsets,
      boolean sync, TovrinCommitCallback callback);

  public native int CommitAll(long clntPtr, boolean sync, TovrinCommitCallback callback);

  public native int Seek(long clntPtr, String[] names, int[] partitions, long[] offsets);

  /** The committed offset, as the one element of {@code result.long_data}. */
  public native int QueryCursor(long clntPtr, String name, int partition, NativeData result);

  /** The next offset to read, as the one element of {@code result.long_data}. */
  public native int QueryPosition(long clntPtr, String name, int partition, NativeData result);

  public native void CloseListener(long clntPtr);

  /** The topic's partition count, or a negated error. */
  public native int GetTopicInfo(long clntPtr, String topic);

  /** A stream path, optionally with ':' and a pattern; or a topic of the default stream; or null. */
  public native int GetTopicsFromStream(long clntPtr, String stream, TovrinListenerResult result);

  public native int Pause(long clntPtr, String[] names, int[] partitions);

  public native int Resume(long clntPtr, String[] names, int[] partitions);
}
