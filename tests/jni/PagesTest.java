import static com.vesk.fs.jni.AttrMask.CHUNK_SIZE;
import static com.vesk.fs.jni.DuveDadent.READ_FAILED;
import static com.vesk.fs.jni.DuveDadent.closeFile;
import static support.Check.expect;
import static support.Check.expectEq;
import static support.Check.expectThrows;
import static support.Errno.EDQUOT;
import static support.Errno.EINVAL;
import static support.Errno.EIO;

import com.vesk.fs.jni.DuveDadent;
import com.vesk.fs.jni.InodeAttributes;
import com.vesk.fs.jni.Page;
import com.vesk.fs.jni.SecondaryFid;
import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.stream.LongStream;
import support.ClientFixture;
import support.Cluster;
import support.Test;

/** File data on its way through pages. */
final class PagesTest extends ClientFixture {
  private static final int READ_PROC = 122;
  private static final int WRITE_PROC = 123;
  private static final int ADVISE_PROC = 126;
  private static final int SIZE = Page.SIZE;
  private static final int CHUNK = 1 << 20;
  private static final int PAGES = 200;
  private static final int LENGTH = PAGES * SIZE - 100;

  private final byte[] data = new byte[LENGTH];
  private final SecondaryFid lastChunk = new SecondaryFid();
  private final InodeAttributes attributes = new InodeAttributes();

  PagesTest() {
    new Random(1).nextBytes(data);
  }

  @Test
  void pagesComeBackThroughThePoolAndTheHeap() {
    int freeAtStart = countPoolPages();
    int shareAtStart = DuveDadent.getNumAvailRAPages();
    for (boolean writeFromPool : List.of(true, false)) {
      String path = "/pool-" + writeFromPool;
      expectEq(closeFile(client, written(path, writeFromPool)), 0);
      expectEq(cluster.read(path), data);

      for (boolean readIntoPool : List.of(true, false)) {
        long file = openHandle(path);
        lastChunk.offset = -1;
        Page[] pages = pages(readIntoPool, LongStream.range(0, PAGES).toArray());
        expectEq(DuveDadent.getNumAvailRAPages(), shareAtStart - (readIntoPool ? PAGES : 0));
        expectEq(read(file, pages), ~LENGTH);
        expectEq(contents(pages, LENGTH), data);
        expectEq(status.fileptr, file);
        expectEq(lastChunk.offset, 1);
        expectEq("" + lastChunk.cinum, cluster.tell("fid-at", path, CHUNK).get(0).get(1));

        expectEq(read(file, Arrays.copyOf(pages, PAGES - 1)), (PAGES - 1) * SIZE);
        pages[0].pageId = PAGES;
        expectEq(read(file, pages), ~0);
        release(pages);
        expectEq(closeFile(client, file), 0);
      }
    }
    expectEq(DuveDadent.getNumAvailRAPages(), shareAtStart);
    expectEq(countPoolPages(), freeAtStart);
  }

  @Test
  void aReadWithoutAHandleOpensTheFile() {
    expectEq(closeFile(client, written("/dir/file", true)), 0);
    int[] fid = cluster.fidOf("/dir/file");
    long[] servers = DuveDadent.getFidServers(client, fid[0]);
    String[][] ways = {{cluster.fidTextOf("/dir"), "file"}, {cluster.fidTextOf("/dir/file"), null}};
    for (String[] way : ways) {
      for (int first : List.of(0, 130)) {
        long reader = cluster.connect();
        Page[] pages = pages(way[1] != null, LongStream.range(first, PAGES).toArray());
        int length = LENGTH - first * SIZE;
        int result = DuveDadent.readRPC(
            reader, 0, pages, 0, null, way[0], servers, way[1], fresh(), attributes);
        expectEq(result, ~length);
        expectEq(contents(pages, length), Arrays.copyOfRange(data, first * SIZE, LENGTH));
        expectEq(new int[] {attributes.cid, attributes.cinum, attributes.uniq}, fid);
        expectEq(attributes.filesize, LENGTH);
        expectEq(attributes.chunksize, CHUNK);
        expectEq(attributes.filePtr, status.fileptr);
        expectEq(closeFile(reader, status.fileptr), 0);
        release(pages);
      }
    }
  }

  @Test
  void aFailedReadLeavesNoFileOpen() {
    expectEq(closeFile(client, written("/file", false)), 0);
    String fid = cluster.fidTextOf("/file");
    long reader = cluster.connect();
    Page[] pages = pages(false, 0, 2);
    cluster.tell("fault", "fail", "all", Cluster.FILE_SERVER, READ_PROC, 1, 1, EIO);
    expectEq(
        DuveDadent.readRPC(reader, 0, pages, 0, null, fid, null, null, fresh(), null), READ_FAILED);
    expectEq(status.fileptr, 0);

    // Only a file that nobody has open is forgotten, and so takes the size that it is opened with.
    expectEq(fs.rename(reader, "/file", "/moved", fresh(), null), 0);
    expectEq(fs.openFidWithParams(reader, fid, null, CHUNK, 7, fresh(), null).filesize, 7);
  }

