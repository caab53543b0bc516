import static support.Check.expect;
import static support.Check.expectEq;
import static support.Errno.EINVAL;

import com.vesk.fs.jni.VeskEncodedRow;
import com.vesk.fs.jni.VeskGet;
import com.vesk.fs.jni.VeskPut;
import com.vesk.fs.jni.VeskResult;
import com.vesk.fs.jni.VeskScan;
import com.vesk.fs.jni.VeskTableTools;
import com.vesk.fs.jni.VeskUpdateResult;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.function.ToIntFunction;
import support.Message;
import support.TableFixture;
import support.Test;

/** Documents of a JSON table changed from records that Java serialized into byte buffers. */
final class TableRecordsTest extends TableFixture {
  private static final int EOPNOTSUPP = 95;
  // The head of a stored document: its time, and the opening of its root.
  private static final String HEAD = "05 06 05 04 03 02 01 2c 01 05";
  private static final String PREFIX_FILTER = "e560ec58";

  private final long table;
  private final int family;

  TableRecordsTest() {
    cluster.tell("table", "/j", "json=1");
    table = openTable("/j");
    family = familyId(table, "default");
  }

  private static byte[] hex(String text) {
    return HexFormat.of().parseHex(text.replace(" ", ""));
  }

  /** The stored form of {"c": `value`}, for values of two characters. */
  private static byte[] document(String value) {
    return hex(HEAD + " 03 21 05 00 63 " + HexFormat.of().formatHex(bytes(value)) + " 00");
  }

  /**
   * A heap buffer whose bytes start neither at the start of its array nor at its own position 0:
   * its array offset is 3, its position 2.
   */
  private static ByteBuffer heap(byte[] bytes) {
    byte[] padded = new byte[bytes.length + 9];
    System.arraycopy(bytes, 0, padded, 5, bytes.length);
    ByteBuffer buffer = ByteBuffer.wrap(padded, 3, padded.length - 3).slice();
    buffer.position(2).limit(2 + bytes.length);
    return buffer;
  }

  /** A direct buffer, which is read by its capacity. */
  private static ByteBuffer direct(byte[] bytes) {
    return ByteBuffer.allocateDirect(bytes.length).put(bytes).flip();
  }

  /** A condition that holds for rows whose key begins with `prefix`. */
  private static byte[] keyPrefix(String prefix) {
    return new Message().add(1, PREFIX_FILTER).add(2, new Message().add(1, prefix).encode())
        .encode();
  }

  /** The documents of each row, as the cluster shows them: key, then family@time=text. */
  private List<String> documents() {
    return rows("/j").stream().map(row -> row.get(0) + " " + row.subList(1, row.size()).stream()
        .map(word -> word.replaceAll("@[0-9]+=", "=")).toList()).toList();
  }

