import com.vesk.fs.jni.BuildVersion;
import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.ErrorValue;
import com.vesk.fs.jni.InodeAttributes;
import com.vesk.fs.jni.JNIFileStatus;
import com.vesk.fs.jni.Page;
import com.vesk.fs.jni.TulmClientInitParams;
import com.vesk.security.JNISecurity;
import java.io.IOException;
import java.net.InetAddress;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.Scanner;
import java.util.stream.LongStream;

/**
 * Writes a file, lists its directory and reads the file back, in the first cluster of
 * $VESK_HOME/conf/vesk-clusters.conf. In build/release:
 *
 * <pre>
 * bin/standin-cluster --home /tmp/vesk -- java -Djava.library.path=lib \
 *     -cp java/vesk_java/classes:java/example_java/classes Files
 * </pre>
 */
public final class Files {
  private static final String DIRECTORY = "/demo";
  private static final String PATH = DIRECTORY + "/greeting.txt";

  private final DuveDadent fs = new DuveDadent();
  private final long client;

  private Files(long client) {
    this.client = client;
  }

  public static void main(String[] args) throws IOException {
    long client = connect();
    try {
      Files files = new Files(client);
      files.write("Hello, cluster!");
      files.list();
      System.out.println(files.read());
    } finally {
      DuveDadent.CloseClient(client);
    }
  }

  /**
   * A client of the first cluster of the list, for Tables too. A line of the cluster list reads
   * "NAME OPTION=VALUE... HOST:PORT...".
   */
  static long connect() throws IOException {
    String[] words;
    Path clusterList = Path.of(System.getenv("VESK_HOME"), "conf/vesk-clusters.conf");
    try (Scanner list = new Scanner(clusterList)) {
      words = list.nextLine().trim().split("\\s+");
    }
    LongStream.Builder radis = LongStream.builder();
    for (int i = 1; i < words.length; ++i) {
      String[] parts = words[i].split("[=:]");
      if (words[i].contains("=")) {
        JNISecurity.SetClusterOption(words[0], parts[0], parts[1]);
      } else {
        long ip = ByteBuffer.wrap(InetAddress.getByName(parts[0]).getAddress()).getInt();
        radis.add(ip << 32 | Integer.parseInt(parts[1]));
      }
    }
    JNISecurity.SetParsingDone();

    long client = DuveDadent.OpenClient2(
        words[0], radis.build().toArray(), null, false, new TulmClientInitParams(),
        BuildVersion.VERSION, BuildVersion.ID, true);
    if (client == 0) {
      throw new IOException("Cannot connect to " + words[0] + ": the lines above say why");
    }
    return client;
  }

  private void write(String text) throws IOException {
    ErrorValue status = new ErrorValue();
    long file = fs.create(
        client, PATH, 0, 0755, true, /* append= */ false, /* overwrite= */ true, (short) 3, 0,
        /* createParent= */ true, status, null);
    if (file == 0) check("create", status.error);

    try (Page page = new Page(0, /* wantShm= */ true, /* forReadAhead= */ false)) {
      page.validLen = page.bbuf.put(text.getBytes(StandardCharsets.UTF_8)).position();
      check("write", DuveDadent.writeRPC(client, file, new Page[] {page}, 0, false, null));
    } finally {
      check("close", DuveDadent.closeFile(client, file)); // The data is on the servers after this.
    }
  }

  private void list() throws IOException {
    ErrorValue status = new ErrorValue();
    JNIFileStatus[] entries =
        fs.readdirplus(client, DIRECTORY, false, false, false, null, status, null);
    check("list", status.error);
    for (JNIFileStatus entry : entries) {
      System.out.printf("%-30s %d bytes%n", entry.path(), entry.length());
    }
  }

  private String read() throws IOException {
    ErrorValue status = new ErrorValue();
    InodeAttributes file = fs.open(client, PATH, 0, status, null);
    check("open", status.error);

    try (Page page = new Page(0, /* wantShm= */ true, /* forReadAhead= */ false)) {
      int result = DuveDadent.readRPC(
          client, file.filePtr, new Page[] {page}, 0, null, null, null, null, null, null);
      if (result == DuveDadent.READ_FAILED) throw new IOException("read failed");
      int length = result < 0 ? ~result : result; // The complement marks the end of the file.
      return StandardCharsets.UTF_8.decode(page.bbuf.limit(length)).toString();
    } finally {
      DuveDadent.closeFile(client, file.filePtr);
    }
  }

  private static void check(String what, int error) throws IOException {
    if (error != 0) throw new IOException(what + " failed with the error " + Math.abs(error));
  }
}
