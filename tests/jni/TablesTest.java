import static support.Check.expect;
import static support.Check.expectEq;
import static support.Check.expectTraced;
import static support.Errno.EINVAL;
import static support.Errno.ENOENT;

import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.GatewaySource;
import com.vesk.fs.jni.IPPort;
import com.vesk.fs.jni.VeskTableTools;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.List;
import support.ClientFixture;
import support.Message;
import support.Test;

/** Administering tables: their families, attributes, tablets, replicas and sources. */
final class TablesTest extends ClientFixture {
  // Procedures of the table server.
  private static final int TABLET_STAT = 7;
  private static final int SCHEMA_REFRESH = 17;
  private static final int TABLE_CREATE = 20;
  private static final int TABLET_LOOKUP = 21;
  private static final int ATTR_MODIFY = 23;
  private static final int FAMILY_CREATE = 30;
  private static final int FAMILY_MODIFY = 31;
  private static final int FAMILY_DELETE = 32;
  private static final int REPLICA_ADD = 60;
  private static final int REPLICA_EDIT = 61;
  private static final int REPLICA_REMOVE = 62;
  private static final int UPSTREAM_ADD = 68;
  private static final int UPSTREAM_REMOVE = 69;
  private static final int TABLET_SPLIT = 101;
  private static final int TABLET_COMPACT = 103;
  private static final int TABLET_MERGE = 104;
  private static final int GATEWAY_LOOKUP = 110;
  // Of the file server.
  private static final int KVSTORE_LOOKUP = 34;

  private static final int VAR_KEY = 3;

  /** A native that fails, and the error it leaves. */
  private record Refusal(String what, Runnable call) {}

  TablesTest() {
    cluster.tell("table", "/t", "split=m");
  }

  @Test
  void familiesAndAttributesChangeThroughTheTable() {
    byte[] family = new Message().add(1, new Message().add(2, "cf").add(3, 3)).encode();
    fs.createcolumnfamily(client, "/t", "cf", family, fresh(), null);
    expectEq(status.error, 0);
    expectEq(lastTableRequest(FAMILY_CREATE).message(2).text(2), "cf");

    Message listing = new Message(fs.listcolumnfamily(client, "/t", true, fresh(), null));
    expect(listing.messages(5).stream().anyMatch(f -> f.message(1).text(2).equals("cf")),
        "the family is listed with its attributes");
    expect(fs.listcolumnfamily(client, "/t", false, fresh(), null).length > 0, "a schema");

    byte[] changed = new Message().add(1, new Message().add(2, "cf").add(3, 5)).encode();
    fs.modifycolumnfamily(client, "/t", "cf", changed, fresh(), null);
    expectEq(status.error, 0);
    expectEq(cluster.tableRequests(FAMILY_MODIFY).size(), 1);
    fs.deletecolumnfamily(client, "/t", "cf", fresh(), null);
    expectEq(status.error, 0);
    expectEq(cluster.tableRequests(FAMILY_DELETE).size(), 1);

    cluster.tell("forget-requests");
    byte[] attr = new Message().add(3, 512).encode();
    fs.modifytableattr(client, "/t", attr, null, true, fresh(), null);
    expectEq(status.error, 0);
    Message modify = lastTableRequest(ATTR_MODIFY);
    expectEq(modify.message(2).number(3), 512L);
    expectEq(modify.number(5), 1L);
    // Each of the two tablets has learnt the new version before the native returns.
    List<Message> refreshes = cluster.tableRequests(SCHEMA_REFRESH);

    Message schema = new Message(fs.gettableattr(client, "/t", fresh(), null));
    expectEq(status.error, 0);
    expectEq(schema.message(4).number(3), 512L);
    expectEq(refreshes.stream().map(r -> r.number(2)).toList(),
        List.of(schema.number(2), schema.number(2)));
  }

