import static support.Check.expect;
import static support.Check.expectEq;
import static support.Check.expectTraced;
import static support.Errno.EEXIST;
import static support.Errno.EINVAL;
import static support.Errno.ENOENT;

import com.vesk.fs.jni.ErrorValue;
import com.vesk.fs.jni.NativeData;
import com.vesk.fs.jni.TovrinJniAdmin;
import com.vesk.fs.jni.TovrinJniListener;
import com.vesk.fs.jni.TovrinJniProducer;
import com.vesk.fs.jni.VeskUserInfo;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import support.Cluster;
import support.Message;
import support.Test;

/** Topic administration from Java: serialized replies, errors in ErrorValue, the caller's user. */
final class TopicAdminTest {
  private static final int JSON_UPDATE_AND_GET = 9;

  private final Cluster cluster = new Cluster();
  private final TovrinJniAdmin admin = new TovrinJniAdmin();

  TopicAdminTest() {
    cluster.tell("stream", "/s");
  }

  private Message entryOf(long client, String topic) {
    ErrorValue error = new ErrorValue();
    byte[] bytes = admin.GetTopicMetaEntry(client, topic, error, null);
    expect(bytes != null, "the entry of " + topic);
    expectEq(error.error, 0);
    return new Message(bytes);
  }

  @Test
  void topicsAreCreatedGrownMeasuredAndDeleted() {
    long client = admin.OpenAdmin();
    expect(client != 0, "the admin opens");
    expectEq(admin.CreateTopic(client, "/s:t", 3, null), 0);
    expectEq(admin.CreateTopic(client, "/s:t", 3, null), EEXIST);
    expectEq(admin.CreateTopicWithDefaultFeeds(client, "/s:u", null), 0);
    expectEq(admin.CreateTopic(client, "/s:v", 0, null), EINVAL);

    Message entry = entryOf(client, "/s:t");
    expectEq(entry.number(1), 1L);  // Incarnation.
    expectEq(entry.number(2), 1L);  // Change counter.
    expectEq(entry.numbers(4), List.of(0L, 1L, 2L));
    expectEq(entryOf(client, "/s:u").numbers(4), List.of(0L));

    expectEq(admin.EditTopic(client, "/s:t", 5, null), 0);
    expectEq(entryOf(client, "/s:t").numbers(4), List.of(0L, 1L, 2L, 3L, 4L));
    expectEq(admin.EditTopic(client, "/s:t", 4, null), EINVAL);

    ErrorValue error = new ErrorValue();
    byte[] stat = admin.StatTopicFeed(client, "/s:t", 4, false, error, null);
    expect(stat != null, "partition 4 is measured");
    Message info = new Message(stat);
    expectEq(info.number(11), 4L);
    expect(info.has(12), "the tablet is named");

    List<String> tablet = cluster.tell("tablets", "/s").get(0);
    byte[] tabletStat = admin.StatFeedsOnTablet(client, "/s", Integer.parseInt(tablet.get(0)),
        Integer.parseInt(tablet.get(1)), Integer.parseInt(tablet.get(2)), error, null);
    expect(tabletStat != null, "the first tablet is measured");
    expectEq(admin.StatFeedsOnTablet(client, "s", 1, 1, 1, error, null), null);
    expectEq(error.error, EINVAL);

    expectEq(admin.DeleteTopic(client, "/s:t", null), 0);
    expectEq(admin.DeleteTopic(client, "/s:t", null), ENOENT);
    expectEq(entryOf(client, "/s:t").number(3), 1L);  // Deleted, and still read.
    error = new ErrorValue();
    expectEq(admin.StatTopicFeed(client, "/s:t", 0, false, error, null), null);
    expectEq(error.error, ENOENT);
    expectEq(admin.GetTopicMetaEntry(client, "/s:never", error, null), null);
    expectEq(error.error, ENOENT);
    // An object without the field takes no error, and nothing is thrown.
    expectEq(admin.GetTopicMetaEntry(client, "/s:never", new Object(), null), null);
    admin.CloseAdmin(client);
  }

  @Test
  void aZeroHandleIsRefusedAndNeverReadsAsDone() {
    expectEq(admin.CreateTopic(0, "/s:t", 1, null), EINVAL);
    expectEq(admin.CreateTopicWithDefaultFeeds(0, "/s:t", null), EINVAL);
    expectEq(admin.EditTopic(0, "/s:t", 2, null), EINVAL);
    expectEq(admin.DeleteTopic(0, "/s:t", null), EINVAL);
    ErrorValue error = new ErrorValue();
    expectEq(admin.GetTopicMetaEntry(0, "/s:t", error, null), null);
    expectEq(error.error, EINVAL);
    error = new ErrorValue();
    expectEq(admin.StatTopicFeed(0, "/s:t", 0, true, error, null), null);
    expectEq(error.error, EINVAL);
    error = new ErrorValue();
    expectEq(admin.StatFeedsOnTablet(0, "/s", 1, 1, 1, error, null), null);
    expectEq(error.error, EINVAL);
    admin.CloseAdmin(0);

    long client = admin.OpenAdmin();
    expectEq(admin.CreateTopic(client, null, 1, null), EINVAL);
    expectEq(admin.GetTopicMetaEntry(client, null, error, null), null);
    admin.CloseAdmin(client);
    expectEq(cluster.tableRequests(JSON_UPDATE_AND_GET).size(), 0);
  }

