import static com.vesk.fs.jni.AttrMask.CHUNK_SIZE;
import static support.Check.expect;
import static support.Check.expectEq;
import static support.Check.expectTraced;
import static support.Errno.EINVAL;

import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.Page;
import com.vesk.fs.jni.VeskGet;
import com.vesk.fs.jni.VeskPut;
import com.vesk.fs.jni.VeskResult;
import com.vesk.fs.jni.VeskScan;
import com.vesk.fs.jni.VeskTableTools;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import support.Cluster;
import support.TableFixture;
import support.Test;

/**
 * A handle closed on one thread while other threads call on it: each call ends with an answer,
 * those after the close are refused, and nothing that was acknowledged is lost.
 */
final class CloseRacesTest extends TableFixture {
  private final long table;
  private final int cf;

  CloseRacesTest() {
    cluster.tell("table", "/t", "split=m", "family=cf");
    table = openTable("/t");
    cf = familyId(table, "cf");
  }

  private static VeskResult[] results(int count) {
    VeskResult[] results = new VeskResult[count];
    for (int i = 0; i < count; ++i) results[i] = new VeskResult();
    return results;
  }

  /** Runs `call` on a thread until it answers other than 0; counts its calls. */
  private static Thread looping(AtomicInteger calls, List<Integer> last, IntCall call) {
    Thread thread = new Thread(() -> {
      int answer = 0;
      while (answer == 0) {
        answer = call.run();
        calls.incrementAndGet();
      }
      last.add(answer);
    });
    thread.start();
    return thread;
  }

  interface IntCall {
    int run();
  }

  private static void awaitCalls(AtomicInteger calls, int count) throws InterruptedException {
    for (long limit = System.nanoTime() + TimeUnit.SECONDS.toNanos(60); calls.get() < count;
        Thread.sleep(1)) {
      expect(System.nanoTime() < limit, "the calls begin");
    }
  }

  private static void joinAll(List<Thread> threads) throws InterruptedException {
    for (Thread thread : threads) {
      thread.join(TimeUnit.SECONDS.toMillis(60));
      expect(!thread.isAlive(), "each call ends after the close");
    }
  }