  @Test
  void recordsReplaceMutateAndUpdateFromHeapAndDirectBuffers() {
    String f = "" + family;
    VeskUpdateResult result = new VeskUpdateResult();
    expectEq(VeskTableTools.UpdateRecordRPC(client, table, heap(bytes("r1")),
                 new ByteBuffer[] {heap(document("hi"))}, new int[] {family}, null, true, result),
        0);
    expectEq(result.conditionSuccess, true);

    expectEq(VeskTableTools.CheckAndReplaceOrDeleteRPC(client, table, direct(bytes("r2")),
                 new ByteBuffer[] {direct(document("yo"))}, new int[] {family}, null,
                 direct(keyPrefix("r")), true, false, result = new VeskUpdateResult()),
        0);
    expectEq(result.conditionSuccess, true);
    expectEq(documents(), List.of(
        "r1 [" + f + "={\"c\":\"hi\"}]", "r2 [" + f + "={\"c\":\"yo\"}]"));

    // A condition that does not hold changes nothing, and says so.
    expectEq(VeskTableTools.CheckAndMutateRPC(client, table, heap(bytes("r1")),
                 new ByteBuffer[] {heap(document("no"))}, new int[] {family}, null,
                 heap(keyPrefix("x")), true, result = new VeskUpdateResult()),
        0);
    expectEq(result.conditionSuccess, false);
    expectEq(VeskTableTools.CheckAndMutateRPC(client, table, direct(bytes("r1")),
                 new ByteBuffer[] {direct(document("ok"))}, new int[] {family}, null,
                 direct(keyPrefix("r1")), true, result = new VeskUpdateResult()),
        0);
    expectEq(result.conditionSuccess, true);

    // A delete needs no records, but then a condition: with neither it is refused.
    expectEq(VeskTableTools.CheckAndReplaceOrDeleteRPC(client, table, heap(bytes("r2")), null,
                 new int[0], null, null, true, true, result = new VeskUpdateResult()),
        EINVAL);
    expectEq(documents().size(), 2);
    expectEq(VeskTableTools.CheckAndReplaceOrDeleteRPC(client, table, heap(bytes("r2")), null,
                 new int[0], null, heap(keyPrefix("r2")), true, true,
                 result = new VeskUpdateResult()),
        0);
    List<String> left = documents();
    expectEq(left.size(), 1);
    expect(left.get(0).startsWith("r1 [") && left.get(0).endsWith(f + "={\"c\":\"ok\"}]"),
        "r1 holds the mutation: " + left);
  }

  /** A call that is refused before anything is sent. */
  private record Refusal(String what, ToIntFunction<VeskUpdateResult> call, int error) {}

  @Test
  void buffersThatCannotBeReadAreRefusedBeforeAnythingIsSent() {
    ByteBuffer[] one = {heap(document("hi"))};
    int[] ids = {family};
    List<Refusal> refusals = List.of(
        new Refusal("direct key of capacity 0", r -> VeskTableTools.UpdateRecordRPC(client, table,
            ByteBuffer.allocateDirect(0), new ByteBuffer[] {direct(document("hi"))}, ids,
            new byte[] {1, 2}, true, r), -EINVAL),
        new Refusal("heap key of no bytes", r -> VeskTableTools.UpdateRecordRPC(client, table,
            ByteBuffer.wrap(new byte[0]), one, ids, null, true, r), -EINVAL),
        new Refusal("direct record beside a heap key", r -> VeskTableTools.UpdateRecordRPC(client,
            table, heap(bytes("r")), new ByteBuffer[] {direct(document("hi"))}, ids, null, true,
            r), -EINVAL),
        new Refusal("heap condition beside a direct key", r -> VeskTableTools.CheckAndMutateRPC(
            client, table, direct(bytes("r")), new ByteBuffer[] {direct(document("hi"))}, ids,
            null, heap(keyPrefix("r")), true, r), -EINVAL),
        new Refusal("heap record of an empty array", r -> VeskTableTools.CheckAndMutateRPC(client,
            table, heap(bytes("r")), new ByteBuffer[] {ByteBuffer.wrap(new byte[0])}, ids, null,
            null, true, r), -EINVAL),
        // A read-only heap buffer lends no array; it is a bad argument, not a Java exception.
        new Refusal("read-only heap key", r -> VeskTableTools.UpdateRecordRPC(client, table,
            heap(bytes("r")).asReadOnlyBuffer(), one, ids, null, true, r), -EINVAL),
        new Refusal("read-only heap record", r -> VeskTableTools.CheckAndMutateRPC(client, table,
            heap(bytes("r")), new ByteBuffer[] {heap(document("hi")).asReadOnlyBuffer()}, ids,
            null, null, true, r), -EINVAL),
        new Refusal("read-only heap condition", r -> VeskTableTools.CheckAndReplaceOrDeleteRPC(
            client, table, heap(bytes("r")), one, ids, null,
            heap(keyPrefix("r")).asReadOnlyBuffer(), true, false, r), -EINVAL),
        new Refusal("three records for two families", r -> VeskTableTools.CheckAndMutateRPC(
            client, table, heap(bytes("r")), new ByteBuffer[] {one[0], one[0], one[0]},
            new int[] {family, family}, null, null, true, r), -EINVAL),
        new Refusal("a replace without records", r -> VeskTableTools.CheckAndReplaceOrDeleteRPC(
            client, table, heap(bytes("r")), null, ids, null, null, true, false, r), -EINVAL),
        new Refusal("no records to mutate", r -> VeskTableTools.UpdateRecordRPC(client, table,
            heap(bytes("r")), null, ids, null, true, r), -EINVAL),
        new Refusal("no key", r -> VeskTableTools.UpdateRecordRPC(client, table, null, one, ids,
            null, true, r), -EINVAL),
        new Refusal("no result object", r -> VeskTableTools.UpdateRecordRPC(client, table,
            heap(bytes("r")), one, ids, null, true, null), -EINVAL));
    for (Refusal refusal : refusals) {
      VeskUpdateResult result = new VeskUpdateResult();
      result.status = -1234;
      expectEq(List.of(refusal.what, refusal.call.applyAsInt(result)),
          List.of(refusal.what, refusal.error));
      expectEq(List.of(refusal.what, result.status), List.of(refusal.what, -1234));
    }
    expectEq(rows("/j"), List.of());

    // Records belong to JSON tables alone.
    cluster.tell("table", "/binary", "family=cf");
    long binary = openTable("/binary");
    expectEq(VeskTableTools.UpdateRecordRPC(client, binary, heap(bytes("r")), one, ids,
                 new byte[] {1}, true, new VeskUpdateResult()),
        -EOPNOTSUPP);
    expectEq(VeskTableTools.CheckAndReplaceOrDeleteRPC(client, binary, heap(bytes("r")), one, ids,
                 null, null, true, false, new VeskUpdateResult()),
        -EOPNOTSUPP);
  }

