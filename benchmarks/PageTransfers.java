import com.vesk.fs.jni.BuildVersion;
import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.InodeAttributes;
import com.vesk.fs.jni.Page;
import com.vesk.fs.jni.SecondaryFid;
import com.vesk.fs.jni.TulmClientInitParams;
import com.vesk.security.JNISecurity;
import java.util.Arrays;
import java.util.HashSet;
import java.util.Random;
import java.util.Scanner;

/**
 * The Java half of java_pages_benchmark.cc: {@code PageTransfers CLUSTER RADI PATH FILE-SIZE
 * TRANSFER-SIZE} answers each line "write" or "read" with the bytes a second of that transfer, and
 * "door", "jni" or "attributes" with the calls a second of that native on the file written.
 */
public final class PageTransfers {
  /** Any advice but "not needed any more" returns as soon as both handles have passed the door. */
  private static final int ADVICE_NORMAL = 1;

  private static final long TIMED_NANOS = 200_000_000;

  private final DuveDadent fs = new DuveDadent();
  private final long client;
  private final String path;
  private final long size;
  private final Page[] pages;
  private final HashSet<String> warmed = new HashSet<>();

  private PageTransfers(String[] args) {
    JNISecurity.SetParsingDone();
    client = DuveDadent.OpenClient2(
        args[0], new long[] {Long.parseLong(args[1])}, null, false, new TulmClientInitParams(),
        BuildVersion.VERSION, BuildVersion.ID, true);
    check(client != 0);
    path = args[2];
    size = Long.parseLong(args[3]);

    byte[] block = new byte[Page.SIZE];
    new Random().nextBytes(block);
    pages = new Page[Integer.parseInt(args[4]) / Page.SIZE];
    Arrays.setAll(pages, i -> new Page(i, true, false));
    for (Page page : pages) page.bbuf.put(block);
  }

  public static void main(String[] args) {
    PageTransfers transfers = new PageTransfers(args);
    for (Scanner orders = new Scanner(System.in); orders.hasNext(); ) {
      String order = orders.next();
      System.out.println(
          switch (order) {
            case "write", "read" -> transfers.rate(order.equals("write"));
            default -> transfers.callRate(order);
          });
    }
  }

  private double rate(boolean writing) {
    long start = System.nanoTime();
    long file = writing
        ? fs.create(client, path, 0, 0644, true, false, true, (short) 3, 0, false, null, null)
        : fs.open(client, path, 0, null, null).filePtr;
    SecondaryFid lastChunk = new SecondaryFid();
    for (long next = 0; next < size / Page.SIZE; ) {
      for (Page page : pages) page.pageId = next++;
      if (writing) {
        check(DuveDadent.writeRPC(client, file, pages, 0, false, null) == 0);
      } else {
        check(DuveDadent.readRPC(client, file, pages, size, lastChunk, null, null, null, null, null)
              == pages.length * Page.SIZE);
      }
    }
    check(DuveDadent.closeFile(client, file) == 0);
    return size * 1e9 / (System.nanoTime() - start);
  }

  /** Each native's first measurement runs untimed once before, for the JIT to compile its loop. */
  private double callRate(String order) {
    InodeAttributes attributes = fs.open(client, path, 0, null, null);
    check(attributes != null && attributes.filePtr != 0);
    if (warmed.add(order)) callRate(order, attributes.filePtr);
    double rate = callRate(order, attributes.filePtr);
    check(DuveDadent.closeFile(client, attributes.filePtr) == 0);
    return rate;
  }

  /** Calls the native in ever larger batches until a fifth of a second has passed. */
  private double callRate(String order, long file) {
    long calls = 0;
    long elapsed;
    long start = System.nanoTime();
    for (long batch = 1; (elapsed = System.nanoTime() - start) < TIMED_NANOS; ) {
      switch (order) {
        case "door" -> adviseFile(file, batch);
        case "jni" -> getNumRAPages(batch);
        case "attributes" -> getAttrs(file, batch);
        default -> throw new IllegalArgumentException(order);
      }
      calls += batch;
      batch += batch / 2 + 1;
    }
    return calls * 1e9 / elapsed;
  }

  private void adviseFile(long file, long calls) {
    for (long i = 0; i < calls; ++i) {
      check(DuveDadent.adviseFile(client, file, ADVICE_NORMAL, 0, 0) == 0);
    }
  }

  /** Crosses JNI and reads one field of the library, with no handle and so no door. */
  private static void getNumRAPages(long calls) {
    for (long i = 0; i < calls; ++i) check(DuveDadent.getNumRAPages() >= 0);
  }

  /** Fills the attributes from the open file's inode: no round trip and no copy of data. */
  private void getAttrs(long file, long calls) {
    InodeAttributes attributes = new InodeAttributes();
    for (long i = 0; i < calls; ++i) check(DuveDadent.getAttrs(client, file, attributes) == size);
  }

  private static void check(boolean ok) {
    if (!ok) throw new IllegalStateException("a native has failed");
  }
}