  @Test
  void pagesThatFollowEachOtherShareARequest() {
    cluster.tell("write", "/file", "", "chunk-size=" + 4 * CHUNK);
    cluster.tell("write-at", "/file", 2 * CHUNK, "end");
    long file = openHandle("/file");
    expectEq(pagesInEachRead(file, pages(true, 9, 10, 12)), List.of(2L, 1L));
    Page[] many = pages(true, LongStream.range(8, 73).toArray());
    expectEq(pagesInEachRead(file, many), List.of(64L, 1L));
    Page[] withNull = pages(true, 9, 10, 11);
    withNull[1] = null;
    expectEq(pagesInEachRead(file, withNull), List.of(1L));
  }

  @Test
  void partsOfPagesKeepTheirPlace() {
    long file = created("/file");
    Page[] pages = filled(pages(true, 3, 4, 4, 6));
    setValid(pages[0], 5, SIZE - 5);
    setValid(pages[1], 0, 100);
    setValid(pages[2], 100, 50);
    setValid(pages[3], 10, 1);
    expectEq(DuveDadent.writeRPC(client, file, pages, 0, false, null), 0);
    byte[] expected = new byte[6 * SIZE + 11];
    System.arraycopy(data, 3 * SIZE + 5, expected, 3 * SIZE + 5, SIZE + 145);
    expected[6 * SIZE + 10] = data[6 * SIZE + 10];

    // The last byte to be read is the first of a buffer that has not been sent yet.
    Page[] back = pages(true, 4, 4, 6);
    setValid(back[0], 7, 93);
    setValid(back[1], 100, 100);
    setValid(back[2], 0, 11);
    expectEq(read(file, back), 204);
    for (Page page : back) {
      for (int at = page.validStart; at < page.validStart + page.validLen; ++at) {
        expectEq(page.bbuf.get(at), expected[(int) page.pageId * SIZE + at]);
      }
    }
    expectEq(cluster.read("/file"), expected);
    expectEq(DuveDadent.getAttrs(client, file, attributes), expected.length);
    expectEq(attributes.filesize, expected.length);
  }

  @Test
  void aWriteErrorStaysWithTheFile() {
    long file = created("/file");
    Page[] pages = pages(false, 0);
    cluster.failNext(WRITE_PROC, EDQUOT, 1);
    expectEq(DuveDadent.writeRPC(client, file, pages, SIZE, true, null), EDQUOT);
    expectEq(DuveDadent.writeRPC(client, file, pages, 0, false, null), -EDQUOT);
    expectEq(DuveDadent.flushJniBuffers(client, file, 0), EDQUOT);
    expectEq(closeFile(client, file), EDQUOT);
  }

  @Test
  void unusableArgumentsAreRefused() {
    long file = created("/file");
    Page[] overlong = pages(false, 0);
    overlong[0].validStart = 1;
    Page[] released = pages(false, 0);
    release(released);
    for (Page[] pages : List.of(overlong, released, pages(false, -1))) {
      expectEq(read(file, pages), READ_FAILED);
      expectEq(DuveDadent.writeRPC(client, file, pages, 0, false, null), -EINVAL);
    }
    expectEq(read(file, new Page[0]), 0);
    expectEq(read(file, new Page[1]), 0);
    expectEq(DuveDadent.writeRPC(client, file, new Page[1], 0, false, null), -EINVAL);
    Page[] good = pages(false, 0);
    expectEq(DuveDadent.readRPC(client, 0, good, 0, null, "1.2", null, null, null, null), 0);
    expectEq(DuveDadent.getAttrs(client, 0, attributes), -1);
    expectEq(DuveDadent.getAttrs(client, file, null), -1);
    expectThrows(
        IllegalArgumentException.class, () -> released[0].allocateByteBuf(SIZE + 1, false, false));
    expect(good[0].decompress() < 0, "there is nothing to decompress");
  }

  @Test
  void readAheadKeepsToItsShareOfThePool() {
    Page[] share = pages(true, new long[DuveDadent.getNumAvailRAPages()]);
    expect(!new Page(0, true, true).inShm, "read-ahead falls back to the heap");
    Page other = new Page(0, true, false);
    expect(other.inShm, "others still get pages of the pool");
    Object memory = other.bbuf;
    expect(!other.allocateByteBuf(SIZE, true, false) && other.bbuf == memory, "a page keeps it");
    release(share);
    expectEq(DuveDadent.getNumAvailRAPages(), DuveDadent.getNumRAPages());
  }