  @Test
  void tablesAreMadeOpenedAndListed() {
    cluster.tell("mkdir", "/p");
    byte[][] splitKeys = {bytes("g"), bytes("p")};
    byte[] attr = new Message().add(1, 1).encode();
    String master =
        fs.createtable(client, "/p/new", null, attr, null, 0644, splitKeys, true, -1, fresh(), null);
    expectEq(status.error, 0);
    expect(master != null && master.matches("[^:]+:[0-9]+"), "host:port of the master: " + master);
    List<List<String>> tablets = cluster.tell("tablets", "/p/new");
    expectEq(tablets.stream().map(t -> t.get(3)).toList(), List.of("", "g", "p"));
    byte[] noAttr = new byte[0];
    expectEq(fs.createtable(
                 client, "/p/plain", null, noAttr, null, 0644, null, false, -1, fresh(), null),
        null);
    expectEq(status.error, 0);
    expectEq(cluster.tell("tablets", "/p/plain").size(), 1);
    // Attributes are not optional, even though their defaults would do.
    expectEq(
        fs.createtable(client, "/p/none", null, null, null, 0644, null, false, -1, fresh(), null),
        null);
    expectEq(status.error, EINVAL);

    // Neither a file nor a path without a last name can hold a table.
    cluster.tell("write", "/p/file", "");
    for (String path : List.of("/p/file/t", "/p/")) {
      expectEq(
          fs.createtable(client, path, null, noAttr, null, 0644, null, true, -1, fresh(), null),
          null);
      expectEq(status.error, EINVAL);
    }
    expectEq(cluster.tell("list", "/p"), List.of(List.of("new", "plain", "file")));

    Message listed = new Message(fs.gettablets(client, "/p/new", bytes(""), fresh(), null));
    expectEq(listed.messages(2).size(), 3);
    expectEq(lastTableRequest(TABLET_LOOKUP).number(6), 50L);

    long table = fs.opentable(client, "/p/new", fresh(), null);
    expect(table != 0, "the table is open");
    expectEq(DuveDadent.closeFile(client, table), 0);
    expectEq(fs.opentable(client, "/p", fresh(), null), 0L);
    expectEq(status.error, EINVAL);
  }

  /** A table or family that is not there is told, as a missing file is. */
  @Test
  void aMissingTableOrFamilyIsTold() throws IOException {
    expectEq(fs.opentable(client, "/nosuch", fresh(), null), 0L);
    expectEq(status.error, ENOENT);
    expectTraced("opentable of /nosuch failed, error No such file or directory(2)");

    long table = fs.opentable(client, "/t", fresh(), null);
    expectEq(VeskTableTools.GetColumnFamilyId(client, table, "nofamily", fresh()), 0);
    expectEq(status.error, ENOENT);
    expectTraced("The table /t has no column family nofamily");
    expectEq(DuveDadent.closeFile(client, table), 0);
  }

  @Test
  void tabletsAreSplitMergedPackedAndMeasured() {
    List<String> first = cluster.tell("tablets", "/t").get(0);
    String fid = String.join(".", first.subList(0, 3));

    Message stat = new Message(fs.tabletstat(client, fid, fresh()));
    expectEq(status.error, 0);
    expectEq(stat.number(1), 0L);
    expectEq(fidOf(lastTableRequest(TABLET_STAT).message(1)), fid);

    // An empty tablet is too small to split, which the flag forgives.
    fs.splittableregion(client, fid, true, fresh());
    expectEq(status.error, 0);
    fs.splittableregion(client, fid, false, fresh());
    expect(status.error != 0, "the split is refused");
    expectEq(cluster.tableRequests(TABLET_SPLIT).size(), 2);

    fs.packtableregion(client, fid, 1, fresh());
    expectEq(status.error, 0);
    expectEq(lastTableRequest(TABLET_COMPACT).number(2), 1L);

    fs.mergetableregion(client, fid, fresh());
    expectEq(status.error, 0);
    expectEq(cluster.tableRequests(TABLET_MERGE).size(), 1);
    expectEq(cluster.tell("tablets", "/t").size(), 1);
  }

