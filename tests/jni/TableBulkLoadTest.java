import static support.Check.expect;
import static support.Check.expectEq;
import static support.Errno.EINVAL;

import com.vesk.fs.jni.VeskEncodedRow;
import com.vesk.fs.jni.VeskPut;
import com.vesk.fs.jni.VeskScan;
import com.vesk.fs.jni.VeskTableTools;
import java.nio.ByteBuffer;
import java.util.HexFormat;
import java.util.List;
import support.TableFixture;
import support.Test;

/** Rows loaded in key order through a bulk loader, as puts and as families Java encoded. */
final class TableBulkLoadTest extends TableFixture {
  private static final int E2BIG = 7;
  private static final String HEAD = "05 06 05 04 03 02 01 2c 01 05";

  /** The stored form of {"c": `value`}, for values of two characters. */
  private static byte[] document(String value) {
    return HexFormat.of().parseHex(
        (HEAD + " 03 21 05 00 63 " + HexFormat.of().formatHex(bytes(value)) + " 00")
            .replace(" ", ""));
  }

  private static VeskEncodedRow encoded(String key, int[] ids, ByteBuffer... records) {
    VeskEncodedRow row = new VeskEncodedRow();
    row.key = bytes(key);
    row.familyIdList = ids;
    row.recordList = records;
    row.nFamilies = records.length;
    return row;
  }

  private long loader(long table) {
    long loader = VeskTableTools.GetBulkLoader(client, table, null, null);
    expect(loader > 1000, "a loader, not " + loader);
    return loader;
  }

  /** The rows as the cluster shows them, without the times of their cells. */
  private List<List<String>> timelessRows(String path) {
    return rows(path).stream()
        .map(row -> row.stream().map(word -> word.replaceAll("@[0-9]+", "")).toList())
        .toList();
  }

  @Test
  void encodedRowsLoadWithDeletedFamiliesFromDirectAndHeapBuffers() {
    cluster.tell("table", "/j", "json=1", "family=second:path=s", "split=m");
    long table = openTable("/j");
    int first = familyId(table, "default");
    int second = familyId(table, "second");
    int[] ids = {first, second};

    long direct = loader(table);
    ByteBuffer doc = ByteBuffer.allocateDirect(document("hi").length).put(document("hi")).flip();
    expectEq(VeskTableTools.BulkLoaderAppendEncoded(client, table, direct,
                 new VeskEncodedRow[] {encoded("a", ids, doc, null), encoded("p", ids, null, doc)}),
        0);
    expectEq(VeskTableTools.BulkLoaderAppendEncoded(client, table, direct, new VeskEncodedRow[0]),
        0);
    expectEq(VeskTableTools.BulkLoaderClose(client, table, direct), 0);

    long heap = loader(table);
    byte[] padded = new byte[40];
    System.arraycopy(document("yo"), 0, padded, 7, document("yo").length);
    ByteBuffer inArray = ByteBuffer.wrap(padded, 2, 30).slice().position(5)
        .limit(5 + document("yo").length);
    expectEq(VeskTableTools.BulkLoaderAppendEncoded(
                 client, table, heap, new VeskEncodedRow[] {encoded("z", ids, inArray, inArray)}),
        0);
    expectEq(VeskTableTools.BulkLoaderClose(client, table, heap), 0);

    expectEq(timelessRows("/j"), List.of(
        List.of("a", first + "={\"c\":\"hi\"}", second + "={}"),
        List.of("p", first + "={}", second + "={\"c\":\"hi\"}"),
        List.of("z", first + "={\"c\":\"yo\"}", second + "={\"c\":\"yo\"}")));
    expectEq(scanKeys(table, new VeskScan(), 2), List.of("a", "p", "z"));
  }

  @Test
  void encodedRowsThatCannotBeLoadedEndTheCallAndLeaveTheRowsBefore() {
    int tables = 0;
    String path = "/j";
    cluster.tell("table", path, "json=1");
    long table = openTable(path);
    int[] ids = {familyId(table, "default")};
    ByteBuffer doc = ByteBuffer.wrap(document("hi"));
    long loader = loader(table);

    VeskEncodedRow tooMany = encoded("b", new int[65], new ByteBuffer[65]);
    VeskEncodedRow pastIds = encoded("b", ids, doc, doc);
    VeskEncodedRow noKey = encoded("b", ids, doc);
    noKey.key = null;
    ByteBuffer emptied = ByteBuffer.wrap(document("hi"));
    emptied.position(emptied.limit());
    ByteBuffer directDoc = ByteBuffer.allocateDirect(document("hi").length).put(document("hi"))
        .flip();
    record Case(VeskEncodedRow row, int error) {}
    for (Case refused : List.of(new Case(tooMany, EINVAL), new Case(pastIds, EINVAL),
             new Case(noKey, EINVAL), new Case(null, EINVAL),
             new Case(encoded("b", ids, emptied), -EINVAL),
             new Case(encoded("b", ids, directDoc), -EINVAL),
             new Case(encoded("b", ids, ByteBuffer.wrap(document("hi")).asReadOnlyBuffer()),
                 -EINVAL))) {
      expectEq(VeskTableTools.BulkLoaderAppendEncoded(
                   client, table, loader, new VeskEncodedRow[] {encoded("a", ids, doc), refused.row}),
          refused.error);
      // The row before it was loaded; a table of its own takes the next case.
      expectEq(VeskTableTools.BulkLoaderClose(client, table, loader), 0);
      expectEq(rows(path).stream().map(row -> row.get(0)).toList(), List.of("a"));
      path = "/j" + ++tables;
      cluster.tell("table", path, "json=1");
      table = openTable(path);
      loader = loader(table);
    }
    // A row that the loader refuses ends the call too, and the load fails as a whole.
    expectEq(VeskTableTools.BulkLoaderAppendEncoded(client, table, loader, new VeskEncodedRow[] {
                 encoded("a", ids, doc), encoded("a", ids, doc), encoded("c", ids, doc)}),
        EINVAL);
    expectEq(VeskTableTools.BulkLoaderClose(client, table, loader), EINVAL);
    expectEq(rows(path), List.of());
    expectEq(VeskTableTools.BulkLoaderClose(client, table, 0), EINVAL);
  }

