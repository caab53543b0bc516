import static support.Check.expect;
import static support.Check.expectEq;
import static support.Check.expectThrows;
import static support.Check.expectTraced;
import static support.Errno.EACCES;
import static support.Errno.EINVAL;
import static support.Errno.IMPERSONATION_REFUSED;

import com.vesk.fs.jni.BuildVersion;
import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.ErrorValue;
import com.vesk.fs.jni.TulmClientInitParams;
import com.vesk.fs.jni.VeskUserInfo;
import com.vesk.security.UnixUserGroupHelper;
import java.lang.ref.WeakReference;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import support.Cluster;
import support.LibraryClock;
import support.Test;

/** Opening clients, and on whose behalf they act. */
final class ClientTest {
  private static final int CREATE_PROC = 11;

  private final Cluster cluster = new Cluster();
  private final long[] radis = cluster.radis();
  private final TulmClientInitParams params = new TulmClientInitParams();
  private final VeskUserInfo ann = new VeskUserInfo("ann", 5001, 61, 62);
  private final VeskUserInfo bob = new VeskUserInfo("bob", 5002, 71);
  private final int self = UnixUserGroupHelper.getUserId(System.getProperty("user.name"));

  @Test
  void anotherBuildOpensOnlyWhenAskedTo() throws Exception {
    expectEq(open(BuildVersion.VERSION, "other", true), 0);
    expectTraced("java build version " + BuildVersion.VERSION.substring(0, 10));
    expectTraced("java patch version other, native patch version");
    expectTraced("Put the Java classes built with this libDuveDadent.so on the class path");
    expectTraced("Client initialization failed.");
    expectEq(open("other", BuildVersion.ID, true), 0);
    expectEq(open(BuildVersion.VERSION, null, true), 0);
    expectTraced("Probable mismatch of java and native libraries");
    expect(open("other", null, false) != 0, "the client opens");

    expectEq(DuveDadent.OpenClient(Cluster.NAME, radis, null, false, params), 0);
    expectTraced("Client initialization failed due to mismatch of libraries.");
    cluster.tell("core-site", "fs.vesk.bailout.on.library.mismatch=False");
    expect(DuveDadent.OpenClient(Cluster.NAME, radis, null, false, params) != 0, "it opens");
  }

  @Test
  void theFirstParametersRuleTheProcess() {
    params.memPoolSize = 4000;
    DuveDadent.CloseClient(cluster.connect(params));
    int share = 4000 * Integer.parseInt(System.getenv("VESK_CLIENT_RASHARE")) / 100;
    params.memPoolSize = 8000;
    DuveDadent.CloseClient(cluster.connect(params));
    expectEq(DuveDadent.getNumRAPages(), share);
    expectEq(DuveDadent.getNumAvailRAPages(), share);

    DuveDadent.CloseClient(0);
    expectEq(DuveDadent.initSpoofedUser(null, 1, "staff", 2), 0);
    DuveDadent.cleanup();
  }

  @Test
  void aClientThatClosesOrFailsLetsGoOfItsAuthority() {
    for (long[] ips : new long[][] {radis, {}, null}) {
      String authority = new String("authority");
      WeakReference<String> watch = new WeakReference<>(authority);
      long client = DuveDadent.OpenClient2(
          Cluster.NAME, ips, authority, false, params, BuildVersion.VERSION, BuildVersion.ID, true);
      expectEq(client != 0, ips == radis);
      authority = null;
      DuveDadent.CloseClient(client);
      System.gc();
      expectEq(watch.get(), null);
    }
  }

  @Test
  void userInfoIsFilledForTheNamedUserOrTheCaller() {
    VeskUserInfo caller = new VeskUserInfo("whoever", false);
    expectEq(DuveDadent.GetUserInfo(0, caller), EINVAL);
    long client = cluster.connect();
    caller.SetUserID(-5);
    expectEq(DuveDadent.GetUserInfo(client, caller), 0);
    expectEq(caller.GetUserID(), self);

    VeskUserInfo named = new VeskUserInfo("sync", true);
    expectEq(DuveDadent.GetUserInfo(client, named), 0);
    expectEq(named.GetUserID(), UnixUserGroupHelper.getUserId("sync"));
    expectEq(named.GetGroupIDList(), UnixUserGroupHelper.getGroups("sync"));

    expectEq(DuveDadent.GetUserInfo(client, new VeskUserInfo("no such user", true)), EINVAL);
    expectEq(DuveDadent.GetUserInfo(client, new VeskUserInfo(null, true)), -1);
    expectEq(DuveDadent.GetUserInfo(client, null), -1);
  }

