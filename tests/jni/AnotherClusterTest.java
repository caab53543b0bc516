import static support.Check.expect;
import static support.Check.expectEq;
import static support.Check.expectTraced;
import static support.Errno.EINVAL;

import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.Page;
import com.vesk.fs.jni.VeskEncodedRow;
import com.vesk.fs.jni.VeskGet;
import com.vesk.fs.jni.VeskIncrement;
import com.vesk.fs.jni.VeskPut;
import com.vesk.fs.jni.VeskResult;
import com.vesk.fs.jni.VeskScan;
import com.vesk.fs.jni.VeskTableTools;
import com.vesk.fs.jni.VeskUpdateResult;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.function.Supplier;
import support.Cluster;
import support.TableFixture;
import support.Test;

/**
 * A call on a file or table goes to its own cluster: a file, table, scanner or loader handed in
 * with the client of another cluster, which has one of the same path, is refused as closeFile
 * refuses a file of another client, and nothing reaches either cluster.
 */
final class AnotherClusterTest extends TableFixture {
  private final Cluster second = Cluster.named("c2");
  private final long secondClient = second.connect();
  private final long table;
  private final int cf;

  AnotherClusterTest() {
    cluster.tell("table", "/t", "family=cf");
    second.tell("table", "/t", "family=cf");
    table = openTable("/t");
    cf = familyId(table, "cf");
    long secondTable = fs.opentable(secondClient, "/t", fresh(), null);
    expectEq(status.error, 0);
    expect(secondTable != 0, "the second cluster's table is open");
  }

  /** A native called with the other cluster's client, and what it answers. */
  private record Refusal(String what, Supplier<Object> call, Object answer) {}

  /** Makes every call, then compares all answers at once. */
  private static void expectAnswers(List<Refusal> refusals) {
    List<List<Object>> got = new ArrayList<>();
    List<List<Object>> expected = new ArrayList<>();
    for (Refusal refusal : refusals) {
      got.add(Arrays.asList(refusal.what, refusal.call.get()));
      expected.add(Arrays.asList(refusal.what, refusal.answer));
    }
    expectEq(got, expected);
  }

