import com.vesk.fs.jni.TovrinJniProducer;
import com.vesk.fs.jni.TovrinProducerResult;
import com.vesk.security.JNISecurity;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Scanner;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The Java half of streams_producer_benchmark.cc: {@code ProducerRecords RECORDS THREADS} answers
 * each line naming a topic with the records a second of sending RECORDS records to it, 16-byte
 * keys and 100-byte values, from THREADS threads, up to the end of their last flush.
 */
public final class ProducerRecords extends TovrinJniProducer {
  /** Records of one Send, as the platform's producer packs them. */
  private static final int RECORDS_IN_SEND = 1000;

  private final AtomicLong reported = new AtomicLong();
  private final long producer;
  private final int records;
  private final int threads;

  private ProducerRecords(String[] args) {
    JNISecurity.SetParsingDone();
    records = Integer.parseInt(args[0]);
    threads = Integer.parseInt(args[1]);
    producer = OpenProducer("bench", 300, true, true, 33554432, 3000, 300000, null);
    check(producer != 0);
  }

  public static void main(String[] args) throws InterruptedException {
    ProducerRecords bench = new ProducerRecords(args);
    for (Scanner orders = new Scanner(System.in); orders.hasNextLine(); ) {
      System.out.println(bench.rate(orders.nextLine()));
    }
    bench.CloseProducer(bench.producer);
  }

  @Override
  protected void handleJniCallbacks(int count, long[] offsets, TovrinProducerResult[] contexts,
      int partition, int error) {
    check(error == 0);
    reported.addAndGet(count);
  }

  /** The arguments of one Send, made before the clock starts. */
  private record Packed(byte[] bytes, int[] boundaries, int[] partitions, Object[] contexts) {}

  private static Packed pack(byte[] topic, int first, int count) {
    byte[] value = "v".repeat(100).getBytes(StandardCharsets.US_ASCII);
    byte[] bytes = new byte[count * (topic.length + 16 + value.length)];
    int[] boundaries = new int[3 * count];
    int at = 0;
    for (int i = 0; i < count; ++i) {
      byte[] key = String.format("k%015d", first + i).getBytes(StandardCharsets.US_ASCII);
      byte[][] parts = {topic, key, value};
      for (int p = 0; p < parts.length; ++p) {
        System.arraycopy(parts[p], 0, bytes, at, parts[p].length);
        at += parts[p].length;
        boundaries[3 * i + p] = at;
      }
    }
    int[] partitions = new int[count];
    Arrays.fill(partitions, -1);
    Object[] contexts = new Object[count];
    Arrays.setAll(contexts, i -> new TovrinProducerResult());
    return new Packed(bytes, boundaries, partitions, contexts);
  }

  private double rate(String topic) throws InterruptedException {
    byte[] name = topic.getBytes(StandardCharsets.UTF_8);
    List<List<Packed>> sends = new ArrayList<>();
    for (int t = 0; t < threads; ++t) sends.add(new ArrayList<>());
    for (int first = 0, n = 0; first < records; first += RECORDS_IN_SEND, ++n) {
      sends.get(n % threads).add(pack(name, first, Math.min(RECORDS_IN_SEND, records - first)));
    }
    reported.set(0);
    long start = System.nanoTime();
    List<Thread> senders = new ArrayList<>();
    for (List<Packed> own : sends) {
      Thread sender = new Thread(() -> {
        for (Packed send : own) {
          check(Send(producer, 1, send.bytes, send.bytes.length, send.boundaries, send.partitions,
                    send.contexts, send.contexts.length)
              == 0);
        }
        check(Flush(producer) == 0);
      });
      sender.start();
      senders.add(sender);
    }
    for (Thread sender : senders) sender.join();
    double seconds = (System.nanoTime() - start) / 1e9;
    check(reported.get() == records);
    return records / seconds;
  }

  private static void check(boolean condition) {
    if (!condition) throw new AssertionError();
  }
}