  /**
   * A handle that was closed, one made up, or one of another class of the streams family: each
   * native refuses it with EINVAL and a trace line that names the native, and reads nothing
   * behind it.
   */
  @Test
  void aClosedMadeUpOrForeignHandleIsRefusedByTheNativeThatWasHandedIt() throws Exception {
    TovrinJniProducer producer = new TovrinJniProducer();
    long writer = producer.OpenProducer("writer-4", 300, true, true, 33554432, 3600000, 300000,
        null);
    TovrinJniListener listener = new TovrinJniListener();
    long reader = listener.OpenListener("reader-4", "", 300, true, false, 1000, 300000, 1048576,
        1, 500, "earliest", null, 33554432, false);
    long client = admin.OpenAdmin();
    // Closed after the others opened, so that none of them took its address.
    long closed = admin.OpenAdmin();
    admin.CloseAdmin(closed);
    admin.CloseAdmin(closed);
    // An address in the lowest page, which no object has.
    long madeUp = 8;

    for (long handle : new long[] {closed, madeUp, writer, reader}) {
      expectEq(admin.CreateTopic(handle, "/s:t", 1, null), EINVAL);
      expectEq(admin.DeleteTopic(handle, "/s:t", null), EINVAL);
      ErrorValue error = new ErrorValue();
      expectEq(admin.StatTopicFeed(handle, "/s:t", 0, true, error, null), null);
      expectEq(error.error, EINVAL);
      admin.CloseAdmin(handle);
    }
    for (long handle : new long[] {closed, madeUp, client, reader}) {
      expectEq(producer.Flush(handle), EINVAL);
      expectEq(producer.GetTopicInfo(handle, "/s:t"), -EINVAL);
      producer.CloseProducer(handle);
    }
    for (long handle : new long[] {closed, madeUp, client, writer}) {
      expectEq(listener.Poll(handle, 0, new NativeData()), EINVAL);
      expectEq(listener.Unsubscribe(handle), EINVAL);
      listener.CloseListener(handle);
    }
    // The trace keeps the start of each line.
    expectTraced("CreateTopic: the topic admin handle is not a live handle");
    expectTraced("StatTopicFeed: the topic admin handle is a Java producer");
    expectTraced("DeleteTopic: the topic admin handle is a Java consumer");
    expectTraced("Flush: the Java producer handle is a topic admin");
    expectTraced("Poll: the Java consumer handle is a Java producer");

    // None of them was closed by a close of another class.
    expectEq(admin.CreateTopic(client, "/s:t", 1, null), 0);
    expectEq(producer.Flush(writer), 0);
    expectEq(listener.Unsubscribe(reader), 0);
    listener.CloseListener(reader);
    producer.CloseProducer(writer);
    admin.CloseAdmin(client);
  }

  @Test
  void eachCallActsAsItsCallersUser() throws Exception {
    Cluster.grantImpersonation();
    long client = admin.OpenAdmin();
    VeskUserInfo ann = new VeskUserInfo("ann", 5001, 61);
    VeskUserInfo bob = new VeskUserInfo("bob", 5002, 71);
    expectEq(admin.CreateTopic(client, "/s:a", 1, ann), 0);
    expectEq(admin.EditTopic(client, "/s:a", 2, bob), 0);
    expectEq(admin.DeleteTopic(client, "/s:a", null), 0);
    List<Long> writers = cluster.tableRequests(JSON_UPDATE_AND_GET).stream()
        .map(request -> request.message(4).number(1))
        .toList();
    long self = writers.get(2);
    expectEq(writers, List.of(5001L, 5002L, self));
    expect(self != 5001 && self != 5002, "the process's user writes without a user");
    admin.CloseAdmin(client);
  }

  /**
   * A close while other threads create, edit and read topics on the same admin: each of their calls
   * ends with an answer, and those after the close are refused.
   */
  @Test
  void aCloseEndsTheCallsOfOtherThreads() throws Exception {
    for (int round = 0; round < 5; ++round) {
      long handle = admin.OpenAdmin();
      expect(handle != 0, "the admin opens");
      AtomicInteger calls = new AtomicInteger();
      List<Thread> threads = new ArrayList<>();
      List<Integer> last = Collections.synchronizedList(new ArrayList<>());
      for (int t = 0; t < 3; ++t) {
        String topic = "/s:r" + round + "t" + t;
        Thread thread = new Thread(() -> {
          int err = admin.CreateTopic(handle, topic, 1, null);
          for (int n = 2; err == 0; ++n, calls.incrementAndGet()) {
            err = admin.EditTopic(handle, topic, n, null);
            if (err == 0) {
              ErrorValue status = new ErrorValue();
              admin.StatTopicFeed(handle, topic, 0, true, status, null);
              err = status.error;
            }
          }
          last.add(err);
        });
        threads.add(thread);
        thread.start();
      }
      for (int i = 0; i < 60000 && calls.get() < 10 && last.isEmpty(); i++) Thread.sleep(1);
      admin.CloseAdmin(handle);
      for (Thread thread : threads) {
        thread.join(60000);
        expect(!thread.isAlive(), "each call ends after the close");
      }
      expectEq(last, List.of(EINVAL, EINVAL, EINVAL));
      expectEq(admin.CreateTopic(handle, "/s:later", 1, null), EINVAL);
      admin.CloseAdmin(handle);
    }
  }
}
