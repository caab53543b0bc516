import static support.Check.expect;
import static support.Check.expectEq;
import static support.Check.expectThrows;
import static support.Check.expectTraced;
import static support.Errno.EDEADLK;
import static support.Errno.EINTR;
import static support.Errno.EINVAL;
import static support.Errno.ENOENT;

import com.vesk.fs.jni.NativeData;
import com.vesk.fs.jni.TovrinCommitCallback;
import com.vesk.fs.jni.TovrinJniAdmin;
import com.vesk.fs.jni.TovrinJniListener;
import com.vesk.fs.jni.TovrinJniProducer;
import com.vesk.fs.jni.TovrinListenerResult;
import com.vesk.fs.jni.TovrinProducerResult;
import com.vesk.fs.jni.TovrinRebalanceCallback;
import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.IntSupplier;
import support.Cluster;
import support.Test;

/** A Java consumer: polls laid out in NativeData, partition and name lists, and callbacks. */
final class ConsumerTest {
  private final Cluster cluster = new Cluster();
  private final TovrinJniListener listener = new TovrinJniListener();

  ConsumerTest() {
    cluster.tell("stream", "/s", "auto-create=1", "partitions=2");
    TovrinJniAdmin admin = new TovrinJniAdmin();
    long client = admin.OpenAdmin();
    expectEq(admin.CreateTopic(client, "/s:t", 2, null), 0);
    admin.CloseAdmin(client);
  }

  private long open(String group) {
    return open(group, "earliest", 33554432);
  }

  private long open(String group, String offsetReset, long bufferMemory) {
    long handle = listener.OpenListener("reader-3", group, 300, true, false, 1000, 300000,
        1048576, 1, 500, offsetReset, null, bufferMemory, false);
    expect(handle != 0, "the consumer opens");
    return handle;
  }

  /** Writes the values, each with its key or none for "", to one partition as one row. */
  private static void produce(String topic, int partition, String... keysAndValues) {
    TovrinJniProducer producer = new TovrinJniProducer();
    long handle = producer.OpenProducer("writer-9", 300, true, true, 33554432, 3600000, 300000,
        null);
    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    int count = keysAndValues.length / 2;
    int[] boundaries = new int[3 * count];
    int[] partitions = new int[count];
    Object[] contexts = new Object[count];
    for (int i = 0; i < count; ++i) {
      String[] parts = {topic, keysAndValues[2 * i], keysAndValues[2 * i + 1]};
      for (int p = 0; p < 3; ++p) {
        bytes.writeBytes(parts[p].getBytes(StandardCharsets.UTF_8));
        boundaries[3 * i + p] = bytes.size();
      }
      partitions[i] = partition;
      contexts[i] = new TovrinProducerResult();
    }
    byte[] packed = bytes.toByteArray();
    expectEq(producer.Send(handle, 1, packed, packed.length, boundaries, partitions, contexts,
                 count),
        0);
    expectEq(producer.Flush(handle), 0);
    producer.CloseProducer(handle);
  }

  /** Polls until a poll hands something out. */
  private NativeData pollSome(long handle) {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
    while (System.nanoTime() < deadline) {
      NativeData result = new NativeData();
      expectEq(listener.Poll(handle, 50, result), 0);
      if (result.long_data.length > 0) return result;
    }
    throw new AssertionError("nothing was polled");
  }

  /** A partition list: "stream:topic#id" for each partition. */
  private static List<String> partitionsOf(NativeData list) {
    List<String> partitions = new ArrayList<>();
    for (int i = 0; i + 4 < list.long_data.length; i += 5) {
      long[] l = list.long_data;
      String stream = new String(list.byte_data, (int) l[i + 1], (int) l[i], StandardCharsets.UTF_8);
      String topic =
          new String(list.byte_data, (int) l[i + 3], (int) l[i + 2], StandardCharsets.UTF_8);
      partitions.add(stream + ":" + topic + "#" + l[i + 4]);
    }
    partitions.sort(null);
    return partitions;
  }

