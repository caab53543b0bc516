import static support.Check.expect;
import static support.Check.expectEq;
import static support.Check.expectThrows;
import static support.Check.expectTraced;
import static support.Errno.EDEADLK;
import static support.Errno.EINVAL;
import static support.Errno.EPERM;

import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.ErrorValue;
import com.vesk.fs.jni.TovrinJniAdmin;
import com.vesk.fs.jni.TovrinJniProducer;
import com.vesk.fs.jni.TovrinProducerResult;
import com.vesk.fs.jni.VeskUserInfo;
import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import support.Cluster;
import support.Test;

/** A Java producer: records sent in bulk, and what comes back of them and of their topics. */
final class ProducerTest {
  /** Longer than any test: records are written by Flush alone, never because they waited. */
  private static final long NEVER_MS = 3_600_000;

  private final Cluster cluster = new Cluster();

  /** One call of handleJniCallbacks, as the producer object it reached saw it. */
  record Report(TovrinJniProducer to, long[] offsets, TovrinProducerResult[] contexts,
      int partition, int error, Thread thread) {}

  /** One call of handleJniTopicMetadata: each topic's name and partition count. */
  record Topics(Map<String, Integer> counts) {}

  /** Keeps what the library tells it, in order, in queues that every producer object shares. */
  static class Recording extends TovrinJniProducer {
    static final BlockingQueue<Report> reports = new LinkedBlockingQueue<>();
    static final BlockingQueue<Topics> topics = new LinkedBlockingQueue<>();

    @Override
    protected void handleJniCallbacks(int count, long[] offsets, TovrinProducerResult[] contexts,
        int partition, int error) {
      reports.add(new Report(this, Arrays.copyOf(offsets, count), Arrays.copyOf(contexts, count),
          partition, error, Thread.currentThread()));
    }

    @Override
    protected void handleJniTopicMetadata(String names, int[] lengths, int[] partitions,
        int numTopics) {
      Map<String, Integer> counts = new HashMap<>();
      for (int i = 0, at = 0; i < numTopics; at += lengths[i++]) {
        counts.put(names.substring(at, at + lengths[i]), partitions[i]);
      }
      topics.add(new Topics(counts));
    }

    static Report nextReport() throws InterruptedException {
      Report report = reports.poll(60, TimeUnit.SECONDS);
      expect(report != null, "a report comes");
      return report;
    }
  }

  /** Does something of its own at the first report it gets, then records it as every other. */
  abstract static class OnFirstReport extends Recording {
    private boolean seen;

    abstract void atFirst();

    @Override
    protected void handleJniCallbacks(int count, long[] offsets, TovrinProducerResult[] contexts,
        int partition, int error) {
      if (!seen) {
        seen = true;
        atFirst();
      }
      super.handleJniCallbacks(count, offsets, contexts, partition, error);
    }
  }

  /** Throws from the first report it gets, and records the others. */
  static final class Throwing extends OnFirstReport {
    @Override
    void atFirst() {
      throw new IllegalStateException("the callback throws");
    }
  }

  /** Flushes and closes its own producer from its first report, and records every report. */
  static final class CallingBack extends OnFirstReport {
    volatile long handle;
    volatile int flushed = -1;

    @Override
    void atFirst() {
      flushed = Flush(handle);
      CloseProducer(handle);
    }
  }

  /** Records as {@link Recording} does, without being one. */
  static final class Sibling extends TovrinJniProducer {
    @Override
    protected void handleJniCallbacks(int count, long[] offsets, TovrinProducerResult[] contexts,
        int partition, int error) {
      Recording.reports.add(new Report(this, Arrays.copyOf(offsets, count),
          Arrays.copyOf(contexts, count), partition, error, Thread.currentThread()));
    }
  }

  /** The arguments of one Send: records packed as the Java producer packs them. */
  static final class Records {
    final ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    final List<Integer> boundaries = new ArrayList<>();
    final List<Integer> partitions = new ArrayList<>();
    final List<TovrinProducerResult> contexts = new ArrayList<>();

