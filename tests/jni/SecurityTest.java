import static com.vesk.security.JNISecurity.CLUSTER_KEY;
import static com.vesk.security.JNISecurity.RADI_KEY;
import static com.vesk.security.JNISecurity.SERVER_KEY;
import static java.nio.charset.StandardCharsets.US_ASCII;
import static support.Check.expect;
import static support.Check.expectEq;
import static support.Check.expectThrows;
import static support.Errno.EBADMSG;
import static support.Errno.EINVAL;
import static support.Errno.EKEYREVOKED;
import static support.Errno.ENOENT;
import static support.Errno.ETIME;

import com.vesk.fs.jni.BuildVersion;
import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.ErrorValue;
import com.vesk.fs.jni.RpcNative;
import com.vesk.fs.jni.TulmClientInitParams;
import com.vesk.security.JNISecurity;
import com.vesk.security.JNISecurity.MutableErr;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.AlgorithmParameters;
import java.security.GeneralSecurityException;
import java.security.MessageDigest;
import java.util.Arrays;
import java.util.Base64;
import java.util.HexFormat;
import java.util.List;
import java.util.Random;
import java.util.function.Function;
import javax.crypto.Cipher;
import javax.crypto.KeyGenerator;
import javax.crypto.SecretKey;
import support.Check;
import support.Child;
import support.Cluster;
import support.LibraryClock;
import support.Message;
import support.Test;

final class SecurityTest {
  private static final int IV_SIZE = 16;
  private static final int UID = 4321;
  // Fields of TicketAndKey, and of Ticket.
  private static final int SEALED_TICKET = 1;
  private static final int CREDS = 1;
  private static final int EXPIRY = 3;

  private final SecretKey jdkKey;
  private final byte[] key;
  private final long now = System.currentTimeMillis() / 1000;

  SecurityTest() throws GeneralSecurityException {
    KeyGenerator generator = KeyGenerator.getInstance("AES");
    generator.init(256);
    jdkKey = generator.generateKey();
    key = jdkKey.getEncoded();
  }

  @Test
  void blobsAreThoseOfTheJdksAesGcm() throws Exception {
    for (int size : new int[] {1, 16, 100_001}) {
      byte[] data = randomBytes(size);
      expectEq(jdkOpen(succeed(err -> JNISecurity.Encrypt(key, data, err))), data);
      byte[] blob = jdkSeal(data);
      expectEq(succeed(err -> JNISecurity.Decrypt(key, blob, err)), data);
    }
    expectEq(succeed(err -> JNISecurity.Encrypt(key, new byte[0], err)), new byte[0]);
    expectEq(succeed(err -> JNISecurity.Decrypt(key, new byte[0], err)), new byte[0]);
  }

  @Test
  void damagedBlobsAndBadKeysAreRefused() throws Exception {
    byte[] blob = jdkSeal(randomBytes(5));
    for (int i = 0; i < blob.length; ++i) {
      byte[] flipped = blob.clone();
      flipped[i] ^= 1;
      expectError(EINVAL, err -> JNISecurity.Decrypt(key, flipped, err));
      byte[] cut = Arrays.copyOf(blob, Math.max(i, 1));
      expectError(EINVAL, err -> JNISecurity.Decrypt(key, cut, err));
    }
    expectError(EINVAL, err -> JNISecurity.Encrypt(new byte[16], blob, err));
    expectError(EINVAL, err -> JNISecurity.Encrypt(null, blob, err));
    expectError(EINVAL, err -> JNISecurity.Decrypt(key, null, err));
    expectEq(JNISecurity.Decrypt(key, null, null), null);
  }

  @Test
  void digestsAndRandomness() throws Exception {
    expectEq(JNISecurity.GetHash(9, key), MessageDigest.getInstance("SHA-256").digest(key));
    byte[] block = new byte[24];
    JNISecurity.GenerateRandomBlock(block);
    ByteBuffer words = ByteBuffer.wrap(block);
    expect(words.getLong(0) != 0 && words.getLong(16) != 0, "the whole block is filled");
    expect(JNISecurity.GenerateRandomNumber() != JNISecurity.GenerateRandomNumber(), "random");
  }

