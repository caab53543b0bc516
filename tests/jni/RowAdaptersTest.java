import static support.Check.expect;
import static support.Check.expectEq;

import com.vesk.fs.jni.VeskGet;
import com.vesk.fs.jni.VeskIncrement;
import com.vesk.fs.jni.VeskKeyValue;
import com.vesk.fs.jni.VeskPut;
import com.vesk.fs.jni.VeskResult;
import com.vesk.fs.jni.VeskRowConstraint;
import com.vesk.fs.jni.VeskUpdateResult;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.HexFormat;
import support.Test;

/**
 * What the row adapters hand to Java, and what they make of Java's rows, driven the way the table
 * layer drives them.
 */
final class RowAdaptersTest {
  static {
    System.loadLibrary("jni_test_natives");
  }

  private static final long DEFAULT_VERSION = Long.MAX_VALUE;

  // ---- Rows handed to Java ----

  @Test
  void aScannedRowIsItsKeyThenItsFamilies() {
    for (boolean json : new boolean[] {false, true}) {
      VeskResult result = new VeskResult();
      byte[] row = bytes("row010123456789");
      expectEq(scannedRow(result, row, 5, new int[] {3, 7}, new int[] {10, 0}, json), 0);
      expectEq(result.bufSize, 15);
      expectEq(result.keyLength, 5);
      expectEq(result.familyOffsets, new int[] {5, 15});
      expectEq(result.cfIds, new int[] {3, 7});
      expectEq(result.isDelete, false);
      expectEq(contents(result, json), row);
    }
  }

  @Test
  void aFetchedRowIsItsFamiliesAloneFromItsOffset() {
    VeskResult result = new VeskResult();
    result.keyLength = -1;
    byte[] reply = bytes("xxxxAAABByy");
    expectEq(getRow(result, reply, 4, new int[] {1, 2}, new int[] {3, 2}, false), 0);
    expectEq(result.bufSize, 5);
    expectEq(result.familyOffsets, new int[] {0, 3});
    expectEq(result.cfIds, new int[] {1, 2});
    expectEq(result.bufBytes, bytes("AAABB"));
    expectEq(result.keyLength, -1);
    expectEq(result.bbuf, null);

    VeskResult empty = new VeskResult();
    expectEq(getRow(empty, reply, 4, new int[0], new int[0], true), 0);
    expectEq(empty.bufSize, 0);
    expectEq(empty.familyOffsets, new int[0]);
    expectEq(empty.cfIds, new int[0]);
    expectEq(empty.bbuf.capacity(), 0);
    expectEq(empty.bufBytes, null);
  }

  @Test
  void anEncodedRowIsItsStoredKeyThenItsFamiliesUnlessItIsARowDelete() {
    VeskResult result = new VeskResult();
    expectEq(encodedRow(result, bytes("keyAAB"), 3, false, new int[] {4, 5}, new int[] {2, 1}, true),
        0);
    expectEq(result.keyLength, 3);
    expectEq(result.bufSize, 6);
    expectEq(result.familyOffsets, new int[] {3, 5});
    expectEq(result.cfIds, new int[] {4, 5});
    expectEq(contents(result, true), bytes("keyAAB"));
    expectEq(result.bufBytes, null);

    VeskResult deleted = new VeskResult();
    expectEq(encodedRow(deleted, bytes("key"), 3, true, new int[] {4}, new int[] {2}, false), 0);
    expectEq(deleted.isDelete, true);
    expectEq(deleted.keyLength, 3);
    expectEq(deleted.bufSize, 3);
    expectEq(deleted.bufBytes, bytes("key"));
    expectEq(deleted.familyOffsets, null);
    expectEq(deleted.cfIds, null);
  }

  // ---- Rows Java puts ----