  @Test
  void aPollIsLaidOutAsHeadersThenMessagesOverOneByteArray() {
    produce("/s:t", 1, "k", "v1", "", "v2");
    long handle = open("");
    expectEq(listener.AssignFeeds(handle, new String[] {"/s:t"}, new int[] {1}), 0);
    NativeData result = pollSome(handle);

    // Keys, values and the producer's name once, then the partition's stream and topic names.
    byte[] bytes = "kv1writer-9\0v2/st".getBytes(StandardCharsets.ISO_8859_1);
    expectEq(result.byte_data, bytes);
    long[] l = result.long_data;
    expectEq(l.length, 7 + 2 * 8);
    long[] expected = {
        2, 14, 1, 16, 1, 0, 2, // "/s", "t", partition 1, no error, two messages
        1, l[8], 1, 0, 2, 1, 8, 3, // offset 1: key "k", value "v1", producer at 3
        2, l[16], 0, 0, 2, 12, 8, 3}; // offset 2: no key, value "v2", the same producer
    expectEq(l, expected);
    expect(l[8] > 0 && l[16] == l[8], "the row's time is each message's");
    listener.CloseListener(handle);
  }

  /** The values of the messages of a poll, in order. */
  private static List<String> valuesOf(NativeData result) {
    List<String> values = new ArrayList<>();
    long[] l = result.long_data;
    for (int at = 0; at < l.length; at += 7 + 8 * (int) l[at + 6]) {
      for (int m = 0; m < l[at + 6]; ++m) {
        int message = at + 7 + 8 * m;
        values.add(new String(result.byte_data, (int) l[message + 5], (int) l[message + 4],
            StandardCharsets.UTF_8));
      }
    }
    return values;
  }

  @Test
  void anOffsetResetInCapitalsKeepsTheDefaultLatest() {
    produce("/s:t", 0, "", "old");
    long handle = open("", "EARLIEST", 33554432);
    expectEq(listener.AssignFeeds(handle, new String[] {"/s:t"}, new int[] {0}), 0);
    // The partition starts after the old message once its start is known.
    NativeData position = new NativeData();
    List<String> values = new ArrayList<>();
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
    do {
      NativeData result = new NativeData();
      expectEq(listener.Poll(handle, 10, result), 0);
      values.addAll(valuesOf(result));
    } while (listener.QueryPosition(handle, "/s:t", 0, position) != 0
        && System.nanoTime() < deadline);
    expectEq(position.long_data, new long[] {2});
    produce("/s:t", 0, "", "new");
    values.addAll(valuesOf(pollSome(handle)));
    expectEq(values, List.of("new"));
    listener.CloseListener(handle);
  }

  /** Polls until {@code count} values have come; returns them sorted. */
  private List<String> pollValues(long handle, int count) {
    List<String> values = new ArrayList<>();
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
    while (values.size() < count && System.nanoTime() < deadline) {
      NativeData result = new NativeData();
      expectEq(listener.Poll(handle, 20, result), 0);
      values.addAll(valuesOf(result));
    }
    values.sort(null);
    return values;
  }

  @Test
  void seeksPausesAndWakeupsReachTheConsumer() throws Exception {
    produce("/s:t", 0, "", "a", "", "b", "", "c");
    produce("/s:t", 1, "", "x");
    long handle = open("");
    String[] both = {"/s:t", "/s:t"};
    expectEq(listener.AssignFeeds(handle, both, new int[] {0, 1}), 0);
    expectEq(pollValues(handle, 4), List.of("a", "b", "c", "x"));

    // Each partition goes to its own offset.
    expectEq(listener.Seek(handle, both, new int[] {1, 0}, new long[] {1, 3}), 0);
    expectEq(pollValues(handle, 2), List.of("c", "x"));

    // A paused partition hands out nothing until it is resumed.
    expectEq(listener.Pause(handle, new String[] {"/s:t"}, new int[] {0}), 0);
    produce("/s:t", 0, "", "d");
    produce("/s:t", 1, "", "y");
    expectEq(pollValues(handle, 1), List.of("y"));
    expectEq(listener.Resume(handle, new String[] {"/s:t"}, new int[] {0}), 0);
    expectEq(pollValues(handle, 1), List.of("d"));
    NativeData position = new NativeData();
    expectEq(listener.QueryPosition(handle, "/s:t", 0, position), 0);
    expectEq(position.long_data, new long[] {5});

    // A wakeup ends a poll without limit; one that comes before the poll is forgotten.
    AtomicInteger woken = new AtomicInteger(-1);
    Thread poller = new Thread(() -> woken.set(listener.Poll(handle, 0, new NativeData())));
    poller.start();
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
    while (woken.get() == -1 && System.nanoTime() < deadline) {
      listener.Wakeup(handle);
      Thread.sleep(1);
    }
    poller.join();
    expectEq(woken.get(), EINTR);
    listener.CloseListener(handle);
  }