  @Test
  void keyFilesAreSealedWithTheFileKey() throws Exception {
    Path conf = Files.createDirectories(Cluster.HOME.resolve("conf"));
    Files.writeString(conf.resolve("filekey"), HexFormat.of().formatHex(key));
    byte[] serverKey = randomBytes(32);
    byte[] record = new Message().add(1, serverKey).encode();
    byte[] text = succeed(err -> JNISecurity.EncodeDataForWritingToKeyFile(record, err));
    expectEq(jdkOpen(Base64.getDecoder().decode(text)), record);
    expectEq(succeed(err -> JNISecurity.DecodeDataFromKeyFile(text, err)), record);
    expectError(EINVAL, err -> JNISecurity.DecodeDataFromKeyFile(Arrays.copyOf(text, 8), err));

    expectError(ENOENT, err -> JNISecurity.GetKeyInternal(RADI_KEY, err));
    Path file = Files.write(conf.resolve("radi.key"), text);
    expectEq(JNISecurity.SetKeyFileInternal(RADI_KEY, file.toString()), 0);
    expectEq(succeed(err -> JNISecurity.GetKeyInternal(RADI_KEY, err)), serverKey);
    for (int keyType : new int[] {-1, 4}) {
      expectError(EINVAL, err -> JNISecurity.GetKeyInternal(keyType, err));
      expectEq(JNISecurity.SetKeyInternal(keyType, key), EINVAL);
    }
  }

  @Test
  void clusterOptionsCanBeReadOnceParsed() {
    expectRefusal("IsSecurityEnabled: called before Parsing Done",
        () -> JNISecurity.IsSecurityEnabled("a"));
    expectRefusal("GetClusterOption: called before Parsing Done",
        () -> JNISecurity.GetClusterOption("a", "secure"));
    expectRefusal("GetRadiHttpsPort: NULL cluster name argument",
        () -> JNISecurity.GetRadiHttpsPort(null));
    expectRefusal("SetClusterOption: NULL cluster name argument",
        () -> JNISecurity.SetClusterOption("a", "secure", null));

    expectEq(JNISecurity.IsParsingDone(), false);
    JNISecurity.SetParsingDone();
    expectEq(JNISecurity.GetRadiHttpsPort("a"), 7443);

    expectEq(JNISecurity.SetClusterOption("a", "secure", "true"), 0);
    expectEq(JNISecurity.SetClusterOption("a", "secure", "false"), EINVAL);
    expectEq(JNISecurity.SetClusterOption("b", "kerberosEnable", "true"), 0);
    expectEq(JNISecurity.SetClusterOption("c", "disableReplayDetection", "true"), 0);
    expectEq(JNISecurity.SetClusterOption("a", "radiHttpsPort", "8443"), 0);
    expectEq(JNISecurity.SetClusterOption("a", "radiPrincipal", "radi/a@REALM"), 0);

    for (String cluster : List.of("a", "b", "c")) {
      expectEq(JNISecurity.IsSecurityEnabled(cluster), cluster.equals("a"));
      expectEq(JNISecurity.IsKerberosEnabled(cluster), cluster.equals("b"));
      expectEq(JNISecurity.IsReplayDetectionDisabled(cluster), cluster.equals("c"));
    }
    expectEq(JNISecurity.GetRadiHttpsPort("a"), 8443);
    expectEq(JNISecurity.GetRadiPrincipal("a"), "radi/a@REALM");
    expectEq(JNISecurity.GetClusterOption("a", "radiHttpsPort"), "8443");
    expectEq(JNISecurity.GetClusterOption("a", "noSuchOption"), null);
  }

