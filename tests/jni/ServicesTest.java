import static support.Check.expect;
import static support.Check.expectEq;
import static support.Errno.EEXIST;
import static support.Errno.EINVAL;
import static support.Errno.EIO;
import static support.Errno.ENOENT;
import static support.Errno.ENOSPC;

import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.JNIFsStatus;
import java.util.List;
import support.ClientFixture;
import support.Cluster;
import support.LibraryClock;
import support.Message;
import support.Test;

/** Volumes, key-value stores, and questions about the cluster. */
final class ServicesTest extends ClientFixture {
  private static final int RADI = 2345;
  private static final int CLUSTER_INFO_PROC = 61;
  private static final int KVSTORE_SCAN_PROC = 35;
  private static final int SET_XATTR_PROC = 148;
  private static final int VAR_KEY = 3;
  private static final byte[] GARBAGE = {-1};

  @Test
  void volumesAreLinkedAndMounted() {
    cluster.tell("make-volume", "v");
    cluster.tell("write", "v:/file", "");
    cluster.tell("mkdir", "/dir");
    int[] dir = cluster.fidOf("/dir");

    expectEq(fs.createVolLink(client, "v", "/dir/link", true, false, null), 0);
    expectEq(fs.createVolLink(client, "v", "/dir/link", true, false, null), EEXIST);
    expect(isVisible("/dir/link/file"), "the link leads into the volume");
    expectEq(fs.deleteVolLink(client, "/dir/link", null), 0);
    expect(!isVisible("/dir/link/file"), "the link is gone");

    expectEq(fs.mountVolume(client, "v", "/dir/mount", null, null, 0755), 0);
    expect(isVisible("/dir/mount/file"), "the volume is mounted");
    expectEq(fs.unmountVolume(client, "v", "/dir/mount", null, dir[0], dir[1], dir[2], null), 0);
    expect(!isVisible("/dir/mount/file"), "the volume is unmounted");

    expectEq(fs.createVolLink(client, "v", "/none/link", true, false, null), ENOENT);
    expectEq(fs.deleteVolLink(client, "/none/link", null), -1);
    for (String path : new String[] {"relative", null}) {
      expectEq(fs.createVolLink(client, "v", path, true, false, null), -1);
      expectEq(fs.deleteVolLink(client, path, null), -1);
      expectEq(fs.mountVolume(client, "v", path, null, null, 0755), -1);
      expectEq(fs.unmountVolume(client, "v", path, null, dir[0], dir[1], dir[2], null), -1);
    }
  }

  @Test
  void snapshotsAndTiers() {
    cluster.tell("make-volume", "v", "mount-at=/v", "tiered=1");
    List<List<String>> volume = cluster.tell("volume", "v");
    int id = Integer.parseInt(volume.get(0).get(0));
    int rootCid = Integer.parseInt(volume.get(1).get(0));
    expectEq(fs.createSnapshot(client, "v", id, rootCid, "snap", false, null, null), 0);
    expectEq(cluster.tell("snapshots", "v").get(0).get(0), "snap");
    expectEq(fs.createSnapshot(client, null, id, rootCid, "other", false, null, null), -1);

    int tierStatus = 2;
    int fileEmpty = 5;
    cluster.tell("write", "/v/empty", "");
    expectEq(fs.tierOp(client, tierStatus, "/v/empty", false, fresh(), null), fileEmpty);
    expectEq(fs.tierOp(client, tierStatus, "", false, fresh(), null), 0);
    expectEq(status.error, EINVAL);
  }

  @Test
  void aStoreIsScannedBetweenKeys() {
    plantStore();
    String byFid = "/.vesk::fid::" + cluster.fidTextOf("/kv");
    expectEq(values(fs.scanKV(client, "/kv", null, new byte[0], 0, fresh()), 1), "ABCDE");
    expectEq(values(fs.scanKV(client, byFid, key("b"), null, 3, fresh()), 1), "BCD");
    expectEq(values(fs.scanKV(client, "/kv", key("b"), key("cc"), 0, fresh()), 1), "BC");
    expectFailed(fs.scanKV(client, "/kv", GARBAGE, null, 0, fresh()), EINVAL);
    expectFailed(fs.scanKV(client, "/kv", null, GARBAGE, 0, fresh()), EINVAL);
    expectFailed(fs.scanKV(client, "/none", null, null, 0, fresh()), ENOENT);
  }