  @Test
  void argumentsAndNamesAreCheckedBeforeTheConsumerIsCalled() throws Exception {
    long handle = open("");
    NativeData result = new NativeData();
    expectEq(listener.Poll(handle, -1, result), EINVAL);
    expectEq(listener.Poll(handle, 10, null), EINVAL);
    expectEq(listener.Poll(0, 10, result), EINVAL);
    String longest = "a".repeat(255);
    for (String bad : new String[] {"s:t", "/s/:t", "/s:", "/s:.", "/s:a b", "/s:" + longest + "b",
             "/"}) {
      expectEq(listener.AssignFeeds(handle, new String[] {bad}, new int[] {0}), EINVAL);
    }
    expectEq(listener.QueryPosition(handle, "/s:" + longest, 0, result), ENOENT);
    // Missing arrays, names and patterns.
    expectEq(listener.AssignFeeds(handle, null, new int[] {0}), EINVAL);
    expectEq(listener.AssignFeeds(handle, new String[] {"/s:t"}, null), EINVAL);
    expectEq(listener.SubscribeTopics(handle, null, null), EINVAL);
    expectEq(listener.SubscribeTopics(handle, new String[] {"/s:t", null}, null), EINVAL);
    expectEq(listener.SubscribeRegex(handle, null, null), EINVAL);
    expectEq(listener.AssignmentList(0, result), EINVAL);
    // Names and offsets must cover every id.
    expectEq(listener.AssignFeeds(handle, new String[] {"/s:t"}, new int[] {0, 1}), EINVAL);
    expectEq(listener.Commit(handle, new String[] {"/s:t", "/s:t"}, new int[] {0, 1},
                 new long[] {1}, true, null),
        EINVAL);
    expectEq(listener.Seek(handle, new String[] {"/s:t"}, new int[] {0}, new long[0]), EINVAL);
    expectEq(listener.AssignmentList(handle, result), 0);
    expectEq(result.long_data, new long[0]);
    expectEq(result.byte_data, new byte[0]);
    expectEq(listener.GetTopicInfo(handle, null), -EINVAL);
    expectEq(listener.GetTopicInfo(handle, "/s:gone"), -ENOENT);
    expectEq(listener.GetTopicInfo(handle, "/s:t"), 2);

    expectEq(listener.AssignFeeds(handle, new String[] {"/s:t"}, new int[] {0}), 0);
    // A consumer of chosen partitions refuses topics and patterns, and lets go of their callbacks.
    Events events = new Events();
    expectEq(listener.SubscribeTopics(handle, new String[] {"/s:t"}, events), EINVAL);
    expectEq(listener.SubscribeRegex(handle, "/s:.*", events), EINVAL);
    expectEq(listener.Commit(handle, new String[] {"/s:t"}, new int[] {0}, new long[] {5}, true,
                 null),
        0);
    byte[] untouched = {7};
    result.byte_data = untouched;
    expectEq(listener.QueryCursor(handle, "/s:t", 0, result), 0);
    expectEq(result.long_data, new long[] {5});
    expect(result.byte_data == untouched, "a single offset leaves the bytes alone");
    expectEq(listener.QueryCursor(handle, null, 0, result), EINVAL);
    listener.CloseListener(handle);
    expect(events.events.isEmpty(), "refused subscriptions call nothing back");
  }

