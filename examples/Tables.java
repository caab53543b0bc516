import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.ErrorValue;
import com.vesk.fs.jni.VeskGet;
import com.vesk.fs.jni.VeskKeyValue;
import com.vesk.fs.jni.VeskPut;
import com.vesk.fs.jni.VeskResult;
import com.vesk.fs.jni.VeskScan;
import com.vesk.fs.jni.VeskTableTools;
import java.io.IOException;
import java.nio.charset.StandardCharsets;

/**
 * Makes a table, puts rows, changes one on a condition, reads one back, scans them all and removes
 * the table, in the first cluster of $VESK_HOME/conf/vesk-clusters.conf. In build/release:
 *
 * <pre>
 * bin/standin-cluster --home /tmp/vesk -- java -Djava.library.path=lib \
 *     -cp java/vesk_java/classes:java/example_java/classes Tables
 * </pre>
 */
public final class Tables {
  private static final String TABLE = "/demo-java-table";
  // VeskPut.type: 0 is a put whose call returns its outcome; 1 one whose outcome comes by done().
  private static final byte PUT = 0;
  private static final byte PUT_ASYNC = 1;

  private final DuveDadent fs = new DuveDadent();
  private final ErrorValue status = new ErrorValue();
  private final long client;
  private long table;
  private int family;

  private Tables(long client) {
    this.client = client;
  }

  public static void main(String[] args) throws IOException, InterruptedException {
    long client = Files.connect();
    try {
      Tables tables = new Tables(client);
      tables.make();
      try {
        tables.putRows();
        tables.changeOnCondition();
        tables.readOne("ada");
        tables.scan();
      } finally {
        tables.remove();
      }
    } finally {
      DuveDadent.CloseClient(client);
    }
  }

  private void make() throws IOException {
    // Empty descriptions take the defaults.
    fs.createtable(client, TABLE, null, new byte[0], null, 0644, null, false, -1, status, null);
    check("make the table", status.error);
    // An empty description takes the defaults: one version of each cell is kept.
    fs.createcolumnfamily(client, TABLE, "name", new byte[0], status, null);
    check("make the family", status.error);
    table = fs.opentable(client, TABLE, status, null);
    check("open the table", status.error);
    family = VeskTableTools.GetColumnFamilyId(client, table, "name", status);
    check("look the family up", status.error);
    System.out.println("Made " + TABLE);
  }

  private void putRows() throws IOException, InterruptedException {
    VeskPut[] rows = {row("ada", PUT, "Ada"), row("alan", PUT, "Alan Turing")};
    // Blocks until the rows are written; the status is theirs.
    check("put", VeskTableTools.PutOrDeleteRPC(client, table, rows, true, true, false, null));

    // This call returns at once; after the flush the library writes the row's status and calls
    // done() on the first row of those written together, which VeskPut passes down `next`.
    VeskPut later = row("grace", PUT_ASYNC, "Grace Hopper");
    check("send a put",
        VeskTableTools.PutOrDeleteRPC(client, table, new VeskPut[] {later}, false, true, false,
            null));
    if (!later.awaitDone(60_000)) throw new IOException("the put of grace was never done");
    check("put grace", later.status);
    System.out.println("Put ada, alan and grace");
  }

  private void changeOnCondition() throws IOException {
    // The call's status says only that it ran: the put's status is 1 when the condition held.
    VeskPut full = row("ada", PUT, "Ada Lovelace");
    check("check and put", VeskTableTools.CheckAndPutOrDeleteRPC(client, table, bytes("ada"), true,
        family, bytes("full"), bytes("Ada"), full, false, null));
    System.out.println("Ada's name was " + (full.status == 1 ? "changed" : "left"));

    VeskPut again = row("ada", PUT, "Ada Byron");
    check("check and put", VeskTableTools.CheckAndPutOrDeleteRPC(client, table, bytes("ada"), true,
        family, bytes("full"), bytes("Ada"), again, false, null));
    System.out.println("Ada's name was " + (again.status == 1 ? "changed" : "left") + " again");
  }

  private void readOne(String key) throws IOException {
    VeskGet get = new VeskGet();
    get.key = bytes(key);
    get.result = new VeskResult();
    check("get", VeskTableTools.GetRPC(client, table, new VeskGet[] {get}, false, null));
    try {
      VeskResult row = get.result;
      System.out.println(row.bufSize > 0
          ? "Row " + key + ": " + row.bufSize + " bytes, in " + row.cfIds.length + " family"
          : "Row " + key + " is absent");
    } finally {
      VeskTableTools.FreeArena(client, table, get.arenaAddr);
    }
  }

  private void scan() throws IOException {
    long scanner = VeskTableTools.GetScanner(client, table, new VeskScan(), null);
    // A failure is 0, or a small code when the user is refused.
    if (scanner == 0 || Math.abs(scanner) < 4096) throw new IOException("no scanner: " + scanner);
    try {
      VeskResult[] results = {new VeskResult(), new VeskResult()};
      System.out.println("Scanned " + TABLE + ":");
      for (;;) {
        // A result that is not filled keeps what it held: clear them first.
        for (VeskResult result : results) result.clear();
        check("scan", VeskTableTools.ScanNext(client, table, scanner, results.length, results,
            null));
        if (results[0].bufSize == 0) break;
        for (VeskResult result : results) {
          if (result.bufSize > 0) System.out.println("  " + keyOf(result));
        }
      }
    } finally {
      VeskTableTools.ScannerClose(client, table, scanner);
    }
  }

  private void remove() throws IOException {
    DuveDadent.closeFile(client, table);
    check("remove the table", fs.remove(client, TABLE, false, false, status, null));
    System.out.println("Removed " + TABLE);
  }

  /** A row of one cell, name:full = `value`, at the time the server gives it. */
  private VeskPut row(String key, byte type, String value) {
    VeskKeyValue cell = new VeskKeyValue();
    // Both forms of the cell, as a table client fills them. The split form, which the asynchronous
    // types (1, 24, 28) read...
    cell.qualifier = bytes("full");
    cell.value = bytes(value);
    // ...and the serialized form, which the others read: the cell's bytes, and where its parts lie.
    cell.serializedKeyValue = bytes("full" + value);
    cell.columnOff = 0;
    cell.columnLen = 4;
    cell.valueOff = 4;
    cell.valueLen = cell.value.length;

    VeskPut put = new VeskPut();
    put.key = bytes(key);
    put.type = type;
    put.families = new int[] {family};
    put.cellsPerFamily = new int[] {1};
    put.numFamilies = 1;
    put.numCells = 1;
    put.keyvals = new VeskKeyValue[] {cell};
    // The row's size as Java counts it: the key, and each cell with its key, lengths, time and type.
    // It sizes the library's buffer for the row, so it must not be less.
    put.rowTotalBytes = put.key.length
        + (4 + 4 + 2 + put.key.length + 1 + cell.qualifier.length + 8 + 1 + cell.value.length);
    return put;
  }

  private static String keyOf(VeskResult row) {
    return new String(row.bufBytes, 0, row.keyLength, StandardCharsets.UTF_8);
  }

  private static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  private static void check(String what, int error) throws IOException {
    if (error != 0) throw new IOException(what + " failed with the error " + Math.abs(error));
  }
}