  /**
   * A document's bytes come from Java and go to the servers as they are, where every reader takes
   * its fields as sorted by key: a record, a JSON row or a bulk-loaded document whose fields are
   * out of order, at any level, or hold a key twice, is refused, and nothing of it is stored.
   */
  @Test
  void aDocumentWithItsFieldsOutOfOrderOrAKeyTwiceIsRefusedOnEveryRoad() {
    String field = " 03 21 05 00 %s 3131 ";
    String ordered = HEAD + field.formatted("61") + field.formatted("7a") + " 00";
    List<String> refused = List.of(
        HEAD + field.formatted("7a") + field.formatted("61") + " 00",
        HEAD + field.formatted("61") + field.formatted("61") + " 00",
        HEAD + field.formatted("61") + field.formatted("7a") + field.formatted("61") + " 00",
        // {n:{z, a}}: a nested document out of order.
        HEAD + " 10 c1 11 05 00 6e " + field.formatted("7a") + field.formatted("61") + " 00 00");
    int[] ids = {family};
    for (String doc : refused) {
      expectEq(List.of(doc, VeskTableTools.CheckAndReplaceOrDeleteRPC(client, table,
                   heap(bytes("r")), new ByteBuffer[] {heap(hex(doc))}, ids, null,
                   heap(keyPrefix("r")), true, false, new VeskUpdateResult())),
          List.of(doc, EINVAL));
      expectEq(List.of(doc, VeskTableTools.UpdateRecordRPC(client, table, heap(bytes("r")),
                   new ByteBuffer[] {heap(hex(doc))}, ids, null, true, new VeskUpdateResult())),
          List.of(doc, EINVAL));
      expectEq(List.of(doc, VeskTableTools.PutOrDeleteRPC(client, table,
                   new VeskPut[] {jsonPut("r", hex(doc))}, true, true, false, null)),
          List.of(doc, EINVAL));
      long loader = VeskTableTools.GetBulkLoader(client, table, null, null);
      VeskEncodedRow row = new VeskEncodedRow();
      row.key = bytes("r");
      row.familyIdList = ids;
      row.recordList = new ByteBuffer[] {ByteBuffer.wrap(hex(doc))};
      row.nFamilies = 1;
      expectEq(List.of(doc, VeskTableTools.BulkLoaderAppendEncoded(client, table, loader,
                   new VeskEncodedRow[] {row})),
          List.of(doc, -EINVAL));
      expectEq(VeskTableTools.BulkLoaderClose(client, table, loader), 0);
    }
    expectEq(documents(), List.of());
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table,
                 new VeskPut[] {jsonPut("r", hex(ordered))}, true, true, false, null),
        0);
    expectEq(documents(), List.of("r [" + family + "={\"a\":\"11\",\"z\":\"11\"}]"));
  }

  /** A put of one JSON row whose default family is `doc`. */
  private VeskPut jsonPut(String key, byte[] doc) {
    VeskPut put = put(key, (byte) 0, family);
    put.numFamilies = 1;
    put.numCells = 1;  // A row of no cells is no put at all.
    put.cellsPerFamily = new int[] {0};
    put.encBuffers = new ByteBuffer[] {ByteBuffer.wrap(doc)};
    put.encPositions = new int[] {0};
    put.encLimits = new int[] {doc.length};
    put.rowTotalBytes = put.key.length + doc.length;
    return put;
  }

  @Test
  void aNullRecordBetweenOthersIsSentEmpty() {
    cluster.tell("table", "/two", "json=1", "family=second:path=s");
    long two = openTable("/two");
    int second = familyId(two, "second");
    int defaultFamily = familyId(two, "default");
    // The missing second record is sent empty, which stores the second family as an empty
    // document; the first one is written.
    expectEq(VeskTableTools.UpdateRecordRPC(client, two, heap(bytes("r")),
                 new ByteBuffer[] {heap(document("hi")), null}, new int[] {defaultFamily, second},
                 null, true, new VeskUpdateResult()),
        0);
    List<List<String>> stored = rows("/two");
    expectEq(stored.size(), 1);
    expectEq(stored.get(0).stream().map(word -> word.replaceAll("@[0-9]+=", "=")).toList(),
        List.of("r", defaultFamily + "={\"c\":\"hi\"}", second + "={}"));
  }

  @Test
  void documentsAreReadBackAsDirectBuffersOverTheLibrarysMemory() {
    for (String key : List.of("a", "n", "z")) {
      expectEq(VeskTableTools.UpdateRecordRPC(client, table, heap(bytes(key)),
                   new ByteBuffer[] {heap(document("hi"))}, new int[] {family}, null, true,
                   new VeskUpdateResult()),
          0);
    }
    VeskScan all = new VeskScan();
    long scanner = VeskTableTools.GetScanner(client, table, all, null);
    VeskResult[] results = {new VeskResult(), new VeskResult(), new VeskResult(), new VeskResult()};
    expectEq(VeskTableTools.ScanNext(client, table, scanner, 4, results, null), 0);
    List<String> keys = new ArrayList<>();
    for (VeskResult result : results) {
      if (result.bufSize == 0) continue;
      expect(result.bbuf != null && result.bbuf.isDirect() && result.bufBytes == null,
          "a direct buffer and no copy");
      keys.add(keyOf(result));
      expectEq(result.cfIds[0], family);
    }
    expectEq(keys, List.of("a", "n", "z"));
    expectEq(VeskTableTools.ScannerClose(client, table, scanner), 0);

    VeskGet get = get("n");
    get.isEncodedResult = true;
    expectEq(VeskTableTools.GetRPC(client, table, new VeskGet[] {get}, false, null), 0);
    expect(get.result.bbuf != null && get.result.bbuf.isDirect(), "a direct buffer");
    expect(get.result.bufSize > 0 && get.arenaAddr != 0, "over the get's arenas");
    expectEq(VeskTableTools.FreeArena(client, table, get.arenaAddr), 0);
  }
}
