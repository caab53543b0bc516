import static support.Check.expect;
import static support.Check.expectEq;
import static support.Errno.EACCES;
import static support.Errno.EPERM;

import com.vesk.fs.jni.ErrorValue;
import com.vesk.fs.jni.NativeData;
import com.vesk.fs.jni.TovrinCommitCallback;
import com.vesk.fs.jni.TovrinJniListener;
import com.vesk.fs.jni.TovrinJniProducer;
import com.vesk.fs.jni.TovrinRebalanceCallback;
import com.vesk.fs.jni.TovrinProducerResult;
import com.vesk.fs.jni.VeskPut;
import com.vesk.fs.jni.VeskTableTools;
import com.vesk.fs.jni.VeskUserInfo;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.IntSupplier;
import support.Cluster;
import support.TableFixture;
import support.Test;

/**
 * A user is allowed by one client and serves that client alone, in Java as in C. Beside the plain
 * cluster of the fixture, whose process user is root, runs a secure one whose ticket names nobody,
 * who may act for anyone. Whom a call acted as shows in what it may do to a table of the secure
 * cluster that root alone may change: a compaction of it is refused nobody.
 */
final class IdentityTableTest extends TableFixture {
  static {
    System.loadLibrary("jni_test_natives");
  }

  private static final int ROOT = 0;
  private static final int DAEMON = 1;
  private static final int BIN = 2;
  private static final int NOBODY = 65534;
  /** The owner of what a refused call would have made. */
  private static final int REFUSED = -1;

  private final Cluster secure = Cluster.named("c2", "--secure");
  private final long secureClient;
  private final String rootOnlyTablet;
  private final String plainRootOnlyTablet;
  private int made;

  IdentityTableTest() {
    secure.tell("ticket", 1, 3600, "nobody", NOBODY, NOBODY);
    secureClient = secure.connect();
    secure.tell("table", "/r", "family=cf", "mode=384");
    secure.tell("table", "/w", "family=cf", "mode=438");
    rootOnlyTablet = firstTablet(secure, "/r");
    cluster.tell("table", "/r", "family=cf", "mode=384");
    cluster.tell("table", "/t", "family=cf");
    cluster.tell("stream", "/s", "auto-create=1", "partitions=1");
    plainRootOnlyTablet = firstTablet(cluster, "/r");
  }

  private static String firstTablet(Cluster of, String table) {
    return String.join(".", of.tell("tablets", table).get(0).subList(0, 3));
  }

  /** What a compaction of the secure cluster's root-only table through its client is told. */
  private int compactRootOnly() {
    return compact(secureClient, rootOnlyTablet);
  }

  /** A compaction names its tablet alone, and acts as the thread's identity. */
  private int compact(long through, String tablet) {
    ErrorValue error = new ErrorValue();
    fs.packtableregion(through, tablet, 1, error);
    return error.error;
  }

  /** The owner of a directory that the client makes with no user named, or REFUSED. */
  private int ownerOfNew(long through, Cluster of) {
    String path = "/d" + ++made;
    int err = fs.mkdirs(through, path, 0, 0755, false, 0, new ErrorValue(), false, false, null);
    return err == 0 ? ownerOf(of, path) : REFUSED;
  }

  /** A row of the plain cluster's table whose done() calls `inDone` and keeps its answer. */
  private VeskPut asyncRow(long table, IntSupplier inDone) {
    VeskPut row = put("r", PUT_ASYNC, familyId(table, "cf"), cell("q", "v", 1000));
    row.callFromDone = inDone;
    return row;
  }

  private static native long fuseConnect(String cluster);

  private static native int fusePopulate(long fuse, int uid, int gid);

  private static native int cMakeDirectoryAs(long radi, String user, String path);

  /**
   * done() of a row runs on a library thread, as the process user: the writer whose flush it ends
   * is not lent to a call of another cluster's client made in it.
   */
  @Test
  void aPutCallbackActsAsTheProcessUser() throws Exception {
    expectEq(compactRootOnly(), EACCES);
    long table = openTable("/t");
    VeskPut row = asyncRow(table, this::compactRootOnly);
    expectEq(VeskTableTools.PutOrDeleteRPC(
        client, table, new VeskPut[] {row}, false, true, false, null), 0);
    expect(row.awaitDone(60_000), "done() is called");
    expect(row.doneThread != Thread.currentThread(), "done() runs on a library thread");
    expectEq(List.of(row.status, row.answerFromDone), List.of(0, EACCES));
  }

