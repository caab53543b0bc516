import com.vesk.fs.jni.BuildVersion;
import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.Page;
import com.vesk.fs.jni.SecondaryFid;
import com.vesk.fs.jni.TulmClientInitParams;
import com.vesk.security.JNISecurity;
import java.util.Arrays;
import java.util.Random;
import java.util.Scanner;

/**
 * The Java half of java_pages_benchmark.cc: {@code PageTransfers CLUSTER RADI PATH FILE-SIZE
 * TRANSFER-SIZE} answers each line "write" or "read" with the bytes a second of that transfer.
 */
public final class PageTransfers {
  private final DuveDadent fs = new DuveDadent();
  private final long client;
  private final String path;
  private final long size;
  private final Page[] pages;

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
      System.out.println(transfers.rate(orders.next().equals("write")));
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

  private static void check(boolean ok) {
    if (!ok) throw new IllegalStateException("a native has failed");
  }
}
