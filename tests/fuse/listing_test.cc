// Directory listings of both families, into buffers that end at a page which nobody may touch.

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "api/fuse/path_family.h"
#include "api/hdfs/handles.h"
#include "fuse/fuse_fixture.h"

namespace vesk::fs::test {
namespace {

// Pages through directory listings by fid and by path, with caller buffers whose last byte touches
// a protected page, so a write one byte past the end crashes the test instead of passing unseen.
// GuardedBuffer maps 2 * kRoom bytes, closes the upper half and puts the buffer at the end of the
// lower half; a size above kRoom would start before the mapping. The parameterised tests turn each
// page into Listed records and resume from the last cookie. The later tests call the listing
// functions directly, for a listing without a cookie and for a canned first page.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size) : size_(size) {
    pages_ = static_cast<char*>(
        mmap(nullptr, 2 * kRoom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_EQ(mprotect(pages_ + kRoom, kRoom, PROT_NONE), 0);
  }
  ~GuardedBuffer() { munmap(pages_, 2 * kRoom); }

  char* data() const { return pages_ + kRoom - size_; }

  template <typename T>
  T At(size_t offset) const {
    // An odd size such as 2999 leaves data() unaligned, so values are copied out rather than read
    // through a cast pointer.
    T value;
    std::memcpy(&value, data() + offset, sizeof(value));
    return value;
  }

 private:
  static constexpr size_t kRoom = 1 << 16;

  const size_t size_;
  char* pages_;
};

struct Listed {
  std::string name;
  uint64_t cookie;
  mode_t mode;
};

class ListingTest : public FuseTest, public testing::WithParamInterface<bool> {
 protected:
  // One call on "/d". Returns its code.
  int ReadPage(uint64_t cookie, uint32_t size, std::vector<Listed>* entries) {
    return GetParam() ? ReadByFid(cookie, size, entries) : ReadByPath(cookie, size, entries);
  }

  // Starts at cookie 0 and resumes after the last entry received, until a call succeeds without
  // adding any. Only the copied names are sorted, so the returned entries keep the order of the
  // listing.
  std::vector<Listed> ExpectWholeListing(uint32_t size) {
    std::vector<Listed> entries;
    // As a size_t, -1 differs from any real count, so the first call is made even though the list
    // is empty.
    for (size_t before = -1; entries.size() != before;) {
      before = entries.size();
      EXPECT_EQ(ReadPage(entries.empty() ? 0 : entries.back().cookie, size, &entries), 0);
    }
    std::vector<std::string> names;
    for (const Listed& entry : entries) {
      names.push_back(entry.name);
      EXPECT_EQ(entry.mode, entry.name[0] == '.' ? S_IFDIR | 0777u : S_IFREG | 0666u);
    }
    // Whole sorted lists are compared, so a repeated entry fails the test just as a lost one does.
    std::ranges::sort(names);
    std::vector<std::string> expected = cluster_.List("/d");
    expected.insert(expected.begin(), {".", ".."});
    EXPECT_EQ(names, expected);
    return entries;
  }

 private:
  int ReadByFid(uint64_t cookie, uint32_t size, std::vector<Listed>* entries) {
    const GuardedBuffer buffer(size);
    fuse_fid directory = FidOf("/d");
    int count = -1;
    int code = -1;
    readdir_ll(fs_, &directory, false, false, false, &count, &code, cookie, true, buffer.data(),
               size);
    // This runs even when the call reports an error, so a refused call that still sets a positive
    // count shows up as entries.
    for (int i = 0; i < count; ++i) {
      const auto entry = buffer.At<read_dir_entry>(i * sizeof(read_dir_entry));
      EXPECT_EQ(strlen(entry.filename), size_t(entry.namelen));
      entries->push_back({entry.filename, entry.offset, entry.stbuf.st_mode});
    }
    return code;
  }

