import static support.Check.expectEq;
import static support.Check.expectThrows;
import static support.Check.expectTraced;
import static support.Errno.EINVAL;

import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.ErrorValue;
import com.vesk.fs.jni.InodeAttributes;
import com.vesk.fs.jni.Page;
import com.vesk.fs.jni.RpcNative;
import com.vesk.fs.jni.VeskEncodedRow;
import com.vesk.fs.jni.VeskGet;
import com.vesk.fs.jni.VeskIncrement;
import com.vesk.fs.jni.VeskPut;
import com.vesk.fs.jni.VeskResult;
import com.vesk.fs.jni.VeskScan;
import com.vesk.fs.jni.VeskTableTools;
import com.vesk.kvstore.KvStoreClient;
import com.vesk.security.JNISecurity;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.function.LongBinaryOperator;
import java.util.regex.Pattern;
import support.Cluster;
import support.TableFixture;
import support.Test;

/**
 * Handles that Java hands back wrong: zero, closed, closed twice, of another kind, or of a closed
 * client. Every native refuses them in its own error form, and reads nothing behind them.
 */
final class HandlesTest extends TableFixture {
  private static final long READ_FAILED = Integer.MAX_VALUE;
  private static final int ECHILD = 10;

  private final int cf;
  private final long table;
  private final long file;

  HandlesTest() {
    cluster.tell("table", "/t", "family=cf");
    table = openTable("/t");
    cf = familyId(table, "cf");
    file = fs.create(client, "/f", 0, 0644, true, false, false, (short) 1, 65536, true, fresh(),
        null);
    expectEq(status.error, 0);
  }

  /** A native called with a client and a handle, and what it answers when either is refused. */
  private record Native(String name, LongBinaryOperator call, long refused) {}

  private VeskPut[] puts() {
    return new VeskPut[] {put("r", PUT, cf, cell("q", "v", 1))};
  }

  private List<Native> tableNatives() {
    return List.of(
        new Native("PutOrDeleteRPC",
            (c, t) -> VeskTableTools.PutOrDeleteRPC(c, t, puts(), true, true, false, null), EINVAL),
        new Native("GetRPC",
            (c, t) -> VeskTableTools.GetRPC(c, t, new VeskGet[] {get("r")}, false, null), -EINVAL),
        new Native("FlushPuts", VeskTableTools::FlushPuts, -EINVAL),
        new Native("IncrementRPC",
            (c, t) -> VeskTableTools.IncrementRPC(c, t, new VeskIncrement(), false, null), -EINVAL),
        new Native("AppendRPC",
            (c, t) -> VeskTableTools.AppendRPC(c, t, puts()[0], false, false, null), -EINVAL),
        new Native("GetScanner", (c, t) -> VeskTableTools.GetScanner(c, t, new VeskScan(), null), 0),
        new Native("GetBulkLoader", (c, t) -> VeskTableTools.GetBulkLoader(c, t, null, null), 0),
        new Native("GetColumnFamilyId",
            (c, t) -> VeskTableTools.GetColumnFamilyId(c, t, "cf", fresh()) * 1000 + status.error,
            EINVAL));
  }

  private List<Native> fileNatives() {
    Page[] pages = {new Page(0, false, false)};
    return List.of(
        new Native("writeRPC", (c, f) -> DuveDadent.writeRPC(c, f, pages, 0, true, null), -EINVAL),
        new Native("flushJniBuffers", (c, f) -> DuveDadent.flushJniBuffers(c, f, 0), EINVAL),
        new Native("adviseFile", (c, f) -> DuveDadent.adviseFile(c, f, 0, 0, 10), EINVAL),
        new Native("getAttrs", (c, f) -> DuveDadent.getAttrs(c, f, new InodeAttributes()), -1),
        new Native("readRPC", (c, f) -> DuveDadent.readRPC(c, f, pages, 0, null, null, null, null,
            fresh(), null), READ_FAILED));
  }

  private static void expectAnswers(String what, List<Native> natives, long client, long handle) {
    for (Native n : natives) {
      String which = n.name + " with " + what;
      expectEq(Arrays.asList(which, n.call.applyAsLong(client, handle)),
          Arrays.asList(which, n.refused));
    }
  }

  @Test
  void zeroHandlesAndHandlesOfAnotherKindAreRefused() throws Exception {
    expectAnswers("client 0", tableNatives(), 0, table);
    expectAnswers("table 0", tableNatives(), client, 0);
    expectAnswers("a client for a table", tableNatives(), client, client);
    expectAnswers("a table for a client", tableNatives(), table, table);
    // flushJniBuffers and getAttrs take no client.
    List<Native> withClient = fileNatives().stream()
        .filter(n -> !n.name.equals("flushJniBuffers") && !n.name.equals("getAttrs"))
        .toList();
    expectAnswers("client 0", withClient, 0, file);
    expectAnswers("file 0", fileNatives().subList(0, 4), client, 0);
    expectAnswers("a client for a file", fileNatives(), client, client);
    for (long binding : new long[] {0, client}) {
      expectThrows(IllegalArgumentException.class,
          () -> JNISecurity.PopulateServerKeyAndTicket(new long[] {binding}, Cluster.NAME));
    }
    expectTraced("PutOrDeleteRPC: the client handle is null");
    expectTraced("writeRPC: the file handle is a client, not a file");
    expectTraced("getAttrs: null inode (getAttrs: the file handle is null)");
    expectEq(rows("/t"), List.of());
  }