    Records add(String topic, String key, String value, int partition) {
      for (String part : List.of(topic, key, value)) {
        bytes.writeBytes(part.getBytes(StandardCharsets.UTF_8));
        boundaries.add(bytes.size());
      }
      partitions.add(partition);
      contexts.add(new TovrinProducerResult());
      return this;
    }

    int count() {
      return contexts.size();
    }

    int sendFrom(TovrinJniProducer producer, long handle, long producerId) {
      byte[] packed = bytes.toByteArray();
      return producer.Send(handle, producerId, packed, packed.length,
          boundaries.stream().mapToInt(Integer::intValue).toArray(),
          partitions.stream().mapToInt(Integer::intValue).toArray(), contexts.toArray(), count());
    }

    TovrinProducerResult[] contexts(int from, int to) {
      return contexts.subList(from, to).toArray(new TovrinProducerResult[0]);
    }
  }

  private static long open(TovrinJniProducer producer, long metadataMaxAgeMs) {
    return open(producer, 33554432, metadataMaxAgeMs);
  }

  // A pool of 64 KiB: senders wait for writes, so that jobs are in flight when the producer closes.
  private static long openWithSmallPool(TovrinJniProducer producer) {
    return open(producer, 65536, NEVER_MS);
  }

  private static long open(TovrinJniProducer producer, long bufferMemory, long metadataMaxAgeMs) {
    long handle = producer.OpenProducer(
        "producer-7", 300, true, true, bufferMemory, NEVER_MS, metadataMaxAgeMs, null);
    expect(handle != 0, "the producer opens");
    return handle;
  }

  private static void expectEachTold(List<Records> sent, Set<TovrinProducerResult> told) {
    for (Records records : sent) {
      for (TovrinProducerResult context : records.contexts) {
        expect(told.contains(context), "each record is told");
      }
    }
  }

  private static long[] offsets(long first, int count) {
    long[] offsets = new long[count];
    Arrays.setAll(offsets, i -> first + i);
    return offsets;
  }

  private static long[] failed(int count) {
    long[] offsets = new long[count];
    Arrays.fill(offsets, -1);
    return offsets;
  }

  @Test
  void oneJobOfAThousandRecordsComesBackInChunksOf400() throws Exception {
    cluster.tell("stream", "/s", "auto-create=1", "partitions=2");
    Recording producer = new Recording();
    long handle = open(producer, NEVER_MS);
    Records records = new Records();
    for (int i = 0; i < 1000; ++i) {
      // Some keys are empty; the partition is named, so the key chooses nothing.
      records.add("/s:t", i % 3 == 0 ? "" : "k" + i, "value " + i, 1);
    }
    expectEq(records.sendFrom(producer, handle, 7), 0);
    expect(Recording.reports.isEmpty(), "nothing is written before the flush");
    expectEq(producer.Flush(handle), 0);

    // The batches of 64 records are one row each, numbered from 1 on, and one job writes them.
    int from = 0;
    for (int size : new int[] {400, 400, 200}) {
      Report report = Recording.nextReport();
      expect(report.to == producer, "the report reaches the object that sent the records");
      expectEq(report.contexts, records.contexts(from, from + size));
      expectEq(report.offsets, offsets(from + 1, size));
      expectEq(List.of(report.partition, report.error), List.of(1, 0));
      from += size;
    }
    expect(Recording.reports.isEmpty(), "three reports");
    expectEq(producer.GetTopicInfo(handle, "/s:t"), 2);
    producer.CloseProducer(handle);
  }

  /** A native that acts as another user does so for its call alone: a send after it on the same
   * thread acts as the process user, the only one who may write to this stream. */
  @Test
  void aSendActsAsTheProcessUserWhateverTheCallBeforeItActedAs() throws Exception {
    Cluster.grantImpersonation();
    cluster.tell("stream", "/s", "auto-create=1");
    cluster.tell("set", "/s", "mode=" + 0600);
    long client = cluster.connect();
    ErrorValue status = new ErrorValue();
    new DuveDadent().create(client, "/f", 0, 0644, true, false, false, (short) 3, 0, false, status,
        new VeskUserInfo("ann", 5001, 61));
    expectEq(status.error, 0);

    Recording producer = new Recording();
    long handle = open(producer, NEVER_MS);
    expectEq(new Records().add("/s:t", "", "mine", 0).sendFrom(producer, handle, 1), 0);
    expectEq(producer.Flush(handle), 0);
    expectEq(Recording.nextReport().error, 0);
    producer.CloseProducer(handle);
  }

