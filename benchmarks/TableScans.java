import com.vesk.fs.jni.BuildVersion;
import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.ErrorValue;
import com.vesk.fs.jni.TulmClientInitParams;
import com.vesk.fs.jni.VeskKeyValue;
import com.vesk.fs.jni.VeskPut;
import com.vesk.fs.jni.VeskResult;
import com.vesk.fs.jni.VeskScan;
import com.vesk.fs.jni.VeskTableTools;
import com.vesk.security.JNISecurity;
import java.nio.charset.StandardCharsets;
import java.util.Scanner;

/**
 * The Java half of java_tables_benchmark.cc: {@code TableScans CLUSTER RADI PATH ROWS} fills the
 * table with rows of three small columns, then answers each line "java" or "c" with the rows a
 * second of a whole scan into Java results, or into the library's C results in this same process.
 */
public final class TableScans {
  static {
    System.loadLibrary("java_tables_natives");
  }

  private static final int BATCH = 1024; // Rows a scan step asks for.
  private static final double LEAST_SECONDS = 0.5;

  private final long client;
  private final long table;
  private final int rows;

  private TableScans(String[] args) {
    JNISecurity.SetParsingDone();
    client = DuveDadent.OpenClient2(
        args[0], new long[] {Long.parseLong(args[1])}, null, false, new TulmClientInitParams(),
        BuildVersion.VERSION, BuildVersion.ID, true);
    check(client != 0);
    table = new DuveDadent().opentable(client, args[2], new ErrorValue(), null);
    check(table != 0);
    rows = Integer.parseInt(args[3]);
  }

  public static void main(String[] args) {
    TableScans scans = new TableScans(args);
    scans.fill();
    for (Scanner orders = new Scanner(System.in); orders.hasNext(); ) {
      boolean inJava = orders.next().equals("java");
      long total = 0;
      long start = System.nanoTime();
      double seconds;
      do {
        total += inJava ? scans.scanIntoJava() : scanIntoC(scans.client, scans.table);
        seconds = (System.nanoTime() - start) / 1e9;
      } while (seconds < LEAST_SECONDS);
      System.out.println(total / seconds);
    }
  }

  private void fill() {
    for (int first = 0; first < rows; first += 1000) {
      VeskPut[] puts = new VeskPut[Math.min(1000, rows - first)];
      for (int i = 0; i < puts.length; ++i) puts[i] = row(String.format("row%06d", first + i));
      check(VeskTableTools.PutOrDeleteRPC(client, table, puts, true, true, false, null) == 0);
    }
  }

  // Three columns of one version each, in the serialized form that synchronous puts use.
  private static VeskPut row(String key) {
    VeskPut put = new VeskPut();
    put.key = key.getBytes(StandardCharsets.ISO_8859_1);
    put.type = 0;
    put.numFamilies = 1;
    put.families = new int[] {1};
    put.keyvals = new VeskKeyValue[3];
    put.numCells = 3;
    put.cellsPerFamily = new int[] {3};
    long total = put.key.length;
    for (int c = 0; c < 3; ++c) {
      String column = String.valueOf((char) ('a' + c));
      VeskKeyValue cell = new VeskKeyValue();
      cell.serializedKeyValue = (column + "value-" + column).getBytes(StandardCharsets.ISO_8859_1);
      cell.columnOff = 0;
      cell.columnLen = 1;
      cell.valueOff = 1;
      cell.valueLen = 7;
      cell.timestamp = 1;
      put.keyvals[c] = cell;
      // The cell's bytes, and room for its tokens.
      total += cell.serializedKeyValue.length + 24;
    }
    put.rowTotalBytes = total;
    return put;
  }

  private final VeskResult[] results = newResults();

  private static VeskResult[] newResults() {
    VeskResult[] results = new VeskResult[BATCH];
    for (int i = 0; i < BATCH; ++i) results[i] = new VeskResult();
    return results;
  }

  private long scanIntoJava() {
    long scanner = VeskTableTools.GetScanner(client, table, new VeskScan(), null);
    check(scanner > 1000);
    long total = 0;
    for (;;) {
      for (VeskResult result : results) result.bufSize = 0;
      check(VeskTableTools.ScanNext(client, table, scanner, BATCH, results, null) == 0);
      int filled = 0;
      while (filled < BATCH && results[filled].bufSize > 0) ++filled;
      if (filled == 0) break;
      total += filled;
    }
    check(VeskTableTools.ScannerClose(client, table, scanner) == 0);
    check(total == rows);
    return total;
  }

  /** The same scan into C results; returns the rows. */
  private static native long scanIntoC(long client, long table);

  private static void check(boolean ok) {
    if (!ok) throw new IllegalStateException("a native has failed");
  }
}
