import static support.Check.expect;
import static support.Check.expectEq;

import com.vesk.fs.jni.BuildVersion;
import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.ErrorValue;
import com.vesk.fs.jni.GatewaySource;
import com.vesk.fs.jni.InodeAttributes;
import com.vesk.fs.jni.NativeData;
import com.vesk.fs.jni.Page;
import com.vesk.fs.jni.RpcNative;
import com.vesk.fs.jni.TovrinJniAdmin;
import com.vesk.fs.jni.TovrinJniListener;
import com.vesk.fs.jni.TovrinJniProducer;
import com.vesk.fs.jni.TovrinListenerResult;
import com.vesk.fs.jni.TovrinProducerResult;
import com.vesk.fs.jni.TovrinRebalanceCallback;
import com.vesk.fs.jni.TulmClientInitParams;
import com.vesk.fs.jni.VeskEncodedRow;
import com.vesk.fs.jni.VeskGet;
import com.vesk.fs.jni.VeskIncrement;
import com.vesk.fs.jni.VeskPut;
import com.vesk.fs.jni.VeskResult;
import com.vesk.fs.jni.VeskScan;
import com.vesk.fs.jni.VeskTableTools;
import com.vesk.fs.jni.VeskUpdateResult;
import com.vesk.fs.jni.VeskUserInfo;
import com.vesk.kvstore.KvStoreClient;
import com.vesk.security.JNISecurity;
import com.vesk.security.JNISecurity.MutableErr;
import com.vesk.security.UnixUserGroupHelper;
import java.io.BufferedReader;
import java.io.IOException;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;
import support.Child;
import support.Cluster;
import support.Message;
import support.Test;

/**
 * Every Java native, called through its class with what a careless caller hands in: handles that
 * are zero, closed, closed twice or of another kind, null arrays and strings, and lengths, offsets
 * and counts that are negative or huge. Each must answer with the failure its class declares; a
 * crash, a hang or a sanitizer report fails the row that caused it.
 *
 * <p>The rows of a family run in a JVM of their own, which names each case before it runs it; when
 * that JVM dies or stops answering, the case it named fails and a new JVM goes on after it.
 */
final class MisuseTest {
  /** Longer than any sound answer of the stand-in, which is on this host. */
  private static final long CASE_SECONDS = 10;

  private static final int LOOPBACK = 0x7f000001;
  private static final String TABLE = "/t";
  private static final String BULK_TABLE = "/b";
  private static final String JSON_TABLE = "/j";
  /** Tables that only the cases that close a handle open, since each open shares the handle. */
  private static final String LONE_TABLE = "/lone";
  private static final String LONE_JSON_TABLE = "/lone-json";
  private static final String STREAM = "/s";
  private static final String TOPIC = STREAM + ":t";

  // ---- The checks. ----

  /** The table cannot forget a native: one that the library exports without a row fails here. */
  @Test
  void everyExportedNativeHasARow() throws IOException {
    Set<String> exported = new TreeSet<>();
    for (String symbol : new Child(List.of("nm", "-Dj", "--defined-only", library())).finish()) {
      if (symbol.startsWith("Java_")) exported.add(symbol);
    }
    Set<String> rows = new TreeSet<>();
    for (List<Row> family : FAMILIES.values()) family.forEach(row -> rows.add(row.symbol()));
    Set<String> withoutRow = new TreeSet<>(exported);
    withoutRow.removeAll(rows);
    Set<String> withoutNative = new TreeSet<>(rows);
    withoutNative.removeAll(exported);
    for (List<Row> family : FAMILIES.values()) {
      family.stream().filter(row -> row.method == null).forEach(row -> withoutNative.add(row.name));
    }
    expectEq(List.of("without a row", withoutRow), List.of("without a row", Set.of()));
    expectEq(List.of("naming no native", withoutNative), List.of("naming no native", Set.of()));
  }

  @Test
  void clients() throws Exception {
    run("clients");
  }

  @Test
  void paths() throws Exception {
    run("paths");
  }

  @Test
  void fids() throws Exception {
    run("fids");
  }

  @Test
  void openFiles() throws Exception {
    run("openFiles");
  }

  @Test
  void tableAdmin() throws Exception {
    run("tableAdmin");
  }

  @Test
  void tableRows() throws Exception {
    run("tableRows");
  }

  @Test
  void keyValueStores() throws Exception {
    run("keyValueStores");
  }

  @Test
  void producers() throws Exception {
    run("producers");
  }

  @Test
  void listeners() throws Exception {
    run("listeners");
  }

  @Test
  void topicAdmin() throws Exception {
    run("topicAdmin");
  }

  @Test
  void rpc() throws Exception {
    run("rpc");
  }

  @Test
  void security() throws Exception {
    run("security");
  }

  // ---- The parent: a cluster, and JVMs that run the cases against it. ----

  private static String library() {
    // The last folder holds the library that host programs load.
    String[] folders = System.getProperty("java.library.path").split(":");
    return folders[folders.length - 1] + "/libDuveDadent.so";
  }

  private void run(String family) throws Exception {
    Cluster cluster = new Cluster();
    cluster.tell("table", TABLE, "family=cf");
    cluster.tell("table", BULK_TABLE, "bulk-load=1", "family=cf");
    cluster.tell("table", JSON_TABLE, "json=1");
    cluster.tell("table", LONE_TABLE, "family=cf");
    cluster.tell("table", LONE_JSON_TABLE, "json=1");
    cluster.tell("mkdir", "/d");
    cluster.tell("stream", STREAM, "auto-create=1", "partitions=2");
    TovrinJniAdmin admin = new TovrinJniAdmin();
    long handle = admin.OpenAdmin();
    expectEq(admin.CreateTopic(handle, TOPIC, 2, null), 0);
    admin.CloseAdmin(handle);

    int total = FAMILIES.get(family).stream().mapToInt(row -> row.cases().size()).sum();
    List<String> failures = new ArrayList<>();
    for (int next = 0; next < total;) next = runFrom(family, next, failures);
    System.out.println(total + " cases of " + family + ", " + failures.size() + " failed");
    failures.forEach(failure -> System.out.println("FAILED " + failure));
    expect(failures.isEmpty(), "no case of " + family + " failed (see the lines FAILED above)");
  }

