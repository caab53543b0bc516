import static support.Check.expectEq;
import static support.Check.expectTraced;
import static support.Errno.EINVAL;
import static support.Errno.EIO;
import static support.Errno.ENODATA;
import static support.Errno.ENOENT;
import static support.Errno.ENOSYS;

import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.Page;
import java.util.List;
import support.ClientFixture;
import support.Message;
import support.Test;

/** Extended attributes and access-control expressions. */
final class XAttrTest extends ClientFixture {
  private static final int SET_XATTR_PROC = 148;
  private static final int REMOVE_XATTR_PROC = 151;
  private static final int NO_INHERIT = 2;
  private static final int PRESERVE_MODE_BITS = 3;
  private static final byte[] VALUE = {0, 1, -1};

  XAttrTest() {
    cluster.tell("write", "/file", "");
  }

  @Test
  void anAttributeIsSetListedAndRemoved() {
    expectEq(set("user.a", VALUE), 0);
    cluster.tell("remove", "/file"); // The cached path turns stale.
    cluster.tell("write", "/file", "");
    expectEq(set("user.b", VALUE), 0);
    expectEq(new Message(get("user.b")).bytes(2), VALUE);
    expectEq(new Message(fs.listxattr(client, "/file", fresh(), null)).text(2), "user.b");
    expectEq(remove("user.b"), 0);
    expectEq(cluster.tell("xattrs", "/file"), List.of());

    for (String name : new String[] {"ace", "other.a", null}) {
      expectEq(set(name, VALUE), EINVAL);
      expectEq(remove(name), EINVAL);
      expectEq(status.error, EINVAL);
    }
    expectEq(set("user.a", null), EINVAL);
    expectEq(status.error, EINVAL);
    expectFailed(fs.listxattr(client, null, fresh(), null), EINVAL);
    expectFailed(fs.listxattr(client, "", fresh(), null), EINVAL);
  }

  @Test
  void aMissingAttributeLeavesOpenHandlesAlone() {
    long file = openHandle("/file");
    expectFailed(get("user.none"), ENODATA);
    expectFailed(fs.getace(client, "/file", fresh(), null), ENOENT);
    cluster.failNext(REMOVE_XATTR_PROC, ENOENT, 2);
    expectEq(remove("user.none"), ENOENT);
    expectEq(fs.delace(client, "/file", fresh(), null), ENOENT);
    expectEq(setAces(aces("1=R"), false), 0);
    Page[] pages = {new Page(0, false, false)};
    expectEq(DuveDadent.writeRPC(client, file, pages, 0, true, null), 0);
  }

  @Test
  void acesAreMergedInTheStoredOrder() {
    Message first = aces("23=L1 1=R0 1=R1").add(NO_INHERIT, 1).add(PRESERVE_MODE_BITS, 1);
    expectEq(setAces(first, false), 0);
    expectStored(aces("1=R1 23=L1").add(NO_INHERIT, 1).add(PRESERVE_MODE_BITS, 1));
    expectEq(setAces(aces("2=W2 1=R2"), false), 0);
    expectStored(aces("1=R2 2=W2 23=L1").add(NO_INHERIT, 1));
    expectEq(setAces(aces("3=old ".repeat(200) + "20=D 3=X").add(NO_INHERIT, 0), false), 0);
    expectStored(aces("1=R2 2=W2 3=X 20=D 23=L1").add(NO_INHERIT, 0));
    expectEq(setAces(aces("22=C 21=A"), true), 0);
    expectStored(aces("21=A 22=C"));
    expectEq(fs.delace(client, "/file", fresh(), null), 0);
    expectEq(cluster.tell("xattrs", "/file"), List.of());
  }

  @Test
  void setaceSendsItsHintAndReportsItsFailures() throws Exception {
    byte[] aces = aces("1=R").encode();
    cluster.tell("mkdir", "/hint");
    expectEq(fs.setace(client, "/file", aces, true, "/hint", fresh(), null), 0);
    Message hint = cluster.requests(SET_XATTR_PROC).get(0).message().message(7);
    expectEq(hint.number(2), cluster.fidOf("/hint")[1]);

    expectEq(fs.setace(client, "/file", aces, true, "/none", fresh(), null), ENOENT);
    expectEq(fs.setace(client, "/file", aces, true, "", fresh(), null), EINVAL);
    expectEq(fs.setace(client, "/file", new byte[] {-1}, true, null, fresh(), null), EINVAL);
    cluster.failNext(SET_XATTR_PROC, ENOSYS, 1);
    expectEq(setAces(aces("1=R"), true), ENOSYS);
    expectTraced("Please enable RADI feature - \"vkfs.feature.fileace.support\"");
    cluster.tell("set-xattr", "/file", "ace", new byte[] {-1});
    expectEq(setAces(aces("1=R"), false), EIO);
  }

  private int set(String name, byte[] value) {
    return fs.setxattr(client, "/file", name, value, fresh(), null);
  }

  private byte[] get(String name) {
    return fs.getxattr(client, "/file", name, fresh(), null);
  }

  private int remove(String name) {
    return fs.removexattr(client, "/file", name, fresh(), null);
  }

  private int setAces(Message aces, boolean isSet) {
    return fs.setace(client, "/file", aces.encode(), isSet, null, fresh(), null);
  }

  private void expectStored(Message aces) {
    expectEq(new Message(fs.getace(client, "/file", fresh(), null)).bytes(2), aces.encode());
  }

  /** Each word is "type=expression". */
  private static Message aces(String words) {
    Message list = new Message();
    for (String word : words.split(" ")) {
      String[] ace = word.split("=");
      list.add(1, new Message().add(1, Long.parseLong(ace[0])).add(2, ace[1]));
    }
    return list;
  }
}
