import com.vesk.fs.jni.NativeData;
import com.vesk.fs.jni.TovrinJniListener;
import com.vesk.security.JNISecurity;
import java.util.Scanner;

/**
 * The Java half of streams_consumer_benchmark.cc: {@code ConsumerRecords RECORDS} answers each
 * line naming a topic with the records a second of reading RECORDS records of it from its
 * beginning, touching each value, from the subscription to the last record.
 */
public final class ConsumerRecords {
  private ConsumerRecords() {}

  public static void main(String[] args) {
    JNISecurity.SetParsingDone();
    long records = Long.parseLong(args[0]);
    for (Scanner orders = new Scanner(System.in); orders.hasNextLine(); ) {
      System.out.println(rate(orders.nextLine(), records));
    }
  }

  private static double rate(String topic, long records) {
    TovrinJniListener listener = new TovrinJniListener();
    long start = System.nanoTime();
    long handle = listener.OpenListener("bench", "", 300, true, false, 1000, 300000, 1048576, 1,
        500, "earliest", null, 33554432, false);
    check(handle != 0);
    check(listener.SubscribeTopics(handle, new String[] {topic}, null) == 0);
    long got = 0;
    long sum = 0;
    NativeData result = new NativeData();
    while (got < records) {
      check(listener.Poll(handle, 1000, result) == 0);
      long[] l = result.long_data;
      for (int at = 0; at < l.length; ) {
        int messages = (int) l[at + 6];
        for (int m = 0; m < messages; ++m) {
          int base = at + 7 + 8 * m;
          sum += result.byte_data[(int) (l[base + 5] + l[base + 4] - 1)];
        }
        got += messages;
        at += 7 + 8 * messages;
      }
    }
    double seconds = (System.nanoTime() - start) / 1e9;
    listener.CloseListener(handle);
    check(got == records && sum != 0);
    return records / seconds;
  }

  private static void check(boolean condition) {
    if (!condition) throw new AssertionError("the benchmark failed");
  }
}
