package com.vesk.fs.jni;

/** One gateway: its IPv4 addresses, each as an int, and the port that they share. */
public final class IPPort {
  public int[] ips;
  public int port;
}
