package com.vesk.fs.jni;

/**
 * Partitions given to or taken from a consumer of a group, as a partition list: for partition i,
 * {@code long_data[5i]} to {@code [5i+4]} are its stream name's length and offset in
 * {@code byte_data}, its topic name's length and offset, and its id. Called on the subscribing
 * thread or one of the consumer's; it must neither change the subscription nor close the consumer.
 */
public interface TovrinRebalanceCallback {
  void onPartitionsAssigned(NativeData partitions);

  void onPartitionsRevoked(NativeData partitions);
}
