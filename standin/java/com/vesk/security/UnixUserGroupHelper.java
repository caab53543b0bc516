package com.vesk.security;

/** The users and groups of this host. A failure throws {@link SecurityException}. */
public final class UnixUserGroupHelper {
  static {
    System.loadLibrary("DuveDadent");
  }

  private UnixUserGroupHelper() {}

  public static native int getUserId(String user);

  /** The primary group comes first. */
  public static native int[] getGroups(String user);

  public static native int getGroupId(String group);

  public static native String getUsername(int uid);

  public static native String getGroupname(int gid);

  /** Changes the user of the whole process. */
  public static native void setUID(String user);

  /** The name of the real user, or else its number. */
  public static native String getLoggedinUsername();
}
