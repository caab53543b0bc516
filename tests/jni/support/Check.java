package support;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.Arrays;
import java.util.Objects;

/** Assertions. */
public final class Check {
  private static final int SKIPPED = 77;

  /** Code that may throw anything. */
  public interface Action {
    void run() throws Exception;
  }

  private Check() {}

  public static void expect(boolean condition, String what) {
    if (!condition) throw new AssertionError("not true: " + what);
  }

  public static void expectEq(long actual, long expected) {
    expectEq(Long.valueOf(actual), Long.valueOf(expected));
  }

  /** Arrays are compared by their elements. */
  public static void expectEq(Object actual, Object expected) {
    if (Objects.deepEquals(actual, expected)) return;
    throw new AssertionError("\n     got " + show(actual) + "\nexpected " + show(expected));
  }

  /** Returns the exception's message. */
  public static String expectThrows(Class<? extends Throwable> type, Action action) {
    try {
      action.run();
    } catch (Throwable thrown) {
      if (type.isInstance(thrown)) return thrown.getMessage();
      throw new AssertionError("expected " + type.getName(), thrown);
    }
    throw new AssertionError("expected " + type.getName());
  }

  /** The library has written the text to standard error, as it does at once with an error. */
  public static void expectTraced(String text) throws IOException {
    String log = Files.readString(Cluster.HOME.resolve("stderr"), StandardCharsets.ISO_8859_1);
    expect(log.contains(text), "traced " + text);
  }

  /** Ends the test as skipped. */
  public static void skipUnless(boolean condition, String need) {
    if (condition) return;
    System.out.println("Skipped: needs " + need);
    Child.endAll();
    System.exit(SKIPPED);
  }

  private static String show(Object value) {
    String text = Arrays.deepToString(new Object[] {value});
    return text.substring(1, Math.min(text.length() - 1, 2000));
  }
}
