import static com.vesk.fs.jni.AttrMask.ATIME;
import static com.vesk.fs.jni.AttrMask.AUDIT;
import static com.vesk.fs.jni.AttrMask.CAN_COMPRESS;
import static com.vesk.fs.jni.AttrMask.CHUNK_SIZE;
import static com.vesk.fs.jni.AttrMask.COMPRESSION_TYPE;
import static com.vesk.fs.jni.AttrMask.GROUP;
import static com.vesk.fs.jni.AttrMask.MODE;
import static com.vesk.fs.jni.AttrMask.MTIME;
import static com.vesk.fs.jni.AttrMask.OWNER;
import static com.vesk.fs.jni.AttrMask.PATH_IS_FID;
import static com.vesk.fs.jni.AttrMask.WIRE_SECURITY;
import static support.Check.expect;
import static support.Check.expectEq;
import static support.Check.expectTraced;
import static support.Check.skipUnless;
import static support.Errno.CROSS_CLUSTER_SYMLINK;
import static support.Errno.EDQUOT;
import static support.Errno.EEXIST;
import static support.Errno.EINVAL;
import static support.Errno.ENOENT;
import static support.Errno.ENOTEMPTY;
import static support.Errno.ESTALE;

import com.vesk.fs.jni.InodeAttributes;
import com.vesk.fs.jni.JNIFileStatus;
import java.util.Arrays;
import java.util.List;
import java.util.function.Consumer;
import support.ClientFixture;
import support.Cluster;
import support.Message;
import support.Test;

/** Creating, opening, removing, and reading and changing attributes, all by path. */
final class PathTest extends ClientFixture {
  private static final int SETATTR_SU_PROC = 125;
  private static final int CREATE_PROC = 11;
  private static final int UNLINK_PROC = 13;
  private static final int RMDIR_PROC = 14;
  private static final int PATH_WALK_PROC = 21;
  private static final short REPLICAS = 3;

  private enum Existing { REFUSE, APPEND, OVERWRITE }

  @Test
  void createMakesParentsOnlyOnRequest() throws Exception {
    expectEq(create("/a/b/f", Existing.REFUSE), 0);
    expectEq(status.error, ENOENT);
    // No parent was asked for, so no making of one failed.
    expectTraced("create failed for file /a/b/f: its directory /a/b cannot be used, error No such "
        + "file or directory(2), and no parent was asked to be made");
    long file = fs.create(client, "/a/b/f", CHUNK_SIZE, 0640, true, false, false, REPLICAS, 1 << 20,
        true, fresh(), null);
    expectEq(status.error, 0);
    expectEq(getattr("/a/b/f").mode(), (short) 0640);

    InodeAttributes opened = open("/a/b/f");
    expectEq(new int[] {opened.cid, opened.cinum, opened.uniq}, cluster.fidOf("/a/b/f"));
    expectEq(opened.chunksize, 1 << 20);
    expectEq(opened.filePtr, file);
    expectEq(open("/a/b"), null);
    expectEq(status.error, EINVAL);
  }

  @Test
  void createGivesAnExistingFileOnlyToThoseWhoAskForIt() throws Exception {
    cluster.tell("write", "/d/f", "text");
    expectEq(create("/d/f", Existing.REFUSE), 0);
    expectEq(status.error, EEXIST);
    expectEq(create("/d", Existing.OVERWRITE), 0);
    expectEq(status.error, EEXIST);
    expectTraced("Create failed for file /d, it already exists as a directory");

    expect(create("/d/f", Existing.APPEND) != 0, "there is a handle");
    expectEq(status.error, EEXIST);
    expectEq(open("/d/f").filesize, 4);

    cluster.failNext(SETATTR_SU_PROC, EDQUOT, 1);
    expectEq(create("/d/f", Existing.OVERWRITE), 0);
    expectEq(status.error, EDQUOT);

    expect(create("/d/f", Existing.OVERWRITE) != 0, "there is a handle");
    expectEq(status.error, EEXIST);
    expectEq(cluster.read("/d/f"), new byte[0]);
    expectEq(open("/d/f").filesize, 0);
  }

