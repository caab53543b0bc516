/*
 * Checks how the client reads, caches and changes a file's attributes, permissions and extended
 * attributes. Each test starts from a fresh ten-byte file with mode 0644. Changes made through
 * cluster_ bypass client_, so an old value coming back from the client shows that its cache
 * answered. Request counts tell a cached or refused call from one that reached the server, which
 * is why ForgetRequests precedes a check for zero.
 */
#include "client/identity.h"
#include "fileserver_access.pb.h"
#include "namespace_fixture.h"

namespace vesk::fs {
namespace {

using enum TulmClntFileAttr::BitMask;
using testing::ElementsAre;

class AttributesTest : public NamespaceTest {
 protected:
  const Fid file_ = cluster_.WriteFile("/file", "0123456789", {.mode = 0644});
};

TEST_F(AttributesTest, AreCachedForTwoSeconds) {
  // Brings the wall clock to a whole second, for example by 655 ms from 12345 to 13000, so that
  // the steps below do not depend on where within a second the test began.
  clock_.ShiftWall(std::chrono::milliseconds(1000 - WallMillis() % 1000));
  EXPECT_EQ(AttrOf(file_).mode, 0644);
  cluster_.SetAttributes("/file", {.mode = 0600});
  clock_.ShiftWall(1s);
  EXPECT_EQ(AttrOf(file_).mode, 0644);
  clock_.ShiftWall(2s);
  EXPECT_EQ(AttrOf(file_).mode, 0600);
  EXPECT_EQ(cluster_.Count(GetattrProc), 2);
}

// After a minute AttrOf still gives the cached size 10 for the open file, while GetFileSize gets
// the server's 4. Once the client is marked as FUSE, GetAttr fetches again and the cache holds 4
// as well.
TEST_F(AttributesTest, OfAnOpenFileAgeOnlyForFuse) {
  const InodeRef inode = Open("/file");
  cluster_.SetAttributes("/file", {.size = 4});
  clock_.ShiftWall(60s);
  uint64_t size = 0;
  EXPECT_EQ(AttrOf(file_).fileSize, 10);
  EXPECT_EQ(client_->GetFileSize(file_, &size), 0);
  EXPECT_EQ(size, 4);

  client_->MarkAsFuseClient();
  // The name passed in belongs to the caller and must not replace the open inode's own.
  TulmClntFileAttr fattr{.name = "the caller's"};
  EXPECT_EQ(client_->GetAttr(file_, &fattr), 0);
  EXPECT_EQ(client_->GetFileSizeFromCache(file_, &size), 0);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(inode->name(), "/file");
}

// The uid of -1 and the atime are outside the mask; comparing the whole serialized message shows
// that neither is sent.
TEST_F(AttributesTest, SendsJustWhatTheMaskSelects) {
  TulmClntFileAttr after;
  ASSERT_EQ(client_->SetAttr(file_,
                             {.mask = AttrMaskMode | AttrMaskMtime | AttrMaskServerMtime,
                              .mode = 0400,
                              .uid = -1,
                              .mtime = 1500,
                              .atime = 9},
                             {.retAttr = &after}),
            0);
  // The mode; the mtime as 1 second and 5000 units.
  EXPECT_EQ(cluster_.Last<SetattrRequest>(SetattrProc).sattr().SerializeAsString(),
            "\x08\x80\x02\x42\x05\x08\x01\x10\x88\x27");
  EXPECT_EQ(after.mtime, 1500);
  EXPECT_EQ(AttrOf(file_).mode, 0400);

  cluster_.ForgetRequests();
  // A selected uid of -1 is refused before a request goes out. With an empty mask there is nothing
  // to change, and the attributes wanted back come from the cache; the unknown inode below has
  // none there, hence ESTALE.
  EXPECT_EQ(client_->SetAttr(file_, {.mask = AttrMaskUid, .uid = -1}, {}), EINVAL);
  EXPECT_EQ(client_->SetAttr(file_, {}, {.retAttr = &after}), 0);
  EXPECT_EQ(cluster_.Count(), 0);
  EXPECT_EQ(client_->SetAttr({file_.cid, 9999, 1}, {}, {.retAttr = &after}), ESTALE);
}

TEST_F(AttributesTest, ARefusedTruncationKeepsTheSize) {
  const InodeRef inode = Open("/file");
  const uint64_t version = inode->version();
  // One size would shrink the ten-byte file and the other extend it; a refusal must leave both the
  // size and the overwrite state since the version taken above as they were.
  for (const uint64_t size : {3, 30}) {
    cluster_.FailNext(SetattrProc, EACCES);
    EXPECT_EQ(client_->SetAttr(file_, {.mask = AttrMaskSize, .fileSize = size}, {}), EACCES);
    EXPECT_EQ(inode->fileSize(), 10);
  }
  EXPECT_FALSE(inode->isRangeOverwritten(10, version));

  EXPECT_EQ(client_->SetAttr(file_, {.mask = AttrMaskSize, .fileSize = 3}, {.perm = true}), 0);
  EXPECT_EQ(inode->fileSize(), 3);
  EXPECT_EQ(cluster_.ReadFile("/file"), "012");
  EXPECT_TRUE(inode->isRangeOverwritten(10, version));
}

TEST_F(AttributesTest, AChangeOfModeMakesReadersDropTheirPages) {
  const InodeRef inode = Open("/file");
  const uint64_t version = inode->version();
  EXPECT_EQ(client_->SetAttr(file_, {.mask = AttrMaskMode, .mode = 0600}, {}), 0);
  // No data changed, yet the range has to count as overwritten since the earlier version.
  EXPECT_TRUE(inode->isRangeOverwritten(1, version));
}

TEST_F(AttributesTest, AccessIsThatOfTheCallingUser) {
  const gid_t groups[] = {4243};
  // Mode 0644 leaves a stranger just the read bit. GetUserPermission reports the subset held,
  // while hasAccess fails with EACCES as soon as one requested bit is missing.
  ScopedIdentity stranger(4242, groups);
  int held = 0;
  EXPECT_EQ(client_->GetUserPermission(file_, AccessRead | AccessModify, &held), 0);
  EXPECT_EQ(held, AccessRead);
  EXPECT_EQ(client_->hasAccess(file_, AccessRead), 0);
  EXPECT_EQ(client_->hasAccess(file_, AccessRead | AccessModify), EACCES);
  EXPECT_EQ(client_->hasAccess({file_.cid, 9999, 1}, AccessRead), ESTALE);
}

TEST_F(AttributesTest, ExtendedAttributesMakeTheRoundTrip) {
  // The explicit length keeps the zero byte and the "b"; built from the bare literal, the string
  // would end after "a".
  const std::string value("a\0b", 3);
  ASSERT_EQ(client_->SetXAttr(file_, "user.a", value, &root_), 0);
  EXPECT_EQ(Fid::From(cluster_.Last<SetXAttrRequest>(SetXAttrProc).hintace()), root_);
  GetXAttrResponse got;
  EXPECT_EQ(client_->GetXAttr(file_, "user.a", &got), 0);
  EXPECT_EQ(got.value(), value);
  ListXAttrResponse list;
  EXPECT_EQ(client_->ListXAttr(file_, &list), 0);
  EXPECT_THAT(list.names(), ElementsAre("user.a"));

  EXPECT_EQ(client_->RemoveXAttr(file_, "user.a"), 0);
  EXPECT_EQ(client_->RemoveXAttr(file_, "user.a"), ENODATA);
  EXPECT_EQ(client_->GetXAttr(file_, "user.a", nullptr), ENODATA);
}

TEST_F(AttributesTest, AnExtendedAttributeNeedsAKnownPrefix) {
  for (const char* name : {"ace", "user.a.b", "raw.x", "system.x", "security.x", "trusted.x"}) {
    EXPECT_TRUE(TulmClient::IsXAttrNameValid(name)) << name;
  }
  cluster_.ForgetRequests();
  // Apart from "ace", which stands alone, a name needs a known prefix, a dot and something behind
  // it: "user." lacks the rest, "users.a" merely resembles a prefix, and case counts.
  for (const char* name : {"", "acl", "ace.", "user", "user.", "User.a", "users.a", ".a"}) {
    EXPECT_EQ(client_->SetXAttr(file_, name, "v"), EINVAL) << name;
    EXPECT_EQ(client_->GetXAttr(file_, name, nullptr), EINVAL) << name;
    EXPECT_EQ(client_->RemoveXAttr(file_, name), EINVAL) << name;
  }
  EXPECT_EQ(cluster_.Count(), 0);
}

}  // namespace
}  // namespace vesk::fs