  @Test
  void aZeroHandleOrPartitionsThatCannotBeReadAreRefused() {
    NativeData data = new NativeData();
    TovrinListenerResult topics = new TovrinListenerResult();
    String[] names = {"/s:t"};
    int[] ids = {0};
    long[] offsets = {1};
    long handle = open("");
    record Refusal(String what, IntSupplier call) {}
    List<Refusal> refusals = List.of(
        new Refusal("assignment of none", () -> listener.AssignmentList(0, data)),
        new Refusal("subscription of none", () -> listener.SubscriptionList(0, topics)),
        new Refusal("pattern of none", () -> listener.SubscribeRegex(0, "/s:.*", null)),
        new Refusal("topics of none", () -> listener.SubscribeTopics(0, names, null)),
        new Refusal("assign to none", () -> listener.AssignFeeds(0, names, ids)),
        new Refusal("unsubscribe none", () -> listener.Unsubscribe(0)),
        new Refusal("commit of none", () -> listener.Commit(0, names, ids, offsets, true, null)),
        new Refusal("commit all of none", () -> listener.CommitAll(0, true, null)),
        new Refusal("seek of none", () -> listener.Seek(0, names, ids, offsets)),
        new Refusal("cursor of none", () -> listener.QueryCursor(0, "/s:t", 0, data)),
        new Refusal("position of none", () -> listener.QueryPosition(0, "/s:t", 0, data)),
        new Refusal("topics of none's stream",
            () -> listener.GetTopicsFromStream(0, "/s", topics)),
        new Refusal("pause of none", () -> listener.Pause(0, names, ids)),
        new Refusal("resume of none", () -> listener.Resume(0, names, ids)),
        new Refusal("position of no name", () -> listener.QueryPosition(handle, null, 0, data)),
        new Refusal("position of a bad name",
            () -> listener.QueryPosition(handle, "/s", 0, data)),
        new Refusal("commit without offsets",
            () -> listener.Commit(handle, names, ids, null, true, null)),
        new Refusal("seek without offsets", () -> listener.Seek(handle, names, ids, null)),
        new Refusal("pause of a bad name", () -> listener.Pause(handle, new String[] {"t"}, ids)),
        new Refusal("resume past the names", () -> listener.Resume(handle, new String[0], ids)));
    for (Refusal refusal : refusals) {
      expectEq(List.of(refusal.what(), refusal.call().getAsInt()),
          List.of(refusal.what(), EINVAL));
    }
    expectEq(listener.GetTopicInfo(0, "/s:t"), -EINVAL);
    // The void natives do nothing for a zero handle.
    listener.Wakeup(0);
    listener.CloseListener(0);
    expectEq(listener.AssignmentList(handle, data), 0);
    expectEq(data.long_data, new long[0]);
    listener.CloseListener(handle);
  }

  @Test
  void listsReachTheResultObjects() {
    TovrinJniAdmin admin = new TovrinJniAdmin();
    long client = admin.OpenAdmin();
    cluster.tell("stream", "/l");
    expectEq(admin.CreateTopic(client, "/l:t1", 2, null), 0);
    expectEq(admin.CreateTopic(client, "/l:t2", 5, null), 0);
    admin.CloseAdmin(client);
    long handle = open("");
    TovrinListenerResult topics = new TovrinListenerResult();
    expectEq(listener.GetTopicsFromStream(handle, "/l", topics), 0);
    expectEq(topics.names, new String[] {"/l:t1", "/l:t2"});
    expectEq(topics.partitions, new int[] {2, 5});
    expectEq(listener.GetTopicsFromStream(handle, "/l:t2", topics), 0);
    expectEq(topics.names, new String[] {"/l:t2"});
    // A stream without topics still hands over its empty list.
    cluster.tell("stream", "/e");
    TovrinListenerResult none = new TovrinListenerResult();
    none.names = new String[] {"untouched"};
    expectEq(listener.GetTopicsFromStream(handle, "/e", none), 0);
    expectEq(none.names, new String[0]);
    expect(none.partitions == null || none.partitions.length == 0, "no partition counts");

    expectEq(listener.SubscribeTopics(handle, new String[] {"/l:t1"}, null), 0);
    TovrinListenerResult subscribed = new TovrinListenerResult();
    expectEq(listener.SubscriptionList(handle, subscribed), 0);
    expectEq(subscribed.names, new String[] {"/l:t1"});
    expectEq(subscribed.partitions, null);
    NativeData assigned = new NativeData();
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
    do {
      expectEq(listener.Poll(handle, 10, new NativeData()), 0);
      expectEq(listener.AssignmentList(handle, assigned), 0);
    } while (assigned.long_data.length < 10 && System.nanoTime() < deadline);
    expectEq(partitionsOf(assigned), List.of("/l:t1#0", "/l:t1#1"));
    listener.CloseListener(handle);
  }