  /**
   * What the Java clients did, each with no user named: the owner of a directory that the client of
   * each cluster made, and what a compaction of that cluster's root-only table was told.
   */
  record Acted(int plainOwner, int plainCompaction, int secureOwner, int secureCompaction) {}

  /** A source of identity, which names a user and then calls the clients on the thread it left. */
  record Row(String source, Source name, Acted acted) {}

  interface Source {
    void nameThenCall(Runnable clients) throws Exception;
  }

  /** A producer whose every report calls the clients. */
  static final class Reporting extends TovrinJniProducer {
    private final Runnable inReport;

    Reporting(Runnable inReport) {
      this.inReport = inReport;
    }

    @Override
    protected void handleJniCallbacks(int count, long[] offsets, TovrinProducerResult[] contexts,
        int partition, int error) {
      inReport.run();
    }
  }

  /** Commits a position of the plain cluster's stream, and calls the clients in the callback. */
  private static void inCommit(Runnable clients) throws InterruptedException {
    TovrinJniListener listener = new TovrinJniListener();
    long handle = listener.OpenListener("c", "g", 300, true, false, 1000, 300000, 1048576, 1, 500,
        "earliest", null, 33554432, false);
    expect(handle != 0, "the consumer opens");
    expectEq(listener.AssignFeeds(handle, new String[] {"/s:t"}, new int[] {0}), 0);
    CountDownLatch committed = new CountDownLatch(1);
    TovrinCommitCallback callback = (partitions, offsets, error) -> {
      clients.run();
      committed.countDown();
    };
    expectEq(listener.Commit(handle, new String[] {"/s:t"}, new int[] {0}, new long[] {0}, false,
        callback), 0);
    expect(committed.await(60, TimeUnit.SECONDS), "the commit is told");
    listener.CloseListener(handle);
  }

  /** Subscribes to the plain cluster's stream, and calls the clients once it is assigned. */
  private static void inRebalance(Runnable clients) {
    TovrinJniListener listener = new TovrinJniListener();
    long handle = listener.OpenListener("r", "g", 300, true, false, 1000, 300000, 1048576, 1, 500,
        "earliest", null, 33554432, false);
    expect(handle != 0, "the consumer opens");
    AtomicBoolean assigned = new AtomicBoolean();
    TovrinRebalanceCallback callback = new TovrinRebalanceCallback() {
      @Override
      public void onPartitionsAssigned(NativeData partitions) {
        clients.run();
        assigned.set(true);
      }

      @Override
      public void onPartitionsRevoked(NativeData partitions) {}
    };
    expectEq(listener.SubscribeTopics(handle, new String[] {"/s:t"}, callback), 0);
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
    while (!assigned.get() && System.nanoTime() < deadline) {
      expectEq(listener.Poll(handle, 20, new NativeData()), 0);
    }
    expect(assigned.get(), "the partition is assigned");
    listener.CloseListener(handle);
  }

  /** Sends one record to the plain cluster's stream from a producer that calls the clients. */
  private static void inReport(Runnable clients) {
    Reporting producer = new Reporting(clients);
    long handle = producer.OpenProducer(
        "p", 300, true, true, 33554432, 3_600_000, 3_600_000, null);
    expect(handle != 0, "the producer opens");
    byte[] record = "/s:tkv".getBytes(StandardCharsets.UTF_8);
    expectEq(producer.Send(handle, 1, record, record.length, new int[] {4, 5, 6}, new int[] {0},
        new Object[] {new TovrinProducerResult()}, 1), 0);
    expectEq(producer.Flush(handle), 0);
    producer.CloseProducer(handle);
  }

  @Test
  void eachClientActsAsAUserItMayActForNotGranted() throws Exception {
    eachClientActsAsAUserItMayActFor(false);
  }

  @Test
  void eachClientActsAsAUserItMayActForGranted() throws Exception {
    eachClientActsAsAUserItMayActFor(true);
  }

