import static support.Check.expect;
import static support.Check.expectEq;
import static support.Errno.CROSS_CLUSTER_SYMLINK;
import static support.Errno.EEXIST;
import static support.Errno.EINVAL;
import static support.Errno.EISDIR;
import static support.Errno.ENAMETOOLONG;
import static support.Errno.ENOENT;
import static support.Errno.ENOTDIR;
import static support.Errno.ESTALE;

import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.JNIFileStatus;
import com.vesk.fs.jni.Page;
import com.vesk.fs.jni.VeskUserInfo;
import java.util.Arrays;
import java.util.List;
import java.util.function.Consumer;
import support.ClientFixture;
import support.Cluster;
import support.Test;

/** Directories, links, renames and listings, all by path. */
final class NamesTest extends ClientFixture {
  private static final int RENAME_PROC = 15;
  private static final int READLINK_PROC = 17;

  @Test
  void mkdirsMakesWhatIsMissing() {
    expectEq(mkdirs("/a/b//"), 0);
    expectEq(status.fid, cluster.fidTextOf("/a/b"));
    expectEq(mkdirs("/"), 0);
    expectEq(fs.mkdirs(client, "/x/y", 0, 0755, true, 0, fresh(), false, false, null), ENOENT);
    expectEq(status.fid, null);
    expectEq(mkdirs("/a".repeat(2048)), ENAMETOOLONG);
    for (String path : Arrays.asList("", null)) expectEq(mkdirs(path), EINVAL);
  }

  @Test
  void aReplacedParentIsLookedUpAgain() {
    List<Consumer<String>> makers = List.of(
        this::mkdirs,
        path -> symlink("target", path),
        path -> {
          cluster.tell("write", "/source", "");
          rename("/source", path);
        });
    for (Consumer<String> make : makers) {
      expectEq(mkdirs("/parent"), 0);
      cluster.tell("remove", "/parent");
      cluster.tell("mkdir", "/parent");
      make.accept("/parent/child");
      expectEq(status.error, 0);
      cluster.tell("remove", "/parent/child");
    }
  }

  @Test
  void aLinkToAnotherClusterGivesTheWholeTrail() {
    cluster.tell("symlink", "/away", "/vesk/c2/there");
    List<Consumer<String>> calls = List.of(
        this::mkdirs,
        path -> symlink("target", path),
        path -> rename(path, "/new"),
        path -> fs.createHardlink(client, path, "/new", fresh(), null),
        path -> fs.readlink(client, path, fresh()),
        this::list,
        path -> fs.getuserpermission(client, path, 1, fresh(), null),
        path -> fs.getBlockInfo(client, path, 0, 1, false, false, fresh()),
        path -> fs.setxattr(client, path, "user.a", new byte[1], fresh(), null),
        path -> fs.getace(client, path, fresh(), null),
        path -> fs.scanKV(client, path, null, null, 0, fresh()));
    for (Consumer<String> call : calls) {
      for (String rest : List.of("/name", "/dir/name")) {
        call.accept("/away" + rest);
        expectEq(status.error, CROSS_CLUSTER_SYMLINK);
        expectEq(status.trailpath, "/vesk/c2/there" + rest);
      }
    }
    expectEq(mkdirs("/away"), CROSS_CLUSTER_SYMLINK);
    expectEq(status.trailpath, "/vesk/c2/there");
  }

  @Test
  void renameMovesIntoADirectoryOrToANewName() {
    cluster.tell("write", "/a/file", "");
    cluster.tell("mkdir", "/b");
    cluster.tell("symlink", "/to-b", "/b");
    String fid = cluster.fidTextOf("/a/file");
    expectEq(rename("/a/file", "/b"), 0);
    expectEq(rename("/to-b/file", "/to-b/renamed"), 0);
    expectEq(cluster.fidTextOf("/b/renamed"), fid);
    expectFailed(fs.getattr(client, "/a/file", false, null, fresh(), null), ENOENT);

    expectEq(rename("/a/file", "/b/renamed"), ENOENT);
    expectEq(rename("/a", ""), EINVAL);
    expectEq(rename(null, "/c"), -1);
    expectEq(status.error, 1);
  }

  @Test
  void aRenameWhoseReplyIsLostSucceeds() {
    cluster.tell("write", "/file", "");
    cluster.tell("mkdir", "/dir");
    long file = openHandle("/file");
    for (String[] move : new String[][] {{"/file", "/new"}, {"/new", "/dir"}, {"/dir", "/last"}}) {
      cluster.dropNextReply(RENAME_PROC);
      expectEq(rename(move[0], move[1]), 0);
      expectEq(status.error, 0);
    }
    Page[] pages = {new Page(0, false, false)};
    expectEq(DuveDadent.writeRPC(client, file, pages, 0, true, null), 0);
    expectEq(cluster.read("/last/new").length, Page.SIZE);

    cluster.failNext(RENAME_PROC, ESTALE, 2);
    expectEq(rename("/last", "/never"), ESTALE);
  }