  @Test
  void aCloseFromACallbackIsCarriedOutOnceTheCallbackHasReturned() throws Exception {
    cluster.tell("stream", "/s", "auto-create=1");
    long[] handle = new long[1];
    java.lang.ref.WeakReference<CallingBack> gone = closedFromItsCallback(handle);
    expectEq(Recording.nextReport().error, 0);
    // The producer lets go of its object once it is closed and its threads have ended.
    for (int i = 0; i < 600 && gone.get() != null; i++) {
      System.gc();
      Thread.sleep(100);
    }
    expect(gone.get() == null, "the producer closed from its callback is freed");
    Recording producer = new Recording();
    expectEq(new Records().add("/s:t", "", "later", 0).sendFrom(producer, handle[0], 1), EINVAL);
    expectEq(producer.Flush(handle[0]), EINVAL);
  }

  private java.lang.ref.WeakReference<CallingBack> closedFromItsCallback(long[] handle)
      throws Exception {
    CallingBack producer = new CallingBack();
    handle[0] = open(producer, NEVER_MS);
    producer.handle = handle[0];
    expectEq(new Records().add("/s:t", "", "first", 0).sendFrom(producer, handle[0], 1), 0);
    // This flush waits for the callback, whose own flush would wait for it.
    expectEq(producer.Flush(handle[0]), 0);
    expectEq(producer.flushed, EDEADLK);
    expectTraced("Flush: called from a record callback");
    return new java.lang.ref.WeakReference<>(producer);
  }

  @Test
  void aClosedHandleIsRefused() throws Exception {
    cluster.tell("stream", "/s", "auto-create=1");
    Recording producer = new Recording();
    long handle = open(producer, NEVER_MS);
    producer.CloseProducer(handle);
    Records records = new Records().add("/s:t", "", "v", 0);
    expectEq(records.sendFrom(producer, handle, 1), EINVAL);
    Report report = Recording.nextReport();
    expectEq(List.of(report.partition, report.error), List.of(-1, EINVAL));
    expectEq(producer.Flush(handle), EINVAL);
    expectEq(producer.GetTopicInfo(handle, "/s:t"), -EINVAL);
    expectEq(producer.GetDefaultClusterPath(handle), null);
    producer.CloseProducer(handle);
    expectTraced("the Java producer handle is not a live handle");
    // A zero handle is told in the natives' own words, then why.
    expectEq(records.sendFrom(producer, 0, 1), EINVAL);
    expectEq(Recording.nextReport().error, EINVAL);
    expectEq(producer.Flush(0), EINVAL);
    expectEq(producer.GetTopicInfo(0, "/s:t"), -EINVAL);
    expectEq(producer.GetDefaultClusterPath(0), null);
    for (String told : new String[] {
             "----- jni Send failed: null clntPtr ----- (Send: the Java producer handle is null)",
             "---- jni Flush: null clntPtr ----- (Flush: the Java producer handle is null)",
             "----- jni GetTopicInfo: null clntPtr ----- (GetTopicInfo: the Java producer handle "
                 + "is null)",
             "----- jni GetDefaultClusterPath: null clntPtr ----- (GetDefaultClusterPath: the Java "
                 + "producer handle is null)"}) {
      expectTraced(told);
    }
  }

