import static support.Check.expectEq;
import static support.Check.expectTraced;

import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.ErrorValue;
import com.vesk.fs.jni.TulmClientInitParams;
import com.vesk.fs.jni.VeskGet;
import com.vesk.fs.jni.VeskPut;
import com.vesk.fs.jni.VeskTableTools;
import support.Cluster;
import support.TableFixture;
import support.Test;

/** The slow-operation lines of a process whose first client asks for them. */
final class TableSlowOpsTest {
  private final Cluster cluster = new Cluster();

  @Test
  void operationsThatReachTheThresholdAreTracedWithTheirTime() throws Exception {
    TulmClientInitParams params = new TulmClientInitParams();
    params.slowOpsThreshold = 1;
    long client = cluster.connect(params);
    cluster.tell("table", "/t", "family=cf");
    long table = new DuveDadent().opentable(client, "/t", new ErrorValue(), null);
    int cf = VeskTableTools.GetColumnFamilyId(client, table, "cf", new ErrorValue());
    VeskPut[] puts = {TableFixture.put("a", TableFixture.PUT, cf,
        TableFixture.cell("q", "v", 10))};
    cluster.tell("fault", "delay", "all", Cluster.TABLE_SERVER, TableFixture.PUT_PROC, 1, 0, 20);
    expectEq(VeskTableTools.PutOrDeleteRPC(client, table, puts, true, true, false, null), 0);
    expectTraced("PutOrDelete() operation for table /t took ");
    cluster.tell("fault", "delay", "all", Cluster.TABLE_SERVER, TableFixture.GET_PROC, 1, 0, 20);
    expectEq(VeskTableTools.GetRPC(client, table, new VeskGet[] {TableFixture.get("a")}, false,
                 null),
        0);
    expectTraced("Get() operation for table /t took ");
  }
}
