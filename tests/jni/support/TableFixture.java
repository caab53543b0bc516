package support;

import com.vesk.fs.jni.VeskGet;
import com.vesk.fs.jni.VeskKeyValue;
import com.vesk.fs.jni.VeskPut;
import com.vesk.fs.jni.VeskResult;
import com.vesk.fs.jni.VeskRowConstraint;
import com.vesk.fs.jni.VeskScan;
import com.vesk.fs.jni.VeskTableTools;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/** The base of tests that read and write the rows of tables through the table tools. */
public abstract class TableFixture extends ClientFixture {
  // Row mutations.
  public static final byte PUT = 0;
  public static final byte PUT_ASYNC = 1;
  public static final byte PUT_BUFFERED = 2;
  public static final byte DELETE_ROW = 17;
  public static final byte DELETE_ROW_ASYNC = 18;
  public static final byte DELETE_ROW_BUFFERED = 19;
  public static final byte DELETE_COLUMNS = 20;
  public static final byte DELETE_COLUMNS_ASYNC = 24;
  public static final byte DELETE_COLUMNS_BUFFERED = 25;
  public static final byte DELETE_EXACT_ASYNC = 28;

  // Procedures of the table server.
  public static final int PUT_PROC = 1;
  public static final int SCAN_PROC = 2;
  public static final int GET_PROC = 3;

  public static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.ISO_8859_1);
  }

  public static String text(byte[] bytes) {
    return new String(bytes, StandardCharsets.ISO_8859_1);
  }

  /** Opens the table at `path`, which must succeed. */
  protected long openTable(String path) {
    long table = fs.opentable(client, path, fresh(), null);
    Check.expectEq(status.error, 0);
    Check.expect(table != 0, "the table " + path + " is open");
    return table;
  }

  protected int familyId(long table, String name) {
    int id = VeskTableTools.GetColumnFamilyId(client, table, name, fresh());
    Check.expectEq(status.error, 0);
    return id;
  }

  /**
   * A cell at `timestamp` (Long.MAX_VALUE: the row's time), in both the split form that
   * asynchronous rows are read in and the serialized form of the others.
   */
  public static VeskKeyValue cell(String qualifier, String value, long timestamp) {
    VeskKeyValue cell = new VeskKeyValue();
    cell.qualifier = bytes(qualifier);
    cell.value = bytes(value);
    cell.timestamp = timestamp;
    cell.serializedKeyValue = bytes("<" + qualifier + value + ">");
    cell.columnOff = 1;
    cell.columnLen = cell.qualifier.length;
    cell.valueOff = 1 + cell.qualifier.length;
    cell.valueLen = cell.value.length;
    return cell;
  }

  /** A row of cells in one family. */
  public static VeskPut put(String key, byte type, int family, VeskKeyValue... cells) {
    VeskPut put = new VeskPut();
    put.key = bytes(key);
    put.type = type;
    put.keyvals = cells;
    put.numCells = cells.length;
    put.numFamilies = cells.length > 0 ? 1 : 0;
    put.families = new int[] {family};
    put.cellsPerFamily = new int[] {cells.length};
    // As Java counts a row: each cell with its key, lengths, time and type.
    long total = put.key.length;
    for (VeskKeyValue cell : cells) {
      total += 4 + 4 + 2 + put.key.length + 1 + cell.qualifier.length + 8 + 1 + cell.value.length;
    }
    put.rowTotalBytes = total;
    return put;
  }

  /** The rows of the table, as the cluster holds them: each the key and then its cells. */
  protected List<List<String>> rows(String path) {
    return cluster.tell("rows", path);
  }

  public static VeskGet get(String key) {
    VeskGet get = new VeskGet();
    get.key = bytes(key);
    get.result = new VeskResult();
    return get;
  }

  /** Scans the whole table, `step` rows a call; the keys of the rows, in order. */
  protected List<String> scanKeys(long table, VeskScan scan, int step) {
    long scanner = VeskTableTools.GetScanner(client, table, scan, null);
    Check.expect(scanner > 1000, "a scanner, not " + scanner);
    List<String> keys = new ArrayList<>();
    VeskResult[] results = new VeskResult[step];
    for (int i = 0; i < step; ++i) results[i] = new VeskResult();
    for (;;) {
      for (VeskResult result : results) result.clear();
      Check.expectEq(VeskTableTools.ScanNext(client, table, scanner, step, results, null), 0);
      int filled = 0;
      for (VeskResult result : results) {
        if (result.bufSize == 0) break;
        keys.add(keyOf(result));
        ++filled;
      }
      if (filled == 0) break;
    }
    Check.expectEq(VeskTableTools.ScannerClose(client, table, scanner), 0);
    return keys;
  }

  /** The key of a scanned row. */
  public static String keyOf(VeskResult result) {
    if (result.bufBytes != null) return new String(result.bufBytes, 0, result.keyLength,
        StandardCharsets.ISO_8859_1);
    byte[] key = new byte[result.keyLength];
    result.bbuf.duplicate().get(key);
    return text(key);
  }

  public static VeskRowConstraint families(int... ids) {
    VeskRowConstraint constraint = new VeskRowConstraint();
    constraint.numFamilies = ids.length;
    constraint.families = ids;
    constraint.columnsPerFamily = new int[ids.length];
    constraint.columns = new byte[0][];
    return constraint;
  }
}