  @Test
  void aRowThatFailsOnItsOwnEndsItsChunk() throws Exception {
    cluster.tell("stream", "/s", "auto-create=1");
    Recording producer = new Recording();
    long handle = open(producer, NEVER_MS);
    expectEq(producer.GetTopicInfo(handle, "/s:t"), 1);
    // One put of two rows, batches of 64 and 36: the first is written, the second fails alone.
    cluster.tell("row-status", "all", "put", "1", "0", "" + EINVAL);
    Records records = new Records();
    for (int i = 0; i < 100; ++i) records.add("/s:t", "", "v" + i, 0);
    expectEq(records.sendFrom(producer, handle, 1), 0);
    expectEq(producer.Flush(handle), 0);

    Report written = Recording.nextReport();
    expectEq(written.contexts, records.contexts(0, 64));
    expectEq(written.offsets, offsets(1, 64));
    expectEq(List.of(written.partition, written.error), List.of(0, 0));
    Report failed = Recording.nextReport();
    expectEq(failed.contexts, records.contexts(64, 100));
    expectEq(failed.offsets, failed(36));
    expectEq(List.of(failed.partition, failed.error), List.of(0, EINVAL));
    expect(Recording.reports.isEmpty(), "two reports");
    producer.CloseProducer(handle);
  }

  @Test
  void recordsOfTwoProducerIdsGoToTheirOwnObjectsWhateverTheirClass() throws Exception {
    cluster.tell("stream", "/s", "auto-create=1");
    Recording first = new Recording();
    // Of another class than the producer that was opened first.
    Sibling second = new Sibling();
    long handle = open(first, NEVER_MS);
    Records ofFirst = new Records().add("/s:t", "a", "1", 0).add("/s:t", "b", "2", 0);
    Records ofSecond = new Records().add("/s:t", "c", "3", 0);
    Records ofFirstAgain = new Records().add("/s:t", "d", "4", 0);
    expectEq(ofFirst.sendFrom(first, handle, 1), 0);
    expectEq(ofSecond.sendFrom(second, handle, 2), 0);
    expectEq(ofFirstAgain.sendFrom(first, handle, 1), 0);
    expectEq(first.Flush(handle), 0);

    // In the order of the records, which is that of their sends.
    record Expected(TovrinJniProducer to, Records records, long offset) {}
    for (Expected expected : List.of(new Expected(first, ofFirst, 1),
             new Expected(second, ofSecond, 3), new Expected(first, ofFirstAgain, 4))) {
      Report report = Recording.nextReport();
      expect(report.to == expected.to, "each report reaches the object that sent its records");
      expectEq(report.contexts, expected.records.contexts(0, expected.records.count()));
      expectEq(report.offsets, offsets(expected.offset, expected.records.count()));
    }
    first.CloseProducer(handle);
  }

  @Test
  void refusedRecordsAreReportedBeforeSendReturns() throws Exception {
    cluster.tell("stream", "/s", "auto-create=1");
    cluster.tell("stream", "/closed");
    Recording producer = new Recording();
    long handle = open(producer, NEVER_MS);
    Records records = new Records()
                          .add("/closed:t", "", "no such topic", -1)
                          .add("/s:t", "", "sent", 0)
                          .add("/s:t", "", "no such partition", 1);
    expectEq(records.sendFrom(producer, handle, 1), 0);

    // All refused records in one report, with the last refusal's code, on the sending thread.
    Report refused = Recording.reports.poll();
    expect(refused != null, "the refusals are reported at once");
    expectEq(refused.contexts, new TovrinProducerResult[] {records.contexts.get(0),
                                   records.contexts.get(2)});
    expectEq(refused.offsets, failed(2));
    expectEq(List.of(refused.partition, refused.error), List.of(-1, EINVAL));
    expect(refused.thread == Thread.currentThread(), "on the sending thread");

    expectEq(producer.Flush(handle), 0);
    Report sent = Recording.nextReport();
    expectEq(sent.contexts, records.contexts(1, 2));
    expectEq(List.of(sent.offsets[0], (long) sent.error), List.of(1L, 0L));

    // A refusal of its own.
    expectEq(new Records().add("/closed:u", "", "v", -1).sendFrom(producer, handle, 1), 0);
    expectEq(Recording.nextReport().error, EPERM);
    producer.CloseProducer(handle);
  }

