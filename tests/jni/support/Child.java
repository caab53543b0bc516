package support;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/** A process that the test has started. It shares the test's standard error, and ends with it. */
public final class Child {
  private static final List<Process> started = new ArrayList<>();

  private final Process process;
  private final BufferedReader output;

  public Child(List<String> command) {
    try {
      process = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
    } catch (IOException error) {
      throw new UncheckedIOException(error);
    }
    output = process.inputReader(StandardCharsets.ISO_8859_1);
    started.add(process);
  }

  /** A second JVM like this one, checked like this one, that runs the class's main method. */
  public static Child jvm(Class<?> main, String... args) {
    List<String> command = new ArrayList<>(List.of(
        System.getProperty("java.home") + "/bin/java", "-cp", System.getProperty("java.class.path"),
        "-Djava.library.path=" + System.getProperty("java.library.path"), "-Xcheck:jni",
        "-XX:+DisplayVMOutputToStderr", "-XX:+UseSerialGC", "-XX:-UsePerfData", main.getName()));
    command.addAll(List.of(args));
    return new Child(command);
  }

  /** Null when the process has ended. */
  public String readLine() throws IOException {
    return output.readLine();
  }

  /** The remaining lines of a process that is to end well. */
  public List<String> finish() {
    List<String> lines = output.lines().toList();
    Check.expectEq(process.onExit().join().exitValue(), 0);
    return lines;
  }

  public static void endAll() {
    started.forEach(Process::destroy);
    started.forEach(process -> process.onExit().join());
  }
}