  @Test
  void usersAlternateOnOneThreadUntilTheGrantIsWithdrawn() throws Exception {
    Path grant = Cluster.grantImpersonation();
    long client = cluster.connect();
    expectEq(create(client, "/a", ann), 0);
    expectEq(create(client, "/b", bob), 0);
    expectEq(create(client, "/c", null), 0);
    expectEq(create(client, "/d", ann), 0);
    expectEq(create(client, "/e", new VeskUserInfo("ann", false)), 0);
    expectEq(creators(), List.of(5001, 5002, self, 5001, self));
    expectEq(cluster.requests(CREATE_PROC).get(0).message().message(5).numbers(2),
        List.of(61L, 62L));
    cluster.tell("mkdir", "/private", "uid=5001", "mode=" + 0700);
    expectEq(create(client, "/private/f", bob), EACCES);

    Files.delete(grant);
    LibraryClock.advanceSeconds(200);
    expectEq(create(client, "/f", bob), 0);
    LibraryClock.advanceSeconds(101);
    expectEq(create(client, "/g", bob), IMPERSONATION_REFUSED);
    expectTraced("User 5002 is not authorized to perform this operation");
    expectEq(cluster.exists("/g"), false);
    expectEq(create(client, "/h", bob), IMPERSONATION_REFUSED);
    expectEq(cluster.exists("/h"), false);
  }

  @Test
  void withoutAGrantAnotherUserIsRefusedAndTheProcessUserServed() throws Exception {
    long client = cluster.connect();
    expectEq(create(client, "/a", ann), IMPERSONATION_REFUSED);
    expectTraced("VESK_IMPERSONATION_ENABLED");
    expectTraced("conf/proxy/");
    expectEq(cluster.exists("/a"), false);
    expectEq(create(client, "/b", null), 0);
    expectEq(create(client, "/c", new VeskUserInfo("ann", false)), 0);
    expectEq(create(client, "/d", new VeskUserInfo("me", self)), 0);
    expectEq(creators(), List.of(self, self, self));
  }

  @Test
  void aUserWhoseIdCannotBeReadIsNotTakenForRoot() throws Exception {
    Cluster.grantImpersonation();
    long client = cluster.connect();
    expectEq(create(client, "/a", ann), 0);
    VeskUserInfo broken = new VeskUserInfo("broken", 1) {
      @Override
      public int GetUserID() {
        throw new IllegalStateException();
      }
    };
    expectThrows(IllegalStateException.class, () -> create(client, "/b", broken));
    expectEq(creators(), List.of(5001));
  }

  @Test
  void aUserClassThatLacksMembersFailsEveryLaterCall() throws Exception {
    System.loadLibrary("jni_test_natives");
    long client = cluster.connect();
    expectEq(setThreadUser(client, new Object()), -1);
    expectTraced("Unable to obtain userName field ID of the VeskUserInfo object from Java");
    expectEq(create(client, "/a", ann), 1);
    expectEq(create(client, "/a", null), 0);
  }

  /** Unlike the library's natives, it takes an object of any class. */
  private static native int setThreadUser(long client, Object userInfo);

  private long open(String version, String id, boolean bailOut) {
    return DuveDadent.OpenClient2(Cluster.NAME, radis, null, false, params, version, id, bailOut);
  }

  private static int create(long client, String path, VeskUserInfo user) {
    ErrorValue status = new ErrorValue();
    new DuveDadent()
        .create(client, path, 0, 0644, true, false, false, (short) 3, 0, false, status, user);
    return status.error;
  }

  private List<Integer> creators() {
    return cluster.requests(CREATE_PROC).stream().map(Cluster.Request::uid).toList();
  }
}