  private record Malformed(String what, int size, int boundaries, int partitions, int contexts) {}

  @Test
  void sendsThatDoNotDescribeTheirRecordsAreRefusedWhole() throws Exception {
    cluster.tell("stream", "/s", "auto-create=1");
    Recording producer = new Recording();
    long handle = open(producer, NEVER_MS);
    Records records = new Records().add("/s:t", "k", "v", 0).add("/s:t", "k", "v", 0);
    byte[] packed = records.bytes.toByteArray();
    int[] boundaries = records.boundaries.stream().mapToInt(Integer::intValue).toArray();
    for (Malformed malformed : List.of(
             new Malformed("a byte count beyond the array", packed.length + 1, 6, 2, 2),
             new Malformed("a negative byte count", -1, 6, 2, 2),
             new Malformed("too few boundaries", packed.length, 5, 2, 2),
             new Malformed("too few partitions", packed.length, 6, 1, 2),
             new Malformed("too few contexts", packed.length, 6, 2, 1))) {
      int result = producer.Send(handle, 1, packed, malformed.size,
          Arrays.copyOf(boundaries, malformed.boundaries), new int[malformed.partitions],
          Arrays.copyOf(records.contexts.toArray(), malformed.contexts), 2);
      expectEq(List.of(malformed.what, result), List.of(malformed.what, EINVAL));
    }
    expectEq(producer.Send(handle, 1, null, 0, null, null, null, -1), EINVAL);
    // No records: nothing to do.
    expectEq(producer.Send(handle, 1, null, 0, null, null, null, 0), 0);

    // Boundaries that go back, or past the bytes, refuse the Send whole too: no record of it is
    // sent or reported.
    int[] backwards = boundaries.clone();
    backwards[1] = backwards[0] - 1;
    int[] beyond = boundaries.clone();
    beyond[5] = packed.length + 1;
    for (int[] bad : List.of(backwards, beyond)) {
      expectEq(producer.Send(handle, 1, packed, packed.length, bad, new int[2],
                   records.contexts.toArray(), 2),
          EINVAL);
    }
    expectEq(producer.Send(handle, 1, packed, packed.length, boundaries, new int[2],
                 records.contexts.toArray(), 2),
        0);
    expectEq(producer.Flush(handle), 0);
    Report sent = Recording.nextReport();
    expectEq(sent.contexts, new TovrinProducerResult[] {records.contexts.get(0),
                                records.contexts.get(1)});
    expect(Recording.reports.isEmpty(), "nothing else was sent");
    producer.CloseProducer(handle);
  }

  @Test
  void aZeroHandleIsRefusedOrIgnored() throws Exception {
    Recording producer = new Recording();
    Records records = new Records().add("/s:t", "", "v", 0).add("/s:t", "", "w", 0);
    expectEq(records.sendFrom(producer, 0, 1), EINVAL);
    Report report = Recording.reports.poll();
    expect(report != null, "the records are reported at once");
    expectEq(report.contexts, records.contexts(0, 2));
    expectEq(report.offsets, failed(2));
    expectEq(List.of(report.partition, report.error), List.of(-1, EINVAL));

    expectEq(producer.Flush(0), EINVAL);
    expectEq(producer.GetTopicInfo(0, "/s:t"), -EINVAL);
    expectEq(producer.GetDefaultClusterPath(0), null);
    producer.CloseProducer(0);
  }

  @Test
  void topicsAreCountedAndMadeOnFirstUse() throws Exception {
    cluster.tell("stream", "/s", "auto-create=1", "partitions=3");
    cluster.tell("stream", "/closed");
    Recording producer = new Recording();
    long handle = open(producer, NEVER_MS);
    expectEq(producer.GetTopicInfo(handle, "/s:new"), 3);
    expectEq(producer.GetTopicInfo(handle, "/vesk/c1/s:new"), 3);
    expectEq(producer.GetTopicInfo(handle, "/closed:new"), -EPERM);
    expectEq(producer.GetTopicInfo(handle, "no stream"), -EINVAL);
    expectEq(producer.GetTopicInfo(handle, null), -EINVAL);
    expectTraced("GetTopicInfo, streamTopicName is null");
    expectEq(producer.GetDefaultClusterPath(handle), "/vesk/" + Cluster.NAME);
    producer.CloseProducer(handle);
  }