  @Test
  void replicasAndUpstreamsAreManaged() {
    byte[] replica = new Message().add(1, "c2").add(2, "/r").encode();
    fs.addtablereplica(client, "/t", replica, fresh(), null);
    expectEq(status.error, 0);
    Message add = lastTableRequest(REPLICA_ADD);
    expectEq(add.message(3).text(1), "c2");
    expectEq(add.message(3).text(2), "/r");
    expectEq(cluster.tableRequests(SCHEMA_REFRESH).size(), 2);

    byte[] paused = new Message().add(5, 1).encode();
    fs.edittablereplica(client, "/t", "c2", "/r", true, paused, fresh(), null);
    expectEq(status.error, 0);
    Message edit = lastTableRequest(REPLICA_EDIT);
    expectEq(List.of(edit.text(3), edit.text(4)), List.of("c2", "/r"));
    expectEq(edit.number(6), 1L);

    Message list = new Message(fs.listtablereplicas(client, "/t", true, false, fresh(), null));
    expectEq(list.messages(2).get(0).number(5), 1L);
    expectEq(list.messages(3).size(), 1);
    Message fresh = new Message(fs.listtablereplicas(client, "/t", true, true, fresh(), null));
    expectEq(status.error, 0);
    expectEq(fresh.messages(3).size(), 1);

    fs.removetablereplica(client, "/t", replica, fresh(), null);
    expectEq(status.error, 0);
    expectEq(cluster.tableRequests(REPLICA_REMOVE).size(), 1);
    fs.removetablereplica(client, "/t", replica, fresh(), null);
    expectEq(status.error, ENOENT);

    byte[] upstream = new Message().add(1, "c0").add(2, "/src").encode();
    fs.addtableupstream(client, "/t", upstream, fresh(), null);
    expectEq(status.error, 0);
    expectEq(lastTableRequest(UPSTREAM_ADD).message(3).text(2), "/src");
    Message sources = new Message(fs.listtableupstreams(client, "/t", fresh(), null));
    expectEq(sources.messages(2).get(0).text(1), "c0");
    fs.removetableupstream(client, "/t", upstream, fresh(), null);
    expectEq(status.error, 0);
    expectEq(cluster.tableRequests(UPSTREAM_REMOVE).size(), 1);
    expectEq(new Message(fs.listtableupstreams(client, "/t", fresh(), null)).has(2), false);
  }

  @Test
  void keysAndGatewaysAreLookedUp() {
    byte[] key = new Message().add(1, VAR_KEY).add(4, "k").encode();
    expectEq(fs.lookupkv(client, "/t", key, fresh()), null);
    expect(status.error != 0, "a table holds no such key");
    Message lookup = cluster.requests(KVSTORE_LOOKUP).get(0).message();
    expectEq(fidOf(lookup.message(1)), cluster.fidTextOf("/t"));
    expectEq(lookup.message(2).text(4), "k");

    Message gateways = new Message().add(1, 0).add(3, 2);
    gateways.add(2, new Message().add(1, 0x7f000001).add(1, 0x0a000002).add(2, 7000));
    gateways.add(2, new Message().add(1, 0x0a000003).add(2, 7001));
    cluster.answerNextTableCall(GATEWAY_LOOKUP, gateways);
    GatewaySource source = new GatewaySource();
    IPPort[] found = DuveDadent.getGatewayIps(client, "/t", "c2", true, source, fresh(), null);
    expectEq(status.error, 0);
    expectEq(found.length, 2);
    expectEq(found[0].ips, new int[] {0x7f000001, 0x0a000002});
    expectEq(found[0].port, 7000);
    expectEq(found[1].ips, new int[] {0x0a000003});
    expectEq(found[1].port, 7001);
    expectEq(source.source, 2);
    Message request = lastTableRequest(GATEWAY_LOOKUP);
    expectEq(request.text(1), "c2");
    expectEq(request.number(3), 1L);

    // The stand-in knows no gateway of its own cluster.
    expectFailed(DuveDadent.getGatewayIps(client, "/t", null, false, null, fresh(), null), ENOENT);
    expectEq(lastTableRequest(GATEWAY_LOOKUP).text(1), "c1");
  }