  @Test
  void aStalePathIsWalkedAgainOnce() {
    cluster.tell("mkdir", "/d");
    getattr("/d");
    cluster.tell("remove", "/d");
    cluster.tell("mkdir", "/d");
    expect(create("/d/f", Existing.REFUSE) != 0, "the file is made in the new directory");

    cluster.tell("remove", "/d/f");
    cluster.tell("write", "/d/f", "");
    expectEq(chmod("/d/f", MODE, 0600), 0);
    expectEq(cluster.tell("stat", "/d/f").get(1).get(2), "" + 0600);

    cluster.tell("forget-requests");
    cluster.failNext(CREATE_PROC, ESTALE, 3);
    expectEq(create("/d/g", Existing.REFUSE), 0);
    expectEq(status.error, ESTALE);
    expectEq(cluster.requests(CREATE_PROC).size(), 2);
  }

  @Test
  void removeTakesTreesOnlyOnRequest() {
    for (boolean batched : new boolean[] {false, true}) {
      cluster.tell("files", "/tree/sub", 20, "f");
      expect(getattr("/tree/sub/f1") != null, "the path is cached");
      expectEq(fs.remove(client, "/tree", false, batched, fresh(), null), ENOTEMPTY);
      expectEq(status.error, ENOTEMPTY);
      expectEq(fs.remove(client, "/tree/", true, batched, fresh(), null), EINVAL);
      expectEq(fs.remove(client, "/tree", true, batched, fresh(), null), 0);
      expectEq(cluster.exists("/tree"), false);
      expectEq(getattr("/tree/sub/f1"), null);
      expectEq(status.error, ENOENT);
    }

    cluster.tell("write", "/d/f", "");
    cluster.tell("write", "/d/g", "");
    cluster.tell("symlink", "/link", "/d");
    expect(getattr("/d/g") != null, "the other path is cached");
    expectEq(remove("/link/g"), 0);
    expectFailed(getattr("/d/g"), ENOENT);
    expectEq(fs.remove(client, "/link", true, false, fresh(), null), 0);
    expectEq(List.of(cluster.exists("/link"), cluster.exists("/d/f")), List.of(false, true));
    expectEq(remove("/link"), ENOENT);
  }

  @Test
  void whatAFailedRemovalHasTakenIsGone() {
    cluster.tell("write", "/tree/f", "");
    expect(getattr("/tree/f") != null, "the path is cached");
    cluster.failNext(RMDIR_PROC, EINVAL, 1);
    expectEq(fs.remove(client, "/tree", true, false, fresh(), null), EINVAL);
    expectFailed(getattr("/tree/f"), ENOENT);
  }

  @Test
  void removeSucceedsAlthoughItsReplyWasLost() {
    cluster.tell("write", "/d/f", "");
    cluster.failNext(UNLINK_PROC, ENOENT, 1);
    expectEq(remove("/d/f"), ENOENT);

    cluster.dropNextReply(UNLINK_PROC);
    expectEq(remove("/d/f"), 0);
    cluster.dropNextReply(RMDIR_PROC);
    expectEq(remove("/d"), 0);
    expectEq(cluster.exists("/d"), false);
  }

  /** No two numbers of the reply are equal, so no two arguments can change places unseen. */
  @Test
  void everyStatusFieldComesFromItsOwnAttribute() {
    Message attr = new Message().add(2, 1).add(27, 2).add(3, 0100644).add(4, 7).add(5, 4).add(6, 3)
        .add(7, 5L << 32).add(8, 6L << 32).add(9, 0).add(11, 7L << 32).add(13, time(1000, 10))
        .add(14, time(2000, 20)).add(15, time(3000, 30)).add(18, fid(21, 22, 23)).add(19, 0x1fffe)
        .add(23, 3).add(29, 8).add(30, 9).add(32, 1).add(33, 0).add(36, 1);
    Message component = new Message().add(1, fid(11, 12, -13)).add(2, attr);
    byte[] walk = new Message().add(1, 0).add(3, component).encode();
    cluster.tell("fault", "answer", "all", Cluster.FILE_SERVER, PATH_WALK_PROC, 1, 0, walk);

    expectEq(fs.getattr(client, "/f", true, "given", fresh(), null),
        new JNIFileStatus(5L << 32, false, false, true, -2, 7L << 32, 2000_002, 1000_001,
            (short) 0100644, "sync", "sys", "given", null, "/vesk/c1//f", false, "zlib", true, 11,
            12, -13, null, 0, 0, 0, 0, true, false, 7, "FTRegular", "FSTRegCF", 21, 22, 23, 8, 9,
            6L << 32));
  }

