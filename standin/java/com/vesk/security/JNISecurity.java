package com.vesk.security;

/**
 * The security service. Tickets travel as serialized messages, keys as their raw bytes.
 *
 * <p>An int result is 0 or an error code. A native that takes a {@link MutableErr} returns null and
 * leaves its error there.
 */
public final class JNISecurity {
  static {
    System.loadLibrary("DuveDadent");
  }

  public static final int RADI_KEY = 0;
  public static final int SERVER_KEY = 1;
  public static final int VKFS_UTIL_KEY = 2;
  public static final int CLUSTER_KEY = 3;

  /** Holds an error code. */
  public static final class MutableErr {
    private int value;

    public void SetValue(int value) {
      this.value = value;
    }

    public int GetValue() {
      return value;
    }
  }

  private JNISecurity() {}

  public static native int Initialize();

  // ---- The options of clusters. They can be read once parsing is done. ----

  public static native boolean IsSecurityEnabled(String clusterName);

  public static native boolean IsKerberosEnabled(String clusterName);

  public static native boolean IsReplayDetectionDisabled(String clusterName);

  public static native int GetRadiHttpsPort(String clusterName);

  public static native String GetRadiPrincipal(String clusterName);

  public static native boolean IsParsingDone();

  public static native void SetParsingDone();

  public static native int SetClusterOption(String clusterName, String key, String value);

  public static native String GetClusterOption(String clusterName, String key);

  // ---- Randomness, digests and sealing. ----

  public static native long GenerateRandomNumber();

  public static native void GenerateRandomBlock(byte[] block);

  /** SHA-256, whatever the type. */
  public static native byte[] GetHash(int hashType, byte[] data);

  public static native byte[] Encrypt(byte[] key, byte[] data, MutableErr err);

  public static native byte[] Decrypt(byte[] key, byte[] blob, MutableErr err);

  public static native byte[] EncodeDataForWritingToKeyFile(byte[] data, MutableErr err);

  public static native byte[] DecodeDataFromKeyFile(byte[] text, MutableErr err);

  // ---- Server keys. ----

  public static native int SetKeyFileInternal(int keyType, String keyFile);

  public static native int SetKeyInternal(int keyType, byte[] key);

  public static native byte[] GetKeyInternal(int keyType, MutableErr err);

  /** Asks the RADIs, given as bindings of the RPC transport, for the cluster's server key. */
  public static native int PopulateServerKeyAndTicket(long[] bindings, String clusterName);

  // ---- Tickets. Times are seconds since the epoch. ----

  public static native byte[] GenerateTicketAndKeyInternal(
      int keyType, String userName, int uid, int[] gids, long expiryTime, long maxRenewableTimeSec,
      boolean isExternal, boolean canUserImpersonate, MutableErr err);

  public static native byte[] GenerateTicketAndKeyUsingServerKeyInternal(
      int keyType, byte[] key, String userName, int uid, int[] gids, long expiryTime,
      long maxRenewableTimeSec, boolean isExternal, MutableErr err);

  public static native byte[] RenewTicketAndKeyInternal(
      int keyType, byte[] ticketAndKey, long expiryTime, MutableErr err);

  public static native byte[] DecryptTicketInternal(byte[] encryptedTicket, MutableErr err);

  public static native int SetTicketAndKeyFileInternal(String ticketFile);

  public static native int UseClusterTicketAsServerTicketInternal();

  public static native int SetTicketAndKeyInternal(
      int keyType, String clusterName, byte[] ticketAndKey);

  public static native byte[] GetTicketAndKeyForClusterInternal(
      int keyType, String clusterName, MutableErr err);

  public static native String GetUserTicketAndKeyFileLocation();

  // ---- The blacklist. Times are milliseconds since the epoch. ----

  public static native void BlacklistAndCloseConnections(
      int[] uids, long[] blacklistTimes, boolean reinitBlacklist);

  public static native void RemoveFromBlacklist(int[] uids);
}
