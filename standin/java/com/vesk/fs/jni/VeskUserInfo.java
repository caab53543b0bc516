package com.vesk.fs.jni;

/** The user on whose behalf a native acts. */
public class VeskUserInfo {
  private final String userName;
  private final boolean impersonated;
  private int userId;
  private int[] groupIds;

  /** The ids are yet to be set, for instance by {@link DuveDadent#GetUserInfo}. */
  public VeskUserInfo(String userName, boolean impersonated) {
    this.userName = userName;
    this.impersonated = impersonated;
  }

  /** Another user than that of the process. */
  public VeskUserInfo(String userName, int userId, int... groupIds) {
    this(userName, true);
    this.userId = userId;
    this.groupIds = groupIds;
  }

  public boolean IsImpersonatedUser() {
    return impersonated;
  }

  public int GetUserID() {
    return userId;
  }

  public void SetUserID(int userId) {
    this.userId = userId;
  }

  public int[] GetGroupIDList() {
    return groupIds;
  }

  public void SetGroupIDList(int[] groupIds) {
    this.groupIds = groupIds;
  }
}