  @Test
  void anExceptionOfTheCallbackIsClearedOnLibraryThreadsAndLeftPendingOnTheCaller()
      throws Exception {
    cluster.tell("stream", "/s", "auto-create=1");
    cluster.tell("stream", "/closed");
    Throwing producer = new Throwing();
    long handle = open(producer, NEVER_MS);
    Records records = new Records();
    for (int i = 0; i < 1000; ++i) records.add("/s:t", "", "v", 0);
    expectEq(records.sendFrom(producer, handle, 1), 0);
    expectEq(producer.Flush(handle), 0);
    // The first chunk threw; the next ones still come.
    expectEq(Recording.nextReport().contexts, records.contexts(400, 800));
    expectEq(Recording.nextReport().contexts, records.contexts(800, 1000));

    Throwing again = new Throwing();
    String message = expectThrows(IllegalStateException.class,
        () -> new Records().add("/closed:t", "", "v", -1).sendFrom(again, handle, 1));
    expectEq(message, "the callback throws");
    producer.CloseProducer(handle);
  }

  @Test
  void closingWithRecordsInFlightReportsEachOnceAndTheNextProducerStillHears() throws Exception {
    cluster.tell("stream", "/s", "auto-create=1", "partitions=4");
    Recording producer = new Recording();
    long handle = openWithSmallPool(producer);
    final int threads = 4, sends = 20, perSend = 100;
    List<Records> sent = new ArrayList<>();
    List<Thread> senders = new ArrayList<>();
    for (int t = 0; t < threads; ++t) {
      List<Records> mine = new ArrayList<>();
      for (int s = 0; s < sends; ++s) {
        Records records = new Records();
        for (int i = 0; i < perSend; ++i) {
          records.add("/s:t", "k" + t + "." + s + "." + i, "v".repeat(200), -1);
        }
        mine.add(records);
      }
      sent.addAll(mine);
      senders.add(new Thread(() -> {
        for (Records records : mine) expectEq(records.sendFrom(producer, handle, 1), 0);
      }));
    }
    senders.forEach(Thread::start);
    for (Thread sender : senders) sender.join();
    producer.CloseProducer(handle);

    // Every record was written and told once before the producer went.
    Set<TovrinProducerResult> told = new HashSet<>();
    int reported = 0;
    for (Report report = Recording.reports.poll(); report != null;
         report = Recording.reports.poll()) {
      expectEq(report.error, 0);
      told.addAll(Arrays.asList(report.contexts));
      reported += report.contexts.length;
    }
    expectEq(reported, threads * sends * perSend);
    expectEq(told.size(), reported);
    expectEachTold(sent, told);

    // The last client's close let the Java handles go; the next producer looks them up anew.
    Recording next = new Recording();
    long again = open(next, NEVER_MS);
    expectEq(new Records().add("/s:t", "", "v", 0).sendFrom(next, again, 1), 0);
    expectEq(next.Flush(again), 0);
    expect(Recording.nextReport().to == next, "the next producer hears of its record");
    next.CloseProducer(again);
  }

