import com.vesk.fs.jni.RpcNative;
import com.vesk.security.JNISecurity;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import support.Cluster;
import support.Message;

/** An RPC program in Java. {@code EchoServer SECURE} serves it and prints its port. */
final class EchoServer {
  static final int PROGRAM = 77;
  static final int ECHO = 1;
  static final int REJECT = 2;
  static final int DESCRIBE_CALLER = 3;
  static final int ALLOW_IMPERSONATION = 4;

  public static void main(String[] args) {
    setSecure(Boolean.parseBoolean(args[0]));
    for (int keyType : new int[] {JNISecurity.SERVER_KEY, JNISecurity.CLUSTER_KEY}) {
      JNISecurity.SetKeyInternal(keyType, key(keyType));
    }
    System.out.println(RpcNative.initAndExport(0, Cluster.NAME, new int[] {PROGRAM}));
    new Thread(EchoServer::serve).start();
    serve();
  }

  static void setSecure(boolean secure) {
    JNISecurity.SetClusterOption(Cluster.NAME, "secure", "" + secure);
    JNISecurity.SetParsingDone();
  }

  static byte[] key(int keyType) {
    byte[] key = new byte[32];
    Arrays.fill(key, (byte) keyType);
    return key;
  }

  static void serve() {
    RpcNative.CallContext call = new RpcNative.CallContext();
    while (true) {
      byte[] request = RpcNative.waitForRequest(call);
      if (call.procedureId == ALLOW_IMPERSONATION) RpcNative.setAllowImpersonation(call.binding);
      switch (call.procedureId) {
        case ECHO, ALLOW_IMPERSONATION -> RpcNative.sendReply(call.binding, call.context, request);
        case DESCRIBE_CALLER -> RpcNative.sendReply(call.binding, call.context, describe(call));
        default -> RpcNative.rejectCall(call.binding, call.context);
      }
    }
  }

  private static byte[] describe(RpcNative.CallContext call) {
    String text = "program " + call.programId;
    if (call.peerIpPort != RpcNative.getIpPortFromBinding(call.binding)) text += ", wrong peer";
    if (call.credsArray != null) text += ", uid " + new Message(call.credsArray).number(1);
    if (call.allowsImpersonation) text += ", may impersonate";
    if (call.isCrossClusterCall) text += ", cross-cluster";
    if (call.isLocal) text += ", local";
    return text.getBytes(StandardCharsets.UTF_8);
  }
}
