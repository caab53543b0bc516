package com.vesk.fs.jni;

/**
 * Topic administration: topics are named "stream:topic". The int methods return 0 or an error
 * code; the byte[] methods return a serialized message, or null with the error in {@code
 * errorValue}. Each call acts as {@code userInfo}, or as the process's user for null.
 */
public final class TovrinJniAdmin {
  static {
    System.loadLibrary("DuveDadent");
  }

  /** A new administration client with the default settings. */
  public native long OpenAdmin();

  public native int CreateTopic(long clntPtr, String topic, int nfeeds, Object userInfo);

  /** With the stream's default number of partitions. */
  public native int CreateTopicWithDefaultFeeds(long clntPtr, String topic, Object userInfo);

  /** Raises the number of partitions to {@code nfeeds}. */
  public native int EditTopic(long clntPtr, String topic, int nfeeds, Object userInfo);

  public native int DeleteTopic(long clntPtr, String topic, Object userInfo);

  /** The serialized TovrinTopicMetaEntry. */
  public native byte[] GetTopicMetaEntry(
      long clntPtr, String topic, Object errorValue, Object userInfo);

  /** The serialized TopicFeedStatInfo of one partition. */
  public native byte[] StatTopicFeed(long clntPtr, String topic, int feedId, boolean headOnly,
      Object errorValue, Object userInfo);

  /** The serialized TopicFeedStatResponse of the tablet (cid, cinum, uniq). */
  public native byte[] StatFeedsOnTablet(long clntPtr, String stream, int cid, int cinum,
      int uniq, Object errorValue, Object userInfo);

  /** Nothing for 0. */
  public native void CloseAdmin(long clntPtr);
}
