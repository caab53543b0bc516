package support;

import com.vesk.fs.jni.BuildVersion;
import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.TulmClientInitParams;
import com.vesk.security.JNISecurity;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/** A stand-in cluster in the test's installation root. See standin/cluster/README.md. */
public final class Cluster {
  public static final Path HOME = Path.of(System.getenv("VESK_HOME"));
  public static final String NAME = "c1";
  public static final String AUTHORITY = "authority-of-the-client";
  public static final int FILE_SERVER = 28;

  private static final Pattern ESCAPE = Pattern.compile("\\\\x(..)");

  private final String name;

  /** The options are those of standin-cluster, such as "--secure" and "--remote". */
  public Cluster(String... options) {
    this(NAME, options);
  }

  /** Another cluster beside the first, in the same installation root. */
  public static Cluster named(String name, String... options) {
    return new Cluster(name, options);
  }

  private Cluster(String name, String[] options) {
    this.name = name;
    List<String> command = command("--record");
    command.addAll(List.of(options));
    try {
      Check.expectEq(new Child(command).readLine(), "ready");
    } catch (IOException error) {
      throw new UncheckedIOException(error);
    }
    // The Java side reads the cluster list, and tells the library what it says.
    JNISecurity.SetClusterOption(name, "secure", "" + command.contains("--secure"));
    JNISecurity.SetParsingDone();
  }

  /**
   * Gives a command, whose words may be byte arrays. Returns the rows of the answer, in which each
   * character stands for one byte.
   */
  public List<List<String>> tell(Object... words) {
    List<String> command = command("--tell");
    for (Object word : words) command.add(word instanceof byte[] b ? escape(b) : word.toString());
    return new Child(command).finish().stream()
        .map(line -> Arrays.stream(line.split("\t", -1)).map(Cluster::unescape).toList())
        .toList();
  }

  /** The address words of the RADIs. */
  public long[] radis() {
    return tell("servers").stream()
        .filter(row -> row.get(0).startsWith("radi"))
        .mapToLong(row -> Long.parseUnsignedLong(row.get(1)))
        .toArray();
  }

  public long connect() {
    return connect(new TulmClientInitParams());
  }

  public long connect(TulmClientInitParams params) {
    long client = DuveDadent.OpenClient2(
        name, radis(), AUTHORITY, false, params, BuildVersion.VERSION, BuildVersion.ID, true);
    Check.expect(client != 0, "the client opens");
    return client;
  }

  /** Lets clients that are opened from now on act for other users. Only root can grant that. */
  public static Path grantImpersonation() throws IOException {
    Check.skipUnless(System.getProperty("user.name").equals("root"), "root");
    Path proxies = Files.createDirectories(HOME.resolve("conf/proxy"));
    Files.setPosixFilePermissions(proxies, PosixFilePermissions.fromString("rwxr-xr-x"));
    return Files.createFile(proxies.resolve("root"));
  }

  public boolean exists(String path) {
    return !tell("stat", path).isEmpty();
  }

  /** The container, the inode number and the uniquifier. */
  public int[] fidOf(String path) {
    return tell("stat", path).get(0).stream().mapToInt(Integer::parseUnsignedInt).toArray();
  }

  public String fidTextOf(String path) {
    return String.join(".", tell("stat", path).get(0));
  }

  public byte[] read(String path) {
    return tell("read", path).get(0).get(0).getBytes(StandardCharsets.ISO_8859_1);
  }

  /** The next requests of a file-server procedure are answered with the status. */
  public void failNext(int procedure, int status, int count) {
    tell("fault", "fail", "all", FILE_SERVER, procedure, count, 0, status);
  }

  /** The next request of a file-server procedure is carried out, but its reply is lost. */
  public void dropNextReply(int procedure) {
    tell("fault", "drop", "all", FILE_SERVER, procedure);
  }

  /** A request that a file server has seen. The uid is -1 if it was not carried out. */
  public record Request(int uid, Message message) {}

  public List<Request> requests(int procedure) {
    return tell("requests", "all", FILE_SERVER, procedure).stream()
        .map(row -> new Request(
            (int) Long.parseLong(row.get(3)),
            new Message(row.get(7).getBytes(StandardCharsets.ISO_8859_1))))
        .toList();
  }

  // ---- The table server. ----

  public static final int TABLE_SERVER = 35;

  /** The messages of the requests of a table-server procedure, 0 for any, oldest first. */
  public List<Message> tableRequests(int procedure) {
    return tell("requests", "all", TABLE_SERVER, procedure).stream()
        .map(row -> new Message(row.get(7).getBytes(StandardCharsets.ISO_8859_1)))
        .toList();
  }

  /** The next request of a table-server procedure gets the reply, and has no effect. */
  public void answerNextTableCall(int procedure, Message reply) {
    tell("fault", "answer", "all", TABLE_SERVER, procedure, 1, 0, reply.encode());
  }

  public void failNextTableCall(int procedure, int status) {
    tell("fault", "fail", "all", TABLE_SERVER, procedure, 1, 0, status);
  }

  private List<String> command(String option) {
    return new ArrayList<>(
        List.of(System.getenv("VESK_STANDIN"), "--home", HOME.toString(), "--name", name, option));
  }

  private static String escape(byte[] bytes) {
    return HexFormat.of().withPrefix("\\x").formatHex(bytes);
  }

  private static String unescape(String word) {
    return ESCAPE.matcher(word).replaceAll(
        escape -> Matcher.quoteReplacement("" + (char) Integer.parseInt(escape.group(1), 16)));
  }
}
