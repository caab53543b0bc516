package support;

/** The error codes that the natives give. */
public final class Errno {
  public static final int EPERM = 1;
  public static final int EINTR = 4;
  public static final int ENOENT = 2;
  public static final int EIO = 5;
  public static final int EACCES = 13;
  public static final int EEXIST = 17;
  public static final int ENOTDIR = 20;
  public static final int EISDIR = 21;
  public static final int EBUSY = 16;
  public static final int EINVAL = 22;
  public static final int ENOSPC = 28;
  public static final int EDEADLK = 35;
  public static final int ENAMETOOLONG = 36;
  public static final int ENOSYS = 38;
  public static final int ENOTEMPTY = 39;
  public static final int ENODATA = 61;
  public static final int ETIME = 62;
  public static final int EBADMSG = 74;
  public static final int ESTALE = 116;
  public static final int EDQUOT = 122;
  public static final int EKEYREVOKED = 128;
  public static final int CROSS_CLUSTER_SYMLINK = 136;
  public static final int IMPERSONATION_REFUSED = 243;

  private Errno() {}
}
