import static support.Check.expectEq;

import com.vesk.fs.jni.DuveDadent;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.stream.Stream;
import support.Child;
import support.Test;

final class LinkTest {
  /** The compiler checks the signature of a native, but not that it exists under its name. */
  @Test
  void theLibraryExportsExactlyTheNativesThatJavaDeclares() throws Exception {
    Set<String> declared = declaredNatives();
    Set<String> unmatched = new TreeSet<>(declared);
    // The last folder holds the library that host programs load; the first, the one that exports
    // everything, for the tests' own natives.
    String[] folders = System.getProperty("java.library.path").split(":");
    String library = folders[folders.length - 1] + "/libDuveDadent.so";
    for (String symbol : new Child(List.of("nm", "-Dj", "--defined-only", library)).finish()) {
      if (symbol.startsWith("Java_") && !unmatched.remove(symbol)) unmatched.add(symbol);
    }
    expectEq(unmatched, Set.of());
    expectEq(declared.contains("Java_com_vesk_security_JNISecurity_Encrypt"), true);
  }

  private static Set<String> declaredNatives() throws Exception {
    Path root =
        Path.of(DuveDadent.class.getProtectionDomain().getCodeSource().getLocation().toURI());
    Set<String> symbols = new TreeSet<>();
    try (Stream<Path> files = Files.walk(root)) {
      for (Path file : files.filter(Files::isRegularFile).toList()) {
        String name = root.relativize(file).toString().replace(".class", "").replace('/', '.');
        for (Method method : Class.forName(name).getDeclaredMethods()) {
          if (!Modifier.isNative(method.getModifiers())) continue;
          symbols.add("Java_" + name.replace('.', '_') + "_" + method.getName());
        }
      }
    }
    return symbols;
  }
}