  @Test
  void aCloseWaitsForTheWholeOfEachSendUnderWay() throws Exception {
    cluster.tell("stream", "/s", "auto-create=1", "partitions=4");
    Recording producer = new Recording();
    // Each Send carries far more than the pool: it waits for writes, record by record, so that the
    // close comes while every Send still has records to hand over.
    long handle = openWithSmallPool(producer);
    List<Records> sent = new ArrayList<>();
    List<Thread> senders = new ArrayList<>();
    for (int t = 0; t < 4; ++t) {
      Records records = new Records();
      for (int i = 0; i < 5000; ++i) records.add("/s:t", "k" + t + "." + i, "v".repeat(200), -1);
      sent.add(records);
      senders.add(new Thread(() -> expectEq(records.sendFrom(producer, handle, 1), 0)));
    }
    senders.forEach(Thread::start);
    for (long limit = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
         Recording.reports.isEmpty(); Thread.sleep(1)) {
      expect(System.nanoTime() < limit, "records are written");
    }
    producer.CloseProducer(handle);
    for (Thread sender : senders) sender.join();

    // Those written before the close, and those that its Send could no longer hand over.
    Map<TovrinProducerResult, Integer> told = new HashMap<>();
    for (Report report : Recording.reports) {
      expect(report.error == 0 || report.error == EINVAL, "written or refused");
      for (TovrinProducerResult context : report.contexts) told.merge(context, 1, Integer::sum);
    }
    expectEachTold(sent, told.keySet());
    expect(told.values().stream().allMatch(times -> times == 1), "once");
  }

  @Test
  void aGrownTopicIsToldWithItsNewCount() throws Exception {
    cluster.tell("stream", "/s", "auto-create=1", "partitions=3");
    Recording producer = new Recording();
    // Topics are read anew every second.
    long handle = open(producer, 1000);
    expectEq(new Records().add("/s:t", "", "v", 0).sendFrom(producer, handle, 1), 0);
    expectEq(producer.Flush(handle), 0);

    TovrinJniAdmin admin = new TovrinJniAdmin();
    long adminHandle = admin.OpenAdmin();
    expectEq(admin.EditTopic(adminHandle, "/s:t", 5, null), 0);
    admin.CloseAdmin(adminHandle);
    while (true) {
      Topics told = Recording.topics.poll(60, TimeUnit.SECONDS);
      expect(told != null, "the topic is told");
      if (told.counts.get("/s:t") == 5) break;
      expectEq(told.counts, Map.of("/s:t", 3));
    }
    // Partition 4 is there now.
    Recording.reports.clear();
    expectEq(new Records().add("/s:t", "", "v", 4).sendFrom(producer, handle, 1), 0);
    expectEq(producer.Flush(handle), 0);
    Report sent = Recording.nextReport();
    expectEq(List.of(sent.partition, sent.error), List.of(4, 0));
    producer.CloseProducer(handle);
  }

  @Test
  void topicsPrunedForIdlenessAreToldWithNoPartitions() throws Exception {
    // Above a thousand topics, ten idle seconds are enough.
    cluster.tell("stream", "/s", "auto-create=1");
    Recording producer = new Recording();
    long handle = open(producer, NEVER_MS);
    Records records = new Records();
    for (int i = 0; i < 1001; ++i) records.add("/s:t" + i, "", "v", 0);
    // Made one after the other, the topics would fall idle at different times, and once some are
    // pruned the others have the time limit of fewer topics. A second send marks all at once.
    for (int round = 0; round < 2; ++round) {
      expectEq(records.sendFrom(producer, handle, 1), 0);
      expectEq(producer.Flush(handle), 0);
    }

    Map<String, Integer> pruned = new HashMap<>();
    while (pruned.size() < 1001) {
      Topics told = Recording.topics.poll(60, TimeUnit.SECONDS);
      expect(told != null, "the topics are told");
      for (var topic : told.counts.entrySet()) {
        if (topic.getValue() == 0) pruned.put(topic.getKey(), 0);
      }
    }
    expectEq(pruned.get("/s:t1000"), Integer.valueOf(0));
    producer.CloseProducer(handle);
  }

  /** The process ends while a close from a callback is under way: it ends soundly. */
  @Test
  void theProcessEndsWhileACloseFromACallbackIsUnderWay() throws Exception {
    cluster.tell("stream", "/s", "auto-create=1");
    for (int i = 0; i < 20; ++i) {
      CallingBack producer = new CallingBack();
      long handle = open(producer, NEVER_MS);
      producer.handle = handle;
      expectEq(new Records().add("/s:t", "", "v", 0).sendFrom(producer, handle, 1), 0);
      expectEq(producer.Flush(handle), 0);
    }
    // The harness exits at once, with the closes on their threads.
  }
}