  /**
   * Each way of naming a user, against each Java client: one row a source, one column a client,
   * what each did. A call that names no user makes things as its client's process user; a call
   * that takes no user (a compaction) acts as the user on the thread where its client may act for
   * it, and is refused EPERM where not. Without the grant the plain cluster acts for nobody else;
   * the secure one acts for anyone.
   */
  private void eachClientActsAsAUserItMayActFor(boolean grant) throws Exception {
    if (grant) Cluster.grantImpersonation();
    // A client decides when it is made.
    long plainClient = cluster.connect();
    long plainFuse = fuseConnect(Cluster.NAME);
    long secureFuse = fuseConnect("c2");
    expect(plainFuse != 0 && secureFuse != 0, "the FUSE handles");
    long secureTable = fs.opentable(secureClient, "/w", fresh(), null);
    long plainTable = fs.opentable(plainClient, "/t", fresh(), null);
    expect(secureTable != 0 && plainTable != 0, "the tables are open");
    long secureRadi = secure.radis()[0];
    VeskUserInfo daemon = new VeskUserInfo("daemon", DAEMON, DAEMON);
    int plainBin = grant ? EACCES : EPERM;

    IntSupplier[] clients = {
        () -> ownerOfNew(plainClient, cluster),
        () -> compact(plainClient, plainRootOnlyTablet),
        () -> ownerOfNew(secureClient, secure),
        this::compactRootOnly};
    Acted self = new Acted(ROOT, 0, NOBODY, EACCES);
    List<Row> rows = List.of(
        new Row("the process user", Runnable::run, self),
        new Row("a FUSE requester of the secure cluster", c -> {
          expectEq(fusePopulate(secureFuse, BIN, BIN), 0);
          c.run();
        }, new Acted(ROOT, plainBin, NOBODY, EACCES)),
        new Row("a FUSE requester of the plain cluster", c -> {
          expectEq(fusePopulate(plainFuse, BIN, BIN), grant ? 0 : EPERM);
          c.run();
        }, new Acted(ROOT, plainBin, NOBODY, grant ? EACCES : EPERM)),
        new Row("a secure C handle as another user", c -> {
          expectEq(cMakeDirectoryAs(secureRadi, "daemon", "/c" + ++made), 0);
          expectEq(ownerOf(secure, "/c" + made), DAEMON);
          c.run();
        }, self),
        new Row("a secure Java call as another user", c -> {
          String path = "/j" + ++made;
          expectEq(fs.mkdirs(secureClient, path, 0, 0755, false, 0, fresh(), false, false, daemon),
              0);
          expectEq(ownerOf(secure, path), DAEMON);
          c.run();
        }, self),
        new Row("done() of a row of the plain cluster",
            c -> inDone(plainClient, plainTable, null, c), self),
        new Row("done() of a row that the secure cluster put as another user",
            c -> inDone(secureClient, secureTable, daemon, c), self),
        new Row("a Java producer's report", IdentityTableTest::inReport, self),
        new Row("a Java consumer's commit callback", IdentityTableTest::inCommit, self),
        new Row("a Java consumer's rebalance callback", IdentityTableTest::inRebalance, self));
    List<List<Object>> got = new ArrayList<>();
    List<List<Object>> expected = new ArrayList<>();
    for (Row row : rows) {
      // Each row runs on a thread of its own, which starts with no identity.
      AtomicReference<Object> acted = new AtomicReference<>();
      Thread thread = new Thread(() -> {
        try {
          row.name.nameThenCall(() -> {
            int[] answers = new int[clients.length];
            for (int i = 0; i < clients.length; ++i) answers[i] = clients[i].getAsInt();
            acted.set(new Acted(answers[0], answers[1], answers[2], answers[3]));
          });
        } catch (Throwable failure) {
          acted.set(failure);
        }
      });
      thread.start();
      thread.join();
      got.add(List.of(row.source, String.valueOf(acted.get())));
      expected.add(List.of(row.source, row.acted.toString()));
    }
    expectEq(got, expected);
  }

  private static int ownerOf(Cluster of, String path) {
    return Integer.parseInt(of.tell("stat", path).get(1).get(3));
  }

  /** Puts a row as `user` and calls the clients in its done(), on a library thread. */
  private void inDone(long through, long table, VeskUserInfo user, Runnable clients) {
    int family = VeskTableTools.GetColumnFamilyId(through, table, "cf", fresh());
    VeskPut row = put("r", PUT_ASYNC, family, cell("q", "v", 1000));
    row.callFromDone = () -> {
      clients.run();
      return 0;
    };
    expectEq(VeskTableTools.PutOrDeleteRPC(
        through, table, new VeskPut[] {row}, false, true, false, user), 0);
    try {
      expect(row.awaitDone(60_000), "done() is called");
    } catch (InterruptedException interrupted) {
      throw new IllegalStateException(interrupted);
    }
    expect(row.doneThread != Thread.currentThread(), "done() runs on a library thread");
    expectEq(row.status, 0);
  }
}