  /** Runs the cases from `first` on in one JVM. Returns the index of the next case to run. */
  private static int runFrom(String family, int first, List<String> failures) throws Exception {
    Path errors = Files.createTempFile(Cluster.HOME, "misuse", ".stderr");
    List<String> command = new ArrayList<>(List.of(
        System.getProperty("java.home") + "/bin/java", "-cp", System.getProperty("java.class.path"),
        "-Djava.library.path=" + System.getProperty("java.library.path"), "-Xcheck:jni",
        "-XX:+DisplayVMOutputToStderr", "-XX:+UseSerialGC", "-XX:-UsePerfData",
        "-XX:TieredStopAtLevel=1", "-XX:-CreateCoredumpOnCrash",
        "-XX:ErrorFile=" + Cluster.HOME + "/hs_err_%p.log", Cases.class.getName(), family,
        "" + first));
    Process process = new ProcessBuilder(command).redirectError(errors.toFile()).start();
    BlockingQueue<String> lines = new LinkedBlockingQueue<>();
    Thread reader = new Thread(() -> {
      try (BufferedReader output = process.inputReader(StandardCharsets.UTF_8)) {
        for (String line; (line = output.readLine()) != null;) lines.add(line);
      } catch (IOException ignored) {
        // The JVM has gone; its end is judged by its status.
      }
      lines.add("");
    });
    reader.start();
    int index = first;
    String current = null;
    String outcome = null;
    List<String> other = new ArrayList<>();
    long[] seen = {0};
    try {
      for (;;) {
        // The first case waits for the JVM to start and for the fixture too.
        long seconds = index == first && current == null ? 3 * CASE_SECONDS : CASE_SECONDS;
        String line = lines.poll(seconds, TimeUnit.SECONDS);
        if (line == null) {
          outcome = "hung for " + seconds + " s";
          process.destroyForcibly();
          break;
        }
        if (line.isEmpty()) break;
        if (line.startsWith("case ")) {
          current = line.substring(5);
          System.out.println(current);
        } else if (line.equals("ok") || line.startsWith("failed ")) {
          if (!line.equals("ok")) failures.add(current + ": " + line.substring(7));
          // The JVM writes what -Xcheck:jni finds before the call returns.
          String complaint = complaint(errors, seen);
          if (complaint != null) failures.add(current + ": " + complaint);
          current = null;
          ++index;
        } else if (line.equals("end")) {
          current = null;
        } else {
          other.add(line);
        }
      }
      int status = process.waitFor();
      reader.join();
      if (current == null && status == 0) return index;
      if (outcome == null) {
        other.addAll(Files.readAllLines(errors, StandardCharsets.ISO_8859_1));
        outcome = "the JVM ended with " + status + what(other);
      }
      failures.add((current == null ? "outside the cases" : current) + ": " + outcome);
      // A JVM that ended between cases goes on with the next; one that ended in a case, after it.
      return current == null && index > first ? index : index + 1;
    } finally {
      process.destroyForcibly().waitFor();
      System.err.print(Files.readString(errors, StandardCharsets.ISO_8859_1));
    }
  }

  /**
   * A complaint of the JVM or a sanitizer that let the process go on, in what the child has written
   * to standard error since `seen`.
   */
  private static String complaint(Path errors, long[] seen) throws IOException {
    byte[] all = Files.readAllBytes(errors);
    String text = new String(all, (int) seen[0], all.length - (int) seen[0],
        StandardCharsets.ISO_8859_1);
    seen[0] = all.length;
    for (String line : text.split("\n")) {
      if (line.contains("WARNING") || line.contains("Warning:") ||
          line.contains("runtime error:") || line.contains("ERROR: AddressSanitizer")) {
        return line.strip();
      }
    }
    return null;
  }

  /** The first line of the report of a sanitizer or of the JVM on a fault. */
  private static String what(List<String> output) {
    for (int i = 0; i < output.size(); ++i) {
      String line = output.get(i);
      if (line.contains("ERROR: AddressSanitizer")) {
        // With the first frame, which is where the bad access was made.
        String frame = output.stream().skip(i).filter(l -> l.strip().startsWith("#0 "))
            .findFirst().orElse("");
        return ": " + line.replaceAll(" on address.*", "") + frame.replaceAll(".*? in ", " in ");
      }
      if (line.contains("runtime error:") || line.contains("SIG") ||
          line.contains("Assertion") || line.contains("terminate called") ||
          line.contains("FATAL ERROR") || line.contains("Internal Error")) {
        return ": " + line.strip();
      }
    }
    return output.stream().filter(line -> !line.isBlank()).reduce((a, b) -> b)
        .map(line -> ": " + line.strip()).orElse("");
  }

  // ---- The child: runs the cases of one family, naming each before it runs it. ----

  static final class Cases {
    public static void main(String[] args) {
      Fixture fixture = new Fixture();
      int first = Integer.parseInt(args[1]);
      int index = 0;
      for (Row row : FAMILIES.get(args[0])) {
        for (Case c : row.cases()) {
          if (index++ < first) continue;
          System.out.println("case " + row.name + " [" + c.name + "]");
          System.out.flush();
          String failure;
          try {
            failure = c.run.apply(fixture);
          } catch (Throwable thrown) {
            failure = "the test itself threw " + thrown;
          }
          System.out.println(failure == null ? "ok" : "failed " + failure);
          System.out.flush();
        }
      }
      System.out.println("end");
      System.out.flush();
      System.exit(0); // The library's threads may have joined the VM.
    }
  }

  /** The cluster's handles of every kind, live and closed, in the child. */
  static final class Fixture {
    final DuveDadent fs = new DuveDadent();
    final TovrinJniProducer producer = new TovrinJniProducer();
    final TovrinJniListener listener = new TovrinJniListener();
    final TovrinJniAdmin admin = new TovrinJniAdmin();
    final KvStoreClient kv = new KvStoreClient();
    final long[] radis;
    final int fileServerPort;
    final int rootCid;
    final String rootFid;
    final long client;
    final long table;
    final long bulkTable;
    final long jsonTable;
    private int files;

    Fixture() {
      JNISecurity.SetClusterOption(Cluster.NAME, "secure", "false");
      JNISecurity.SetParsingDone();
      List<String[]> servers = tell("servers");
      radis = servers.stream().filter(row -> row[0].startsWith("radi"))
          .mapToLong(row -> Long.parseUnsignedLong(row[1])).toArray();
      fileServerPort = servers.stream().filter(row -> row[0].equals("fs0"))
          .mapToInt(row -> (int) (Long.parseLong(row[1]) & 0xffff)).findFirst().orElseThrow();
      String[] root = tell("stat", "/").get(0);
      rootCid = Integer.parseInt(root[0]);
      rootFid = String.join(".", root);
      client = live(Kind.CLIENT);
      table = fs.opentable(client, TABLE, new ErrorValue(), null);
      bulkTable = fs.opentable(client, BULK_TABLE, new ErrorValue(), null);
      jsonTable = live(Kind.JSON_TABLE);
    }

    private static List<String[]> tell(String... words) {
      List<String> command = new ArrayList<>(List.of(System.getenv("VESK_STANDIN"), "--home",
          Cluster.HOME.toString(), "--name", Cluster.NAME, "--tell"));
      command.addAll(List.of(words));
      return new Child(command).finish().stream().map(line -> line.split("\t")).toList();
    }

    String newPath() {
      return "/d/f" + ProcessHandle.current().pid() + "-" + files++;
    }

