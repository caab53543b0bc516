import java.lang.reflect.InvocationTargetException;
import support.Child;

/** {@code Harness CLASS METHOD} runs one test on a new object, and exits with its outcome. */
public final class Harness {
  public static void main(String[] args) throws ReflectiveOperationException {
    Class<?> suite = Class.forName(args[0]);
    int status = 0;
    try {
      suite.getDeclaredMethod(args[1]).invoke(suite.getDeclaredConstructor().newInstance());
    } catch (InvocationTargetException failure) {
      failure.getCause().printStackTrace();
      status = 1;
    } finally {
      Child.endAll();
    }
    System.exit(status); // The RPC thread may have joined the VM.
  }
}
