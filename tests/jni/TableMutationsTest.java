import static support.Check.expect;
import static support.Check.expectEq;
import static support.Check.expectTraced;
import static support.Errno.EBUSY;
import static support.Errno.EDEADLK;
import static support.Errno.EINVAL;
import static support.Errno.ESTALE;

import com.vesk.fs.jni.VeskGet;
import com.vesk.fs.jni.VeskIncrement;
import com.vesk.fs.jni.VeskKeyValue;
import com.vesk.fs.jni.VeskPut;
import com.vesk.fs.jni.VeskResult;
import com.vesk.fs.jni.VeskRowConstraint;
import com.vesk.fs.jni.VeskScan;
import com.vesk.fs.jni.VeskTableTools;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.function.IntSupplier;
import support.Cluster;
import support.TableFixture;
import support.Test;

/** Rows put, deleted, incremented, appended to and conditionally changed through the tools. */
final class TableMutationsTest extends TableFixture {
  private static final int E2BIG = 7;
  private static final int EIO = 5;
  private static final int EOPNOTSUPP = 95;
  private static final int ETIMEDOUT = 110;
  private static final int CHECK_AND_PUT_PROC = 5;
  private static final int UPDATE_AND_GET_PROC = 8;
  private static final int THREADS = 4;

  private final long table;
  private final int cf;

  TableMutationsTest() {
    cluster.tell("table", "/t", "split=m", "family=cf:max-versions=5");
    table = openTable("/t");
    cf = familyId(table, "cf");
  }

  private int putNow(boolean isRowMut, VeskPut... puts) {
    return VeskTableTools.PutOrDeleteRPC(client, table, puts, true, true, isRowMut, null);
  }

  /** The cells of the row at `key`, as the cluster shows them. */
  private List<String> cellsOf(String key) {
    for (List<String> row : rows("/t")) {
      if (row.get(0).equals(key)) return row.subList(1, row.size());
    }
    return List.of();
  }

  private record Mutation(String key, VeskPut delete, List<String> cells) {}

  @Test
  void everyKindOfPutAndDeleteReachesItsRow() {
    List<Mutation> mutations = new ArrayList<>();
    for (byte type : new byte[] {PUT, PUT_ASYNC, PUT_BUFFERED}) {
      String key = "put" + type;
      expectEq(putNow(false, put(key, type, cf, cell("q", "v1", 10), cell("r", "v2", 10))), 0);
      expectEq(cellsOf(key), List.of(cf + ":q@10=v1", cf + ":r@10=v2"));
    }
    // Each delete lands on a row of two versions of q and one of r.
    String[] keys = {"d20", "d24", "d25", "d28", "d17", "d18", "d19"};
    for (String key : keys) {
      expectEq(putNow(false, put(key, PUT, cf, cell("q", "new", 30), cell("r", "r", 10)),
                   put(key, PUT, cf, cell("q", "old", 20))),
          0);
    }
    // Up to its time, a delete of columns hides every version, and one of the row every cell.
    List<String> columnDeleted = List.of(cf + ":q@25!delete", cf + ":q@30=new", cf + ":r@10=r");
    mutations.add(new Mutation("d20", put("d20", DELETE_COLUMNS, cf, cell("q", "", 25)),
        columnDeleted));
    mutations.add(new Mutation("d24", put("d24", DELETE_COLUMNS_ASYNC, cf, cell("q", "", 25)),
        columnDeleted));
    mutations.add(new Mutation("d25", put("d25", DELETE_COLUMNS_BUFFERED, cf, cell("q", "", 25)),
        columnDeleted));
    mutations.add(new Mutation("d28", put("d28", DELETE_EXACT_ASYNC, cf, cell("q", "", 30)),
        List.of(cf + ":q@30!delete-exact", cf + ":q@20=old", cf + ":r@10=r")));
    for (byte type : new byte[] {DELETE_ROW, DELETE_ROW_ASYNC, DELETE_ROW_BUFFERED}) {
      VeskPut delete = put("d" + type, type, cf);
      delete.rowTimeStamp = 25;
      mutations.add(new Mutation("d" + type, delete,
          List.of(cf + "@25!delete", cf + ":q@30=new")));
    }
    for (Mutation mutation : mutations) {
      expectEq(putNow(false, mutation.delete), 0);
      expectEq(List.of(mutation.key, cellsOf(mutation.key)),
          List.of(mutation.key, mutation.cells));
    }
  }

  /** The values of the row at `key`, without the deletes that the cluster keeps beside them. */
  private List<String> valuesOf(String key) {
    return cellsOf(key).stream().filter(cell -> cell.contains("=")).toList();
  }

  /** The cells as one column's versions, newest first, marked first and last of it. */
  private static VeskKeyValue[] column(VeskKeyValue... cells) {
    for (int i = 0; i < cells.length; ++i) {
      cells[i].firstCell = i == 0;
      cells[i].lastCell = i == cells.length - 1;
    }
    return cells;
  }