  /** Keeps every event, in order. */
  static final class Events implements TovrinRebalanceCallback, TovrinCommitCallback {
    final BlockingQueue<String> events = new LinkedBlockingQueue<>();

    @Override
    public void onPartitionsAssigned(NativeData partitions) {
      events.add("assigned " + partitionsOf(partitions));
    }

    @Override
    public void onPartitionsRevoked(NativeData partitions) {
      events.add("revoked " + partitionsOf(partitions));
    }

    @Override
    public void onComplete(NativeData partitions, long[] offsets, int error) {
      events.add("committed " + partitionsOf(partitions) + " " + Arrays.toString(offsets) + " "
          + error + " on " + (Thread.currentThread().getName().equals("main") ? "main" : "other"));
    }

    String next() throws InterruptedException {
      String event = events.poll(60, TimeUnit.SECONDS);
      expect(event != null, "an event comes");
      return event;
    }
  }

  @Test
  void rebalancesAndCommitsReachTheCallbackObjects() throws Exception {
    produce("/s:t", 0, "", "a");
    produce("/s:t", 1, "", "b");
    long handle = open("g");
    Events events = new Events();
    expectEq(listener.SubscribeTopics(handle, new String[] {"/s:t"}, events), 0);
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
    int messages = 0;
    while (messages < 2 && System.nanoTime() < deadline) {
      NativeData result = new NativeData();
      expectEq(listener.Poll(handle, 20, result), 0);
      for (int at = 0; at < result.long_data.length; at += 7 + 8 * (int) result.long_data[at + 6]) {
        messages += (int) result.long_data[at + 6];
      }
    }
    expectEq(events.next(), "assigned [/s:t#0, /s:t#1]");

    expectEq(listener.Commit(handle, new String[] {"/s:t"}, new int[] {1}, new long[] {2}, false,
                 events),
        0);
    expectEq(events.next(), "committed [/s:t#1] [2] 0 on other");
    // Every position that moved since its last commit.
    expectEq(listener.CommitAll(handle, false, events), 0);
    expectEq(events.next(), "committed [/s:t#0] [2] 0 on other");
    expectEq(listener.Unsubscribe(handle), 0);
    expectEq(events.next(), "revoked [/s:t#0, /s:t#1]");
    listener.CloseListener(handle);
  }

  /** Throws from every event. */
  static final class Throwing implements TovrinCommitCallback {
    final AtomicInteger calls = new AtomicInteger();

    @Override
    public void onComplete(NativeData partitions, long[] offsets, int error) {
      calls.incrementAndGet();
      throw new IllegalStateException("the callback throws");
    }
  }

  @Test
  void anExceptionOfACallbackGoesToItsCallerOrIsTraced() throws Exception {
    produce("/s:t", 0, "", "a");
    long handle = open("g");
    expectEq(listener.SubscribeTopics(handle, new String[] {"/s:t"}, null), 0);
    pollSome(handle);
    Throwing throwing = new Throwing();
    // A group's commit runs on a thread of the consumer, where nobody can take the exception.
    expectEq(listener.CommitAll(handle, false, throwing), 0);
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
    while (throwing.calls.get() == 0 && System.nanoTime() < deadline) Thread.sleep(1);
    expectEq(throwing.calls.get(), 1);
    // On the caller's thread it reaches the caller.
    expectThrows(IllegalStateException.class, () -> listener.CommitAll(handle, true, throwing));
    expectEq(throwing.calls.get(), 2);
    listener.CloseListener(handle);
    expectTraced("Java threw when the consumer tried to report a commit");
  }