  @Test
  void cellsAreEncodedFamilyByFamilyInTheirTypesForm() {
    // Serialized form: two versions of one column, an empty family, then one more family.
    VeskPut put = put(0, new int[] {1, 2, 3}, new int[] {2, 0, 1},
        serialized("xxcolAval1", 2, 4, 6, 4, 10, true, false),
        serialized("colAv2", 0, 4, 4, 2, 5, false, true),
        serialized("qBvB", 0, 2, 2, 2, 7, true, true));
    expectEq(encodePut(put, false, false), "0|1: colA@10=val1@5.=v2|3: qB@7.=vB");
    expectEq(checkAndPutRow(put), "0|1: colA@10=val1@5.=v2|3: qB@7.=vB");

    String[][] deletes = {
      // type, how the cell is given, what the family holds
      {"20", "exact colA@9", "|1: colA@9.!exact"},
      {"20", "column colA@9", "|1: colA@9.!del"},
      {"20", "family @8", "|1:@8.!del"},
      {"24", "split q@4", "|1: q@4.!del"},
      {"24", "split @4", "|1:@4.!del"},
      {"28", "split q@4", "|1: q@4.!exact"},
      {"28", "split @4", ""},  // An exact delete of no column: nothing to write, no family.
      {"1", "split q@3=v", "|1: q@3.=v"},
    };
    for (String[] row : deletes) {
      VeskPut one = put(Integer.parseInt(row[0]), new int[] {1}, new int[] {1}, cell(row[1]));
      expectEq(row[0] + " " + row[1] + " " + encodePut(one, false, false),
          row[0] + " " + row[1] + " 0" + row[2]);
    }
  }

  @Test
  void aPutWhoseCountsTheArraysDoNotHoldIsRefused() {
    VeskKeyValue a = cell("split q@3=v");
    VeskPut[] refused = {
      put(1, new int[] {1}, new int[] {2}, a), // more cells per family than cells
      put(1, new int[] {1}, new int[] {-1}, a),
      put(1, new int[] {1, 2}, new int[] {1}, a), // more families than cell counts
      put(1, new int[] {1}, new int[] {1}, a, a), // the cell counted but missing
      put(29, new int[] {1}, new int[] {1}, a), // a type without cell encoder
      put(0, new int[] {1}, new int[] {1}, serialized("ab", 1, 4, 0, 0, 1, true, true)),
      put(0, new int[] {1}, new int[] {1}, serialized("ab", 0, 1, -1, 2, 1, true, true)),
    };
    refused[1].numCells = 0;
    refused[2].numFamilies = 2;
    refused[3].keyvals = new VeskKeyValue[] {null};
    // Families encoded before the refusal stay in the row, which the layer then drops.
    for (VeskPut put : refused) {
      expectEq(encodePut(put, false, false).split("\\|")[0], "22");
      expectEq(checkAndPutRow(put).split("\\|")[0], "22");
    }
  }

  @Test
  void aBulkLoadRowKeepsTheTimeRangeOfItsExplicitVersions() {
    VeskPut put = put(0, new int[] {1, 2}, new int[] {2, 1},
        serialized("cv", 0, 1, 1, 1, 10, true, false),
        serialized("cw", 0, 1, 1, 1, 5, false, true),
        serialized("dx", 0, 1, 1, 1, DEFAULT_VERSION, true, true));
    expectEq(encodePut(put, false, true),
        "0|1:[5,10] c@10=v@5.=w|2:[9223372036854775807,-9223372036854775808] d@"
            + DEFAULT_VERSION + ".=x");
  }

  @Test
  void aJsonRowSendsEachFamilysBytesFromItsPositionToItsLimit() {
    ByteBuffer heap = ByteBuffer.wrap(bytes("-----0123456789abcde-----"));
    VeskPut put = jsonPut(new int[] {1, 2, 3}, new ByteBuffer[] {heap, null, heap},
        new int[] {5, 0, 7}, new int[] {20, 0, 7});
    String deleteDoc = familyDeleteDocument();
    expectEq(encodePut(put, true, false),
        "0|1:15:" + hex("0123456789abcde") + "|2:" + deleteDoc.length() / 2 + ":" + deleteDoc);
  }