  @Test
  void putsLoadWithCellsAtTheirOwnAndTheDefaultVersion() {
    cluster.tell("table", "/t", "family=cf", "split=m");
    long table = openTable("/t");
    int cf = familyId(table, "cf");
    long loader = loader(table);
    VeskPut big = put("b", PUT, cf, cell("q", "x".repeat(100000), 5));
    // A row larger than it says it is.
    VeskPut understated = put("e", PUT, cf, cell("q", "y".repeat(70000), 6));
    understated.rowTotalBytes = 0;
    expectEq(VeskTableTools.BulkLoaderAppend(client, table, loader, new VeskPut[] {
                 put("a", PUT, cf, cell("q", "v1", 7), cell("r", "v2", Long.MAX_VALUE)), big,
                 put("c", PUT, cf, cell("q", "small", 9)), put("d", DELETE_ROW, cf),
                 understated}, null),
        0);
    expectEq(VeskTableTools.BulkLoaderAppend(client, table, loader,
                 new VeskPut[] {put("n", PUT, cf, cell("q", "v3", 11))}, null),
        0);
    expectEq(VeskTableTools.BulkLoaderAppend(client, table, loader, new VeskPut[0], null), EINVAL);
    expectEq(VeskTableTools.BulkLoaderClose(client, table, loader), 0);
    List<List<String>> loaded = rows("/t");
    expectEq(loaded.stream().map(row -> row.get(0)).toList(), List.of("a", "b", "c", "e", "n"));
    expectEq(loaded.get(0).get(1), cf + ":q@7=v1");
    expect(loaded.get(0).get(2).startsWith(cf + ":r@") && loaded.get(0).get(2).endsWith("=v2"),
        "a cell at the row's time: " + loaded.get(0));
    expectEq(loaded.get(1).get(1).length(), (cf + ":q@5=").length() + 100000);
    expectEq(loaded.get(3).get(1), cf + ":q@6=" + "y".repeat(70000));
    expectEq(loaded.get(4), List.of("n", cf + ":q@11=v3"));
    expectEq(scanKeys(table, new VeskScan(), 3), List.of("a", "b", "c", "e", "n"));
  }

  @Test
  void putsThatCannotBeLoadedAreRefused() {
    cluster.tell("table", "/t", "family=cf");
    long table = openTable("/t");
    int cf = familyId(table, "cf");
    long loader = loader(table);
    VeskPut wraps = put("a", PUT, cf, cell("q", "v", 1));
    wraps.rowTotalBytes = Integer.MAX_VALUE;
    VeskPut wide = put("a", PUT, cf, cell("q", "v", 1));
    wide.numFamilies = 65;
    VeskPut keyless = put("a", PUT, cf, cell("q", "v", 1));
    keyless.key = null;
    for (VeskPut refused : List.of(wraps, wide, keyless)) {
      expectEq(VeskTableTools.BulkLoaderAppend(client, table, loader, new VeskPut[] {refused},
                   null),
          refused == wraps ? E2BIG : EINVAL);
    }
    expectEq(VeskTableTools.BulkLoaderAppend(client, table, loader,
                 new VeskPut[] {put("a", PUT, cf, cell("q", "v", 1)), null}, null),
        EINVAL);
    expectEq(VeskTableTools.BulkLoaderAppend(client, table, 0, new VeskPut[] {wraps}, null),
        EINVAL);
    expectEq(VeskTableTools.BulkLoaderClose(client, table, loader), 0);
    expectEq(rows("/t"), List.of(List.of("a", cf + ":q@1=v")));

    // The families of a document row reach no bulk load row.
    cluster.tell("table", "/j", "json=1");
    long json = openTable("/j");
    long jsonLoader = loader(json);
    expectEq(VeskTableTools.BulkLoaderAppend(client, json, jsonLoader,
                 new VeskPut[] {put("a", PUT, familyId(json, "default"), cell("q", "v", 1))},
                 null),
        EINVAL);
    expectEq(VeskTableTools.BulkLoaderClose(client, json, jsonLoader), 0);
  }
}
