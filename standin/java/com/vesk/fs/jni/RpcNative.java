package com.vesk.fs.jni;

import com.vesk.security.VeskSecurityException;

/**
 * The RPC transport, for calling and for serving. Messages are their serialized bytes.
 *
 * <p>With the first reply the transport's thread joins the VM, and not as a daemon: a program that
 * has made a call ends with {@link System#exit}.
 */
public final class RpcNative {
  static {
    System.loadLibrary("DuveDadent");
  }

  /** A call that waits for {@link #sendReply} or {@link #rejectCall}. */
  public static final class CallContext {
    public long binding;
    public long context;
    public long peerIpPort;
    public int programId;
    public int procedureId;
    public int bindingEpoch;
    public boolean allowsImpersonation;
    public boolean isCrossClusterCall;
    /** The credentials of the caller's ticket; null without one. */
    public byte[] credsArray;
    public boolean isLocal;
  }

  private RpcNative() {}

  /** Returns the port on which the transport listens, or a negative error code. */
  public static native int init(int port, String clusterName);

  public static native int initAndExport(int port, String clusterName, int[] programIds);

  public static native void registerProgramId(int programId);

  public static native long createBindingFor(int ipaddr, int port, String clusterName, int keyType);

  public static native long createBindingForIps(
      int[] ipaddrs, int port, String clusterName, int keyType);

  public static native long createBindingForIpsWithSrcPort(
      int[] ipaddrs, int port, int srcPort, String clusterName, int keyType);

  /** The peer's IPv4 address << 32 | its port. */
  public static native long getIpPortFromBinding(long binding);

  public static native void doNotTimeout(long binding);

  public static native void setAllowImpersonation(long binding);

  /** Returns null when the call fails for another reason than its ticket, or the reply is empty. */
  public static native byte[] sendRequest(long binding, int progId, int procId, byte[] req)
      throws VeskSecurityException;

  /** Waits for the next call of an exported program, and returns its request. */
  public static native byte[] waitForRequest(Object context);

  public static native void sendReply(long binding, long context, byte[] reply);

  public static native void rejectCall(long binding, long context);

  public static native void closeBinding(long binding);
}
