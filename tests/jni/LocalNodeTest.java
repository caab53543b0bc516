import static support.Check.expect;
import static support.Check.expectEq;

import com.vesk.kvstore.KvStoreClient;
import support.Cluster;
import support.Test;

/** A service on a node reaches that node's own file server without being told where it is. */
final class LocalNodeTest {
  private static final int UINT_KEY = 1;

  @Test
  void aClientWithoutAnAddressReachesTheNodesFileServer() {
    Cluster cluster = new Cluster("--local-node");
    expectEq(cluster.fidOf("/")[0], 1);
    KvStoreClient kv = new KvStoreClient();
    long client = kv.OpenClient(null);
    expect(client != 0, "the client opens");
    expectEq(kv.create(client, "/s", 0644, UINT_KEY), 0);
    expectEq(kv.gettype(client, kv.lookup(client, "/s")), UINT_KEY);
    kv.CloseClient(client);
  }
}
