import static support.Check.expect;
import static support.Check.expectEq;
import static support.Check.expectTraced;
import static support.Errno.EEXIST;
import static support.Errno.EINVAL;
import static support.Errno.ENOENT;
import static support.Errno.ENOTDIR;
import static support.Errno.ESTALE;

import com.vesk.kvstore.KvStoreClient;
import java.util.List;
import support.Cluster;
import support.Message;
import support.Test;

/** Key-value store files, through a client of one file server. */
final class KvStoreTest {
  private static final int DIRECTORY = 2;
  private static final int KVSTORE = 5;
  private static final int VAR_KEY = 3;
  private static final int PATH_WALK = 21;

  private final Cluster cluster = new Cluster();
  private final KvStoreClient kv = new KvStoreClient();
  private final long client;

  /** A client of fs0, as a service on its node makes one. */
  KvStoreTest() {
    long address = Long.parseLong(cluster.tell("servers").stream()
        .filter(row -> row.get(0).equals("fs0")).findFirst().orElseThrow().get(1));
    int rootCid = cluster.fidOf("/")[0];
    client = kv.OpenClientWithCid(Cluster.NAME, rootCid, "127.0.0.1", (int) (address & 0xffff));
    expect(client != 0, "the client opens");
  }

  /** The serialized file id, built by hand. */
  private byte[] fidOf(String path) {
    int[] fid = cluster.fidOf(path);
    return new Message().add(1, fid[0]).add(2, fid[1]).add(3, fid[2]).encode();
  }

  private record Host(String name, String traced) {}

  @Test
  void onlyADottedAddressOpensAClient() throws Exception {
    for (Host host : List.of(new Host(null, "Invalid hostname\n"),
             new Host("localhost", "Could not get IP address for host localhost"),
             new Host("127.0.0", "Could not get IP address for host 127.0.0"))) {
      expectEq(kv.OpenClientWithCid(null, 1, host.name, 5660), 0L);
      expectTraced(host.traced);
    }
    // A zero handle is ignored.
    kv.CloseClient(0);
    kv.CloseClient(client);
  }

  @Test
  void storesAreMadeWithTheirDirectoriesFoundAndTyped() {
    expectEq(kv.create(client, "/a/b/s", 0750, VAR_KEY), 0);
    for (String directory : List.of("/a", "/a/b")) {
      List<String> attributes = cluster.tell("stat", directory).get(1);
      expectEq(List.of(attributes.get(0), attributes.get(2)), List.of("" + DIRECTORY, "" + 0750));
    }
    expectEq(cluster.tell("stat", "/a/b/s").get(1).get(0), "" + KVSTORE);
    expectEq(kv.lookup(client, "/a/b/s"), fidOf("/a/b/s"));
    expectEq(kv.gettype(client, kv.lookup(client, "/a/b/s")), VAR_KEY);
    expectEq(kv.create(client, "/a/b/s", 0750, VAR_KEY), EEXIST);

    // Whatever the path leads to is found; only a store has a key type.
    cluster.tell("write", "/a/file", "text");
    expectEq(kv.lookup(client, "/a"), fidOf("/a"));
    expectEq(kv.gettype(client, kv.lookup(client, "/a/file")), 0);
    expectEq(kv.lookup(client, "/a/none"), null);
    expectEq(kv.lookup(client, null), null);
    expectEq(kv.gettype(client, null), 0);
    expectEq(kv.gettype(client, new byte[] {(byte) 0xff}), 0);
  }

  private record Refusal(String path, int keytype, int error) {}

  @Test
  void createRefusesWhatCannotBeAStore() throws Exception {
    cluster.tell("write", "/file", "text");
    for (Refusal r : List.of(new Refusal(null, VAR_KEY, EINVAL),
             new Refusal("store", VAR_KEY, EINVAL), new Refusal("/d/", VAR_KEY, EINVAL),
             new Refusal("/d/s", 4, EINVAL), new Refusal("/d/s", -1, EINVAL),
             new Refusal("/file/s", VAR_KEY, ENOTDIR))) {
      expectEq(new Refusal(r.path, r.keytype, kv.create(client, r.path, 0755, r.keytype)), r);
    }
    expectTraced("create failed for file /file/s, parent mkdir error " + ENOTDIR);
    expect(!cluster.exists("/d"), "nothing is made");
  }

  @Test
  void onlyStoresAreRemoved() {
    cluster.tell("kv-store", "/d/s", VAR_KEY);
    cluster.tell("write", "/d/file", "text");
    expectEq(kv.remove(client, "/d/s"), 0);
    expect(!cluster.exists("/d/s"), "the store is gone");
    expectEq(kv.remove(client, "/d/s"), ENOENT);
    expectEq(kv.remove(client, "/none/s"), ENOENT);
    expectEq(kv.remove(client, null), -1);
    for (String kept : List.of("/d", "/d/file")) {
      expectEq(kv.remove(client, kept), -EINVAL);
      expect(cluster.exists(kept), kept + " stays");
    }
  }

  @Test
  void aStaleLookupIsTriedOnceMore() {
    // Stale answers to the look-up of the store's name, and what remove then gives.
    for (int[] c : new int[][] {{1, 0}, {2, ESTALE}}) {
      cluster.tell("kv-store", "/d/s", VAR_KEY);
      expectEq(kv.lookup(client, "/d"), fidOf("/d"));  // Its fid is cached.
      cluster.failNext(PATH_WALK, ESTALE, c[0]);
      expectEq(kv.remove(client, "/d/s"), c[1]);
      expectEq(cluster.exists("/d/s"), c[1] != 0);
      if (c[1] != 0) cluster.tell("remove", "/d/s");
    }
  }

  @Test
  void containersArePinnedWhetherCachedOrNot() {
    int rootCid = cluster.fidOf("/")[0];
    kv.setNoDelete(client, rootCid, true);
    kv.setNoDelete(client, rootCid + 1000, true);
    kv.setNoDelete(0, rootCid, true);
    expectEq(kv.lookup(client, "/"), fidOf("/"));
    kv.setNoDelete(client, rootCid, false);
    kv.CloseClient(client);
  }
}