  @Test
  void aFlushingThreadHoldsNoReferencePerFamily() {
    // A write-queue thread never returns to Java: it has room for few local references, and
    // -Xcheck:jni tells of each one too many.
    int families = 40;
    int[] ids = new int[families];
    ByteBuffer[] buffers = new ByteBuffer[families];
    int[] limits = new int[families];
    StringBuilder expected = new StringBuilder("0");
    for (int f = 0; f < families; ++f) {
      ids[f] = f + 1;
      buffers[f] = ByteBuffer.allocateDirect(2).put(0, (byte) f).put(1, (byte) 'x');
      limits[f] = 2;
      expected.append("|" + (f + 1) + ":2:" + String.format("%02x78", f));
    }
    VeskPut json = jsonPut(ids, buffers, new int[families], limits);
    expectEq(encodeOnWriteThread(json, true), expected.toString());

    VeskKeyValue[] cells = new VeskKeyValue[families];
    int[] perFamily = new int[families];
    StringBuilder tokens = new StringBuilder("0");
    for (int f = 0; f < families; ++f) {
      cells[f] = cell("split q@3=v");
      perFamily[f] = 1;
      tokens.append("|" + (f + 1) + ": q@3.=v");
    }
    VeskPut binary = put(1, ids, perFamily, cells);
    for (VeskKeyValue kv : cells) kv.firstCell = kv.lastCell = true;
    expectEq(encodeOnWriteThread(binary, false), tokens.toString());
  }

  @Test
  void eachFamilyBufferIsAskedForItsKind() {
    ByteBuffer direct = ByteBuffer.allocateDirect(8).put(bytes("DIRECT!!")).clear();
    ByteBuffer heap = ByteBuffer.wrap(bytes("HEAPHEAP"));
    // A slice lies at an offset of its array.
    ByteBuffer sliced = ByteBuffer.wrap(bytes("..abcdef")).position(2).slice();
    Object[][] cases = {
      // buffers, positions, limits, indexes asked, answers
      {new ByteBuffer[] {direct, heap}, new int[] {0, 0}, new int[] {6, 4}, new int[] {0, 1},
        new String[] {hex("DIRECT"), "bad"}},
      {new ByteBuffer[] {heap, direct}, new int[] {4, 0}, new int[] {8, 4}, new int[] {0, 1},
        new String[] {hex("HEAP"), "bad"}},
      {new ByteBuffer[] {sliced}, new int[] {1}, new int[] {4}, new int[] {0},
        new String[] {hex("bcd")}},
      {new ByteBuffer[] {direct}, new int[] {2}, new int[] {9}, new int[] {0},
        new String[] {"bad"}},
      {new ByteBuffer[] {heap}, new int[] {3}, new int[] {2}, new int[] {0}, new String[] {"bad"}},
      {new ByteBuffer[] {heap}, new int[] {3}, new int[] {3}, new int[] {0},
        new String[] {"none"}},
      {new ByteBuffer[] {heap, heap}, new int[] {0}, new int[] {2, 2}, new int[] {1, 2},
        new String[] {"bad", "bad"}},
      {new ByteBuffer[] {heap.asReadOnlyBuffer()}, new int[] {0}, new int[] {2}, new int[] {0},
        new String[] {"bad"}},
      // The array offset and the position add up past 32 bits.
      {new ByteBuffer[] {sliced}, new int[] {Integer.MAX_VALUE - 1},
        new int[] {Integer.MAX_VALUE}, new int[] {0}, new String[] {"bad"}},
      // Families without buffers.
      {new ByteBuffer[0], new int[0], new int[0], new int[] {0}, new String[] {"bad"}},
      {null, null, null, new int[] {0}, new String[] {"bad"}},
    };
    for (Object[] c : cases) {
      VeskPut put = jsonPut(new int[] {1, 2}, (ByteBuffer[]) c[0], (int[]) c[1], (int[]) c[2]);
      expectEq(encodedBuffers(put, (int[]) c[3]), c[4]);
    }
    VeskPut unusable = jsonPut(new int[] {1, 2}, new ByteBuffer[] {heap, heap},
        new int[] {0, 3}, new int[] {2, 1});
    expectEq(encodePut(unusable, true, false), "22|1:2:" + hex("HE"));
  }