  private static VeskKeyValue exact(VeskKeyValue cell) {
    cell.deleteColumn = true;
    return cell;
  }

  @Test
  void aDeleteRemovesEveryVersionItNamesOfEachColumnAndOfItsFamily() throws Exception {
    // Each delete lands on q@30, q@20 and r@10; an empty column name stands for the family.
    record Case(String key, byte type, VeskKeyValue[] cells, List<String> left) {}
    List<Case> cases = List.of(
        new Case("exact28", DELETE_EXACT_ASYNC,
            new VeskKeyValue[] {cell("q", "", 30), cell("r", "", 10), cell("q", "", 20)},
            List.of()),
        new Case("exact20", DELETE_COLUMNS,
            new VeskKeyValue[] {exact(cell("q", "", 20)), exact(cell("q", "", 30))},
            List.of(cf + ":r@10=r")),
        new Case("mixed25", DELETE_COLUMNS_BUFFERED,
            new VeskKeyValue[] {exact(cell("q", "", 30)), cell("q", "", 25)},
            List.of(cf + ":r@10=r")),
        new Case("family24", DELETE_COLUMNS_ASYNC,
            new VeskKeyValue[] {cell("q", "", 25), cell("", "", 15)},
            List.of(cf + ":q@30=new")),
        new Case("family20", DELETE_COLUMNS,
            new VeskKeyValue[] {exact(cell("q", "", 30)), cell("", "", 15), cell("r", "", 5)},
            List.of(cf + ":q@20=old")),
        // An exact delete without a column deletes nothing, and is done.
        new Case("exactNone", DELETE_EXACT_ASYNC, new VeskKeyValue[] {cell("", "", 30)},
            List.of(cf + ":q@30=new", cf + ":q@20=old", cf + ":r@10=r")));
    for (Case c : cases) {
      expectEq(putNow(false, put(c.key, PUT, cf, cell("q", "new", 30), cell("r", "r", 10)),
                   put(c.key, PUT, cf, cell("q", "old", 20))),
          0);
      VeskPut delete = put(c.key, c.type, cf, c.cells);
      expectEq(List.of(c.key, putNow(false, delete)), List.of(c.key, 0));
      if (c.type == DELETE_EXACT_ASYNC) {
        expect(delete.awaitDone(10000), c.key + " is done");
        expectEq(List.of(c.key, delete.status), List.of(c.key, 0));
      }
      expectEq(List.of(c.key, valuesOf(c.key)), List.of(c.key, c.left));
    }
  }

  @Test
  void aCellPutTwiceAtOneVersionKeepsTheValuePutLast() throws Exception {
    for (byte type : new byte[] {PUT, PUT_ASYNC, PUT_BUFFERED}) {
      String key = "twice" + type;
      VeskPut put = put(key, type, cf,
          column(cell("q", "newer", 12), cell("q", "first", 10), cell("q", "second", 10)));
      expectEq(putNow(false, put), 0);
      if (type == PUT_ASYNC) expect(put.awaitDone(10000), "the row is done");
      expectEq(List.of(key, cellsOf(key)),
          List.of(key, List.of(cf + ":q@12=newer", cf + ":q@10=second")));
    }
  }