  @Test
  void missingOrUnparsableInputGivesEinvalAndSendsNothing() {
    cluster.tell("mkdir", "/dir");
    byte[] junk = {(byte) 0xff, (byte) 0xff};
    byte[] desc = new Message().add(1, "c2").add(2, "/r").encode();
    cluster.tell("forget-requests");
    for (Refusal r : List.of(
        new Refusal("opentable", () -> fs.opentable(client, null, status, null)),
        new Refusal("createtable", () -> fs.createtable(
            client, null, null, null, null, 0644, null, false, -1, status, null)),
        new Refusal("createtable attr", () -> fs.createtable(
            client, "/n", null, junk, null, 0644, null, false, -1, status, null)),
        new Refusal("createtable aces", () -> fs.createtable(
            client, "/n", null, null, junk, 0644, null, false, -1, status, null)),
        new Refusal("createtable key", () -> fs.createtable(
            client, "/n", null, null, null, 0644, new byte[][] {null}, false, -1, status, null)),
        new Refusal("gettablets", () -> fs.gettablets(client, "/t", null, status, null)),
        new Refusal("createcolumnfamily", () -> fs.createcolumnfamily(
            client, "/t", null, desc, status, null)),
        new Refusal("createcolumnfamily junk", () -> fs.createcolumnfamily(
            client, "/t", "cf", junk, status, null)),
        new Refusal("modifycolumnfamily", () -> fs.modifycolumnfamily(
            client, "/t", "cf", null, status, null)),
        new Refusal("deletecolumnfamily", () -> fs.deletecolumnfamily(
            client, "/t", null, status, null)),
        new Refusal("listcolumnfamily", () -> fs.listcolumnfamily(client, null, true, status, null)),
        new Refusal("modifytableattr", () -> fs.modifytableattr(
            client, "/t", null, null, false, status, null)),
        new Refusal("modifytableattr aces", () -> fs.modifytableattr(
            client, "/t", new byte[0], junk, false, status, null)),
        new Refusal("gettableattr", () -> fs.gettableattr(client, null, status, null)),
        new Refusal("splittableregion", () -> fs.splittableregion(client, "", false, status)),
        new Refusal("packtableregion", () -> fs.packtableregion(client, null, 1, status)),
        new Refusal("mergetableregion", () -> fs.mergetableregion(client, "1.2", status)),
        new Refusal("tabletstat", () -> fs.tabletstat(client, "", status)),
        new Refusal("listtablereplicas", () -> fs.listtablereplicas(
            client, null, false, false, status, null)),
        new Refusal("addtablereplica", () -> fs.addtablereplica(client, "/t", junk, status, null)),
        new Refusal("edittablereplica", () -> fs.edittablereplica(
            client, "/t", "c2", null, false, desc, status, null)),
        new Refusal("removetablereplica", () -> fs.removetablereplica(
            client, "/t", null, status, null)),
        new Refusal("listtableupstreams", () -> fs.listtableupstreams(client, null, status, null)),
        new Refusal("addtableupstream", () -> fs.addtableupstream(
            client, "/t", null, status, null)),
        new Refusal("removetableupstream", () -> fs.removetableupstream(
            client, "/t", junk, status, null)),
        new Refusal("lookupkv", () -> fs.lookupkv(client, "/t", junk, status)),
        new Refusal("lookupkv of a directory", () -> fs.lookupkv(
            client, "/dir", new Message().add(1, VAR_KEY).add(4, "k").encode(), status)),
        new Refusal("getGatewayIps", () -> DuveDadent.getGatewayIps(
            client, null, null, false, null, status, null)),
        new Refusal("a directory's tablets", () -> fs.gettablets(
            client, "/dir", bytes(""), status, null)))) {
      fresh();
      r.call.run();
      expectEq(r.what + ": " + status.error, r.what + ": " + EINVAL);
    }
    expectEq(cluster.tableRequests(0), List.of());
    expectEq(cluster.requests(KVSTORE_LOOKUP), List.of());
  }

  private Message lastTableRequest(int procedure) {
    List<Message> requests = cluster.tableRequests(procedure);
    expect(!requests.isEmpty(), "procedure " + procedure + " has been called");
    return requests.get(requests.size() - 1);
  }

  private static String fidOf(Message fid) {
    return fid.number(1) + "." + fid.number(2) + "." + fid.number(3);
  }

  private static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }
}
