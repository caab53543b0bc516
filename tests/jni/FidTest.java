import static support.Check.expect;
import static support.Check.expectEq;
import static support.Errno.EEXIST;
import static support.Errno.EINVAL;
import static support.Errno.ENOENT;
import static support.Errno.ENOTDIR;

import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.InodeAttributes;
import com.vesk.fs.jni.Page;
import java.util.List;
import support.ClientFixture;
import support.Test;

/** Working from a file id. */
final class FidTest extends ClientFixture {
  /** What becomes of a path below the parent. */
  private record Case(String path, int error) {}

  private final String parent;

  FidTest() {
    cluster.tell("write", "/p/file", "text");
    cluster.tell("symlink", "/p/link", "/p/file");
    parent = cluster.fidTextOf("/p");
  }

  @Test
  void createFidMakesTheDirectoriesOnItsWay() {
    for (Case c : List.of(
        new Case("top", 0), new Case("a/b/c", 0), new Case("a/b/d", 0), new Case("new/", 0),
        new Case("new/", EEXIST), new Case("file", EEXIST), new Case("file/x", ENOTDIR),
        new Case("a/b/c/d/e", ENOTDIR), new Case("", EINVAL), new Case(null, EINVAL))) {
      long file = fs.createFid(client, parent, c.path, 0, 0755, 0, fresh(), null);
      expectEq(new Case(c.path, status.error), c);
      expectEq(file != 0, c.error == 0 && !c.path.endsWith("/"));
      if (c.error == 0) expect(cluster.exists("/p/" + c.path), c.path + " exists");
    }
    expectEq(cluster.tell("list", "/p"), List.of(List.of("file", "link", "top", "a", "new")));
  }

  @Test
  void mkdirsFidGivesTheLastDirectory() {
    for (Case c : List.of(
        new Case("x/y", 0), new Case("x/y", 0), new Case("x/z/", 0), new Case("file", EEXIST),
        new Case("link", EEXIST), new Case("file/x", ENOTDIR), new Case("", EINVAL))) {
      String fid = fs.mkdirsFid(client, parent, c.path, 0, 0755, true, 0, fresh(), null);
      expectEq(new Case(c.path, status.error), c);
      expectEq(fid, c.error == 0 ? cluster.fidTextOf("/p/" + c.path) : null);
    }
    expectFailed(fs.mkdirsFid(client, "1.2", "x", 0, 0755, true, 0, fresh(), null), EINVAL);
  }

  @Test
  void removeFidRemovesATreeOrEmptiesTheParent() {
    cluster.tell("write", "/p/tree/deep/file", "");
    expectEq(fs.removeFid(client, parent, "", fresh(), null), EINVAL);
    expectEq(fs.removeFid(client, parent, "tree", fresh(), null), 0);
    expect(!cluster.exists("/p/tree") && cluster.exists("/p/file"), "only the tree is gone");
    expectEq(fs.removeFid(client, parent, "tree", fresh(), null), ENOENT);
    expectEq(fs.removeFid(client, parent, null, fresh(), null), 0);
    expect(cluster.exists("/p") && !cluster.exists("/p/file"), "the parent is empty");
  }

  @Test
  void aFileIsOpenedByItsParentOrFromWhatTheCallerKnows() {
    int[] fid = cluster.fidOf("/p/file");
    long[] servers = DuveDadent.getFidServers(client, fid[0]);
    InodeAttributes found = fs.openFid(client, parent, "file", servers, fresh(), null);
    expectEq(new int[] {found.cid, found.cinum, found.uniq}, fid);
    expectEq(found.filesize, 4);
    expectFailed(fs.openFid(client, parent, "link", null, fresh(), null), EINVAL);
    expectFailed(fs.openFid(client, parent, "none", null, fresh(), null), ENOENT);

    long other = cluster.connect();
    String text = cluster.fidTextOf("/p/file");
    cluster.tell("forget-requests");
    long file =
        fs.openFidWithParams(other, text, servers, found.chunksize, 4, fresh(), null).filePtr;
    Page[] pages = {new Page(0, false, false)};
    expectEq(DuveDadent.readRPC(other, file, pages, 0, null, null, null, null, null, null), ~4);
    expectEq(cluster.tell("count", "all", 0, 0), List.of(List.of("1")));
  }

  @Test
  void aFidLeadsBackToItsPath() {
    cluster.tell("table", "/p/table");
    cluster.tell("write-at", "/p/file", 1 << 20, "x");
    for (String path : List.of("/p", "/p/file", "/p/table")) {
      expectEq(pathOf(cluster.fidOf(path)), path);
    }
    List<String> chunk = cluster.tell("fid-at", "/p/file", 1 << 20).get(0);
    expectEq(pathOf(chunk.stream().mapToInt(Integer::parseInt).toArray()), "/p/file");
    expectEq(pathOf(cluster.fidOf("/p/link")), null);
    expectEq(pathOf(new int[] {cluster.fidOf("/p")[0], 99_999, 1}), null);
  }

  private String pathOf(int[] fid) {
    return fs.getPathFromFid(client, null, fid[0], fid[1], fid[2], null);
  }
}