  @Test
  void aTicketSaysWhatItWasGivenUntilItExpires() {
    expectError(ENOENT, err -> newTicket(now + 100, false, err));
    JNISecurity.SetKeyInternal(SERVER_KEY, key);
    byte[] made = succeed(err -> newTicket(now + 100, true, err));
    Message ticket = new Message(succeed(err -> open(made, err)));
    Message creds = ticket.message(CREDS);
    expectEq(List.of(creds.number(1), creds.numbers(2), creds.text(4)),
        List.of((long) UID, List.of(50L, 60L), "ann"));
    expectEq(List.of(ticket.number(EXPIRY), ticket.number(5), ticket.number(6), ticket.number(7)),
        List.of(now + 100, 5000L, 1L, 1L));

    byte[] renewed =
        succeed(err -> JNISecurity.RenewTicketAndKeyInternal(SERVER_KEY, made, now + 900, err));
    LibraryClock.advanceSeconds(200);
    expectError(ETIME, err -> open(made, err));
    expectEq(new Message(succeed(err -> open(renewed, err))).number(EXPIRY), now + 900);

    byte[] junk = {-1};
    expectError(EBADMSG, err -> JNISecurity.RenewTicketAndKeyInternal(SERVER_KEY, junk, now, err));
    expectEq(JNISecurity.SetTicketAndKeyInternal(SERVER_KEY, "a", junk), EBADMSG);
    expectEq(JNISecurity.SetTicketAndKeyInternal(4, "a", made), EINVAL);
    expectEq(JNISecurity.SetTicketAndKeyInternal(CLUSTER_KEY, "a", made), 0);
    JNISecurity.UseClusterTicketAsServerTicketInternal();
    expectEq(
        succeed(err -> JNISecurity.GetTicketAndKeyForClusterInternal(SERVER_KEY, "a", err)), made);
  }

  @Test
  void theBlacklistRefusesEarlierExternalTickets() {
    expect(RpcNative.init(0, null) > 0, "the transport starts");
    JNISecurity.SetKeyInternal(SERVER_KEY, key);
    byte[] external = succeed(err -> newTicket(now + 1000, true, err));
    byte[] internal = succeed(err -> newTicket(now + 1000, false, err));
    int[] uids = {UID};
    long[] times = {(now + 100) * 1000};

    expectRefusal(
        "BlacklistAndCloseConnections: Number of user ids does not equal number of blacklist times "
            + "passed",
        () -> JNISecurity.BlacklistAndCloseConnections(new int[] {UID, 1}, times, false));
    expectRefusal("BlacklistAndCloseConnections: No blacklisting times specified.",
        () -> JNISecurity.BlacklistAndCloseConnections(uids, null, false));
    expectRefusal("BlacklistAndCloseConnections: No user ids to be blacklisted.",
        () -> JNISecurity.RemoveFromBlacklist(new int[0]));
    succeed(err -> open(external, err));

    JNISecurity.BlacklistAndCloseConnections(uids, times, false);
    expectError(EKEYREVOKED, err -> open(external, err));
    succeed(err -> open(internal, err));
    LibraryClock.advanceSeconds(200);
    byte[] later = succeed(err -> newTicket(now + 1000, true, err));
    succeed(err -> open(later, err));

    JNISecurity.RemoveFromBlacklist(uids);
    succeed(err -> open(external, err));
  }