  @Test
  void theStatusTellsEachKindOfObject() {
    cluster.tell("write", "/d/file", "text");
    cluster.tell("symlink", "/d/link", "file");
    cluster.tell("table", "/d/table");
    cluster.tell("kv-store", "/d/store", 1);
    expectStatus("/d", "FTDirectory", "FSTInval", null);
    expectStatus("/d/file", "FTRegular", "FSTInval", null);
    expectStatus("/d/link", "FTSymLink", "FSTInval", "file");
    expectStatus("/d/table", "FTKvStore", "FSTKvTable", null);
    expectStatus("/d/store", "FTKvStore", "FSTInval", null);

    cluster.tell("make-volume", "v");
    cluster.tell("volume-link", "/d/volume", "v", 1);
    JNIFileStatus root = getattr("/d/volume");
    expectEq(List.of(root.isDirectory(), root.volumeName(), root.volLinkType()),
        List.of(true, "v", 1));
    expectEq(new int[] {root.volLinkCid(), root.volLinkCinum(), root.volLinkUniq()},
        cluster.fidOf("/d/volume"));
  }

  @Test
  void longAndForeignNamesComeBackWhole() {
    String path = ("/" + "d".repeat(254)).repeat(16) + "/é€😀";
    fs.create(client, path, 0, 0755, true, false, false, REPLICAS, 0, true, fresh(), null);
    expectEq(status.error, 0);
    expectEq(fs.getattr(client, path, true, null, status, null).path(), "/vesk/c1/" + path);
  }

  @Test
  void setattrChangesWhatTheMaskSelects() {
    skipUnless(System.getProperty("user.name").equals("root"), "root, to give a file away");
    cluster.tell("mkdir", "/d");
    int mask = OWNER | GROUP | MTIME | ATIME | MODE | CAN_COMPRESS | CHUNK_SIZE | COMPRESSION_TYPE
        | WIRE_SECURITY | AUDIT;
    expectEq(fs.setattr(client, "/d", mask, "sync", "sys", 2000_002, 1000_001, 01750, REPLICAS,
        true, "lz4", 1 << 21, true, false, fresh(), null), 0);
    JNIFileStatus after = getattr("/d");
    expectEq(
        List.of(after.owner(), after.group(), after.mtime(), after.atime(), after.mode(),
            after.canCompress(), after.compressionName(), after.chunkSize(),
            after.wireSecurityEnabled(), after.audit()),
        List.of("sync", "sys", 2000_002L, 1000_001L, (short) 01750, true, "lz4", 1L << 21, true,
            false));

    cluster.tell("forget-requests");
    expectEq(chmod(cluster.fidTextOf("/d"), MODE | PATH_IS_FID, 0700), 0);
    expectEq(cluster.requests(PATH_WALK_PROC), List.of());
    after = getattr("/d");
    expectEq(List.of(after.mode(), after.mtime()), List.of((short) 0700, 2000_002L));
  }

  @Test
  void setattrFollowsALinkOnlyForAMode() {
    skipUnless(System.getProperty("user.name").equals("root"), "root, to give a file away");
    cluster.tell("write", "/f", "");
    cluster.tell("symlink", "/link", "f");
    expectEq(chmod("/link", MODE, 0600), 0);
    expectEq(setNames("/link", OWNER, "sync", null), 0);
    expectEq(getattr("/f").mode(), (short) 0600);
    expectEq(cluster.tell("stat", "/link").get(1).get(3), "4");
    expect(!getattr("/f").owner().equals("sync"), "the file keeps its owner");
  }

  @Test
  void setattrSendsNothingForBadArguments() {
    cluster.tell("write", "/f", "");
    expectEq(chmod("2049.16", MODE | PATH_IS_FID, 0700), EINVAL);
    expectEq(setNames("/f", OWNER, "no such user", null), EINVAL);
    expectEq(setNames("/f", OWNER, null, null), EINVAL);
    for (String compression : List.of("LZ4", "off", "unknown")) {
      expectEq(setNames("/f", COMPRESSION_TYPE, null, compression), -1);
      expectEq(status.error, 1);
    }
    expectEq(cluster.requests(SETATTR_SU_PROC), List.of());
  }

