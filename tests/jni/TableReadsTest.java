import static support.Check.expect;
import static support.Check.expectEq;
import static support.Errno.EINVAL;
import static support.Errno.ENOENT;
import static support.Errno.ESTALE;
import static support.Errno.IMPERSONATION_REFUSED;

import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.VeskEncodedRow;
import com.vesk.fs.jni.VeskGet;
import com.vesk.fs.jni.VeskIncrement;
import com.vesk.fs.jni.VeskPut;
import com.vesk.fs.jni.VeskResult;
import com.vesk.fs.jni.VeskScan;
import com.vesk.fs.jni.VeskTableTools;
import com.vesk.fs.jni.VeskUpdateResult;
import com.vesk.fs.jni.VeskUserInfo;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.function.LongBinaryOperator;
import java.util.function.LongFunction;
import support.Cluster;
import support.LibraryClock;
import support.TableFixture;
import support.Test;

/** Reading rows, scanning them and looking at a table's schema through the table tools. */
final class TableReadsTest extends TableFixture {
  private static final int EOPNOTSUPP = 95;

  private final long table;
  private final int cf;

  TableReadsTest() {
    cluster.tell("table", "/t", "split=m", "family=cf");
    table = openTable("/t");
    cf = familyId(table, "cf");
  }

  /** Writes one sync row per key, flushed before the call returns. */
  private void putRows(long handle, List<String> keys) {
    VeskPut[] puts = keys.stream()
        .map(key -> put(key, PUT, cf, cell("q", "v-" + key, 1000)))
        .toArray(VeskPut[]::new);
    expectEq(VeskTableTools.PutOrDeleteRPC(client, handle, puts, true, true, false, null), 0);
  }

  private static List<String> keys(int count) {
    List<String> keys = new ArrayList<>();
    for (int i = 0; i < count; ++i) keys.add(String.format("k%06d", i));
    return keys;
  }

  /** A native called with a table handle, and what it answers for one that names no table. */
  private record Refusal(String what, LongFunction<Object> call, Object answer) {}