  @Test
  void anAppendSendsEachCellsColumnAndValue() {
    VeskPut put = put(0, new int[] {1, 2}, new int[] {1, 1},
        serialized("xxcolAval1", 2, 4, 6, 4, 10, true, true), cell("split q@3=v"));
    expectEq(appendRequest(put), "0 1[colA] 2[q] = val1 v");
    VeskPut withoutValue = put(0, new int[] {1}, new int[] {1}, cell("split q@3"));
    expectEq(appendRequest(withoutValue), "22 1[] =");
    VeskPut negativeCount = put(0, new int[] {1, 2}, new int[] {-1, 1}, cell("split q@3=v"));
    expectEq(appendRequest(negativeCount), "22  =");
  }

  @Test
  void oneCompletionOnAnotherThreadReachesTheWholeChain() throws Exception {
    for (boolean throwing : new boolean[] {false, true}) {
      VeskPut first = put(2, new int[] {1}, new int[] {1}, cell("split q@3=v"));
      VeskPut second = put(2, new int[] {1}, new int[] {1}, cell("split q@3=v"));
      if (throwing) first.throwFromDone = new IllegalStateException("from done");
      expectEq(completeOnWriteThread(first, second, 5), false);
      expect(first.awaitDone(10_000) && second.awaitDone(10_000), "both done");
      expect(first.doneThread != Thread.currentThread(), "done on the flushing thread");
      expectEq(second.doneThread, first.doneThread);
      expectEq(first.doneCalls, 1);
      expectEq(second.doneCalls, 0);
      expectEq(first.status, 5);
      expectEq(first.next, second);
      expectEq(second.next, null);
    }
    VeskPut released = put(0, new int[] {1}, new int[] {1}, cell("split q@3=v"));
    completeAfterRelease(released, 5);
    expectEq(released.doneCalls, 0);
    expectEq(released.status, -1);
  }

  // ---- Reads ----

  @Test
  void aRowConstraintSendsWhatIsSetAndSortsJsonPaths() {
    VeskRowConstraint plain = constraint(new int[] {1, 2}, new int[] {2, 0}, "b", "a");
    plain.maxVersions = 3;
    VeskRowConstraint timed = constraint(new int[0], new int[0]);
    timed.minStamp = 5;
    timed.maxStamp = 9;
    timed.getDeletes = true;
    VeskRowConstraint paths = constraint(new int[] {2}, new int[] {4}, "b", "a.c", "a", "a");
    paths.readAllCfs = true;
    Object[][] cases = {
      // constraint, json, stream, with versions, message
      {plain, false, false, true, "versions=3 1[b,a] 2[]"},
      {plain, false, false, false, "1[b,a] 2[]"},
      {timed, false, false, true, "min=5 max=9 versions=1 deletes=1"},
      {paths, true, false, true, "versions=1 2[a,a.c,b] readAll=1 idOnly=0"},
      {paths, true, true, true, "versions=1 2[a,a.c,b] readAll=0 idOnly=0"},
    };
    for (Object[] c : cases) {
      expectEq(rowConstraint(c[0], (boolean) c[1], (boolean) c[2], (boolean) c[3]), c[4]);
    }
  }

  @Test
  void pathsThatDoNotParseAreSortedWithinBounds() {
    String[] names = new String[200];
    for (int i = 0; i < names.length; ++i) names[i] = i % 3 == 0 ? "]" + i : "f" + (i % 50);
    VeskRowConstraint rc = constraint(new int[] {1}, new int[] {names.length}, names);
    String sent = rowConstraint(rc, true, false, false);
    expect(sent.startsWith("1[") && sent.contains("]0") && sent.contains("]198")
        && sent.contains("f49"), sent);
  }

  @Test
  void aRowConstraintWhoseCountsTheArraysDoNotHoldIsRefused() {
    VeskRowConstraint shortFamilies = constraint(new int[] {1}, new int[] {0, 0});
    shortFamilies.numFamilies = 2;
    VeskRowConstraint shortColumns = constraint(new int[] {1, 2}, new int[] {1, 2}, "a", "b");
    VeskRowConstraint missingColumn = constraint(new int[] {1}, new int[] {1}, "a");
    missingColumn.columns[0] = null;
    VeskRowConstraint negative = constraint(new int[] {1}, new int[] {-1}, "a");
    for (VeskRowConstraint rc :
        new VeskRowConstraint[] {shortFamilies, shortColumns, missingColumn, negative}) {
      expectEq(checkRowConstraint(rc), 22);
    }
    expectEq(checkRowConstraint(null), 0);
    expectEq(checkRowConstraint(constraint(new int[] {1, 2}, new int[] {1, 0}, "a")), 0);
  }