    long live(Kind kind) {
      return switch (kind) {
        case CLIENT -> DuveDadent.OpenClient2(Cluster.NAME, radis, Cluster.AUTHORITY, false,
            new TulmClientInitParams(), BuildVersion.VERSION, BuildVersion.ID, true);
        case FILE -> fs.create(client, newPath(), 0, 0644, true, false, false, (short) 1, 0, true,
            new ErrorValue(), null);
        case TABLE -> fs.opentable(client, TABLE, new ErrorValue(), null);
        case JSON_TABLE -> fs.opentable(client, JSON_TABLE, new ErrorValue(), null);
        case SCANNER -> VeskTableTools.GetScanner(client, table, new VeskScan(), null);
        case LOADER -> VeskTableTools.GetBulkLoader(client, bulkTable, null, null);
        case PRODUCER -> producer.OpenProducer(
            "misuse", 300, true, true, 33554432, 3600000, 300000, null);
        case LISTENER -> listener.OpenListener("misuse", "misuse", 300, true, false, 1000, 300000,
            1048576, 1, 500, "earliest", null, 33554432, false);
        case ADMIN -> admin.OpenAdmin();
        case KVSTORE -> kv.OpenClientWithCid(Cluster.NAME, rootCid, "127.0.0.1", fileServerPort);
        case BINDING -> RpcNative.createBindingFor(
            LOOPBACK, fileServerPort, Cluster.NAME, JNISecurity.SERVER_KEY);
      };
    }

    void close(Kind kind, long handle) {
      switch (kind) {
        case CLIENT -> DuveDadent.CloseClient(handle);
        case FILE, TABLE, JSON_TABLE -> DuveDadent.closeFile(client, handle);
        case SCANNER -> VeskTableTools.ScannerClose(client, table, handle);
        case LOADER -> VeskTableTools.BulkLoaderClose(client, bulkTable, handle);
        case PRODUCER -> producer.CloseProducer(handle);
        case LISTENER -> listener.CloseListener(handle);
        case ADMIN -> admin.CloseAdmin(handle);
        case KVSTORE -> kv.CloseClient(handle);
        case BINDING -> RpcNative.closeBinding(handle);
      }
    }

    long closed(Kind kind) {
      long handle = switch (kind) {
        case TABLE -> fs.opentable(client, LONE_TABLE, new ErrorValue(), null);
        case JSON_TABLE -> fs.opentable(client, LONE_JSON_TABLE, new ErrorValue(), null);
        // A port that no other case binds to, for the same reason.
        case BINDING -> RpcNative.createBindingFor(
            LOOPBACK, 1, Cluster.NAME, JNISecurity.SERVER_KEY);
        default -> live(kind);
      };
      close(kind, handle);
      return handle;
    }

    /** A live handle that is not of the kind. */
    long other(Kind kind) {
      return switch (kind) {
        case CLIENT, KVSTORE, BINDING -> live(Kind.FILE);
        case TABLE, JSON_TABLE -> live(Kind.FILE);
        case FILE, SCANNER, LOADER, ADMIN, PRODUCER, LISTENER -> client;
      };
    }
  }

  enum Kind {
    CLIENT, FILE, TABLE, JSON_TABLE, SCANNER, LOADER, PRODUCER, LISTENER, ADMIN, KVSTORE, BINDING
  }

  /** Null when the native answered as its class declares; else what it did. */
  record Case(String name, Function<Fixture, String> run) {}

  /** What a case must see. */
  enum Expect {
    /** The failure of a bad handle: EINVAL where the native can say which error. */
    EINVAL,
    /** Any failure that the native's result can show. */
    FAILS,
    /** Any answer, if it comes without a crash, a hang or an undeclared exception. */
    SOUND
  }

  // ---- The rows. ----

  /**
   * One native: how to call it soundly, and which of its arguments are handles, may be null or are
   * lengths. Each misuse case changes one argument of a sound call.
   */
  static final class Row {
    final Class<?> type;
    final String name;
    final Method method;
    final Function<Fixture, Object[]> args;
    final Map<Integer, Kind> handles = new LinkedHashMap<>();
    final Set<Integer> mayBeNull = new TreeSet<>();
    final Set<Integer> nullIsSound = new TreeSet<>();
    final Set<Integer> sizes = new TreeSet<>();
    Expect sizesExpect = Expect.SOUND;
    final List<Case> extras = new ArrayList<>();
    Kind closes;
    /** A handle of 0 is a call that does nothing. */
    Kind zeroDoesNothing;
    Set<Class<?>> throwsAlso = Set.of();
    /** The one result that tells a failure, where the class names one. */
    Object failure;

    Row(Class<?> type, String name, Function<Fixture, Object[]> args) {
      this.type = type;
      this.name = type.getSimpleName() + "." + name;
      this.method = Arrays.stream(type.getDeclaredMethods())
          .filter(m -> m.getName().equals(name) && Modifier.isNative(m.getModifiers()))
          .findFirst().orElse(null);
      this.args = args;
      // The security natives refuse an argument that they cannot use with this exception.
      if (type == JNISecurity.class) throwsAlso = Set.of(IllegalArgumentException.class);
    }

    String symbol() {
      String method = name.substring(name.indexOf('.') + 1);
      return "Java_" + type.getName().replace('.', '_') + "_" + method;
    }

    /** The argument at each index is a handle of the kind. */
    Row handle(int index, Kind kind) {
      handles.put(index, kind);
      return this;
    }

    Row handles(Kind... kinds) {
      for (int i = 0; i < kinds.length; ++i) if (kinds[i] != null) handle(i, kinds[i]);
      return this;
    }

    /** The class lets these be null. */
    Row nullable(Integer... indexes) {
      mayBeNull.addAll(List.of(indexes));
      return this;
    }

    /** Null here need not fail, as long as it is answered soundly. */
    Row nullSound(Integer... indexes) {
      nullIsSound.addAll(List.of(indexes));
      return this;
    }

    /** Lengths, offsets or counts, tried at their extremes. */
    Row sizes(Integer... indexes) {
      sizes.addAll(List.of(indexes));
      return this;
    }

    /** The class says that a length or count that does not fit is refused. */
    Row sizesFail() {
      sizesExpect = Expect.FAILS;
      return this;
    }

    /** The native frees the handle of the kind that it is handed. */
    Row closes(Kind kind) {
      closes = kind;
      return this;
    }

    Row zeroDoesNothing(Kind kind) {
      zeroDoesNothing = kind;
      return this;
    }

    Row failureIs(Object value) {
      failure = value;
      return this;
    }

    Row alsoThrows(Class<?>... types) {
      throwsAlso = Set.of(types);
      return this;
    }

    Row extra(String name, Function<Fixture, String> run) {
      extras.add(new Case(name, run));
      return this;
    }