  @Test
  void handlesThatNameNoTableAreRefusedByEveryNative() {
    cluster.tell("write", "/file", "text");
    long file = openHandle("/file");
    VeskPut[] puts = {put("r", PUT, cf, cell("q", "v", 1))};
    ByteBuffer key = ByteBuffer.wrap(bytes("r"));
    List<Refusal> refusals = List.of(
        new Refusal("GetRPC", h -> VeskTableTools.GetRPC(client, h, new VeskGet[] {get("r")},
            false, null), -EINVAL),
        new Refusal("GetScanner", h -> VeskTableTools.GetScanner(client, h, new VeskScan(), null),
            0L),
        new Refusal("ScanNext", h -> VeskTableTools.ScanNext(client, h, 1, 0, null, null),
            -EINVAL),
        new Refusal("ScannerClose", h -> VeskTableTools.ScannerClose(client, h, 1), -EINVAL),
        new Refusal("FreeArena", h -> VeskTableTools.FreeArena(client, h, 0), -EINVAL),
        new Refusal("FlushPuts", h -> VeskTableTools.FlushPuts(client, h), -EINVAL),
        new Refusal("GetSchema", h -> VeskTableTools.GetSchema(client, h, 0), null),
        new Refusal("GetColumnFamilyName",
            h -> VeskTableTools.GetColumnFamilyName(client, h, cf, fresh()) + "/" + status.error,
            "null/" + EINVAL),
        new Refusal("GetColumnFamilyId",
            h -> VeskTableTools.GetColumnFamilyId(client, h, "cf", fresh()) + "/" + status.error,
            "0/" + EINVAL),
        new Refusal("PutOrDeleteRPC",
            h -> VeskTableTools.PutOrDeleteRPC(client, h, puts, true, true, false, null), EINVAL),
        new Refusal("IncrementRPC",
            h -> VeskTableTools.IncrementRPC(client, h, new VeskIncrement(), false, null), -EINVAL),
        new Refusal("AppendRPC",
            h -> VeskTableTools.AppendRPC(client, h, puts[0], false, false, null), -EINVAL),
        new Refusal("CheckAndPutOrDeleteRPC", h -> VeskTableTools.CheckAndPutOrDeleteRPC(
            client, h, bytes("r"), true, cf, null, null, puts[0], false, null), -EINVAL),
        new Refusal("UpdateAndGetRPC", h -> VeskTableTools.UpdateAndGetRPC(
            client, h, bytes("r"), true, false, null, null, puts, false, null), -EINVAL),
        new Refusal("CheckAndReplaceOrDeleteRPC", h -> VeskTableTools.CheckAndReplaceOrDeleteRPC(
            client, h, key, null, new int[0], null, null, false, true, new VeskUpdateResult()),
            -EINVAL),
        new Refusal("CheckAndMutateRPC", h -> VeskTableTools.CheckAndMutateRPC(client, h, key,
            new ByteBuffer[0], new int[0], null, null, false, new VeskUpdateResult()), -EINVAL),
        new Refusal("UpdateRecordRPC", h -> VeskTableTools.UpdateRecordRPC(client, h, key,
            new ByteBuffer[0], new int[0], null, false, new VeskUpdateResult()), -EINVAL),
        new Refusal("GetBulkLoader", h -> VeskTableTools.GetBulkLoader(client, h, null, null), 0L),
        new Refusal("BulkLoaderAppend",
            h -> VeskTableTools.BulkLoaderAppend(client, h, 1, puts, null), EINVAL),
        new Refusal("BulkLoaderAppendEncoded", h -> VeskTableTools.BulkLoaderAppendEncoded(
            client, h, 1, new VeskEncodedRow[1]), EINVAL),
        new Refusal("BulkLoaderClose", h -> VeskTableTools.BulkLoaderClose(client, h, 1), -EINVAL));
    for (long handle : new long[] {0, file}) {
      for (Refusal refusal : refusals) {
        String which = refusal.what + (handle == 0 ? " of zero" : " of a file");
        expectEq(Arrays.asList(which, refusal.call.apply(handle)),
            Arrays.asList(which, refusal.answer));
      }
    }
    expectEq(rows("/t"), List.of());
  }

