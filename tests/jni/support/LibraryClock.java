package support;

/** The clock of the library in this process. */
public final class LibraryClock {
  static {
    System.loadLibrary("jni_test_natives");
  }

  private LibraryClock() {}

  public static native void advanceSeconds(int seconds);
}
