import static support.Check.expect;
import static support.Check.expectEq;
import static support.Errno.EINVAL;
import static support.Errno.EIO;
import static support.Errno.ENOENT;

import com.vesk.fs.jni.JNIBlockLocation;
import java.util.Arrays;
import java.util.List;
import java.util.Set;
import java.util.stream.Collectors;
import support.ClientFixture;
import support.Cluster;
import support.Message;
import support.Test;

/** Where the pieces of a file live. */
final class BlockInfoTest extends ClientFixture {
  private static final int GETATTR_PROC = 1;
  private static final int GET_FID_MAP_PROC = 6;
  private static final long KIB = 1 << 10;
  private static final long MIB = 1 << 20;
  private static final long GIB = 1 << 30;

  /** A file of 1 GiB in four chunks, the third of which is a hole. */
  BlockInfoTest() {
    cluster.tell("write", "/big", "head", "chunk-size=" + 256 * MIB);
    for (long at : List.of(MIB, 256 * MIB, GIB - 1)) cluster.tell("write-at", "/big", at, "x");
  }

  @Test
  void aRangeIsCutAtTheChunks() {
    cluster.tell("write", "/small", "text", "chunk-size=" + MIB);
    cluster.tell("write", "/empty", "", "chunk-size=" + MIB);
    cluster.tell("write", "/fine", "", "chunk-size=" + 64 * KIB);
    cluster.tell("write-at", "/fine", 64 * KIB, "x");
    // The pieces are "offset+length" in KiB.
    record Case(String path, long start, long length, boolean usePrimary, String pieces) {}
    for (Case c : List.of(
        new Case("/big", 0, GIB, false, "0+262144 262144+262144 524288+262144 786432+262144"),
        new Case("/big", 0, 257 * MIB, true, "0+64 64+262080 262144+1024"),
        new Case("/big", MIB, 256 * MIB, false, "1024+261120 262144+1024"),
        new Case("/big", GIB - KIB, GIB, false, "1048575+1"),
        new Case("/big", GIB, 1, false, null),
        new Case("/small", 0, GIB, false, "0+1048576"),
        new Case("/fine", 0, GIB, false, "0+64 64+64"),
        new Case("/empty", 0, KIB, false, null),
        new Case("/empty", 0, KIB, true, "0+1"),
        new Case("/", KIB, KIB, false, "1+1"))) {
      JNIBlockLocation[] blocks =
          fs.getBlockInfo(client, c.path, c.start, c.length, c.usePrimary, false, fresh());
      expectEq(new Case(c.path, c.start, c.length, c.usePrimary, describe(blocks)), c);
      expectEq(status.error, 0);
    }
  }

  @Test
  void eachPieceNamesTheServersOfItsFid() {
    List<String> second = cluster.tell("fid-at", "/big", 256 * MIB).get(0);
    cluster.tell("move-container", second.get(0), 2, 1);
    byte[] sevenBlocks = new Message().add(2, new Message().add(8, 7)).encode();
    cluster.tell("fault", "amend", "all", Cluster.FILE_SERVER, GETATTR_PROC, 9, 0, sevenBlocks);
    JNIBlockLocation[] blocks = fs.getBlockInfo(client, "/big", 0, GIB, true, true, fresh());
    expectEq(fidOf(blocks[0]), cluster.tell("stat", "/big").get(0));
    expectEq(fidOf(blocks[2]), second);
    String fs1 = "fs1:" + portOf("fs1");
    String fs2 = "fs2:" + portOf("fs2");
    expectEq(Set.of(blocks[2].hosts()), Set.of("fs1", "fs2"));
    expectEq(Set.of(blocks[2].names()), Set.of(fs1, fs2));
    expectEq(blocks[2].master(), fs2);
    expectEq(fs.getServerForCid(client, blocks[2].cid(), fresh()), blocks[2].master());
    expect(blocks[0].diskBlocks() > 0 && blocks[2].diskBlocks() == 7, "disk blocks are counted");

    JNIBlockLocation hole = blocks[3];
    expectEq(hole.names(), blocks[0].names());
    expectEq(List.of(hole.cid(), hole.diskBlocks()), List.of(0, 0L));

    JNIBlockLocation first = fs.getBlockInfo(client, "/big", 0, 1, false, false, fresh())[0];
    expectEq(fidOf(first), fidOf(blocks[1]));
    expectEq(first.diskBlocks(), 0);
  }

  @Test
  void aFailureKeepsThePiecesBeforeIt() {
    cluster.failNext(GET_FID_MAP_PROC, EIO, 1);
    JNIBlockLocation[] blocks = fs.getBlockInfo(client, "/big", 0, MIB, true, false, fresh());
    expect(blocks[0] != null && blocks[1] == null, "only the first piece is there");
    expectEq(status.error, EIO);
    expectFailed(fs.getBlockInfo(client, "/none", 0, 1, true, false, fresh()), ENOENT);
    expectFailed(fs.getBlockInfo(client, "", 0, 1, true, false, fresh()), EINVAL);
  }

  private long portOf(String server) {
    List<String> row =
        cluster.tell("servers").stream().filter(r -> r.get(0).equals(server)).findAny().get();
    return Long.parseUnsignedLong(row.get(1)) & 0xffff;
  }

  private static String describe(JNIBlockLocation[] blocks) {
    if (blocks == null) return null;
    return Arrays.stream(blocks)
        .map(block -> block.offset() / KIB + "+" + block.length() / KIB)
        .collect(Collectors.joining(" "));
  }

  private static List<String> fidOf(JNIBlockLocation block) {
    return List.of("" + block.cid(), "" + block.cinum(), "" + block.uniq());
  }
}