  @Test
  void emptyAndMissingArgumentsAreRefusedBeforeTheTableIsAsked() {
    VeskPut[] puts = {put("r", PUT, cf, cell("q", "v", 1))};
    expectEq(VeskTableTools.GetRPC(client, table, new VeskGet[0], false, null), -EINVAL);
    expectEq(VeskTableTools.GetRPC(client, table, null, false, null), -EINVAL);
    expectEq(VeskTableTools.GetScanner(client, table, null, null), 0L);
    expectEq(VeskTableTools.ScanNext(client, table, 0, 10, new VeskResult[10], null), -EINVAL);
    expectEq(VeskTableTools.ScannerClose(client, table, 0), 0);
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, new VeskPut[0], true, true, false, null),
        0);
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, new VeskPut[] {puts[0], null}, true,
                 true, false, null),
        EINVAL);
    expectEq(VeskTableTools.UpdateAndGetRPC(
                 client, table, bytes("r"), true, false, null, null, new VeskPut[0], false, null),
        -EINVAL);
    expectEq(VeskTableTools.UpdateAndGetRPC(
                 client, table, bytes("r"), true, true, null, new byte[1], puts, false, null),
        -EINVAL);
    expectEq(VeskTableTools.UpdateAndGetRPC(
                 client, table, null, true, false, null, null, puts, false, null),
        -EINVAL);
    expectEq(VeskTableTools.UpdateAndGetRPC(client, table, bytes("r"), true, false, null, null,
                 new VeskPut[] {puts[0], puts[0], null}, false, null),
        EINVAL);
    // A row is found by its key.
    VeskPut keyless = put("r", PUT, cf, cell("q", "v", 1));
    keyless.key = null;
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, new VeskPut[] {puts[0], keyless}, true,
                 true, false, null),
        EINVAL);
    expectEq(VeskTableTools.AppendRPC(client, table, keyless, false, false, null), -EINVAL);
    // A row constraint whose counts its arrays do not hold.
    VeskGet get = get("r");
    get.rowConstraint = families(cf);
    get.rowConstraint.numFamilies = 2;
    expectEq(VeskTableTools.GetRPC(client, table, new VeskGet[] {get}, false, null), -EINVAL);
    expectEq(VeskTableTools.UpdateAndGetRPC(
                 client, table, bytes("r"), true, false, get.rowConstraint, null, puts, false, null),
        -EINVAL);
    // Nothing of it reached the table.
    expectEq(rows("/t"), List.of());
    expectEq(cluster.tableRequests(GET_PROC).size(), 0);
  }

  @Test
  void familyNamesIdsAndTheSchemaComeFromTheTable() {
    expectEq(VeskTableTools.GetColumnFamilyName(client, table, cf, fresh()), "cf");
    expectEq(status.error, 0);
    expectEq(VeskTableTools.GetColumnFamilyName(client, table, 999, fresh()), null);
    expectEq(status.error, ENOENT);
    expectEq(VeskTableTools.GetColumnFamilyId(client, table, "none", fresh()), 0);
    expect(status.error != 0, "an unknown family is an error");
    expectEq(VeskTableTools.GetColumnFamilyId(client, table, null, fresh()), 0);
    expectEq(status.error, EINVAL);

    byte[] schema = VeskTableTools.GetSchema(client, table, 0);
    expect(schema != null && schema.length > 0, "the schema is newer than version 0");
    expect(text(schema).contains("cf"), "the schema names the family");
    expectEq(VeskTableTools.GetSchema(client, table, Long.MAX_VALUE), null);
  }

  @Test
  void getsReadTheRowsBeforeTheFirstNullAcrossTablets() {
    putRows(table, List.of("a", "n", "z"));
    VeskGet[] gets = {get("a"), get("z"), null, get("n")};
    expectEq(VeskTableTools.GetRPC(client, table, gets, false, null), 0);
    for (VeskGet read : List.of(gets[0], gets[1])) {
      expect(read.result.bufSize > 0, "the row is read");
      expectEq(read.result.cfIds.length, 1);
      expectEq(read.result.cfIds[0], cf);
      expect(text(read.result.bufBytes).contains("v-" + text(read.key)), "the value is there");
    }
    expectEq(gets[3].result.bufSize, 0);
    expect(gets[0].arenaAddr != 0, "the first get holds the arenas");
    expectEq(VeskTableTools.FreeArena(client, table, gets[0].arenaAddr), 0);

    // A row that is not there is no error, and leaves its result as it was.
    VeskGet missing = get("b");
    expectEq(VeskTableTools.GetRPC(client, table, new VeskGet[] {missing}, false, null), 0);
    expectEq(missing.result.bufSize, 0);
  }

  @Test
  void withoutAThresholdNoOperationIsTracedAsSlow() throws Exception {
    putRows(table, List.of("a"));
    cluster.tell("fault", "delay", "all", Cluster.TABLE_SERVER, GET_PROC, 1, 0, 20);
    expectEq(VeskTableTools.GetRPC(client, table, new VeskGet[] {get("a")}, false, null), 0);
    String log = Files.readString(Cluster.HOME.resolve("stderr"));
    expect(!log.contains(" operation for table "), "no slow-operation lines");
  }

  /** Results that no scan step has touched yet: bufSize -7. */
  private static VeskResult[] untouched(int count) {
    VeskResult[] results = new VeskResult[count];
    for (int i = 0; i < count; ++i) {
      results[i] = new VeskResult();
      results[i].bufSize = -7;
    }
    return results;
  }

  // Each step holds a local reference for each result it may fill, which -Xcheck:jni counts
  // anew for every reference it makes: few rows keep the test quick.
  @Test
  void aScanStepFillsAtMost32768ResultsAndLeavesTheRestAlone() {
    List<String> keys = keys(300);
    putRows(table, keys);
    long scanner = VeskTableTools.GetScanner(client, table, new VeskScan(), null);
    expect(scanner > 1000, "a scanner");
    // Asked for more, the step takes the first 32768 results and no more.
    VeskResult[] results = untouched(32768);
    expectEq(VeskTableTools.ScanNext(client, table, scanner, 40000, results, null), 0);
    List<String> scanned = new ArrayList<>();
    for (int i = 0; i < keys.size(); ++i) scanned.add(keyOf(results[i]));
    expectEq(scanned, keys);
    for (int i = keys.size(); i < results.length; ++i) expectEq(results[i].bufSize, -7);
    results = untouched(1);
    expectEq(VeskTableTools.ScanNext(client, table, scanner, 1, results, null), 0);
    expectEq(results[0].bufSize, -7);
    expectEq(VeskTableTools.ScanNext(client, table, scanner, 0, null, null), 0);
    expectEq(VeskTableTools.ScannerClose(client, table, scanner), 0);

    // One result fewer than the step takes is a mismatch, and fills nothing.
    scanner = VeskTableTools.GetScanner(client, table, new VeskScan(), null);
    results = untouched(32767);
    expectEq(VeskTableTools.ScanNext(client, table, scanner, 40000, results, null), -EINVAL);
    expectEq(results[0].bufSize, -7);
    expectEq(VeskTableTools.ScannerClose(client, table, scanner), 0);
  }

  @Test
  void threadsOnOneScannerTakeTurnsAndGetEachRowOnce() throws Exception {
    List<String> keys = keys(2000);
    putRows(table, keys);
    long scanner = VeskTableTools.GetScanner(client, table, new VeskScan(), null);
    expect(scanner > 1000, "a scanner");
    // Each step's rows, and the answers other than rows: a step refused while another runs is 22.
    List<List<String>> steps = Collections.synchronizedList(new ArrayList<>());
    List<Integer> failures = Collections.synchronizedList(new ArrayList<>());
    Thread[] threads = new Thread[4];
    for (int t = 0; t < threads.length; ++t) {
      threads[t] = new Thread(() -> {
        for (;;) {
          VeskResult[] results = untouched(7);
          int status = VeskTableTools.ScanNext(client, table, scanner, 7, results, null);
          if (status == EINVAL) continue;
          if (status != 0) {
            failures.add(status);
            return;
          }
          List<String> step = new ArrayList<>();
          for (VeskResult result : results) {
            if (result.bufSize != -7) step.add(keyOf(result));
          }
          if (step.isEmpty()) return;
          steps.add(step);
        }
      });
      threads[t].start();
    }
    for (Thread thread : threads) thread.join();
    expectEq(failures, List.of());
    expectEq(VeskTableTools.ScannerClose(client, table, scanner), 0);

    // Every step a run of keys that follow each other, and every key in one of them, once.
    List<String> all = new ArrayList<>();
    for (List<String> step : steps) {
      int first = keys.indexOf(step.get(0));
      expectEq(step, keys.subList(first, Math.min(first + step.size(), keys.size())));
      all.addAll(step);
    }
    Collections.sort(all);
    expectEq(all, keys);
  }

  @Test
  void scansOfARangeCrossTabletsInKeyOrder() {
    putRows(table, List.of("a", "f", "m", "p", "z"));
    VeskScan all = new VeskScan();
    expectEq(scanKeys(table, all, 2), List.of("a", "f", "m", "p", "z"));
    VeskScan range = new VeskScan();
    range.startRow = bytes("b");
    range.stopRow = bytes("q");
    expectEq(scanKeys(table, range, 100), List.of("f", "m", "p"));
  }

  @Test
  void aFilterThatDoesNotParseFailsTheReadInsteadOfBeingIgnored() {
    putRows(table, List.of("a"));
    VeskGet get = get("a");
    get.filter = new byte[] {(byte) 0xff, 0x01};
    expectEq(VeskTableTools.GetRPC(client, table, new VeskGet[] {get}, false, null), -EINVAL);
    expectEq(get.result.bufSize, 0);
    VeskScan scan = new VeskScan();
    scan.filter = get.filter;
    expectEq(VeskTableTools.GetScanner(client, table, scan, null), 0L);
    expectEq(cluster.tableRequests(GET_PROC).size() + cluster.tableRequests(SCAN_PROC).size(), 0);

    // An empty filter is none.
    get.filter = new byte[0];
    expectEq(VeskTableTools.GetRPC(client, table, new VeskGet[] {get}, false, null), 0);
    expect(get.result.bufSize > 0, "the row is read");
  }

  @Test
  void aReCreatedTableIsStaleUntilItsPathIsOpenedAgain() {
    putRows(table, List.of("a"));
    cluster.tell("recreate-table", "/t");
    expectEq(VeskTableTools.GetRPC(client, table, new VeskGet[] {get("a")}, false, null), ESTALE);
    long reopened = openTable("/t");
    expect(reopened != table, "the path leads to the new table");
    VeskGet get = get("a");
    expectEq(VeskTableTools.GetRPC(client, reopened, new VeskGet[] {get}, false, null), 0);
    expectEq(get.result.bufSize, 0);
  }

  @Test
  void aTableInBulkLoadModeRefusesTheFirstScanStep() {
    cluster.tell("table", "/bulk", "bulk-load=1", "family=cf");
    long bulk = openTable("/bulk");
    long scanner = VeskTableTools.GetScanner(client, bulk, new VeskScan(), null);
    expect(scanner > 1000, "a scanner");
    VeskResult[] results = {new VeskResult()};
    expectEq(VeskTableTools.ScanNext(client, bulk, scanner, 1, results, null), -EOPNOTSUPP);
    expectEq(results[0].bufSize, 0);
    expectEq(VeskTableTools.ScannerClose(client, bulk, scanner), 0);
  }

  /**
   * What `call` gives for a user whom the client may no longer act for: only the first call after
   * the grant is withdrawn is refused, since the client then stops impersonating altogether.
   */
  private long asRefusedUser(LongBinaryOperator call) throws Exception {
    Path grant = Cluster.grantImpersonation();
    long impersonating = cluster.connect();
    long handle = fs.opentable(impersonating, "/t", fresh(), null);
    expectEq(call.applyAsLong(impersonating, handle), 0L);
    Files.delete(grant);
    LibraryClock.advanceSeconds(301);
    long refused = call.applyAsLong(impersonating, handle);
    expectEq(DuveDadent.closeFile(impersonating, handle), 0);
    return refused;
  }

  private static final VeskUserInfo BOB = new VeskUserInfo("bob", 5002, 62);

  @Test
  void aRefusedUserGetsItsCodeAsTheStatusOfAGet() throws Exception {
    expectEq(asRefusedUser((c, h) -> VeskTableTools.GetRPC(c, h, new VeskGet[] {get("a")}, false,
                 BOB)),
        (long) IMPERSONATION_REFUSED);
  }

  @Test
  void aRefusedUserGetsItsCodeInPlaceOfTheScanner() throws Exception {
    expectEq(asRefusedUser((c, h) -> {
      long scanner = VeskTableTools.GetScanner(c, h, new VeskScan(), BOB);
      if (scanner == IMPERSONATION_REFUSED) return scanner;
      expectEq(VeskTableTools.ScannerClose(c, h, scanner), 0);
      return 0;
    }), (long) IMPERSONATION_REFUSED);
  }
}