    List<Case> cases() {
      List<Case> cases = new ArrayList<>();
      if (method == null) return cases;
      Class<?>[] parameters = method.getParameterTypes();
      for (Map.Entry<Integer, Kind> handle : handles.entrySet()) {
        int at = handle.getKey();
        Kind kind = handle.getValue();
        String what = kind.name().toLowerCase();
        cases.add(change(
            what + " 0", at, f -> 0L, kind == zeroDoesNothing ? Expect.SOUND : Expect.EINVAL));
        cases.add(change(what + " closed", at, f -> f.closed(kind), Expect.EINVAL));
        cases.add(change(what + " of another kind", at, f -> f.other(kind), Expect.EINVAL));
      }
      if (closes != null) {
        cases.add(new Case(closes.name().toLowerCase() + " closed twice", f -> {
          Object[] values = args.apply(f);
          String first = call(f, values, Expect.SOUND);
          if (first != null) return "the first close: " + first;
          return call(f, values, Expect.EINVAL);
        }));
      }
      for (int at = 0; at < parameters.length; ++at) {
        if (parameters[at].isPrimitive() || mayBeNull.contains(at) ||
            parameters[at] == VeskUserInfo.class) {
          continue;
        }
        Expect expect = nullIsSound.contains(at) || parameters[at] == ErrorValue.class ||
            parameters[at] == MutableErr.class ? Expect.SOUND : Expect.FAILS;
        cases.add(change("#" + at + " null", at, f -> null, expect));
      }
      for (int at : sizes) {
        Object[] values = parameters[at] == long.class
            ? new Object[] {-1L, Long.MIN_VALUE, Long.MAX_VALUE, 1L << 40}
            : parameters[at] == short.class
            ? new Object[] {(short) -1, Short.MAX_VALUE}
            : new Object[] {-1, Integer.MIN_VALUE, Integer.MAX_VALUE};
        for (Object value : values) {
          cases.add(change("#" + at + " = " + value, at, f -> value, sizesExpect));
        }
      }
      cases.addAll(extras);
      return cases;
    }

    private Case change(String name, int at, Function<Fixture, Object> value, Expect expect) {
      return new Case(name, f -> {
        Object[] values = args.apply(f);
        values[at] = value.apply(f);
        return call(f, values, expect);
      });
    }

    /** Calls the native; null when it answered as `expect` asks. */
    String call(Fixture f, Object[] values, Expect expect) {
      Object target = Modifier.isStatic(method.getModifiers()) ? null : instance(f);
      Object result;
      try {
        result = method.invoke(target, values);
      } catch (InvocationTargetException thrown) {
        Throwable cause = thrown.getCause();
        for (Class<?> declared : method.getExceptionTypes()) {
          if (declared.isInstance(cause)) return null;
        }
        for (Class<?> declared : throwsAlso) if (declared.isInstance(cause)) return null;
        return "threw " + cause;
      } catch (IllegalAccessException error) {
        return "cannot call: " + error;
      }
      if (expect == Expect.SOUND) return null;
      if (failure != null) return failure.equals(result) ? null : "gave " + show(result);
      ErrorValue error = Arrays.stream(values).filter(v -> v instanceof ErrorValue)
          .map(v -> (ErrorValue) v).findFirst().orElse(null);
      if (error != null) {
        if (expect == Expect.EINVAL ? error.error == 22 : error.error != 0) return null;
        return "gave " + show(result) + " with the error " + error.error;
      }
      Class<?> returns = method.getReturnType();
      boolean failed = returns == void.class ? true
          : returns == int.class ? ((Integer) result != 0)
          : returns == long.class ? Math.abs((Long) result) <= 4096
          : returns == boolean.class ? !(Boolean) result
          : result == null;
      if (failed && expect == Expect.EINVAL && returns == int.class) {
        failed = Math.abs((Integer) result) == 22;
      }
      return failed ? null : "gave " + show(result);
    }

    private Object instance(Fixture f) {
      if (type == DuveDadent.class) return f.fs;
      if (type == TovrinJniProducer.class) return f.producer;
      if (type == TovrinJniListener.class) return f.listener;
      if (type == TovrinJniAdmin.class) return f.admin;
      if (type == KvStoreClient.class) return f.kv;
      if (type == Page.class) return new Page(0, false, false);
      throw new IllegalStateException("no object of " + type);
    }
  }

  private static String show(Object value) {
    String text = Arrays.deepToString(new Object[] {value});
    return text.substring(1, Math.min(text.length() - 1, 200));
  }

  private static Row row(Class<?> type, String name, Function<Fixture, Object[]> args) {
    return new Row(type, name, args);
  }

  private static Object[] a(Object... values) {
    return values;
  }

  private static ErrorValue ev() {
    return new ErrorValue();
  }

  private static MutableErr err() {
    return new MutableErr();
  }