  @Test
  void aTableScannerOrLoaderIsRefusedWithTheClientOfAnotherCluster() throws Exception {
    VeskPut[] puts = {put("r", PUT, cf, cell("q", "v", 1000))};
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, puts, true, true, false, null), 0);
    long scanner = VeskTableTools.GetScanner(client, table, new VeskScan(), null);
    expect(scanner > 1000, "a scanner");
    long loader = VeskTableTools.GetBulkLoader(client, table, null, null);
    expect(loader > 1000, "a loader");
    long other = secondClient;
    ByteBuffer key = ByteBuffer.wrap(bytes("r"));
    VeskPut[] morePuts = {put("s", PUT, cf, cell("q", "w", 1000))};
    List<Refusal> refusals = List.of(
        new Refusal("GetRPC", () -> VeskTableTools.GetRPC(other, table, new VeskGet[] {get("r")},
            false, null), -EINVAL),
        new Refusal("GetScanner",
            () -> VeskTableTools.GetScanner(other, table, new VeskScan(), null), 0L),
        new Refusal("ScanNext", () -> VeskTableTools.ScanNext(other, table, scanner, 1,
            new VeskResult[] {new VeskResult()}, null), -EINVAL),
        new Refusal("ScannerClose", () -> VeskTableTools.ScannerClose(other, table, scanner),
            -EINVAL),
        new Refusal("FreeArena", () -> VeskTableTools.FreeArena(other, table, 0), -EINVAL),
        new Refusal("FlushPuts", () -> VeskTableTools.FlushPuts(other, table), -EINVAL),
        new Refusal("GetSchema", () -> VeskTableTools.GetSchema(other, table, 0), null),
        new Refusal("GetColumnFamilyName",
            () -> VeskTableTools.GetColumnFamilyName(other, table, cf, fresh()) + "/"
                + status.error,
            "null/" + EINVAL),
        new Refusal("GetColumnFamilyId",
            () -> VeskTableTools.GetColumnFamilyId(other, table, "cf", fresh()) + "/"
                + status.error,
            "0/" + EINVAL),
        new Refusal("PutOrDeleteRPC",
            () -> VeskTableTools.PutOrDeleteRPC(other, table, morePuts, true, true, false, null),
            EINVAL),
        new Refusal("IncrementRPC",
            () -> VeskTableTools.IncrementRPC(other, table, new VeskIncrement(), false, null),
            -EINVAL),
        new Refusal("AppendRPC",
            () -> VeskTableTools.AppendRPC(other, table, morePuts[0], false, false, null),
            -EINVAL),
        new Refusal("CheckAndPutOrDeleteRPC", () -> VeskTableTools.CheckAndPutOrDeleteRPC(
            other, table, bytes("s"), true, cf, null, null, morePuts[0], false, null), -EINVAL),
        new Refusal("UpdateAndGetRPC", () -> VeskTableTools.UpdateAndGetRPC(
            other, table, bytes("s"), true, false, null, null, morePuts, false, null), -EINVAL),
        new Refusal("CheckAndReplaceOrDeleteRPC",
            () -> VeskTableTools.CheckAndReplaceOrDeleteRPC(other, table, key, null, new int[0],
                null, null, false, true, new VeskUpdateResult()),
            -EINVAL),
        new Refusal("CheckAndMutateRPC", () -> VeskTableTools.CheckAndMutateRPC(other, table, key,
            new ByteBuffer[0], new int[0], null, null, false, new VeskUpdateResult()), -EINVAL),
        new Refusal("UpdateRecordRPC", () -> VeskTableTools.UpdateRecordRPC(other, table, key,
            new ByteBuffer[0], new int[0], null, false, new VeskUpdateResult()), -EINVAL),
        new Refusal("GetBulkLoader",
            () -> VeskTableTools.GetBulkLoader(other, table, null, null), 0L),
        new Refusal("BulkLoaderAppend",
            () -> VeskTableTools.BulkLoaderAppend(other, table, loader, morePuts, null), EINVAL),
        new Refusal("BulkLoaderAppendEncoded", () -> VeskTableTools.BulkLoaderAppendEncoded(
            other, table, loader, new VeskEncodedRow[0]), EINVAL),
        new Refusal("BulkLoaderClose", () -> VeskTableTools.BulkLoaderClose(other, table, loader),
            -EINVAL));
    expectAnswers(refusals);
    expectTraced("PutOrDeleteRPC: the file /t is one of another client");

    // Neither cluster's table took a row of those calls, and the scanner and loader are still
    // their own client's.
    expectEq(second.tell("rows", "/t"), List.of());
    expectEq(VeskTableTools.ScanNext(client, table, scanner, 1,
        new VeskResult[] {new VeskResult()}, null), 0);
    expectEq(VeskTableTools.ScannerClose(client, table, scanner), 0);
    expectEq(VeskTableTools.BulkLoaderClose(client, table, loader), 0);
    expectEq(rows("/t").size(), 1);
    expectEq(rows("/t").get(0).get(0), "r");
    DuveDadent.CloseClient(secondClient);
  }

  @Test
  void aFileIsRefusedWithTheClientOfAnotherCluster() throws Exception {
    cluster.tell("write", "/f", "first");
    second.tell("write", "/f", "other");
    long file = openHandle("/f");
    long other = secondClient;
    Page[] pages = {new Page(0, false, false)};
    List<Refusal> refusals = List.of(
        new Refusal("readRPC", () -> DuveDadent.readRPC(other, file, pages, 0, null, null, null,
            null, fresh(), null), Integer.MAX_VALUE),
        new Refusal("writeRPC", () -> DuveDadent.writeRPC(other, file, pages, 0, true, null),
            -EINVAL),
        new Refusal("flushJniBuffers", () -> DuveDadent.flushJniBuffers(other, file, 0), EINVAL),
        new Refusal("adviseFile", () -> DuveDadent.adviseFile(other, file, 0, 0, 10), EINVAL),
        new Refusal("closeFile", () -> DuveDadent.closeFile(other, file), EINVAL));
    expectAnswers(refusals);
    expectTraced("writeRPC: the file /f is one of another client");
    expectEq(cluster.read("/f"), bytes("first"));
    expectEq(second.read("/f"), bytes("other"));
    expectEq(DuveDadent.readRPC(client, file, pages, 0, null, null, null, null, fresh(), null),
        ~5);
    expectEq(DuveDadent.closeFile(client, file), 0);
    DuveDadent.CloseClient(secondClient);
  }
}