  @Test
  void aFilterThatDoesNotParseRefusesTheGet() {
    Object[][] cases = {
      {null, "none"},
      {new byte[0], "none"},
      {new byte[] {0x0a, 1, 'x'}, "x"},
      {new byte[] {0x0a, 5, 'x'}, "refused"},
    };
    for (Object[] c : cases) {
      VeskGet get = new VeskGet();
      get.key = bytes("k");
      get.result = new VeskResult();
      get.filter = (byte[]) c[0];
      expectEq(getFilter(get), c[1]);
    }
  }

  @Test
  void aDirectBufferOfABinaryRowIsRefusedAndTheResultLeftAlone() {
    VeskGet get = new VeskGet();
    get.key = bytes("k");
    get.result = new VeskResult();
    get.isEncodedResult = true;
    expectEq(encodedGetOfBinaryRow(get), 22);
    expectEq(get.result.bufSize, 0);
    expectEq(get.result.bufBytes, null);
    expectEq(get.result.bbuf, null);
  }

  // ---- Counters and conditions ----

  @Test
  void anIncrementStoresEveryNewValueAndReportsTheLastFailure() {
    VeskIncrement inc = new VeskIncrement();
    inc.key = bytes("counter");
    inc.rowConstraint = constraint(new int[] {1}, new int[] {3}, "x", "y", "z");
    inc.rowConstraint.maxVersions = 4;
    inc.deltas = new long[] {1, 2, 3};
    long ts = 0x123456789abcdef0L;
    expectEq(increment(inc, new int[] {0, 5, 0}, new long[] {10, 20, 30}, ts),
        "1[x,y,z] readAll=0 / 1 2 3 / 5");
    expectEq(inc.newValues, new long[] {10, 20, 30});
    expectEq(inc.timestamp, ts);

    VeskIncrement wrongAnswer = new VeskIncrement();
    wrongAnswer.key = inc.key;
    wrongAnswer.deltas = new long[] {1, 2};
    expectEq(increment(wrongAnswer, new int[] {0}, new long[] {10}, ts), "readAll=0 / 1 2 / -22");
    expectEq(wrongAnswer.newValues, null);
    expectEq(wrongAnswer.timestamp, 0);

    VeskIncrement noAmounts = new VeskIncrement();
    noAmounts.key = inc.key;
    noAmounts.deltas = new long[0];
    expectEq(increment(noAmounts, new int[0], new long[0], ts), "prepare 22");
  }

  @Test
  void anUpdateCountsRowsWithEitherErrorAsFailed() {
    VeskUpdateResult result = new VeskUpdateResult();
    expectEq(updateAnswer(result, new int[] {0, 0, 3}, new int[] {0, 5, 0}, true, 0), 0);
    expectEq(result.numSuccess, 1);
    expectEq(result.numFailed, 2);
    expectEq(result.conditionSuccess, true);
    expectEq(updateAnswer(result, new int[] {0}, new int[] {0}, false, 11), 0);
    expectEq(result.conditionSuccess, false);
    expectEq(result.status, 11);
  }

  // ---- Fixtures ----