  int ReadByPath(uint64_t cookie, uint32_t size, std::vector<Listed>* entries) {
    // The path call takes three areas of `size` bytes each: stats, then names, then 8-byte
    // cookies. A name is stored as a length byte, its characters and a NUL.
    const GuardedBuffer buffer(3 * size);
    int count = -1;
    if (fuseListDirectory(fs_, "/d", &count, &cookie, buffer.data(), size) != 0) return errno;
    const char* name = buffer.data() + size;
    for (int i = 0; i < count; ++i) {
      // Lengths reach 255, which a signed char would turn negative.
      const size_t length = static_cast<uint8_t>(*name++);
      EXPECT_EQ(strlen(name), length);
      entries->push_back({name, buffer.At<uint64_t>(2 * size + i * sizeof(uint64_t)),
                          buffer.At<struct stat>(i * sizeof(struct stat)).st_mode});
      name += length + 1;
    }
    EXPECT_LE(name, buffer.data() + 2 * size);
    return 0;
  }
};

TEST_P(ListingTest, FiveThousandEntriesComeEachOnceThroughASmallBuffer) {
  cluster_.MakeFiles("/d", 4900);
  // Long names shift the limit from the stats to the name area: a name of 255 characters takes 257
  // bytes there, so at most 11 of them fit in 2999.
  cluster_.MakeFiles("/d", 100, std::string(253, 'n'));
  EXPECT_EQ(ExpectWholeListing(2999).size(), 5002u);
}

TEST_P(ListingTest, ABufferWithoutRoomForOneEntryIsRefused) {
  cluster_.WriteFile("/d/" + std::string(255, 'n'));
  // By path the name area is the tight one: 1 length byte + 255 characters + 1 NUL = 257.
  const uint32_t enough = GetParam() ? sizeof(read_dir_entry) : 257;
  // Entry 1 is the last before the long name, as "." and ".." come first, so reading from its
  // cookie must begin with the name that does not fit.
  const uint64_t beforeLongName = ExpectWholeListing(enough).at(1).cookie;

  std::vector<Listed> entries;
  EXPECT_EQ(ReadPage(beforeLongName, enough - 1, &entries), EINVAL);
  EXPECT_EQ(ReadPage(0, sizeof(struct stat) - 1, &entries), EINVAL);
  EXPECT_EQ(ReadPage(0, 0, &entries), EINVAL);
  EXPECT_THAT(entries, testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Families, ListingTest, testing::Bool(),
                         [](const auto& family) { return family.param ? "ByFid" : "ByPath"; });

using WholeListingTest = FuseTest;

// Each entry needs a stat, which is larger than its short name and its cookie.
TEST_F(WholeListingTest, AListingWithoutACookieComesWholeOrNotAtAll) {
  cluster_.MakeFiles("/d", 5);
  TulmClient* client = FsUserCall(fs_).client();
  const struct {
    size_t entries;
    int code;
    int count;
  } cases[] = {{5, 0, 5}, {6, 0, 5}, {4, EINVAL, 0}, {1, EINVAL, 0}, {0, EINVAL, 0}};
  for (const auto& [entries, code, count] : cases) {
    SCOPED_TRACE(entries);
    // The extra half stat must not count as room: a case of 4 has space for four and a half stats
    // and is refused for five files.
    const uint32_t size = entries * sizeof(struct stat) + sizeof(struct stat) / 2;
    const GuardedBuffer buffer(3 * size);
    int listed = -1;
    int err = -1;
    fuse_readdirplus(client, "/d", false, false, false, &listed, &err, false, nullptr,
                     buffer.data(), size);
    EXPECT_EQ(err, code);
    EXPECT_EQ(listed, count);
  }
}

using FidListingTest = FuseTest;

TEST_F(FidListingTest, APageOfEntriesWithoutInodeNumbersDoesNotEndTheListing) {
  cluster_.WriteFile("/f");
  ReaddirResponse page;
  page.set_status(0);
  ReaddirEnt* entry = page.add_ent();
  entry->set_name("unnumbered");
  entry->set_cookie(1);
  entry->mutable_node()->set_cid(root_.cid);
  entry->mutable_node()->set_cinum(1 << 28);
  cluster_.AnswerNext(ReaddirProc, page);

  read_dir_entry records[4];
  int count = 0;
  readdir_ll(fs_, &root_, false, false, false, &count, nullptr, 0, true,
             reinterpret_cast<char*>(records), sizeof(records));
  // Also keeps the index below from becoming -1.
  ASSERT_GT(count, 0);
  EXPECT_STREQ(records[count - 1].filename, "f");
}

}  // namespace
}  // namespace vesk::fs::test