  @Test
  void memoryGoesBackOnlyWhereItCameFromAndOnlyOnce() {
    int freeAtStart = countPoolPages();
    int shareAtStart = DuveDadent.getNumAvailRAPages();
    Page pool = new Page(0, true, false);
    Page readAhead = new Page(0, true, true);
    Page heap = new Page(0, false, false);
    expect(pool.inShm && readAhead.inShm && !heap.inShm, "each page is where it was asked for");
    ByteBuffer foreign = ByteBuffer.allocateDirect(SIZE);
    for (boolean inShm : List.of(true, false)) {
      for (boolean forReadAhead : List.of(true, false)) {
        expectEq(heap.releaseMemory(foreign, inShm, forReadAhead), EINVAL);
      }
    }
    expectEq(pool.releaseMemory(pool.bbuf, true, true), EINVAL);
    expectEq(pool.releaseMemory(pool.bbuf, false, false), EINVAL);
    expectEq(readAhead.releaseMemory(readAhead.bbuf, true, false), EINVAL);
    expectEq(heap.releaseMemory(heap.bbuf, true, false), EINVAL);
    for (int time = 0; time < 2; ++time) {
      int expected = time == 0 ? 0 : EINVAL;
      expectEq(pool.releaseMemory(pool.bbuf, true, false), expected);
      expectEq(readAhead.releaseMemory(readAhead.bbuf, true, true), expected);
      expectEq(heap.releaseMemory(heap.bbuf, false, false), expected);
    }
    expectEq(DuveDadent.getNumAvailRAPages(), shareAtStart);
    expectEq(countPoolPages(), freeAtStart);
  }

  @Test
  void onlyDontNeedIsPassedOn() {
    cluster.tell("write", "/file", "some text");
    long file = openHandle("/file");
    expectEq(DuveDadent.adviseFile(client, file, 1, 0, 4), 0);
    expectEq(DuveDadent.adviseFile(client, file, 0, 2, 4), 0);
    expectEq(
        cluster.requests(ADVISE_PROC).stream()
            .map(sent -> sent.message())
            .map(advice -> List.of(advice.number(2), advice.number(3), advice.number(4)))
            .toList(),
        List.of(List.of(4L, 2L, 4L)));
  }

  private long created(String path) {
    return fs.create(
        client, path, CHUNK_SIZE, 0755, true, false, false, (short) 3, CHUNK, true, fresh(), null);
  }

  private long written(String path, boolean fromPool) {
    long file = created(path);
    Page[] pages = filled(pages(fromPool, LongStream.range(0, PAGES).toArray()));
    expectEq(DuveDadent.writeRPC(client, file, pages, 0, false, null), 0);
    release(pages);
    return file;
  }

  private int read(long file, Page[] pages) {
    return DuveDadent.readRPC(client, file, pages, 0, lastChunk, null, null, null, fresh(), null);
  }

  private List<Long> pagesInEachRead(long file, Page[] pages) {
    cluster.tell("forget-requests");
    read(file, pages);
    return cluster.requests(READ_PROC).stream().map(r -> r.message().number(3) / SIZE).toList();
  }

  private Page[] filled(Page[] pages) {
    for (Page page : pages) {
      int offset = (int) page.pageId * SIZE;
      page.validLen = Math.min(SIZE, LENGTH - offset);
      page.bbuf.put(0, data, offset, page.validLen);
    }
    return pages;
  }

  private static Page[] pages(boolean ofPool, long... ids) {
    Page[] pages =
        Arrays.stream(ids).mapToObj(id -> new Page(id, ofPool, true)).toArray(Page[]::new);
    for (Page page : pages) expectEq(page.inShm, ofPool);
    return pages;
  }

  private static void setValid(Page page, int start, int length) {
    page.validStart = start;
    page.validLen = length;
  }

  private static byte[] contents(Page[] pages, int length) {
    ByteArrayOutputStream all = new ByteArrayOutputStream();
    byte[] block = new byte[SIZE];
    for (Page page : pages) {
      page.bbuf.get(0, block);
      all.writeBytes(block);
    }
    return Arrays.copyOf(all.toByteArray(), length);
  }

  private static void release(Page[] pages) {
    for (Page page : pages) page.close();
  }

  private static int countPoolPages() {
    List<Page> taken = new ArrayList<>();
    do {
      taken.add(new Page(0, true, false));
    } while (taken.get(taken.size() - 1).inShm);
    taken.forEach(Page::close);
    return taken.size() - 1;
  }
}