  @Test
  void closingEndsABlockedPollAndWaitsForQueuedCommits() throws Exception {
    produce("/s:t", 0, "", "a");
    long handle = open("");
    expectEq(listener.AssignFeeds(handle, new String[] {"/s:t"}, new int[] {0}), 0);
    pollSome(handle);
    AtomicInteger pollResult = new AtomicInteger(-1);
    Thread poller = new Thread(() -> pollResult.set(listener.Poll(handle, 0, new NativeData())));
    poller.start();
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
    while (poller.getState() != Thread.State.RUNNABLE && System.nanoTime() < deadline) {
      Thread.sleep(1);
    }
    Events events = new Events();
    for (int i = 0; i < 4; ++i) expectEq(listener.CommitAll(handle, false, events), 0);
    // A native that waits is RUNNABLE to Java: the poll is inside once its thread sleeps there.
    while (!sleepsInNative(poller) && System.nanoTime() < deadline) Thread.sleep(1);
    listener.CloseListener(handle);
    poller.join();
    expectEq(pollResult.get(), EINVAL);
    for (int i = 0; i < 4; ++i) {
      String event = events.next();
      // The first commits the position; the others find nothing new, or a closed consumer.
      expect(event.matches("committed (\\[/s:t#0\\] \\[2\\]|\\[\\] \\[\\]) (0|22) on .*"), event);
    }
  }

  @Test
  void closingEndsFetchersThatWaitForBufferMemory() {
    String[] records = new String[2 * 2000];
    for (int i = 0; i < records.length; i += 2) {
      records[i] = "";
      records[i + 1] = "m".repeat(300);
    }
    produce("/s:t", 0, records);
    produce("/s:t", 1, records);
    // Far less memory than the rows: once a poll has taken some, the fetchers wait for more.
    long handle = open("", "earliest", 65536);
    expectEq(listener.AssignFeeds(handle, new String[] {"/s:t", "/s:t"}, new int[] {0, 1}), 0);
    pollSome(handle);
    listener.CloseListener(handle);
  }

  /** Whether the thread is in a native method. */
  private static boolean sleepsInNative(Thread thread) {
    StackTraceElement[] stack = thread.getStackTrace();
    return stack.length > 0 && stack[0].isNativeMethod() && stack[0].getMethodName().equals("Poll");
  }

  /** Makes one call on its consumer from the first assignment, and keeps what it returned. */
  static final class CallingFromAssign implements TovrinRebalanceCallback {
    final IntSupplier call;
    final AtomicInteger calls = new AtomicInteger();
    volatile int result = -1;

    CallingFromAssign(IntSupplier call) {
      this.call = call;
    }

    @Override
    public void onPartitionsAssigned(NativeData partitions) {
      if (calls.getAndIncrement() == 0) result = call.getAsInt();
    }

    @Override
    public void onPartitionsRevoked(NativeData partitions) {}
  }

  /**
   * An assignment runs holding the subscription: an unsubscription or subscription from it would
   * wait for itself. Each is refused with one error line, and the consumer reads on, with a group
   * and without.
   */
  @Test
  void aCallFromAnAssignmentThatWouldWaitForItIsRefusedAndTheConsumerReadsOn() throws Exception {
    produce("/s:t", 0, "", "a");
    String[] topics = {"/s:t"};
    int round = 0;
    for (String group : new String[] {"", "g"}) {
      for (String kind : List.of("unsubscribe", "subscribe")) {
        long handle = open(group.isEmpty() ? group : group + round++);
        CallingFromAssign calling = new CallingFromAssign(switch (kind) {
          case "unsubscribe" -> () -> listener.Unsubscribe(handle);
          default -> () -> listener.SubscribeTopics(handle, topics, null);
        });
        expectEq(listener.SubscribeTopics(handle, topics, calling), 0);
        pollSome(handle);
        expectEq(List.of(kind, calling.calls.get(), calling.result), List.of(kind, 1, EDEADLK));
        listener.CloseListener(handle);
      }
    }
    expectTraced("Unsubscribe: called from a rebalance callback of consumer");
    expectTraced("SubscribeTopics: called from a rebalance callback of consumer");
  }