  @Test
  void closedHandlesAreRefusedAndASecondCloseToo() throws Exception {
    // A table opened twice is one inode, whose first close leaves the second open.
    expectEq(DuveDadent.closeFile(client, openTable("/t")), 0);
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, puts(), true, true, false, null), 0);
    expectEq(DuveDadent.closeFile(client, table), 0);
    expectEq(DuveDadent.closeFile(client, table), EINVAL);
    expectAnswers("a closed table", tableNatives(), client, table);

    expectEq(DuveDadent.closeFile(client, file), 0);
    expectEq(DuveDadent.closeFile(client, file), EINVAL);
    expectAnswers("a closed file", fileNatives(), client, file);
    expectTraced("closeFile: the file handle is not a live handle");
    expectEq(rows("/t").size(), 1);
  }

  @Test
  void loadersScannersAndArenasAreRefusedOnceClosed() throws Exception {
    long loader = VeskTableTools.GetBulkLoader(client, table, null, null);
    long scanner = VeskTableTools.GetScanner(client, table, new VeskScan(), null);
    VeskResult[] results = {new VeskResult()};
    // Neither is the other.
    expectEq(VeskTableTools.BulkLoaderAppend(client, table, scanner, puts(), null), EINVAL);
    expectEq(VeskTableTools.ScanNext(client, table, loader, 1, results, null), -EINVAL);
    expectEq(VeskTableTools.BulkLoaderClose(client, table, scanner), EINVAL);
    expectEq(VeskTableTools.ScannerClose(client, table, loader), -EINVAL);
    expectEq(VeskTableTools.BulkLoaderAppend(client, table, 0, puts(), null), EINVAL);
    expectEq(VeskTableTools.BulkLoaderAppend(client, table, loader, puts(), null), 0);

    expectEq(VeskTableTools.BulkLoaderClose(client, table, loader), 0);
    expectEq(VeskTableTools.BulkLoaderClose(client, table, loader), EINVAL);
    expectEq(VeskTableTools.BulkLoaderAppend(client, table, loader, puts(), null), EINVAL);
    expectEq(VeskTableTools.BulkLoaderAppendEncoded(
                 client, table, loader, new VeskEncodedRow[] {new VeskEncodedRow()}),
        EINVAL);
    expectEq(VeskTableTools.ScannerClose(client, table, scanner), 0);
    expectEq(VeskTableTools.ScannerClose(client, table, scanner), -EINVAL);
    expectEq(VeskTableTools.ScanNext(client, table, scanner, 1, results, null), -EINVAL);

    VeskGet get = get("r");
    expectEq(VeskTableTools.GetRPC(client, table, new VeskGet[] {get}, false, null), 0);
    expectEq(get.arenaAddr != 0, true);
    expectEq(VeskTableTools.FreeArena(client, table, get.arenaAddr), 0);
    expectEq(VeskTableTools.FreeArena(client, table, get.arenaAddr), -EINVAL);
    expectEq(VeskTableTools.FreeArena(client, table, table), -EINVAL);
    expectTraced("BulkLoaderClose: the bulk loader handle is not a live handle");
    expectEq(rows("/t").size(), 1);
  }

  @Test
  void theHandlesOfAClosedClientAreRefused() throws Exception {
    long second = cluster.connect();
    long itsTable = fs.opentable(second, "/t", fresh(), null);
    long itsFile = fs.open(second, "/f", 0, fresh(), null).filePtr;
    DuveDadent.CloseClient(second);
    DuveDadent.CloseClient(second);
    expectAnswers("a closed client", tableNatives(), second, itsTable);
    expectAnswers("the table of a closed client", tableNatives(), client, itsTable);
    expectAnswers("the file of a closed client", fileNatives(), client, itsFile);
    expectEq(DuveDadent.closeFile(client, itsFile), EINVAL);
    expectEq(DuveDadent.closeFile(second, itsFile), EINVAL);
    // A file of one client is no file of another.
    long mine = openHandle("/f");
    long theirs = fs.open(cluster.connect(), "/f", 0, fresh(), null).filePtr;
    expectEq(DuveDadent.closeFile(client, theirs), EINVAL);
    expectEq(DuveDadent.closeFile(client, mine), 0);
    expectTraced("CloseClient: the client handle is not a live handle");
    // The open client goes on.
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, puts(), true, true, false, null), 0);
    expectEq(rows("/t").size(), 1);
  }

  /** Appends on one loader in another thread while it is closed end first, or are refused. */
  @Test
  void aCloseWaitsForTheCallsInItsHandle() throws Exception {
    long loader = VeskTableTools.GetBulkLoader(client, table, null, null);
    List<Integer> answers = Collections.synchronizedList(new ArrayList<>());
    Thread appender = new Thread(() -> {
      for (int k = 0; k < 2000; ++k) {
        VeskPut[] row = {put(String.format("r%05d", k), PUT, cf, cell("q", "v", 1))};
        answers.add(VeskTableTools.BulkLoaderAppend(client, table, loader, row, null));
      }
    });
    appender.start();
    while (answers.size() < 20) Thread.onSpinWait();
    expectEq(VeskTableTools.BulkLoaderClose(client, table, loader), 0);
    appender.join();
    // Each append before the close is loaded; each after it is refused.
    int loaded = answers.indexOf(EINVAL) < 0 ? answers.size() : answers.indexOf(EINVAL);
    expectEq(answers.subList(0, loaded).stream().allMatch(answer -> answer == 0), true);
    expectEq(answers.subList(loaded, answers.size()).stream().allMatch(answer -> answer == EINVAL),
        true);
    expectEq(rows("/t").size(), loaded);
  }

  /**
   * What FlushPuts, GetBulkLoader, closeFile and OpenAdmin answer in a child of fork(), and the
   * threads that they started there; null if it failed.
   */
  private static native int[] answersInForkedChild(long client, long table);

  @Test
  void aForkedChildIsRefusedAtTheHandleAndLeavesItToItsParent() throws Exception {
    System.loadLibrary("jni_test_natives");
    expectEq(answersInForkedChild(client, table), new int[] {-ECHILD, 0, ECHILD, 0, 0});
    expectTraced("closeFile refused in process");
    expectTraced("OpenAdmin refused in process");
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, puts(), true, true, false, null), 0);
    expectEq(DuveDadent.closeFile(client, table), 0);
    expectEq(rows("/t").size(), 1);
  }

  /** A client closed while threads put through its table: each put ends first, or is refused. */
  @Test
  void aClientClosedUnderItsTablesUsersWaitsForTheirCalls() throws Exception {
    long second = cluster.connect();
    long itsTable = fs.opentable(second, "/t", fresh(), null);
    List<Integer> answers = Collections.synchronizedList(new ArrayList<>());
    List<Thread> writers = new ArrayList<>();
    for (int t = 0; t < 3; ++t) {
      int writer = t;
      Thread thread = new Thread(() -> {
        for (int k = 0; k < 300; ++k) {
          VeskPut[] row = {put(String.format("w%d-%03d", writer, k), PUT, cf, cell("q", "v", 1))};
          answers.add(VeskTableTools.PutOrDeleteRPC(second, itsTable, row, true, true, false, null));
        }
      });
      thread.start();
      writers.add(thread);
    }
    while (answers.size() < 30) Thread.onSpinWait();
    DuveDadent.CloseClient(second);
    for (Thread thread : writers) thread.join();
    expectEq(answers.stream().filter(answer -> answer != 0 && answer != EINVAL).toList(),
        List.of());
    // Every put that was told 0 is stored, and none that was refused.
    expectEq(rows("/t").size(), (int) answers.stream().filter(answer -> answer == 0).count());
  }

  /** Zeros, falses and nulls for the arguments, but a path, an error object and empty bytes. */
  private static Object[] zeroArguments(Method method) {
    return Arrays.stream(method.getParameterTypes())
        .map(type -> type == long.class ? (Object) 0L
            : type == int.class ? (Object) 0
            : type == short.class ? (Object) (short) 0
            : type == byte.class ? (Object) (byte) 0
            : type == boolean.class ? (Object) false
            : type == String.class ? "/x"
            : type == ErrorValue.class ? new ErrorValue()
            : type == byte[].class ? new byte[0]
            : null)
        .toArray();
  }

  /** The check cannot forget a native: each that takes a handle first says which it refused. */
  @Test
  void everyNativeOnAHandleRefusesZeroByName() throws Exception {
    KvStoreClient store = new KvStoreClient();
    List<String> threw = new ArrayList<>();
    List<String> untraced = new ArrayList<>();
    for (Class<?> natives :
        List.of(DuveDadent.class, VeskTableTools.class, KvStoreClient.class, RpcNative.class)) {
      for (Method method : natives.getDeclaredMethods()) {
        Class<?>[] types = method.getParameterTypes();
        if (!Modifier.isNative(method.getModifiers()) || types.length == 0
            || types[0] != long.class || method.getName().equals("CloseClient")) {
          continue;
        }
        try {
          Object receiver = Modifier.isStatic(method.getModifiers()) ? null
              : natives == DuveDadent.class ? fs
              : store;
          method.invoke(receiver, zeroArguments(method));
        } catch (InvocationTargetException thrown) {
          threw.add(method.getName() + ": " + thrown.getCause());
        }
        String log = Files.readString(Cluster.HOME.resolve("stderr"), StandardCharsets.ISO_8859_1);
        if (!Pattern.compile("\\b" + method.getName() + ": the [a-z ]+ handle is null")
                 .matcher(log)
                 .find()) {
          untraced.add(method.getName());
        }
      }
    }
    expectEq(threw, List.of());
    expectEq(untraced, List.of());
  }
}