  @Test
  void hardLinks() {
    cluster.tell("write", "/a/file", "");
    cluster.tell("mkdir", "/b");
    record Case(String src, String dst, int error) {}
    for (Case c : List.of(
        new Case("/a/file", "/b", 0), new Case("/a/file", "/b/other", 0),
        new Case("/a", "/c", EISDIR), new Case("/a/file", "/b/file", EEXIST),
        new Case("/a/file", "/b/file/x", ENOTDIR), new Case("/a/file", "/none/x", ENOENT),
        new Case("", "/c", EINVAL), new Case("/a/file", null, 1))) {
      fs.createHardlink(client, c.src, c.dst, fresh(), null);
      expectEq(new Case(c.src, c.dst, status.error), c);
    }
    expectEq(cluster.fidOf("/b/file"), cluster.fidOf("/a/file"));
    expectEq(cluster.fidOf("/b/other"), cluster.fidOf("/a/file"));
  }

  @Test
  void symbolicLinks() {
    symlink("../target", "/new/link");
    expectEq(fs.readlink(client, "/new/link", fresh()), "../target");
    symlink("other", "/new/link");
    expectEq(status.error, EEXIST);
    expectFailed(fs.readlink(client, "/new", fresh()), EINVAL);
    expectFailed(fs.readlink(client, null, fresh()), EINVAL);

    for (String dir : List.of("/new", "/new/", "/.vesk::fid::" + cluster.fidTextOf("/new"))) {
      JNIFileStatus link = list(dir)[0];
      expectEq(link.path(), dir + (dir.endsWith("/") ? "link" : "/link"));
      expectEq(link.symlink(), "../target");
    }
    cluster.failNext(READLINK_PROC, EINVAL, 1);
    expectEq(list("/new")[0].symlink(), null);
  }

  @Test
  void aListingOfTenThousandEntries() {
    cluster.tell("files", "/big", 10_000, "f");
    JNIFileStatus[] entries =
        fs.readdirplus(client, "/big", false, true, false, "auth", fresh(), null);
    expectEq(entries.length, 10_000);
    for (int i = 0; i < entries.length; ++i) expectEq(entries[i].path(), "/vesk/c1//big/f" + i);
    expectEq(entries[9_999].authority(), "auth");
    expectEq(entries[9_999].cinum(), cluster.fidOf("/big/f9999")[1]);
  }

  @Test
  void listingsAtTheEdges() {
    cluster.tell("make-volume", "v", "mount-at=/v");
    expectEq(list("/")[0].path(), "/v");
    expect(list("/")[0].isDirectory(), "a volume looks like its root");
    JNIFileStatus link = fs.readdirplus(client, "/", true, false, false, null, fresh(), null)[0];
    expectEq(link.volumeName(), "v");
    expectEq(list("/v").length, 0);
    expectFailed(list("/none"), ENOENT);
    expectFailed(list(null), EINVAL);

    String deep = ("/" + "d".repeat(199)).repeat(20);
    String overlong = deep + "/" + "f".repeat(200);
    cluster.tell("write", overlong, "");
    expectEq(list(deep)[0].path(), overlong);
  }

  @Test
  void permissionsAreThoseOfTheUser() throws Exception {
    Cluster.grantImpersonation();
    long proxy = cluster.connect();
    VeskUserInfo ann = new VeskUserInfo("ann", 5001, 61);
    cluster.tell("write", "/file", "", "mode=" + 0644);
    int read = 1;
    int modify = 4;
    expectEq(fs.getuserpermission(proxy, "/file", read | modify, fresh(), ann), read);
    expectEq(fs.getuserpermission(proxy, "/file", read | modify, fresh(), null), read | modify);
    expectEq(fs.getuserpermission(proxy, "", read, fresh(), ann), 0);
    expectEq(status.error, EINVAL);
    expectEq(fs.getuserpermission(proxy, null, read, fresh(), ann), -1);
    expectEq(status.error, EINVAL);
  }

  private int mkdirs(String path) {
    return fs.mkdirs(client, path, 0, 0755, true, 0, fresh(), true, true, null);
  }

  private int rename(String src, String dst) {
    return fs.rename(client, src, dst, fresh(), null);
  }

  private void symlink(String target, String link) {
    fs.createSymlink(client, target, link, true, 0, 0755, 0, fresh(), null);
  }

  private JNIFileStatus[] list(String path) {
    return fs.readdirplus(client, path, false, false, false, null, fresh(), null);
  }
}
