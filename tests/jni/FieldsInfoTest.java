import static support.Check.expectEq;
import static support.Check.expectThrows;

import support.Test;

/** The caches of field and method ids. */
final class FieldsInfoTest {
  static {
    System.loadLibrary("jni_test_natives");
  }

  private static final class UpdateResult {
    int status;
    int numSuccess;
    int numFailed;
    byte opType = -7;
    boolean conditionSuccess;
  }

  @Test
  void aClassThatLacksAFieldDoesNotSpoilTheCache() {
    expectThrows(NoSuchFieldError.class, () -> copyOpTypeToNumFailed(new Object()));
    UpdateResult result = new UpdateResult();
    copyOpTypeToNumFailed(result);
    expectEq(result.numFailed, -7);
  }

  @Test
  void aClassThatIsLookedUpByNameMayBeMissing() {
    boolean present = ClassLoader.getSystemResource("com/vesk/fs/jni/IPPort.class") != null;
    for (int i = 0; i < 2; ++i) expectEq(findsIpPort(), present);
  }

  private static native void copyOpTypeToNumFailed(Object result);

  private static native boolean findsIpPort();
}