  @Test
  void aBatchOfAStoreComesAsTheServerSentIt() {
    plantStore();
    int[] id = cluster.fidOf("/kv");
    byte[] fid = new Message().add(1, id[0]).add(2, id[1]).add(3, id[2]).encode();
    expectEq(values(fs.scankvgivenfid(client, fid, key("b"), null, fresh()), 2), "BC");
    expectEq(values(fs.scankvgivenfid(client, fid, key("b"), key("bb"), fresh()), 2), "B");

    byte[] full = new Message().add(1, ENOSPC).encode();
    cluster.tell("fault", "amend", "all", Cluster.FILE_SERVER, KVSTORE_SCAN_PROC, 1, 0, full);
    byte[] reply = fs.scankvgivenfid(client, fid, key("b"), null, fresh());
    expectEq(status.error, 0);
    expectEq(new Message(reply).number(1), ENOSPC);
    expectEq(values(reply, 2), "BC");

    cluster.failNext(KVSTORE_SCAN_PROC, EIO, 1);
    expectFailed(fs.scankvgivenfid(client, fid, key("b"), null, fresh()), EIO);
    expectFailed(fs.scankvgivenfid(client, GARBAGE, key("b"), null, fresh()), EINVAL);
    expectFailed(fs.scankvgivenfid(client, fid, null, null, fresh()), EINVAL);
    expectFailed(fs.scankvgivenfid(client, fid, key("b"), GARBAGE, fresh()), EINVAL);
  }

  @Test
  void theConnectStringIsKeptForHalfAnHour() {
    String text = "zk1:5181,zk2:5181";
    expectEq(DuveDadent.getZkConnectString(client, true), text);
    expect(!asksTheRadi(true), "a fresh string is used");
    expect(asksTheRadi(false), "the caller can insist");
    LibraryClock.advanceSeconds(1801);
    expect(asksTheRadi(true), "an old string is fetched again");

    byte[] withoutString = new Message().add(1, 0).encode();
    cluster.tell("fault", "answer", "all", RADI, CLUSTER_INFO_PROC, 2, 0, withoutString);
    expectEq(DuveDadent.getZkConnectString(client, false), text);
  }

  @Test
  void theClusterAndItsContainersAreDescribed() {
    JNIFsStatus space = fs.getStatus(client);
    expectEq(space.capacity(), 1L << 40);
    expectEq(space.used() + space.remaining(), space.capacity());

    int cid = cluster.fidOf("/")[0];
    Message reply = new Message(fs.getContainerInfo(client, new int[] {cid}, fresh(), null));
    expectEq(reply.message(2).number(1), cid);
    expectFailed(fs.getContainerInfo(client, null, fresh(), null), EINVAL);
    expectEq(DuveDadent.getFidServers(client, cid).length, 3);
    expectEq(DuveDadent.getFidServers(client, 99_999), null);
    expectFailed(fs.getServerForCid(client, 99_999, fresh()), ENOENT);
  }

  @Test
  void aPrivilegedProcessSaysSo() {
    fs.enablePrivilegedProcessAccess(client, true);
    expectEq(fs.setxattr(client, "/", "user.a", new byte[1], fresh(), null), 0);
    Message creds = cluster.requests(SET_XATTR_PROC).get(0).message().message(4);
    expectEq(creds.number(6), 1);
  }

  private boolean isVisible(String path) {
    return fs.getattr(client, path, false, null, fresh(), null) != null;
  }

  private boolean asksTheRadi(boolean cached) {
    cluster.tell("forget-requests");
    DuveDadent.getZkConnectString(client, cached);
    return !cluster.tell("requests", "all", RADI, CLUSTER_INFO_PROC).isEmpty();
  }

  /** The keys "a" to "e" with the values "A" to "E", served two at a time. */
  private void plantStore() {
    cluster.tell("kv-store", "/kv", VAR_KEY);
    for (String key : "abcde".split("")) cluster.tell("put-key", "/kv", key, key.toUpperCase());
    cluster.tell("page-limit", 2);
  }

  private static byte[] key(String text) {
    return new Message().add(1, VAR_KEY).add(4, text).encode();
  }

  private static String values(byte[] message, int field) {
    List<Message> entries = new Message(message).messages(field);
    return String.join("", entries.stream().map(entry -> entry.text(2)).toList());
  }
}