  /**
   * A close while other threads poll without limit and commit on the same handle: each of their
   * calls ends with an answer, and those after the close are refused.
   */
  @Test
  void aCloseEndsThePollsAndCommitsOfOtherThreads() throws Exception {
    produce("/s:t", 0, "", "a");
    String[] names = {"/s:t"};
    int[] ids = {0};
    for (int round = 0; round < 10; ++round) {
      long handle = open("g");
      expectEq(listener.AssignFeeds(handle, names, ids), 0);
      AtomicInteger polled = new AtomicInteger();
      AtomicInteger committed = new AtomicInteger();
      AtomicInteger calls = new AtomicInteger();
      Thread poller = new Thread(() -> {
        for (int err = 0; err == 0; calls.incrementAndGet()) {
          err = listener.Poll(handle, 0, new NativeData());
          polled.set(err);
        }
      });
      Thread committer = new Thread(() -> {
        for (int err = 0; err == 0; calls.incrementAndGet()) {
          err = listener.Commit(handle, names, ids, new long[] {1}, true, null);
          committed.set(err);
        }
      });
      poller.start();
      committer.start();
      // In the first rounds the close meets the calls as they start, later while they run.
      for (long limit = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
           round >= 5 && calls.get() == 0; Thread.sleep(1)) {
        expect(System.nanoTime() < limit, "the calls begin");
      }
      listener.CloseListener(handle);
      poller.join();
      committer.join();
      expect(polled.get() != 0, "the poll ends");
      expectEq(committed.get(), EINVAL);
      expectEq(listener.Poll(handle, 0, new NativeData()), EINVAL);
    }
  }

  @Test
  void aCloseFromAnAssignmentIsCarriedOutOnceTheCallbackHasReturned() throws Exception {
    produce("/s:t", 0, "", "a");
    String[] topics = {"/s:t"};
    for (String group : new String[] {"", "g"}) {
      long handle = open(group);
      CallingFromAssign calling = new CallingFromAssign(() -> {
        listener.CloseListener(handle);
        return 0;
      });
      expectEq(listener.SubscribeTopics(handle, topics, calling), 0);
      // Closed once the assignment's callback has returned: each call is refused from then on.
      int polled = 0;
      for (int i = 0; i < 600 && polled == 0; i++) {
        polled = listener.Poll(handle, 100, new NativeData());
      }
      expectEq(polled, EINVAL);
      expectEq(calling.calls.get(), 1);
      expectEq(listener.Unsubscribe(handle), EINVAL);
      listener.CloseListener(handle);
      expectEq(listener.Poll(handle, 0, new NativeData()), EINVAL);
      expectEq(listener.GetTopicInfo(handle, "/s:t"), -EINVAL);
    }
    // In the natives' own words, then why: the handle is no longer live, or, while the close that
    // the callback asked for is still being carried out on the library's thread, being closed.
    for (String told : new String[] {"Listener passed is invalid (Poll: ",
             "Listener pointer is invalid (Unsubscribe: ", "Client cannot be null (GetTopicInfo: "}) {
      expectTraced(told + "the Java consumer handle is ");
    }
  }

  /**
   * A close from a commit's callback, and the calls that the callback makes after it: each of them
   * is refused, and so is each call after the callback.
   */
  @Test
  void aCloseFromACommitCallbackIsCarriedOutAndTheCallsAfterItRefused() throws Exception {
    produce("/s:t", 0, "", "a");
    String[] topics = {"/s:t"};
    int[] ids = {0};
    for (boolean twice : new boolean[] {false, true}) {
      long handle = open(twice ? "g2" : "g1");
      List<Integer> after = new java.util.concurrent.CopyOnWriteArrayList<>();
      AtomicInteger calls = new AtomicInteger();
      expectEq(listener.AssignFeeds(handle, topics, ids), 0);
      TovrinCommitCallback closing = (partitions, offsets, error) -> {
        if (calls.getAndIncrement() != 0) return;
        listener.CloseListener(handle);
        if (twice) listener.CloseListener(handle);
        after.add(listener.Poll(handle, 1, new NativeData()));
        after.add(listener.CommitAll(handle, false, null));
        after.add(listener.Unsubscribe(handle));
      };
      expectEq(listener.Commit(handle, topics, ids, new long[] {1}, false, closing), 0);
      int polled = 0;
      for (int i = 0; i < 600 && polled == 0; i++) {
        polled = listener.Poll(handle, 100, new NativeData());
      }
      expectEq(polled, EINVAL);
      // The callback runs on a thread of the library's.
      for (int i = 0; i < 600 && after.size() < 3; i++) Thread.sleep(100);
      expectEq(calls.get(), 1);
      expectEq(after, List.of(EINVAL, EINVAL, EINVAL));
      listener.CloseListener(handle);
    }
  }
}