  /** The whole road of a login: the server key from the RADI, a ticket, its file, and a client. */
  @Test
  void aClientAuthenticatesWithATicketFileThatJavaWrote() throws Exception {
    Cluster cluster = new Cluster("--secure");
    long radi = cluster.radis()[0];
    RpcNative.init(0, null);
    Path serverTickets = Cluster.HOME.resolve("conf/veskserverticket");
    expectEq(JNISecurity.SetTicketAndKeyFileInternal(serverTickets.toString()), 0);
    long[] bindings = {
      RpcNative.createBindingFor((int) (radi >> 32), (int) radi & 0xffff, Cluster.NAME, RADI_KEY)
    };
    expectRefusal("PopulateServerKeyAndTicket: No Bindings passed in argument",
        () -> JNISecurity.PopulateServerKeyAndTicket(new long[0], Cluster.NAME));
    expectEq(JNISecurity.PopulateServerKeyAndTicket(bindings, Cluster.NAME), 0);

    byte[] ticket = succeed(err -> newTicket(now + 1000, true, err));
    byte[] text = succeed(err -> JNISecurity.EncodeDataForWritingToKeyFile(ticket, err));
    Files.writeString(Path.of(JNISecurity.GetUserTicketAndKeyFileLocation()),
        Cluster.NAME + " " + new String(text, US_ASCII) + "\n");
    Child.jvm(TicketHolder.class, "" + radi).finish();
    expectEq(cluster.tell("stat", "/mine").get(1).subList(3, 5), List.of("" + UID, "50"));
  }

  /** Creates a file as whoever the user ticket file names. */
  static final class TicketHolder {
    public static void main(String[] args) {
      EchoServer.setSecure(true);
      long client = DuveDadent.OpenClient2(Cluster.NAME, new long[] {Long.parseLong(args[0])}, null,
          false, new TulmClientInitParams(), BuildVersion.VERSION, BuildVersion.ID, true);
      expect(client != 0, "the client opens");
      ErrorValue status = new ErrorValue();
      new DuveDadent()
          .create(client, "/mine", 0, 0644, true, false, false, (short) 3, 0, false, status, null);
      System.exit(status.error);
    }
  }

  private static byte[] newTicket(long expiry, boolean external, MutableErr err) {
    return JNISecurity.GenerateTicketAndKeyInternal(
        SERVER_KEY, "ann", UID, new int[] {50, 60}, expiry, 5000, external, true, err);
  }

  private static byte[] open(byte[] ticketAndKey, MutableErr err) {
    return JNISecurity.DecryptTicketInternal(new Message(ticketAndKey).bytes(SEALED_TICKET), err);
  }

  private byte[] jdkSeal(byte[] data) throws GeneralSecurityException, IOException {
    byte[] iv = randomBytes(IV_SIZE);
    byte[] sealed = gcm(Cipher.ENCRYPT_MODE, iv).doFinal(data);
    return ByteBuffer.allocate(IV_SIZE + sealed.length).put(iv).put(sealed).array();
  }

  private byte[] jdkOpen(byte[] blob) throws GeneralSecurityException, IOException {
    return gcm(Cipher.DECRYPT_MODE, blob).doFinal(blob, IV_SIZE, blob.length - IV_SIZE);
  }

  private Cipher gcm(int mode, byte[] iv) throws GeneralSecurityException, IOException {
    // In DER: a sequence of the IV and the length of the tag, 16 bytes.
    HexFormat hex = HexFormat.of();
    AlgorithmParameters parameters = AlgorithmParameters.getInstance("GCM");
    parameters.init(hex.parseHex("3015" + "0410" + hex.formatHex(iv, 0, IV_SIZE) + "020110"));
    Cipher cipher = Cipher.getInstance("AES/GCM/NoPadding");
    cipher.init(mode, jdkKey, parameters);
    return cipher;
  }

  private static byte[] randomBytes(int size) {
    byte[] bytes = new byte[size];
    new Random().nextBytes(bytes);
    return bytes;
  }

  private static byte[] succeed(Function<MutableErr, byte[]> call) {
    MutableErr err = new MutableErr();
    byte[] result = call.apply(err);
    expectEq(err.GetValue(), 0);
    expect(result != null, "there is a result");
    return result;
  }

  private static void expectError(int error, Function<MutableErr, byte[]> call) {
    MutableErr err = new MutableErr();
    expectEq(call.apply(err), null);
    expectEq(err.GetValue(), error);
  }

  private static void expectRefusal(String message, Check.Action call) {
    expectEq(expectThrows(IllegalArgumentException.class, call), "JNISecurity_" + message);
  }
}