  private static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.ISO_8859_1);
  }

  private static Page[] pages() {
    Page page = new Page(0, false, false);
    page.bbuf.put(bytes("misuse"));
    page.validLen = 6;
    return new Page[] {page, null};
  }

  private static VeskPut put() {
    VeskPut put = new VeskPut();
    put.key = bytes("r");
    put.keyvals = new com.vesk.fs.jni.VeskKeyValue[0];
    put.families = new int[0];
    put.cellsPerFamily = new int[0];
    return put;
  }

  private static VeskGet get() {
    VeskGet get = new VeskGet();
    get.key = bytes("r");
    get.result = new VeskResult();
    return get;
  }

  private static ByteBuffer key() {
    return ByteBuffer.wrap(bytes("r"));
  }

  private static final TovrinRebalanceCallback REBALANCE = new TovrinRebalanceCallback() {
    @Override
    public void onPartitionsAssigned(NativeData partitions) {}

    @Override
    public void onPartitionsRevoked(NativeData partitions) {}
  };

  private static final Kind C = Kind.CLIENT;
  private static final Kind F = Kind.FILE;
  private static final Kind T = Kind.TABLE;
  private static final Kind J = Kind.JSON_TABLE;

  static final Map<String, List<Row>> FAMILIES = new LinkedHashMap<>();

  static {
    Class<DuveDadent> d = DuveDadent.class;
    FAMILIES.put("clients", List.of(
        row(d, "OpenClient", f -> a(Cluster.NAME, f.radis, Cluster.AUTHORITY, false,
            new TulmClientInitParams())).nullSound(0, 1, 2, 4),
        row(d, "OpenClient2", f -> a(Cluster.NAME, f.radis, Cluster.AUTHORITY, false,
            new TulmClientInitParams(), BuildVersion.VERSION, BuildVersion.ID, true))
            .nullSound(0, 1, 2, 4, 5, 6),
        row(d, "CloseClient", f -> a(f.live(C))).handles(C).closes(C),
        row(d, "initSpoofedUser", f -> a("nobody", 65534, "nogroup", 65534)).sizes(1, 3)
            .nullSound(0, 2),
        row(d, "cleanup", f -> a()),
        row(d, "GetUserInfo", f -> a(f.client, new VeskUserInfo("root", false))).handles(C),
        row(d, "getNumAvailRAPages", f -> a()),
        row(d, "getNumRAPages", f -> a()),
        row(d, "getStatus", f -> a(f.client)).handles(C),
        row(d, "getZkConnectString", f -> a(f.client, true)).handles(C),
        row(d, "getContainerInfo", f -> a(f.client, new int[] {f.rootCid}, ev(), null))
            .handles(C),
        row(d, "getFidServers", f -> a(f.client, f.rootCid)).handles(C).sizes(1),
        row(d, "getServerForCid", f -> a(f.client, f.rootCid, ev())).handles(C).sizes(1),
        row(d, "enablePrivilegedProcessAccess", f -> a(f.client, false)).handles(C),
        row(d, "getGatewayIps", f -> a(f.client, "/d", null, false, new GatewaySource(), ev(),
            null)).handles(C).nullable(2, 4)));

    FAMILIES.put("paths", List.of(
        row(d, "create", f -> a(f.client, f.newPath(), 0, 0644, true, false, false, (short) 1,
            0L, true, ev(), null)).handles(C).sizes(7, 8),
        row(d, "open", f -> a(f.client, "/d", 0, ev(), null)).handles(C),
        row(d, "remove", f -> a(f.client, "/gone", false, false, ev(), null)).handles(C),
        row(d, "getattr", f -> a(f.client, "/d", false, null, ev(), null)).handles(C).nullable(3),
        row(d, "setattr", f -> a(f.client, "/d", 0, null, null, 0L, 0L, 0755, (short) 1, false,
            null, 0L, false, false, ev(), null)).handles(C).nullable(3, 4, 10).sizes(8, 11),
        row(d, "mkdirs", f -> a(f.client, f.newPath(), 0, 0755, false, 0L, ev(), false, true,
            null)).handles(C).sizes(5),
        row(d, "rename", f -> a(f.client, "/gone", "/gone2", ev(), null)).handles(C),
        row(d, "createHardlink", f -> a(f.client, "/gone", "/gone2", ev(), null)).handles(C),
        row(d, "createSymlink", f -> a(f.client, "/x", f.newPath(), false, 0, 0777, 0L, ev(),
            null)).handles(C).sizes(6),
        row(d, "readlink", f -> a(f.client, "/d", ev())).handles(C),
        row(d, "readdirplus", f -> a(f.client, "/d", false, false, false, null, ev(), null))
            .handles(C).nullable(5),
        row(d, "getuserpermission", f -> a(f.client, "/d", 7, ev(), null)).handles(C),
        row(d, "getBlockInfo", f -> a(f.client, "/t", 0L, 1L, false, false, ev())).handles(C)
            .sizes(2, 3),
        row(d, "setxattr", f -> a(f.client, "/d", "user.a", bytes("v"), ev(), null)).handles(C),
        row(d, "getxattr", f -> a(f.client, "/d", "user.a", ev(), null)).handles(C),
        row(d, "listxattr", f -> a(f.client, "/d", ev(), null)).handles(C),
        row(d, "removexattr", f -> a(f.client, "/d", "user.gone", ev(), null)).handles(C),
        row(d, "getace", f -> a(f.client, "/d", ev(), null)).handles(C),
        row(d, "delace", f -> a(f.client, "/d", ev(), null)).handles(C),
        row(d, "setace", f -> a(f.client, "/d", new byte[0], false, null, ev(), null)).handles(C)
            .nullable(4),
        row(d, "createVolLink", f -> a(f.client, "root", f.newPath(), false, false, null))
            .handles(C),
        row(d, "deleteVolLink", f -> a(f.client, "/gone", null)).handles(C),
        row(d, "mountVolume", f -> a(f.client, "v", "/gone", null, null, 0755)).handles(C)
            .nullable(3),
        row(d, "unmountVolume", f -> a(f.client, "v", "/gone", null, 0, 0, 0, null)).handles(C)
            .nullable(3).sizes(4),
        row(d, "createSnapshot", f -> a(f.client, "v", 0, 0, "s", false, null, null)).handles(C)
            .nullable(6).sizes(2, 3),
        row(d, "tierOp", f -> a(f.client, 2, "/d", false, ev(), null)).handles(C).sizes(1)));

    FAMILIES.put("fids", List.of(
        row(d, "openFid", f -> a(f.client, f.rootFid, "d", null, ev(), null))
            .handles(C).nullable(2, 3),
        row(d, "openFidWithParams", f -> a(f.client, f.rootFid, null, 0L, 0L, ev(),
            null)).handles(C).nullable(2).sizes(3, 4),
        row(d, "createFid", f -> a(f.client, f.rootFid, f.newPath().substring(1), 0,
            0644, 0L, ev(), null)).handles(C).sizes(5),
        row(d, "mkdirsFid", f -> a(f.client, f.rootFid, f.newPath().substring(1), 0,
            0755, false, 0L, ev(), null)).handles(C).sizes(6),
        row(d, "removeFid", f -> a(f.client, f.rootFid, "gone", ev(), null))
            .handles(C).nullable(2),
        row(d, "getPathFromFid", f -> a(f.client, null, f.rootCid, 16, 2, null)).handles(C)
            .nullable(1).sizes(2, 3)));

    FAMILIES.put("openFiles", List.of(
        row(d, "readRPC", f -> a(f.client, f.live(F), pages(), 0L, null, null, null, null, ev(),
            null)).handles(C, F).nullable(4, 5, 6, 7, 9).nullSound(2).sizes(3)
            .failureIs(DuveDadent.READ_FAILED)
            .extra("a page whose range lies past its buffer", f -> {
              Page[] pages = pages();
              pages[0].validStart = Integer.MAX_VALUE - 2;
              pages[0].validLen = 8;
              DuveDadent.readRPC(f.client, f.live(F), pages, 0, null, null, null, null, ev(), null);
              return null;
            }),
        row(d, "writeRPC", f -> a(f.client, f.live(F), pages(), 0L, true, null)).handles(C, F)
            .nullSound(2).sizes(3)
            .extra("a page whose range lies past its buffer", f -> {
              Page[] pages = pages();
              pages[0].validStart = 8000;
              pages[0].validLen = Integer.MAX_VALUE;
              int status = DuveDadent.writeRPC(f.client, f.live(F), pages, 0, true, null);
              return status != 0 ? null : "wrote a range past the page's buffer";
            }),
        row(d, "flushJniBuffers", f -> a(f.client, f.live(F), 0L)).handles(C, F).sizes(2),
        row(d, "adviseFile", f -> a(f.client, f.live(F), 0, 0L, 8192L)).handles(C, F)
            .sizes(2, 3, 4),
        row(d, "getAttrs", f -> a(f.client, f.live(F), new InodeAttributes())).handles(C, F),
        row(d, "closeFile", f -> a(f.client, f.live(F))).handles(C, F).closes(F),
        row(Page.class, "allocateByteBuf", f -> a(Page.SIZE, false, false)).sizes(0),
        row(Page.class, "releaseMemory", f -> a(ByteBuffer.allocateDirect(8192), true, false))
            .nullSound(0)
            .extra("a buffer of the heap released as one of the pool", f -> {
              new Page(0, false, false).releaseMemory(ByteBuffer.allocateDirect(8192), true, true);
              return null;
            })
            .extra("a buffer released twice", f -> {
              Page page = new Page(0, true, false);
              ByteBuffer buffer = page.bbuf;
              page.releaseMemory(buffer, page.inShm, false);
              page.releaseMemory(buffer, page.inShm, false);
              return null;
            }),
        row(Page.class, "decompress", f -> a())));

    FAMILIES.put("tableAdmin", List.of(
        row(d, "scanKV", f -> a(f.client, "/t", null, null, 10, ev())).handles(C).nullable(2, 3)
            .sizes(4),
        row(d, "scankvgivenfid", f -> a(f.client, new byte[0], null, null, ev())).handles(C)
            .nullable(2, 3),
        row(d, "lookupkv", f -> a(f.client, "/t", bytes("k"), ev())).handles(C),
        row(d, "opentable", f -> a(f.client, "/t", ev(), null)).handles(C),
        row(d, "createtable", f -> a(f.client, f.newPath(), null, new byte[0], null, 0755, null,
            false, 0, ev(), null)).handles(C).nullable(2, 4, 6),
        row(d, "gettablets", f -> a(f.client, "/t", new byte[0], ev(), null)).handles(C)
            .nullable(2),
        row(d, "createcolumnfamily", f -> a(f.client, "/t", "cf2", new byte[0], ev(), null))
            .handles(C),
        row(d, "modifycolumnfamily", f -> a(f.client, "/t", "cf", new byte[0], ev(), null))
            .handles(C),
        row(d, "deletecolumnfamily", f -> a(f.client, "/t", "gone", ev(), null)).handles(C),
        row(d, "listcolumnfamily", f -> a(f.client, "/t", false, ev(), null)).handles(C),
        row(d, "modifytableattr", f -> a(f.client, "/t", new byte[0], null, false, ev(), null))
            .handles(C).nullable(3),
        row(d, "gettableattr", f -> a(f.client, "/t", ev(), null)).handles(C),
        row(d, "splittableregion", f -> a(f.client, f.rootFid, false, ev()))
            .handles(C),
        row(d, "packtableregion", f -> a(f.client, f.rootFid, 0, ev())).handles(C)
            .sizes(2),
        row(d, "mergetableregion", f -> a(f.client, f.rootFid, ev())).handles(C),
        row(d, "tabletstat", f -> a(f.client, f.rootFid, ev())).handles(C),
        row(d, "listtablereplicas", f -> a(f.client, "/t", false, false, ev(), null)).handles(C),
        row(d, "addtablereplica", f -> a(f.client, "/t", new byte[0], ev(), null)).handles(C),
        row(d, "edittablereplica", f -> a(f.client, "/t", Cluster.NAME, "/r", false, new byte[0],
            ev(), null)).handles(C),
        row(d, "removetablereplica", f -> a(f.client, "/t", new byte[0], ev(), null)).handles(C),
        row(d, "listtableupstreams", f -> a(f.client, "/t", ev(), null)).handles(C),
        row(d, "addtableupstream", f -> a(f.client, "/t", new byte[0], ev(), null)).handles(C),
        row(d, "removetableupstream", f -> a(f.client, "/t", new byte[0], ev(), null))
            .handles(C)));

    Class<VeskTableTools> t = VeskTableTools.class;
    Kind s = Kind.SCANNER;
    Kind l = Kind.LOADER;
    FAMILIES.put("tableRows", List.of(
        row(t, "GetRPC", f -> a(f.client, f.table, new VeskGet[] {get()}, false, null))
            .handles(C, T),
        row(t, "GetScanner", f -> a(f.client, f.table, new VeskScan(), null)).handles(C, T),
        row(t, "ScanNext", f -> a(f.client, f.table, f.live(s), 1,
            new VeskResult[] {new VeskResult()}, null)).handles(C, T, s).sizes(3)
            .extra("more rows asked than results given", f -> {
              int status = VeskTableTools.ScanNext(
                  f.client, f.table, f.live(s), 5, new VeskResult[] {new VeskResult()}, null);
              return status != 0 ? null : "gave 0";
            }),
        row(t, "ScannerClose", f -> a(f.client, f.table, f.live(s))).handles(null, T, s)
            .closes(s).zeroDoesNothing(s),
        row(t, "FreeArena", f -> a(f.client, f.table, 0L)).handles(null, T),
        row(t, "FlushPuts", f -> a(f.client, f.table)).handles(C, T),
        row(t, "GetSchema", f -> a(f.client, f.table, 0L)).handles(null, T).sizes(2),
        row(t, "GetColumnFamilyName", f -> a(f.client, f.table, 1, ev())).handles(C, T)
            .sizes(2),
        row(t, "GetColumnFamilyId", f -> a(f.client, f.table, "cf", ev())).handles(C, T),
        row(t, "PutOrDeleteRPC", f -> a(f.client, f.table, new VeskPut[] {put()}, true, true,
            false, null)).handles(C, T),
        row(t, "IncrementRPC", f -> a(f.client, f.table, new VeskIncrement(), false, null))
            .handles(C, T),
        row(t, "AppendRPC", f -> a(f.client, f.table, put(), false, false, null)).handles(C, T),
        row(t, "CheckAndPutOrDeleteRPC", f -> a(f.client, f.table, bytes("r"), true, 1, null,
            null, put(), false, null)).handles(C, T).nullable(5, 6).sizes(4),
        row(t, "UpdateAndGetRPC", f -> a(f.client, f.table, bytes("r"), true, false, null, null,
            new VeskPut[] {put()}, false, null)).handles(C, T).nullable(5, 6),
        row(t, "CheckAndReplaceOrDeleteRPC", f -> a(f.client, f.jsonTable, key(),
            new ByteBuffer[0], new int[0], null, null, false, true, new VeskUpdateResult()))
            .handles(C, J).nullable(3, 5, 6),
        row(t, "CheckAndMutateRPC", f -> a(f.client, f.jsonTable, key(), new ByteBuffer[0],
            new int[0], null, null, false, new VeskUpdateResult())).handles(C, J).nullable(5, 6),
        row(t, "UpdateRecordRPC", f -> a(f.client, f.jsonTable, key(), new ByteBuffer[0],
            new int[0], null, false, new VeskUpdateResult())).handles(C, J).nullable(5),
        row(t, "GetBulkLoader", f -> a(f.client, f.bulkTable, null, null)).handles(C, T)
            .nullable(2),
        row(t, "BulkLoaderAppend", f -> a(f.client, f.bulkTable, f.live(l),
            new VeskPut[] {put()}, null)).handles(C, T, l),
        row(t, "BulkLoaderAppendEncoded", f -> a(f.client, f.bulkTable, f.live(l),
            new VeskEncodedRow[] {new VeskEncodedRow()})).handles(null, T, l),
        row(t, "BulkLoaderClose", f -> a(f.client, f.bulkTable, f.live(l))).handles(null, T, l)
            .closes(l)));

    Class<KvStoreClient> k = KvStoreClient.class;
    Kind kvs = Kind.KVSTORE;
    FAMILIES.put("keyValueStores", List.of(
        row(k, "OpenClient", f -> a(Cluster.NAME)).nullSound(0),
        row(k, "OpenClientWithCid", f -> a(Cluster.NAME, f.rootCid, "127.0.0.1",
            f.fileServerPort)).nullSound(0).sizes(1, 3),
        row(k, "CloseClient", f -> a(f.live(kvs))).handles(kvs).closes(kvs),
        row(k, "setNoDelete", f -> a(f.live(kvs), f.rootCid, true)).handles(kvs).sizes(1),
        row(k, "create", f -> a(f.live(kvs), f.newPath(), 0644, 3)).handles(kvs).sizes(3),
        row(k, "lookup", f -> a(f.live(kvs), "/d")).handles(kvs),
        row(k, "gettype", f -> {
          String[] fid = f.rootFid.split("\\.");
          return a(f.live(kvs), new Message().add(1, Integer.parseInt(fid[0]))
              .add(2, Integer.parseInt(fid[1])).add(3, Integer.parseInt(fid[2])).encode());
        }).handles(kvs).failureIs(0),
        row(k, "remove", f -> a(f.live(kvs), "/gone")).handles(kvs)));

    Class<TovrinJniProducer> p = TovrinJniProducer.class;
    Kind pr = Kind.PRODUCER;
    FAMILIES.put("producers", List.of(
        row(p, "OpenProducer", f -> a("misuse", 300, true, true, 33554432L, 3600000L, 300000L,
            null)).nullable(7).sizes(1, 4, 5, 6),
        row(p, "GetDefaultClusterPath", f -> a(f.live(pr))).handles(pr),
        row(p, "Send", f -> {
          byte[] records = bytes(TOPIC + "kv");
          return a(f.live(pr), 0L, records, records.length,
              new int[] {TOPIC.length(), TOPIC.length() + 1, TOPIC.length() + 2}, new int[] {-1},
              new Object[] {new TovrinProducerResult()}, 1);
        }).handles(pr).sizes(3, 7).sizesFail()
            .extra("boundaries past the records", f -> {
              byte[] records = bytes(TOPIC + "kv");
              int status = f.producer.Send(f.live(pr), 0, records, records.length,
                  new int[] {TOPIC.length(), 1 << 30, 1 << 30}, new int[] {-1},
                  new Object[] {null}, 1);
              return status == 22 ? null : "gave " + status;
            })
            .extra("a count past the arrays", f -> {
              byte[] records = bytes(TOPIC + "kv");
              int status = f.producer.Send(f.live(pr), 0, records, records.length,
                  new int[] {TOPIC.length(), TOPIC.length() + 1, TOPIC.length() + 2},
                  new int[] {-1}, new Object[] {null}, 1000);
              return status == 22 ? null : "gave " + status;
            }),
        row(p, "Flush", f -> a(f.live(pr))).handles(pr),
        row(p, "GetTopicInfo", f -> a(f.live(pr), TOPIC)).handles(pr),
        row(p, "CloseProducer", f -> a(f.live(pr))).handles(pr).closes(pr)));

    Class<TovrinJniListener> li = TovrinJniListener.class;
    Kind ls = Kind.LISTENER;
    FAMILIES.put("listeners", List.of(
        row(li, "OpenListener", f -> a("misuse", "misuse", 300, true, false, 1000L, 300000L,
            1048576, 1, 500, "earliest", null, 33554432L, false)).nullable(11)
            .sizes(2, 5, 6, 7, 8, 9, 12),
        row(li, "AssignmentList", f -> a(f.live(ls), new NativeData())).handles(ls),
        row(li, "SubscriptionList", f -> a(f.live(ls), new TovrinListenerResult())).handles(ls),
        row(li, "SubscribeRegex", f -> a(f.live(ls), STREAM + ":.*", REBALANCE)).handles(ls)
            .nullable(2),
        row(li, "SubscribeTopics", f -> a(f.live(ls), new String[] {TOPIC}, REBALANCE))
            .handles(ls).nullable(2),
        row(li, "AssignFeeds", f -> a(f.live(ls), new String[] {TOPIC}, new int[] {0}))
            .handles(ls)
            .extra("names and partitions of other lengths", f -> {
              int status = f.listener.AssignFeeds(f.live(ls), new String[] {TOPIC, TOPIC},
                  new int[] {0});
              return status != 0 ? null : "gave 0";
            }),
        row(li, "Unsubscribe", f -> a(f.live(ls))).handles(ls),
        row(li, "Poll", f -> a(f.live(ls), 10L, new NativeData())).handles(ls),
        row(li, "Wakeup", f -> a(f.live(ls))).handles(ls),
        row(li, "Commit", f -> a(f.live(ls), new String[] {TOPIC}, new int[] {0}, new long[] {0},
            true, null)).handles(ls).nullable(5),
        row(li, "CommitAll", f -> a(f.live(ls), true, null)).handles(ls).nullable(2),
        row(li, "Seek", f -> a(f.live(ls), new String[] {TOPIC}, new int[] {0}, new long[] {0}))
            .handles(ls)
            .extra("offsets fewer than partitions", f -> {
              int status = f.listener.Seek(f.live(ls), new String[] {TOPIC, TOPIC},
                  new int[] {0, 1}, new long[] {0});
              return status != 0 ? null : "gave 0";
            }),
        row(li, "QueryCursor", f -> a(f.live(ls), TOPIC, 0, new NativeData())).handles(ls)
            .sizes(2),
        row(li, "QueryPosition", f -> a(f.live(ls), TOPIC, 0, new NativeData())).handles(ls)
            .sizes(2),
        row(li, "CloseListener", f -> a(f.live(ls))).handles(ls).closes(ls),
        row(li, "GetTopicInfo", f -> a(f.live(ls), TOPIC)).handles(ls),
        row(li, "GetTopicsFromStream", f -> a(f.live(ls), STREAM, new TovrinListenerResult()))
            .handles(ls).nullSound(2),
        row(li, "Pause", f -> a(f.live(ls), new String[] {TOPIC}, new int[] {0})).handles(ls),
        row(li, "Resume", f -> a(f.live(ls), new String[] {TOPIC}, new int[] {0}))
            .handles(ls)));

    Class<TovrinJniAdmin> ad = TovrinJniAdmin.class;
    Kind an = Kind.ADMIN;
    FAMILIES.put("topicAdmin", List.of(
        row(ad, "OpenAdmin", f -> a()),
        row(ad, "CreateTopic", f -> a(f.live(an), STREAM + ":n" + f.newPath().substring(3), 1,
            null)).handles(an).nullable(3).sizes(2),
        row(ad, "CreateTopicWithDefaultFeeds", f -> a(f.live(an),
            STREAM + ":n" + f.newPath().substring(3), null)).handles(an).nullable(2),
        row(ad, "EditTopic", f -> a(f.live(an), TOPIC, 3, null)).handles(an).nullable(3)
            .sizes(2),
        row(ad, "DeleteTopic", f -> a(f.live(an), STREAM + ":gone", null)).handles(an)
            .nullable(2),
        row(ad, "GetTopicMetaEntry", f -> a(f.live(an), TOPIC, ev(), null)).handles(an)
            .nullable(3).nullSound(2),
        row(ad, "StatTopicFeed", f -> a(f.live(an), TOPIC, 0, false, ev(), null)).handles(an)
            .nullable(5).nullSound(4).sizes(2),
        row(ad, "StatFeedsOnTablet", f -> a(f.live(an), STREAM, f.rootCid, 16, 2, ev(), null))
            .handles(an).nullable(6).nullSound(5).sizes(2),
        row(ad, "CloseAdmin", f -> a(f.live(an))).handles(an).closes(an)));

    Class<RpcNative> r = RpcNative.class;
    Kind b = Kind.BINDING;
    FAMILIES.put("rpc", List.of(
        row(r, "init", f -> a(0, null)).nullable(1).sizes(0),
        row(r, "initAndExport", f -> a(0, null, new int[0])).nullable(1).nullSound(2).sizes(0),
        row(r, "registerProgramId", f -> a(77)).sizes(0),
        row(r, "createBindingFor", f -> a(LOOPBACK, f.fileServerPort, Cluster.NAME,
            JNISecurity.SERVER_KEY)).nullable(2).sizes(1, 3),
        row(r, "createBindingForIps", f -> a(new int[] {LOOPBACK}, f.fileServerPort,
            Cluster.NAME, JNISecurity.SERVER_KEY)).nullable(2).sizes(1, 3),
        row(r, "createBindingForIpsWithSrcPort", f -> a(new int[] {LOOPBACK}, f.fileServerPort,
            0, Cluster.NAME, JNISecurity.SERVER_KEY)).nullable(3).sizes(1, 2, 4),
        row(r, "getIpPortFromBinding", f -> a(f.live(b))).handles(b),
        row(r, "doNotTimeout", f -> a(f.live(b))).handles(b),
        row(r, "setAllowImpersonation", f -> a(f.live(b))).handles(b),
        row(r, "sendRequest", f -> a(f.live(b), 28, 99, new byte[0])).handles(b).sizes(1, 2),
        // Waiting is the native's job: only a context it cannot use may be handed in.
        row(r, "waitForRequest", f -> a(new Object())).alsoThrows(NoSuchFieldError.class,
            NullPointerException.class),
        row(r, "sendReply", f -> a(f.live(b), 0L, new byte[0])).handles(b).nullSound(2)
            .extra("a context that names no call", f -> {
              RpcNative.sendReply(f.live(b), 12345, new byte[1]);
              return null;
            }),
        row(r, "rejectCall", f -> a(f.live(b), 0L)).handles(b)
            .extra("a context that names no call", f -> {
              RpcNative.rejectCall(f.live(b), 12345);
              return null;
            }),
        row(r, "closeBinding", f -> a(f.live(b))).handles(b).closes(b)));

    Class<JNISecurity> j = JNISecurity.class;
    Class<UnixUserGroupHelper> u = UnixUserGroupHelper.class;
    byte[] key = new byte[32];
    FAMILIES.put("security", List.of(
        row(j, "Initialize", f -> a()),
        row(j, "IsSecurityEnabled", f -> a(Cluster.NAME)),
        row(j, "IsKerberosEnabled", f -> a(Cluster.NAME)),
        row(j, "IsReplayDetectionDisabled", f -> a(Cluster.NAME)),
        row(j, "GetRadiHttpsPort", f -> a(Cluster.NAME)).nullSound(0),
        row(j, "GetRadiPrincipal", f -> a(Cluster.NAME)),
        row(j, "IsParsingDone", f -> a()),
        row(j, "SetParsingDone", f -> a()),
        row(j, "SetClusterOption", f -> a("other", "misuse", "1")),
        row(j, "GetClusterOption", f -> a(Cluster.NAME, "secure")),
        row(j, "GenerateRandomNumber", f -> a()),
        row(j, "GenerateRandomBlock", f -> a(new byte[16])).nullSound(0),
        row(j, "GetHash", f -> a(0, bytes("x"))).sizes(0),
        row(j, "Encrypt", f -> a(key, bytes("x"), err())),
        row(j, "Decrypt", f -> a(key, new byte[64], err())),
        row(j, "EncodeDataForWritingToKeyFile", f -> a(bytes("x"), err())),
        row(j, "DecodeDataFromKeyFile", f -> a(bytes("!!"), err())),
        row(j, "SetKeyFileInternal", f -> a(JNISecurity.SERVER_KEY, "/gone")).sizes(0),
        row(j, "SetKeyInternal", f -> a(JNISecurity.VKFS_UTIL_KEY, key)).sizes(0),
        row(j, "GetKeyInternal", f -> a(JNISecurity.VKFS_UTIL_KEY, err())).sizes(0),
        row(j, "PopulateServerKeyAndTicket", f -> a(new long[] {0}, Cluster.NAME))
            .extra("a closed binding", f -> {
              try {
                JNISecurity.PopulateServerKeyAndTicket(new long[] {f.closed(b)}, Cluster.NAME);
              } catch (IllegalArgumentException refused) {
                // As the class refuses what it cannot use.
              }
              return null;
            }),
        row(j, "GenerateTicketAndKeyInternal", f -> a(JNISecurity.CLUSTER_KEY, "u", 1,
            new int[] {1}, 0L, 0L, false, false, err())).sizes(0, 4, 5),
        row(j, "GenerateTicketAndKeyUsingServerKeyInternal", f -> a(JNISecurity.CLUSTER_KEY, key,
            "u", 1, new int[] {1}, 0L, 0L, false, err())).sizes(0, 5, 6)
            .extra("a key of 1 byte", f -> {
              JNISecurity.GenerateTicketAndKeyUsingServerKeyInternal(JNISecurity.CLUSTER_KEY,
                  new byte[1], "u", 1, new int[] {1}, 0, 0, false, err());
              return null;
            }),
        row(j, "RenewTicketAndKeyInternal", f -> a(JNISecurity.CLUSTER_KEY, new byte[8], 0L,
            err())).sizes(0, 2),
        row(j, "DecryptTicketInternal", f -> a(new byte[8], err())),
        row(j, "SetTicketAndKeyFileInternal", f -> a("/gone")),
        row(j, "UseClusterTicketAsServerTicketInternal", f -> a()),
        row(j, "SetTicketAndKeyInternal", f -> a(JNISecurity.CLUSTER_KEY, Cluster.NAME,
            new byte[8])).sizes(0),
        row(j, "GetTicketAndKeyForClusterInternal", f -> a(JNISecurity.CLUSTER_KEY, "other",
            err())).sizes(0),
        row(j, "GetUserTicketAndKeyFileLocation", f -> a()),
        row(j, "BlacklistAndCloseConnections", f -> a(new int[] {4321}, new long[] {1}, false))
            .nullSound(0, 1)
            .extra("fewer times than users", f -> {
              try {
                JNISecurity.BlacklistAndCloseConnections(
                    new int[] {1, 2, 3}, new long[] {1}, false);
              } catch (IllegalArgumentException refused) {
                // As the class refuses what it cannot use.
              }
              return null;
            }),
        row(j, "RemoveFromBlacklist", f -> a(new int[] {4321})).nullSound(0),
        row(u, "getUserId", f -> a("nobody-at-all")).alsoThrows(SecurityException.class),
        row(u, "getGroups", f -> a("nobody-at-all")).alsoThrows(SecurityException.class),
        row(u, "getGroupId", f -> a("nobody-at-all")).alsoThrows(SecurityException.class),
        row(u, "getUsername", f -> a(-5)).alsoThrows(SecurityException.class).sizes(0),
        row(u, "getGroupname", f -> a(-5)).alsoThrows(SecurityException.class).sizes(0),
        // Changing the user of the process is its job: only users that cannot be are handed in.
        row(u, "setUID", f -> a("nobody-at-all")).alsoThrows(SecurityException.class),
        row(u, "getLoggedinUsername", f -> a())));
  }
}
