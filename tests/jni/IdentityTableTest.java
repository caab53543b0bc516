import static support.Check.expect;
import static support.Check.expectEq;
import static support.Errno.EACCES;

import com.vesk.fs.jni.ErrorValue;
import com.vesk.fs.jni.VeskPut;
import com.vesk.fs.jni.VeskTableTools;
import java.util.List;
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
  private final Cluster secure = Cluster.named("c2", "--secure");
  private final long secureClient;
  private final String rootOnlyTablet;

  IdentityTableTest() {
    secure.tell("ticket", 1, 3600, "nobody", 65534, 65534);
    secureClient = secure.connect();
    secure.tell("table", "/r", "family=cf", "mode=384");
    rootOnlyTablet = String.join(".", secure.tell("tablets", "/r").get(0).subList(0, 3));
    cluster.tell("table", "/t", "family=cf");
  }

  /** What a compaction of the root-only table through the secure client is told. */
  private int compactRootOnly() {
    ErrorValue error = new ErrorValue();
    fs.packtableregion(secureClient, rootOnlyTablet, 1, error);
    return error.error;
  }

  /** A row of the plain cluster's table whose done() calls `inDone` and keeps its answer. */
  private VeskPut asyncRow(long table, java.util.function.IntSupplier inDone) {
    VeskPut row = put("r", PUT_ASYNC, familyId(table, "cf"), cell("q", "v", 1000));
    row.callFromDone = inDone;
    return row;
  }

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
}
