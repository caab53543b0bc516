package com.vesk.fs.jni;

/**
 * What the Java producer waits on for one record. The library hands these back, in the order the
 * records were written, without looking inside.
 */
public class TovrinProducerResult {}