  @Test
  void aClientClosedUnderItsTablesAndScannersEndsTheirCallsAndLosesNoAcknowledgedRow()
      throws Exception {
    List<String> before = new ArrayList<>();
    for (int i = 0; i < 500; ++i) before.add(String.format("a%05d", i));
    VeskPut[] first = before.stream()
        .map(key -> put(key, PUT, cf, cell("q", "v", 1000)))
        .toArray(VeskPut[]::new);
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, first, true, true, false, null), 0);
    long scanner = VeskTableTools.GetScanner(client, table, new VeskScan(), null);
    expect(scanner > 1000, "a scanner");

    AtomicInteger calls = new AtomicInteger();
    List<Integer> last = Collections.synchronizedList(new ArrayList<>());
    Set<String> acknowledged = Collections.synchronizedSet(new HashSet<>());
    AtomicInteger next = new AtomicInteger();
    List<Thread> threads = new ArrayList<>();
    threads.add(looping(
        calls, last, () -> VeskTableTools.ScanNext(client, table, scanner, 3, results(3), null)));
    threads.add(looping(calls, last, () -> {
      VeskGet[] gets = {get("a00001")};
      int status = VeskTableTools.GetRPC(client, table, gets, false, null);
      return status < 0 ? status : 0;
    }));
    for (int t = 0; t < 2; ++t) {
      threads.add(looping(calls, last, () -> {
        String key = String.format("p%06d", next.getAndIncrement());
        VeskPut[] puts = {put(key, PUT, cf, cell("q", "v", 1000))};
        int status = VeskTableTools.PutOrDeleteRPC(client, table, puts, true, true, false, null);
        if (status == 0) acknowledged.add(key);
        return status;
      }));
    }
    threads.add(looping(calls, last, () -> VeskTableTools.FlushPuts(client, table)));
    awaitCalls(calls, 50);
    DuveDadent.CloseClient(client);
    joinAll(threads);
    expectEq(last.size(), threads.size());
    for (int answer : last) expect(answer != 0, "each thread was answered");

    // After the close each native refuses.
    expectEq(VeskTableTools.ScanNext(client, table, scanner, 3, results(3), null), -EINVAL);
    expectEq(VeskTableTools.FlushPuts(client, table), -EINVAL);
    Set<String> stored = new HashSet<>();
    for (List<String> row : rows("/t")) stored.add(row.get(0));
    for (String key : acknowledged) expect(stored.contains(key), "the acknowledged " + key);
  }

  @Test
  void aScannerClosedWhileOtherThreadsStepEndsTheirSteps() throws Exception {
    List<String> keys = new ArrayList<>();
    for (int i = 0; i < 2000; ++i) keys.add(String.format("k%06d", i));
    VeskPut[] puts =
        keys.stream().map(key -> put(key, PUT, cf, cell("q", "v", 1000))).toArray(VeskPut[]::new);
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, puts, true, true, false, null), 0);
    for (int round = 0; round < 10; ++round) {
      long scanner = VeskTableTools.GetScanner(client, table, new VeskScan(), null);
      expect(scanner > 1000, "a scanner");
      AtomicInteger calls = new AtomicInteger();
      List<Integer> last = Collections.synchronizedList(new ArrayList<>());
      List<Thread> threads = new ArrayList<>();
      for (int t = 0; t < 4; ++t) {
        threads.add(looping(calls, last, () -> {
          VeskResult[] results = results(1);
          int status = VeskTableTools.ScanNext(client, table, scanner, 1, results, null);
          if (status == 0 && results[0].bufSize == 0) return 1;  // The end.
          return status == EINVAL && calls.get() < 20 ? 0 : status;
        }));
      }
      if (round >= 5) awaitCalls(calls, 20);
      int closed = VeskTableTools.ScannerClose(client, table, scanner);
      expect(closed == 0 || closed == -EINVAL, "the close is answered: " + closed);
      joinAll(threads);
      expectEq(VeskTableTools.ScanNext(client, table, scanner, 1, results(1), null), -EINVAL);
    }
    expectEq(VeskTableTools.GetColumnFamilyId(client, table, "cf", fresh()), cf);
  }

  @Test
  void aBulkLoaderClosedWhileOtherThreadsAppendEndsTheirAppends() throws Exception {
    for (int round = 0; round < 5; ++round) {
      long loader = VeskTableTools.GetBulkLoader(client, table, null, null);
      expect(loader > 1000, "a loader");
      AtomicInteger calls = new AtomicInteger();
      AtomicInteger next = new AtomicInteger();
      List<Integer> last = Collections.synchronizedList(new ArrayList<>());
      List<Thread> threads = new ArrayList<>();
      String prefix = "b" + round + "-";
      for (int t = 0; t < 3; ++t) {
        threads.add(looping(calls, last, () -> {
          // Each thread its own keys, in order, as a load must be.
          VeskPut[] puts = {put(String.format("%s%08d", prefix, next.getAndIncrement()), PUT, cf,
              cell("q", "v", 1000))};
          return VeskTableTools.BulkLoaderAppend(client, table, loader, puts, null);
        }));
      }
      awaitCalls(calls, 30);
      int closed = VeskTableTools.BulkLoaderClose(client, table, loader);
      joinAll(threads);
      expectEq(VeskTableTools.BulkLoaderAppend(client, table, loader,
                   new VeskPut[] {put("zz", PUT, cf, cell("q", "v", 1000))}, null),
          EINVAL);
      expectEq(VeskTableTools.BulkLoaderClose(client, table, loader), EINVAL);
      expect(closed == 0 || closed > 0, "the close is answered: " + closed);
    }
  }

  @Test
  void aFileClosedWhileOtherThreadsWriteAndReadEndsTheirCalls() throws Exception {
    for (int round = 0; round < 5; ++round) {
      String path = "/f" + round;
      long file = fs.create(client, path, CHUNK_SIZE, 0755, true, false, false, (short) 3, 1 << 20,
          true, fresh(), null);
      expectEq(status.error, 0);
      AtomicInteger calls = new AtomicInteger();
      AtomicInteger next = new AtomicInteger();
      List<Integer> last = Collections.synchronizedList(new ArrayList<>());
      List<Thread> threads = new ArrayList<>();
      for (int t = 0; t < 2; ++t) {
        threads.add(looping(calls, last, () -> {
          Page page = new Page(next.getAndIncrement(), false, false);
          return DuveDadent.writeRPC(client, file, new Page[] {page}, 0, false, null);
        }));
      }
      threads.add(looping(calls, last, () -> DuveDadent.flushJniBuffers(client, file, 0)));
      threads.add(looping(calls, last, () -> {
        long size = DuveDadent.getAttrs(client, file, new com.vesk.fs.jni.InodeAttributes());
        return size < 0 ? -1 : 0;
      }));
      threads.add(looping(calls, last, () -> {
        Page page = new Page(0, false, true);
        int read = DuveDadent.readRPC(
            client, file, new Page[] {page}, 0, null, null, null, null, fresh(), null);
        return read == DuveDadent.READ_FAILED ? -1 : 0;
      }));
      awaitCalls(calls, 20);
      expectEq(DuveDadent.closeFile(client, file), 0);
      joinAll(threads);
      expectEq(DuveDadent.closeFile(client, file), EINVAL);
    }
  }

  /**
   * Scanners and loaders that Java leaves open when their client closes: the client's close ends
   * them, the loader's acknowledged rows are imported, and a later call on one is refused. A
   * scanner that has a fetch of large rows in flight must not outlive its client.
   */
  @Test
  void aClientsCloseEndsItsScannersAndLoadersAndImportsTheirRows() throws Exception {
    String large = "x".repeat(4000);
    List<String> keys = new ArrayList<>();
    for (int i = 0; i < 300; ++i) keys.add(String.format("a%05d", i));
    VeskPut[] puts = keys.stream()
        .map(key -> put(key, PUT, cf, cell("q", large, 1000)))
        .toArray(VeskPut[]::new);
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, puts, true, true, false, null), 0);
    List<String> loaded = new ArrayList<>();
    for (int round = 0; round < 6; ++round) {
      long other = cluster.connect();
      long otherTable = fs.opentable(other, "/t", fresh(), null);
      expectEq(status.error, 0);
      long scanner = VeskTableTools.GetScanner(other, otherTable, new VeskScan(), null);
      expect(scanner > 1000, "a scanner");
      expect(VeskTableTools.ScanNext(other, otherTable, scanner, 100, results(100), null) >= 0,
          "a scan step");
      // A loader whose row is acknowledged before its client closes.
      long loader = VeskTableTools.GetBulkLoader(other, otherTable, null, null);
      expect(loader > 1000, "a loader");
      String key = "L" + round;
      expectEq(VeskTableTools.BulkLoaderAppend(other, otherTable, loader,
                   new VeskPut[] {put(key, PUT, cf, cell("q", "v", 1000))}, null),
          0);
      loaded.add(key);
      DuveDadent.CloseClient(other);
      // Handed in with a table that is still open, they are no longer known.
      expectEq(VeskTableTools.ScanNext(client, table, scanner, 1, results(1), null), -EINVAL);
      expectEq(VeskTableTools.ScannerClose(client, table, scanner), -EINVAL);
      expectEq(VeskTableTools.BulkLoaderAppend(client, table, loader,
                   new VeskPut[] {put("Z", PUT, cf, cell("q", "v", 1000))}, null),
          EINVAL);
      expectEq(VeskTableTools.BulkLoaderClose(client, table, loader), EINVAL);
    }
    Set<String> stored = new HashSet<>();
    for (List<String> row : rows("/t")) stored.add(row.get(0));
    for (String key : loaded) expect(stored.contains(key), "the loaded row " + key);
  }

  /**
   * A scanner of a second client, closed by Java while its fetch ahead is held, as that client
   * closes: whichever close takes it, the client goes only after it ended.
   */
  @Test
  void aClientOutlivesTheCloseOfItsScannerOnAnotherThread() throws Exception {
    String large = "x".repeat(4000);
    VeskPut[] puts = new VeskPut[300];
    for (int i = 0; i < puts.length; ++i) {
      puts[i] = put(String.format("a%05d", i), PUT, cf, cell("q", large, 1000));
    }
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, puts, true, true, false, null), 0);
    for (int round = 0; round < 2; ++round) {
      long other = cluster.connect();
      long otherTable = fs.opentable(other, "/t", fresh(), null);
      expectEq(status.error, 0);
      // Its first fetches are made as it steps; the one it then makes ahead is held.
      String hold = cluster.tell("fault", "hold", "all", Cluster.TABLE_SERVER, SCAN_PROC, 1, 4)
          .get(0).get(0);
      long scanner = VeskTableTools.GetScanner(other, otherTable, new VeskScan(), null);
      expect(scanner > 1000, "a scanner");
      for (int row = 0; !cluster.tell("hits", hold).get(0).get(0).equals("1"); ++row) {
        expect(row < puts.length, "a fetch ahead");
        expectEq(VeskTableTools.ScanNext(other, otherTable, scanner, 1, results(1), null), 0);
      }
      Thread scannerClose =
          new Thread(() -> VeskTableTools.ScannerClose(other, otherTable, scanner));
      Thread clientClose = new Thread(() -> DuveDadent.CloseClient(other));
      scannerClose.start();
      clientClose.start();
      // One of them ends the scanner, which waits for its fetch; the client must wait as well.
      for (long limit = System.nanoTime() + TimeUnit.SECONDS.toNanos(2);
          System.nanoTime() < limit && scannerClose.isAlive() && clientClose.isAlive();
          Thread.sleep(1)) {}
      expect(clientClose.isAlive(), "the client waits for its scanner's end");
      cluster.tell("release", hold);
      joinAll(List.of(scannerClose, clientClose));
    }
  }

  @Test
  void handlesOfOneClientWithAnotherAndAfterItsClose() throws Exception {
    VeskPut[] puts = {put("r", PUT, cf, cell("q", "v", 1000))};
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, puts, true, true, false, null), 0);
    long scanner = VeskTableTools.GetScanner(client, table, new VeskScan(), null);
    expect(scanner > 1000, "a scanner");
    long other = cluster.connect();
    // Another client's calls on this client's table and scanner are refused, before and after.
    expectEq(VeskTableTools.ScanNext(other, table, scanner, 1, results(1), null), -EINVAL);
    expectEq(VeskTableTools.GetRPC(other, table, new VeskGet[] {get("r")}, false, null), -EINVAL);
    DuveDadent.CloseClient(client);
    // The table and scanner went with their client.
    expectEq(VeskTableTools.ScanNext(other, table, scanner, 1, results(1), null), -EINVAL);
    expectEq(VeskTableTools.GetRPC(other, table, new VeskGet[] {get("r")}, false, null), -EINVAL);
    expectEq(VeskTableTools.ScannerClose(other, table, scanner), -EINVAL);
    expectEq(DuveDadent.closeFile(other, table), EINVAL);
    DuveDadent.CloseClient(other);
  }

  /**
   * A scanner or loader that outlives its table or client, handed in with a table that is open:
   * it is refused, never read.
   */
  @Test
  void aScannerOrLoaderWhoseTableOrClientClosedIsRefusedWithAnotherTable() throws Exception {
    cluster.tell("table", "/u", "family=cf");
    List<String> keys = new ArrayList<>();
    for (int i = 0; i < 300; ++i) keys.add(String.format("k%06d", i));
    VeskPut[] puts =
        keys.stream().map(key -> put(key, PUT, cf, cell("q", "v", 1000))).toArray(VeskPut[]::new);
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, puts, true, true, false, null), 0);
    long other = cluster.connect();
    long otherTable = fs.opentable(other, "/u", fresh(), null);
    expectEq(status.error, 0);
    long scanner = VeskTableTools.GetScanner(client, table, new VeskScan(), null);
    expect(scanner > 1000, "a scanner");
    expectEq(VeskTableTools.ScanNext(client, table, scanner, 1, results(1), null), 0);
    long loader = VeskTableTools.GetBulkLoader(client, table, null, null);
    expect(loader > 1000, "a loader");

    // Another table: refused while the scanner's own table is open too.
    expectEq(VeskTableTools.ScanNext(other, otherTable, scanner, 1, results(1), null), -EINVAL);
    expectEq(VeskTableTools.ScanNext(client, table, scanner, 1, results(1), null), 0);
    expectEq(DuveDadent.closeFile(client, table), 0);
    expectEq(VeskTableTools.ScanNext(other, otherTable, scanner, 1, results(1), null), -EINVAL);
    VeskPut[] row = {put("zz", PUT, cf, cell("q", "v", 1000))};
    expectEq(VeskTableTools.BulkLoaderAppend(other, otherTable, loader, row, null), EINVAL);
    DuveDadent.CloseClient(client);
    expectEq(VeskTableTools.ScanNext(other, otherTable, scanner, 1, results(1), null), -EINVAL);
    expectEq(VeskTableTools.BulkLoaderAppend(other, otherTable, loader, row, null), EINVAL);
    expectEq(VeskTableTools.BulkLoaderAppendEncoded(
                 other, otherTable, loader, new com.vesk.fs.jni.VeskEncodedRow[0]),
        EINVAL);
    expectEq(VeskTableTools.ScannerClose(other, otherTable, scanner), -EINVAL);
    expectEq(VeskTableTools.BulkLoaderClose(other, otherTable, loader), EINVAL);
    expectTraced("ScanNext: the scanner is one of another table than /u");
    expectTraced("BulkLoaderAppend: the bulk loader is one of another table than /u");
    DuveDadent.CloseClient(other);
  }
}
