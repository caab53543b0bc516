package support;

import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.ErrorValue;
import com.vesk.fs.jni.InodeAttributes;

/** The base of tests that use one client of one cluster. */
public abstract class ClientFixture {
  protected final Cluster cluster = new Cluster();
  protected final long client = cluster.connect();
  protected final DuveDadent fs = new DuveDadent();
  /** That of the last call. */
  protected ErrorValue status;

  /** A new {@link #status}, to be passed to a native. */
  protected ErrorValue fresh() {
    return status = new ErrorValue();
  }

  /** The call has given null, and that error. */
  protected void expectFailed(Object result, int error) {
    Check.expectEq(result, null);
    Check.expectEq(status.error, error);
  }

  protected long openHandle(String path) {
    InodeAttributes file = fs.open(client, path, 0, fresh(), null);
    Check.expectEq(status.error, 0);
    return file.filePtr;
  }
}
