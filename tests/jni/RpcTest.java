import static com.vesk.security.JNISecurity.CLUSTER_KEY;
import static com.vesk.security.JNISecurity.SERVER_KEY;
import static support.Check.expect;
import static support.Check.expectEq;
import static support.Check.expectThrows;

import com.vesk.fs.jni.RpcNative;
import com.vesk.security.JNISecurity;
import com.vesk.security.VeskSecurityException;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.util.Random;
import java.util.stream.IntStream;
import support.Child;
import support.Cluster;
import support.Test;

final class RpcTest {
  private static final int LOOPBACK = 0x7f000001;
  private static final int UID = 4321;

  private int port;

  @Test
  void aSecondJvmAnswersAndRejects() throws Exception {
    long binding = bindToNewServer(false, SERVER_KEY);
    int[] ips = {LOOPBACK};
    expectEq(RpcNative.createBindingForIps(ips, port, Cluster.NAME, SERVER_KEY), binding);
    expectEq(RpcNative.getIpPortFromBinding(binding), (long) LOOPBACK << 32 | port);
    for (int size : new int[] {1, 300, 100_000}) expectEcho(binding, size);
    expectEq(describeCaller(binding), "program 77, may impersonate");

    byte[] request = {1};
    expectEq(send(binding, EchoServer.REJECT, request), null);
    expectEq(RpcNative.sendRequest(binding, EchoServer.PROGRAM + 1, 1, request), null);
    expectEq(send(binding, EchoServer.ECHO, new byte[0]), null);
    expectEq(send(binding, EchoServer.ECHO, null), null);

    // Made twice, the binding lives until its second close; then it is refused.
    RpcNative.closeBinding(binding);
    RpcNative.doNotTimeout(binding);
    expectEcho(binding, 10);
    RpcNative.closeBinding(binding);
    expectEq(RpcNative.getIpPortFromBinding(binding), 0L);
    expectEq(send(binding, EchoServer.ECHO, request), null);
    RpcNative.closeBinding(binding);
  }

  @Test
  void eachOfManyThreadsGetsItsOwnReplies() throws Exception {
    long binding = bindToNewServer(false, SERVER_KEY);
    IntStream.rangeClosed(1, 2000).parallel().forEach(size -> expectEcho(binding, size));
  }

  @Test
  void aProcessCallsItsOwnProgram() throws Exception {
    RpcNative.init(port, null);
    RpcNative.registerProgramId(EchoServer.PROGRAM);
    new Thread(EchoServer::serve).start();
    // The process knows itself by the port that it asked for, even if that was 0.
    int[] ips = {LOOPBACK};
    long binding = RpcNative.createBindingForIpsWithSrcPort(ips, port, port, null, SERVER_KEY);
    expectEcho(binding, 1000);
    expect(describeCaller(binding).endsWith(", local"), "the call is local");

    expectEq(RpcNative.createBindingForIps(new int[0], port, null, SERVER_KEY), 0);
    expectEq(RpcNative.createBindingForIpsWithSrcPort(null, port, port, null, SERVER_KEY), 0);
  }

  @Test
  void aContextThatLacksFieldsIsRefusedEveryTime() {
    for (int i = 0; i < 2; ++i) {
      expectThrows(NoSuchFieldError.class, () -> RpcNative.waitForRequest(new Object()));
    }
  }

  @Test
  void aSecureServerDemandsATicketThatItCanOpen() throws Exception {
    long binding = bindToNewServer(true, SERVER_KEY);
    String advice = "127.0.0.1:" + port + ". Retry after obtaining a new ticket using vesklogin";
    expectEq(
        expectThrows(VeskSecurityException.class, () -> describeCaller(binding)),
        "You do not have a ticket to communicate with " + advice);

    holdTicket(SERVER_KEY, new byte[32]);
    expectEq(
        expectThrows(VeskSecurityException.class, () -> describeCaller(binding)),
        "Unable to communicate with " + advice);
  }

  @Test
  void aSecureServerLearnsTheCallerFromItsTicket() throws Exception {
    long binding = bindToNewServer(true, SERVER_KEY);
    holdTicket(SERVER_KEY, EchoServer.key(SERVER_KEY));
    expectEq(describeCaller(binding), "program 77, uid 4321");
    expectEcho(binding, 100_000);
    send(binding, EchoServer.ALLOW_IMPERSONATION, new byte[1]);
    expectEq(describeCaller(binding), "program 77, uid 4321, may impersonate");
  }

  @Test
  void aClusterTicketMarksTheCallAsCrossCluster() throws Exception {
    long binding = bindToNewServer(true, CLUSTER_KEY);
    holdTicket(CLUSTER_KEY, EchoServer.key(CLUSTER_KEY));
    expectEq(describeCaller(binding), "program 77, uid 4321, may impersonate, cross-cluster");
  }

  private long bindToNewServer(boolean secure, int keyType) throws IOException {
    port = Integer.parseInt(Child.jvm(EchoServer.class, "" + secure).readLine());
    EchoServer.setSecure(secure);
    expect(RpcNative.init(0, null) > 0, "the transport starts");
    return RpcNative.createBindingFor(LOOPBACK, port, Cluster.NAME, keyType);
  }

  private static void holdTicket(int keyType, byte[] key) {
    byte[] ticket = JNISecurity.GenerateTicketAndKeyUsingServerKeyInternal(
        keyType, key, null, UID, new int[] {UID}, Integer.MAX_VALUE * 2L, 0, false, null);
    expectEq(JNISecurity.SetTicketAndKeyInternal(keyType, Cluster.NAME, ticket), 0);
  }

  private static byte[] send(long binding, int procedure, byte[] request) throws IOException {
    return RpcNative.sendRequest(binding, EchoServer.PROGRAM, procedure, request);
  }

  private static String describeCaller(long binding) throws IOException {
    byte[] reply = send(binding, EchoServer.DESCRIBE_CALLER, new byte[1]);
    return reply == null ? "no reply" : new String(reply, StandardCharsets.UTF_8);
  }

  private static void expectEcho(long binding, int size) {
    byte[] request = new byte[size];
    new Random(size).nextBytes(request);
    try {
      expectEq(send(binding, EchoServer.ECHO, request), request);
    } catch (IOException error) {
      throw new UncheckedIOException(error);
    }
  }
}
