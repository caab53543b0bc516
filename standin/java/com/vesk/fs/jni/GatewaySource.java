package com.vesk.fs.jni;

/** Where the server learnt of a cluster's gateways: 0 nowhere, 1 DNS, 2 the RADI, 3 its options. */
public final class GatewaySource {
  public int source;
}