  @Test
  void everyNativeReportsTheWholeTrailIntoAnotherCluster() {
    cluster.tell("symlink", "/away", "/vesk/other/there");
    for (Consumer<String> call : pathNatives()) {
      for (String rest : List.of("/name", "/sub/name")) {
        call.accept("/away" + rest);
        expectEq(status.error, CROSS_CLUSTER_SYMLINK);
        expectEq(status.trailpath, "/vesk/other/there" + rest);
      }
      call.accept("/missing/name");
      expectEq(Arrays.asList(status.error, status.trailpath), Arrays.asList(ENOENT, null));
    }
  }

  @Test
  void emptyAndNullPathsAreRefused() {
    for (Consumer<String> call : pathNatives()) {
      call.accept("");
      expectEq(status.error, EINVAL);
    }
    expectEq(List.of(create(null, Existing.REFUSE), status.error), List.of(0L, EINVAL));
    expectEq(Arrays.asList(open(null), status.error), Arrays.asList(null, EINVAL));
    expectEq(List.of(remove(null), status.error), List.of(-1, EINVAL));
    expectEq(Arrays.asList(getattr(null), status.error), Arrays.asList(null, EINVAL));
    expectEq(List.of(chmod(null, MODE, 0), status.error), List.of(-1, EINVAL));
    expectEq(fs.remove(client, "/missing", false, false, null, null), ENOENT);
  }

  private List<Consumer<String>> pathNatives() {
    return List.of(path -> create(path, Existing.REFUSE), this::open, this::remove, this::getattr,
        path -> chmod(path, MODE, 0600));
  }

  /** Compares with what the cluster holds. */
  private void expectStatus(String path, String type, String subType, String target) {
    cluster.tell("set", path, "uid=1234567", "gid=3", "atime=1000", "mtime=2000");
    List<String> held = cluster.tell("stat", path).get(1);
    int[] fid = cluster.fidOf(path);
    int[] parent = cluster.fidOf(path.equals("/d") ? "/" : "/d");
    JNIFileStatus got = getattr(path);
    expectEq(got, new JNIFileStatus(Long.parseLong(held.get(6)), type.equals("FTDirectory"),
        subType.equals("FSTKvTable"), type.equals("FTRegular"), REPLICAS,
        Long.parseLong(held.get(7)), Long.parseLong(held.get(11)), Long.parseLong(held.get(10)),
        Short.parseShort(held.get(2)), "1234567", "sys", Cluster.AUTHORITY, target, path, false,
        got.compressionName(), false, fid[0], fid[1], fid[2], null, 0, 0, 0, 0,
        held.get(9).equals("1"), false, Integer.parseInt(held.get(5)), type, subType, parent[0],
        parent[1], parent[2], 0, 0, type.equals("FTRegular") ? 1 : 0));
  }

  private long create(String path, Existing existing) {
    return fs.create(client, path, 0, 0644, true, existing == Existing.APPEND,
        existing == Existing.OVERWRITE, REPLICAS, 0, false, fresh(), null);
  }

  private InodeAttributes open(String path) {
    return fs.open(client, path, 0, fresh(), null);
  }

  private int remove(String path) {
    return fs.remove(client, path, false, false, fresh(), null);
  }

  private JNIFileStatus getattr(String path) {
    return fs.getattr(client, path, false, "", fresh(), null);
  }

  private int chmod(String path, int mask, int mode) {
    return fs.setattr(client, path, mask, null, null, 0, 0, mode, REPLICAS, false, null, 0, false,
        false, fresh(), null);
  }

  private int setNames(String path, int mask, String user, String compression) {
    return fs.setattr(client, path, mask, user, null, 0, 0, -1, REPLICAS, true, compression, 0,
        false, false, fresh(), null);
  }

  private static Message fid(int cid, int cinum, int uniq) {
    return new Message().add(1, cid).add(2, cinum).add(3, Integer.toUnsignedLong(uniq));
  }

  private static Message time(int seconds, int hundredsOfMicros) {
    return new Message().add(1, seconds).add(2, hundredsOfMicros);
  }
}