  private static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.ISO_8859_1);
  }

  private static String hex(String text) {
    return HexFormat.of().formatHex(bytes(text));
  }

  private static byte[] contents(VeskResult result, boolean json) {
    if (!json) {
      expectEq(result.bbuf, null);
      return result.bufBytes;
    }
    expectEq(result.bufBytes, null);
    expect(result.bbuf.isDirect(), "a direct buffer");
    byte[] copy = new byte[result.bbuf.capacity()];
    result.bbuf.duplicate().get(copy);
    return copy;
  }

  private static VeskPut put(int type, int[] families, int[] cellsPerFamily, VeskKeyValue... cells) {
    VeskPut put = new VeskPut();
    put.type = (byte) type;
    put.key = bytes("row");
    put.families = families;
    put.cellsPerFamily = cellsPerFamily;
    put.numFamilies = families.length;
    put.numCells = cells.length;
    put.keyvals = cells;
    return put;
  }

  private static VeskPut jsonPut(int[] families, ByteBuffer[] buffers, int[] positions, int[] limits) {
    VeskPut put = put(0, families, new int[families.length]);
    put.encBuffers = buffers;
    put.encPositions = positions;
    put.encLimits = limits;
    return put;
  }

  private static VeskKeyValue serialized(String bytes, int columnOff, int columnLen, int valueOff,
      int valueLen, long ts, boolean first, boolean last) {
    VeskKeyValue kv = new VeskKeyValue();
    kv.serializedKeyValue = bytes(bytes);
    kv.columnOff = columnOff;
    kv.columnLen = columnLen;
    kv.valueOff = valueOff;
    kv.valueLen = valueLen;
    kv.timestamp = ts;
    kv.firstCell = first;
    kv.lastCell = last;
    return kv;
  }

  /**
   * "exact NAME@TS", "column NAME@TS" and "family @TS" are serialized deletes; "split NAME@TS=VALUE"
   * (or without a value) is the split form.
   */
  private static VeskKeyValue cell(String text) {
    String[] form = text.split(" ", 2);
    String name = form[1].substring(0, form[1].indexOf('@'));
    String rest = form[1].substring(form[1].indexOf('@') + 1);
    String value = rest.contains("=") ? rest.substring(rest.indexOf('=') + 1) : null;
    long ts = Long.parseLong(value != null ? rest.substring(0, rest.indexOf('=')) : rest);
    if (form[0].equals("split")) {
      VeskKeyValue kv = new VeskKeyValue();
      kv.qualifier = bytes(name);
      kv.value = value != null ? bytes(value) : null;
      kv.timestamp = ts;
      return kv;
    }
    VeskKeyValue kv = serialized(name, 0, name.length(), 0, 0, ts, true, true);
    kv.deleteColumn = form[0].equals("exact");
    return kv;
  }

  private static VeskRowConstraint constraint(int[] families, int[] perFamily, String... columns) {
    VeskRowConstraint rc = new VeskRowConstraint();
    rc.numFamilies = families.length;
    rc.families = families;
    rc.columnsPerFamily = perFamily;
    rc.numColumns = columns.length;
    rc.columns = new byte[columns.length][];
    for (int i = 0; i < columns.length; ++i) rc.columns[i] = bytes(columns[i]);
    return rc;
  }

  private static native int scannedRow(
      VeskResult result, byte[] row, int keyLength, int[] ids, int[] lengths, boolean json);

  private static native int getRow(
      VeskResult result, byte[] reply, int offset, int[] ids, int[] lengths, boolean json);

  private static native int encodedRow(VeskResult result, byte[] row, int keyLength,
      boolean isDelete, int[] ids, int[] lengths, boolean json);

  private static native String encodePut(VeskPut put, boolean json, boolean bulk);

  private static native String checkAndPutRow(VeskPut put);

  private static native String encodeOnWriteThread(VeskPut put, boolean json);

  private static native String[] encodedBuffers(VeskPut put, int[] indexes);

  private static native String familyDeleteDocument();

  private static native String appendRequest(VeskPut put);

  private static native boolean completeOnWriteThread(VeskPut first, VeskPut second, int status);

  private static native void completeAfterRelease(VeskPut put, int status);

  private static native String rowConstraint(
      Object rc, boolean json, boolean stream, boolean maxVersions);

  private static native int checkRowConstraint(VeskRowConstraint rc);

  private static native String getFilter(VeskGet get);

  private static native int encodedGetOfBinaryRow(VeskGet get);

  private static native String increment(
      VeskIncrement inc, int[] statuses, long[] values, long timestamp);

  private static native int updateAnswer(VeskUpdateResult result, int[] conditions, int[] updates,
      boolean conditionHeld, int status);
}