  @Test
  void aBufferedRowThatGrowsBeforeItsFlushIsWrittenAsItStandsThen() throws Exception {
    // Buffered rows are read from their Java objects when their buffer is flushed.
    VeskPut grown = put("grown", PUT_BUFFERED, cf, cell("q", "v", 10));
    VeskPut beside = put("beside", PUT_BUFFERED, cf, cell("q", "b", 10));
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, new VeskPut[] {grown, beside}, true,
                 false, false, null),
        0);
    String big = "g".repeat(300000);
    VeskKeyValue now = cell("q", big, 10);
    grown.keyvals[0].serializedKeyValue = now.serializedKeyValue;
    grown.keyvals[0].valueLen = now.valueLen;
    expectEq(VeskTableTools.FlushPuts(client, table), 0);
    expect(grown.awaitDone(10000) && beside.awaitDone(10000), "both rows are done");
    // The flush tells its first row in key order, which leads to the other.
    expectEq(List.of(beside.status, beside.next == grown), List.of(0, true));
    expectEq(cellsOf("grown"), List.of(cf + ":q@10=" + big));
    expectEq(cellsOf("beside"), List.of(cf + ":q@10=b"));
  }

  @Test
  void theRowsOfOneMutationGoToTheFirstKeyInOrder() {
    expectEq(putNow(true, put("m", PUT, cf, cell("q", "v1", 10), cell("r", "v2", 10)),
                 put("m", DELETE_COLUMNS, cf, cell("q", "", 15)),
                 put("m", PUT, cf, cell("s", "v3", 20))),
        0);
    expectEq(cellsOf("m"),
        List.of(cf + ":q@15!delete", cf + ":r@10=v2", cf + ":s@20=v3"));
    // A row that declares more than the 32 bits a row is counted in is refused before any is put.
    VeskPut huge = put("n", PUT, cf, cell("q", "v", 10));
    huge.rowTotalBytes = 1L << 31;
    expectEq(putNow(true, put("n", PUT, cf, cell("p", "v", 10)), huge), E2BIG);
    huge.rowTotalBytes = -1;
    expectEq(putNow(false, huge), E2BIG);
    expectEq(cellsOf("n"), List.of());
  }

  @Test
  void bufferedPutsCompleteOnAWriteQueueThreadThroughOneDone() throws Exception {
    List<VeskPut> puts = new ArrayList<>();
    for (String key : List.of("a", "b", "c", "d")) {
      puts.add(put(key, PUT_BUFFERED, cf, cell("q", "v-" + key, 10)));
    }
    // The first done of the flush throws; that must not reach the next rows or the thread.
    puts.get(0).throwFromDone = new IllegalStateException("thrown by done");
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, puts.toArray(VeskPut[]::new), false,
                 false, false, null),
        0);
    expectEq(cellsOf("a"), List.of());
    expectEq(VeskTableTools.FlushPuts(client, table), 0);
    int calls = 0;
    for (VeskPut put : puts) {
      expect(put.awaitDone(10000), "the row is done");
      expect(put.doneThread != Thread.currentThread(), "done on a write-queue thread");
      calls += put.doneCalls;
    }
    // The status goes to the row that done is called on.
    expectEq(puts.get(0).status, 0);
    // One done for each flush, which reached the tablets "a".."l": one buffer.
    expectEq(calls, 1);
    expectTraced("JniCallBack: done() threw, status 0");
    expectEq(cellsOf("d"), List.of(cf + ":q@10=v-d"));

    // The thread goes on completing rows.
    VeskPut later = put("e", PUT_ASYNC, cf, cell("q", "v-e", 10));
    expectEq(putNow(false, later), 0);
    expect(later.awaitDone(10000), "the later row is done");
    expectEq(later.doneCalls, 1);
  }

  @Test
  void aFailedBackgroundFlushIsReportedOnceByTheNextNative() {
    cluster.failNextTableCall(PUT_PROC, EIO);
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table,
                 new VeskPut[] {put("a", PUT, cf, cell("q", "v", 10))}, false, false, false, null),
        0);
    // A scan step without scanner reads the stored error before it finds the scanner missing.
    VeskResult[] none = new VeskResult[0];
    int answer;
    while ((answer = VeskTableTools.ScanNext(client, table, 0, 0, none, null)) == -EINVAL) {
      Thread.onSpinWait();
    }
    expectEq(answer, -EIO);
    expectEq(VeskTableTools.ScanNext(client, table, 0, 0, none, null), -EINVAL);
    expectEq(VeskTableTools.FlushPuts(client, table), 0);

    // A get reports it with the other sign, once.
    cluster.failNextTableCall(PUT_PROC, EIO);
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table,
                 new VeskPut[] {put("b", PUT, cf, cell("q", "v", 10))}, false, false, false, null),
        0);
    VeskGet[] gets = {get("a")};
    while ((answer = VeskTableTools.GetRPC(client, table, gets, false, null)) == 0) {
      Thread.onSpinWait();
    }
    expectEq(answer, EIO);
    expectEq(VeskTableTools.GetRPC(client, table, gets, false, null), 0);
  }

  /**
   * Buffers a row at `key` whose background flush fails with `status`, and waits until the table
   * holds the failure: the flush completes the row's asynchronous put after it records it.
   */
  private void failBackgroundFlush(String key, int status) throws Exception {
    if (status != ESTALE) cluster.failNextTableCall(PUT_PROC, status);
    VeskPut told = put(key, PUT_ASYNC, cf, cell("r", "v", 10));
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table,
                 new VeskPut[] {put(key, PUT, cf, cell("q", "v", 10)), told}, false, false, false,
                 null),
        0);
    if (status == ESTALE) cluster.tell("recreate-table", "/t");
    expect(told.awaitDone(60000), "the flush is done");
    expectEq(told.status, status);
  }

  @Test
  void aFailedBackgroundFlushFailsTheScannerMadeNext() throws Exception {
    failBackgroundFlush("a", EIO);
    expectEq(VeskTableTools.GetScanner(client, table, new VeskScan(), null), 0L);
    expectTraced("Failing the scanner create operation for table /t because periodic flusher had "
        + "errors on ");
    long scanner = VeskTableTools.GetScanner(client, table, new VeskScan(), null);
    expect(scanner > 1000, "a scanner");
    expectEq(VeskTableTools.ScannerClose(client, table, scanner), 0);
  }

  @Test
  void aBackgroundFlushThatFailsWhileAPutWaitsFailsThatPut() throws Exception {
    // The put of "z" waits for its flush, which the table server holds.
    String hold = cluster.tell("fault", "hold", "all", Cluster.TABLE_SERVER, PUT_PROC, 1, 0)
        .get(0).get(0);
    ExecutorService pool = Executors.newSingleThreadExecutor();
    Future<Integer> waiting = pool.submit(() -> putNow(false, put("z", PUT, cf,
        cell("q", "v", 10))));
    while (!cluster.tell("hits", hold).get(0).get(0).equals("1")) Thread.onSpinWait();
    failBackgroundFlush("a", EIO);
    cluster.tell("release", hold);
    // Its own row is written, and yet the table lost one while it waited.
    expectEq((int) waiting.get(), EIO);
    pool.shutdown();
    expectEq(cellsOf("z"), List.of(cf + ":q@10=v"));
    expectEq(VeskTableTools.FlushPuts(client, table), 0);
  }

  @Test
  void aStaleTableFoundByABackgroundFlushIsReportedByTheNextFlush() throws Exception {
    failBackgroundFlush("a", ESTALE);
    expectEq(VeskTableTools.FlushPuts(client, table), ESTALE);
    // The path was dropped: it leads to the new table.
    long reopened = openTable("/t");
    expect(reopened != table, "the path leads to the new table");
    expectEq(VeskTableTools.FlushPuts(client, reopened), 0);
  }

  @Test
  void anUpdateAndGetAppliesItsPutsOnlyWhileItsConditionHolds() {
    VeskPut[] first = {put("u", PUT, cf, cell("q", "v1", 10)), put("u", PUT, cf, cell("r", "v2", 10))};
    expectEq(VeskTableTools.UpdateAndGetRPC(
                 client, table, bytes("u"), true, true, null, null, first, false, null),
        0);
    expectEq(first[0].status, 1);
    expectEq(cellsOf("u"), List.of(cf + ":q@10=v1", cf + ":r@10=v2"));
    // The row exists now: the same condition fails, and the puts stay the caller's to use again.
    VeskPut[] second = {put("u", PUT, cf, cell("q", "v3", 20))};
    expectEq(VeskTableTools.UpdateAndGetRPC(
                 client, table, bytes("u"), true, true, families(cf), null, second, false, null),
        0);
    expect(second[0].status != 1, "the condition failed");
    expectEq(cellsOf("u"), List.of(cf + ":q@10=v1", cf + ":r@10=v2"));
  }

  private VeskIncrement counter(String key, long delta) {
    VeskIncrement increment = new VeskIncrement();
    increment.key = bytes(key);
    increment.deltas = new long[] {delta};
    VeskRowConstraint columns = families(cf);
    columns.columnsPerFamily = new int[] {1};
    columns.numColumns = 1;
    columns.columns = new byte[][] {bytes("n")};
    increment.rowConstraint = columns;
    return increment;
  }

  /** Runs `work` on several threads at once; the sum of what they return. */
  private static int onThreads(Callable<Integer> work) throws Exception {
    ExecutorService pool = Executors.newFixedThreadPool(THREADS);
    List<Future<Integer>> done = new ArrayList<>();
    for (int i = 0; i < THREADS; ++i) done.add(pool.submit(work));
    int sum = 0;
    for (Future<Integer> future : done) sum += future.get();
    pool.shutdown();
    return sum;
  }

  @Test
  void countersAppendsAndConditionalPutsFromSeveralThreadsAddUp() throws Exception {
    final int rounds = 25;
    onThreads(() -> {
      for (int i = 0; i < rounds; ++i) {
        expectEq(VeskTableTools.IncrementRPC(client, table, counter("count", 1), false, null), 0);
        VeskPut append = put("text", PUT, cf, cell("q", "x", Long.MAX_VALUE));
        expectEq(VeskTableTools.AppendRPC(client, table, append, false, false, null), 0);
      }
      return 0;
    });
    VeskIncrement total = counter("count", 0);
    expectEq(VeskTableTools.IncrementRPC(client, table, total, false, null), 0);
    expectEq(total.newValues[0], (long) THREADS * rounds);
    VeskPut read = put("text", PUT, cf, cell("q", "", Long.MAX_VALUE));
    expectEq(VeskTableTools.AppendRPC(client, table, read, true, false, null), 0);
    expectEq(text(read.keyvals[0].value), "x".repeat(THREADS * rounds));

    // Each key is claimed once, whoever comes first: the cell must be absent.
    int claimed = onThreads(() -> {
      int mine = 0;
      for (int i = 0; i < rounds; ++i) {
        String key = "claim" + i;
        VeskPut claim = put(key, PUT, cf, cell("q", "mine", 10));
        expectEq(VeskTableTools.CheckAndPutOrDeleteRPC(client, table, bytes(key), true, cf,
                     bytes("q"), null, claim, false, null),
            0);
        if (claim.status == 1) ++mine;
      }
      return mine;
    });
    expectEq(claimed, rounds);

    // The compared value decides; a delete of the row needs no cells.
    VeskPut delete = put("claim0", DELETE_ROW, cf);
    expectEq(VeskTableTools.CheckAndPutOrDeleteRPC(client, table, bytes("claim0"), true, cf,
                 bytes("q"), bytes("other"), delete, false, null),
        0);
    expect(delete.status != 1, "not deleted");
    expectEq(VeskTableTools.CheckAndPutOrDeleteRPC(client, table, bytes("claim0"), true, cf,
                 bytes("q"), bytes("mine"), delete, false, null),
        0);
    expectEq(delete.status, 1);
  }

  @Test
  void aConditionalChangeWhoseReplyIsLostEndsWithItsOutcomeUnknown() {
    // The server carries each out and the reply is lost. A second copy would test the condition
    // against the row the first changed, and answer "not executed": the call ends ETIMEDOUT.
    cluster.tell("fault", "drop", "all", Cluster.TABLE_SERVER, CHECK_AND_PUT_PROC);
    VeskPut claim = put("lost", PUT, cf, cell("q", "mine", 10));
    expectEq(VeskTableTools.CheckAndPutOrDeleteRPC(client, table, bytes("lost"), true, cf,
                 bytes("q"), null, claim, false, null),
        ETIMEDOUT);
    expectEq(cellsOf("lost"), List.of(cf + ":q@10=mine"));

    cluster.tell("fault", "drop", "all", Cluster.TABLE_SERVER, UPDATE_AND_GET_PROC);
    VeskPut[] puts = {put("lost2", PUT, cf, cell("q", "v", 10))};
    expectEq(VeskTableTools.UpdateAndGetRPC(
                 client, table, bytes("lost2"), true, true, null, null, puts, false, null),
        ETIMEDOUT);
    expectEq(cellsOf("lost2"), List.of(cf + ":q@10=v"));
  }

  @Test
  void countersAndConditionsAreRefusedWhereTheyCannotApply() throws Exception {
    VeskIncrement none = counter("c", 1);
    none.deltas = new long[0];
    expectEq(VeskTableTools.IncrementRPC(client, table, none, false, null), -EINVAL);
    expectEq(VeskTableTools.IncrementRPC(client, table, null, false, null), -EINVAL);
    expectEq(VeskTableTools.AppendRPC(client, table, null, false, false, null), -EINVAL);
    expectEq(VeskTableTools.CheckAndPutOrDeleteRPC(client, table, null, true, cf, null, null,
                 put("c", PUT, cf, cell("q", "v", 1)), false, null),
        -EINVAL);

    cluster.tell("table", "/j", "json=1");
    long json = openTable("/j");
    VeskPut row = put("c", PUT, familyId(json, "default"), cell("q", "v", 1));
    expectEq(VeskTableTools.IncrementRPC(client, json, counter("c", 1), false, null), -EOPNOTSUPP);
    expectEq(VeskTableTools.CheckAndPutOrDeleteRPC(
                 client, json, bytes("c"), true, cf, null, null, row, false, null),
        -EOPNOTSUPP);
    // Appends have no JSON check of their own: the row layer refuses them.
    expectEq(VeskTableTools.AppendRPC(client, json, row, false, false, null), EINVAL);
    expectTraced("Append to a JSON row");
    expectEq(rows("/t"), List.of());
    expectEq(rows("/j"), List.of());
  }

  /** A row of one cell whose value is far more than the row says it holds. */
  private VeskPut understated(String key, byte type) {
    VeskPut row = put(key, type, cf, cell("q", "v".repeat(50000), 10));
    row.rowTotalBytes = 0;
    return row;
  }

  @Test
  void rowsThatContradictThemselvesAreRefusedAndTheProcessLivesOn() throws Exception {
    VeskPut notAnAppend = put("a", PUT_ASYNC, cf, cell("q", "x", Long.MAX_VALUE));
    expectEq(VeskTableTools.AppendRPC(client, table, notAnAppend, false, false, null), EINVAL);
    expectTraced("Append of a row of type 1 refused");

    expectEq(VeskTableTools.CheckAndPutOrDeleteRPC(client, table, bytes("c"), true, cf,
                 bytes("q"), null, understated("c", PUT), false, null),
        -EINVAL);
    expectEq(VeskTableTools.UpdateAndGetRPC(client, table, bytes("u"), true, true, null, null,
                 new VeskPut[] {understated("u", PUT)}, false, null),
        EINVAL);
    // Refused before any row of the call is buffered; the rows of other calls are written.
    for (byte type : new byte[] {PUT, PUT_ASYNC, PUT_BUFFERED}) {
      expectEq(putNow(false, put("good", PUT, cf, cell("q", "v", 10)), understated("p", type)),
          EINVAL);
    }
    expectTraced("more than the 8 it declares");

    // Rows whose cells or counts do not hold what they say; each is refused in whichever form its
    // type reads its cells.
    List<VeskPut> broken = new ArrayList<>();
    for (byte type : new byte[] {PUT, PUT_ASYNC}) {
      VeskPut noCell = put("p", type, cf, cell("q", "v", 10));
      noCell.keyvals = new VeskKeyValue[] {noCell.keyvals[0], null};
      noCell.cellsPerFamily = new int[] {2};
      noCell.numCells = 2;
      VeskPut pastCells = put("p", type, cf, cell("q", "v", 10));
      pastCells.cellsPerFamily = new int[] {2};
      pastCells.numCells = 2;
      VeskPut negative = put("p", type, cf, cell("q", "v", 10));
      negative.numFamilies = 2;
      negative.families = new int[] {cf, cf};
      negative.cellsPerFamily = new int[] {-1, 2};
      VeskPut moreFamilies = put("p", type, cf, cell("q", "v", 10));
      moreFamilies.numFamilies = 2;
      moreFamilies.cellsPerFamily = new int[] {1, 0};
      broken.addAll(List.of(noCell, pastCells, negative, moreFamilies));
    }
    VeskPut valueOutside = put("p", PUT, cf, cell("q", "v", 10));
    valueOutside.keyvals[0].valueLen = 100;
    VeskPut columnOutside = put("p", PUT_BUFFERED, cf, cell("q", "v", 10));
    columnOutside.keyvals[0].columnOff = -1;
    VeskPut noQualifier = put("p", PUT_ASYNC, cf, cell("q", "v", 10));
    noQualifier.keyvals[0].qualifier = null;
    VeskPut noValue = put("p", PUT_ASYNC, cf, cell("q", "v", 10));
    noValue.keyvals[0].value = null;
    broken.addAll(List.of(valueOutside, columnOutside, noQualifier, noValue));
    for (VeskPut row : broken) {
      expectEq(putNow(false, put("good", PUT, cf, cell("q", "v", 10)), row), EINVAL);
    }
    expectTraced("refused, its row does not encode");
    expectEq(putNow(false, put("later", PUT, cf, cell("q", "v", 10))), 0);
    expectEq(VeskTableTools.FlushPuts(client, table), 0);
    expectEq(cellsOf("later"), List.of(cf + ":q@10=v"));
    for (String key : List.of("a", "c", "u", "p", "good")) expectEq(cellsOf(key), List.of());
  }

  /**
   * A put handed in while it is already being put, twice in one call or again while it waits in
   * its buffer, is refused with nothing put: otherwise it would be chained to itself and written
   * twice. Once it is done it may be put again.
   */
  @Test
  void aPutHandedInAgainBeforeItIsDoneIsRefusedAndStoredOnce() throws Exception {
    for (byte type : new byte[] {PUT_ASYNC, PUT_BUFFERED, DELETE_ROW_BUFFERED}) {
      String key = "twice" + type;
      expectEq(putNow(false, put(key, PUT, cf, cell("q", "old", 5))), 0);
      VeskPut row = put(key, type, cf, type == DELETE_ROW_BUFFERED
          ? new VeskKeyValue[0] : new VeskKeyValue[] {cell("q", "v", 10)});
      expectEq(List.of(key, VeskTableTools.PutOrDeleteRPC(client, table,
                   new VeskPut[] {row, row}, false, false, false, null)),
          List.of(key, EBUSY));
      expectEq(VeskTableTools.PutOrDeleteRPC(client, table, new VeskPut[] {row}, false, false,
                   false, null),
          0);
      expectEq(List.of(key, VeskTableTools.PutOrDeleteRPC(client, table, new VeskPut[] {row},
                   false, false, false, null)),
          List.of(key, EBUSY));
      expectEq(VeskTableTools.FlushPuts(client, table), 0);
      expect(row.awaitDone(10000), "the row is done");
      expectEq(List.of(key, row.doneCalls, row.status), List.of(key, 1, 0));
      expectEq(row.next, null);
      List<String> stored =
          type == DELETE_ROW_BUFFERED ? List.of() : List.of(cf + ":q@10=v", cf + ":q@5=old");
      expectEq(List.of(key, valuesOf(key)), List.of(key, stored));
    }
    VeskPut again = put("again", PUT_BUFFERED, cf, cell("q", "v", 10));
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, new VeskPut[] {again}, true, true,
                 false, null),
        0);
    expect(again.awaitDone(10000), "the first put is done");
    again.keyvals[0].value = bytes("w");
    again.keyvals[0].serializedKeyValue = bytes("<qw>");
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, new VeskPut[] {again}, true, true,
                 false, null),
        0);
    expectEq(valuesOf("again"), List.of(cf + ":q@10=w"));
  }

  /** One misuse made through the natives, and what the row layer answers it on every road. */
  private record Misuse(String what, IntSupplier call, int answer) {}

  /** The answer of `call` made from the done() of a put of the table, on its write-queue thread. */
  private Misuse fromDone(String what, IntSupplier call) {
    return new Misuse("from done(): " + what, () -> {
      VeskPut row = put("m-done-" + what.length(), PUT_ASYNC, cf, cell("q", "v", 10));
      row.callFromDone = call;
      int put = putNow(false, row);
      try {
        expect(row.awaitDone(10000), "the row is done");
      } catch (InterruptedException e) {
        throw new IllegalStateException(e);
      }
      return put != 0 ? put : row.answerFromDone;
    }, EDEADLK);
  }

  /**
   * Each misuse of the row layer, made through the Java natives, is refused as the row objects and
   * the asynchronous C interface refuse it, and the table goes on. A get cannot be handed in twice
   * here (each read makes its own adapter over the Java object); handles of other kinds are the
   * table of handlesThatNameNoTableAreRefusedByEveryNative.
   */
  @Test
  void eachMisuseIsRefusedAsOnTheOtherRoads() {
    VeskPut buffered = put("m-buffered", PUT_BUFFERED, cf, cell("q", "v", 10));
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, new VeskPut[] {buffered}, false, false,
                 false, null),
        0);
    VeskPut twice = put("m-twice", PUT_ASYNC, cf, cell("q", "v", 10));
    VeskPut huge = put("m-huge", PUT, cf, cell("q", "v", 10));
    huge.rowTotalBytes = 1L << 31;
    List<Misuse> misuses = List.of(
        new Misuse("a put twice in one call", () -> VeskTableTools.PutOrDeleteRPC(client, table,
            new VeskPut[] {twice, twice}, false, false, false, null), EBUSY),
        new Misuse("a put again while it waits in its buffer", () -> VeskTableTools.PutOrDeleteRPC(
            client, table, new VeskPut[] {buffered}, false, false, false, null), EBUSY),
        new Misuse("a row of 2^31 bytes", () -> putNow(false, huge), E2BIG),
        // The C front refuses such a row too, and no get could name it.
        new Misuse("an empty row key", () -> putNow(false, put("", PUT, cf, cell("q", "v", 10))),
            EINVAL),
        fromDone("a flush", () -> VeskTableTools.FlushPuts(client, table)),
        fromDone("a put that waits for its flush",
            () -> putNow(false, put("m-later", PUT, cf, cell("q", "v", 10)))),
        fromDone("a get that flushes first", () -> VeskTableTools.GetRPC(
            client, table, new VeskGet[] {get("m-buffered")}, true, null)),
        fromDone("an increment that flushes first",
            () -> VeskTableTools.IncrementRPC(client, table, counter("m-n", 1), true, null)),
        fromDone("a scan that flushes first", () -> {
          VeskScan scan = new VeskScan();
          scan.shouldFlush = true;
          long scanner = VeskTableTools.GetScanner(client, table, scan, null);
          VeskResult[] rows = {new VeskResult(), new VeskResult()};
          int answer = VeskTableTools.ScanNext(client, table, scanner, rows.length, rows, null);
          VeskTableTools.ScannerClose(client, table, scanner);
          return answer;
        }));
    for (Misuse misuse : misuses) {
      expectEq(List.of(misuse.what, misuse.call.getAsInt()), List.of(misuse.what, misuse.answer));
    }
    expectEq(VeskTableTools.FlushPuts(client, table), 0);
    expectEq(buffered.status, 0);
    expectEq(cellsOf("m-buffered"), List.of(cf + ":q@10=v"));
    expectEq(cellsOf("m-twice"), List.of());
    expectEq(cellsOf("m-later"), List.of());
    expectEq(cellsOf("m-n"), List.of());
  }

  /** Each buffered row is told the server's answer for it, as the C rows are. */
  @Test
  void eachBufferedPutIsToldItsOwnRowsStatus() throws Exception {
    List<VeskPut> puts = new ArrayList<>();
    for (String key : List.of("sa", "sb", "sc")) {
      puts.add(put(key, PUT_BUFFERED, cf, cell("q", "v", 10)));
    }
    cluster.tell("row-status", "all", "put", 1, 0, EINVAL, 0);
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, puts.toArray(VeskPut[]::new), false,
                 false, false, null),
        0);
    VeskTableTools.FlushPuts(client, table);
    for (VeskPut put : puts) expect(put.awaitDone(10000), "the row is done");
    expectEq(List.of(puts.get(0).status, puts.get(1).status, puts.get(2).status),
        List.of(0, EINVAL, 0));
    expectEq(valuesOf("sa"), List.of(cf + ":q@10=v"));
    expectEq(valuesOf("sb"), List.of());
  }

  /** An exact delete's family that names no column is left out; the row's other families go. */
  @Test
  void anExactDeleteLeavesOutAFamilyThatNamesNoColumn() throws Exception {
    cluster.tell("table", "/two", "family=cf:max-versions=5", "family=g:max-versions=5");
    long two = openTable("/two");
    int f = familyId(two, "cf");
    int g = familyId(two, "g");
    VeskPut[] puts = {put("k", PUT, f, cell("q", "v", 30)), put("k", PUT, g, cell("q", "w", 30))};
    expectEq(VeskTableTools.PutOrDeleteRPC(client, two, puts, true, true, false, null), 0);
    VeskPut delete = put("k", DELETE_EXACT_ASYNC, f, cell("", "", 30), cell("q", "", 30));
    delete.families = new int[] {f, g};
    delete.numFamilies = 2;
    delete.cellsPerFamily = new int[] {1, 1};
    expectEq(VeskTableTools.PutOrDeleteRPC(client, two, new VeskPut[] {delete}, true, true, false,
                 null),
        0);
    expect(delete.awaitDone(10000), "the delete is done");
    expectEq(delete.status, 0);
    expectEq(rows("/two"), List.of(List.of("k", f + ":q@30=v", g + ":q@30!delete-exact")));
  }

  /**
   * A row's cells are stored as the row format orders them, columns by name and each column's
   * versions newest first, in whatever order Java gives them and whatever its marks say; of two
   * cells of one column at one version the one given last is kept. Every road stores one row.
   */
  @Test
  void cellsAreStoredInTheFormatsOrderWhateverOrderJavaGivesThem() throws Exception {
    record Order(String name, VeskKeyValue[] cells) {}
    VeskKeyValue[] oldestFirst = {cell("a", "old", 5), cell("a", "new", 9), cell("b", "b", 7)};
    oldestFirst[0].lastCell = false;  // Marked as one column, versions the wrong way round.
    oldestFirst[1].firstCell = false;
    List<Order> orders = List.of(new Order("oldest first", oldestFirst),
        new Order("ascending",
            new VeskKeyValue[] {cell("a", "new", 9), cell("a", "old", 5), cell("b", "b", 7)}),
        new Order("descending",
            new VeskKeyValue[] {cell("b", "b", 7), cell("a", "old", 5), cell("a", "new", 9)}),
        new Order("shuffled",
            new VeskKeyValue[] {cell("a", "old", 5), cell("b", "b", 7), cell("a", "new", 9)}),
        new Order("repeated", new VeskKeyValue[] {cell("a", "stale", 9), cell("b", "b", 7),
            cell("a", "old", 5), cell("a", "new", 9)}),
        new Order("marked as one run", column(
            cell("a", "old", 5), cell("b", "b", 7), cell("a", "new", 9))));
    List<String> stored = List.of(cf + ":a@9=new", cf + ":a@5=old", cf + ":b@7=b");
    // Those cells as the C puts store them, family 1.
    String storedBytes = "1:84010061100900000000000000036e6577900500000000000000036f6c64"
        + "0100629007000000000000000162";
    cluster.tell("table", "/loaded", "family=cf:max-versions=5");
    long loadedTable = openTable("/loaded");
    int loadedCf = familyId(loadedTable, "cf");
    List<VeskPut> loads = new ArrayList<>();
    for (Order order : orders) {
      for (byte type : new byte[] {PUT, PUT_ASYNC, PUT_BUFFERED}) {
        String key = order.name + type;
        VeskPut put = put(key, type, cf, order.cells);
        expectEq(List.of(key, putNow(false, put)), List.of(key, 0));
        if (type == PUT_ASYNC) expect(put.awaitDone(10000), "the row is done");
        expectEq(List.of(key, cellsOf(key)), List.of(key, stored));
        expectEq(List.of(key, partsOf("/t", key)), List.of(key, List.of(storedBytes)));
        // A later version merges into the column that is there.
        expectEq(putNow(false, put(key, PUT, cf, cell("a", "newer", 11))), 0);
        expectEq(List.of(key, cellsOf(key)),
            List.of(key, List.of(cf + ":a@11=newer", stored.get(0), stored.get(1), stored.get(2))));
      }
      loads.add(put(order.name, PUT, loadedCf, order.cells));
    }
    loads.sort((a, b) -> text(a.key).compareTo(text(b.key)));
    long loader = VeskTableTools.GetBulkLoader(client, loadedTable, null, null);
    expectEq(VeskTableTools.BulkLoaderAppend(client, loadedTable, loader,
                 loads.toArray(VeskPut[]::new), null),
        0);
    expectEq(VeskTableTools.BulkLoaderClose(client, loadedTable, loader), 0);
    for (List<String> row : rows("/loaded")) {
      expectEq(row.subList(1, row.size()), List.of(
          loadedCf + ":a@9=new", loadedCf + ":a@5=old", loadedCf + ":b@7=b"));
    }
    expectEq(rows("/loaded").size(), orders.size());
    for (Order order : orders) {
      expectEq(List.of(order.name, partsOf("/loaded", order.name)),
          List.of(order.name, List.of(storedBytes)));
    }
  }

  /** The parts of the row at `key` as they are stored, oldest first: FAMILY:HEX each. */
  private List<String> partsOf(String path, String key) {
    for (List<String> row : cluster.tell("row-bytes", path)) {
      if (row.get(0).equals(key)) return row.subList(1, row.size());
    }
    return List.of();
  }
}
