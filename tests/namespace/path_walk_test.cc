/*
 * Checks how a path becomes a fid and an open inode: the walk through containers, volumes and
 * symlinks, and the cache that spares later walks. Lookup and Open first use what the client has
 * cached for the current user and send PathWalkPlus requests for the rest, so many tests count
 * those requests to tell a cached answer from a walked one. Forged replies made by Reply stand for
 * servers that answer wrongly or with stale fids. Others swap the caller's identity, move the wall
 * clock or remove files behind the client's back.
 */
#include <pwd.h>

#include "client/identity.h"
#include "location/settings.h"
#include "namespace_fixture.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;

class PathWalkTest : public NamespaceTest {
 protected:
  // Status 0 says that the call itself succeeded, and pstatus says how the walk ended. The nodes
  // carry fids and no attributes, so a caller that needs attributes has to fetch them separately.
  static PathWalkPlusResponse Reply(PathWalkStatus status, const std::vector<Fid>& nodes) {
    PathWalkPlusResponse reply;
    reply.set_status(0);
    reply.set_pstatus(status);
    for (const Fid& fid : nodes) fid.CopyTo(reply.add_presult()->mutable_node());
    return reply;
  }
};

TEST_F(PathWalkTest, OpensAcrossAContainerAVolumeAndASymlink) {
  cluster_.MakeDirectoryInNewContainer("/a/far");
  cluster_.MakeVolume("v", {.mountAt = "/a/far/v"});
  cluster_.MakeSymlink("/a/far/v/link", "/a/far/v/dir");
  const Fid file = cluster_.WriteFile("/a/far/v/dir/file", "12345");

  InodeRef inode = Open("/a/far/v/link/file");
  EXPECT_EQ(inode->primaryFid(), file);
  EXPECT_EQ(inode->fileSize(), 5);
  // The inode keeps the path it was opened by, not the one the symlink led to.
  EXPECT_EQ(inode->name(), "/a/far/v/link/file");
  EXPECT_EQ(client_->Close(std::move(inode)), 0);
}

TEST_F(PathWalkTest, CostsACallForEachContainerAndNoneWhenCached) {
  cluster_.MakeDirectoryInNewContainer("/a/far");
  const Fid file = cluster_.WriteFile("/a/far/b/c/file");

  // Doubled and trailing slashes add no components, as the five names in the first request show.
  EXPECT_EQ(Lookup("/a//far/b/c/file/"), file);
  const auto passes = cluster_.Messages<PathWalkPlusRequest>(PathWalkPlusProc);
  ASSERT_EQ(passes.size(), 2);
  EXPECT_THAT(passes[0].pathcomponents(), ElementsAre("a", "far", "b", "c", "file"));
  // The first request gets as far as "far", whose contents are in another container, so the second
  // carries only the names below it.
  EXPECT_THAT(passes[1].pathcomponents(), ElementsAre("b", "c", "file"));

  bool fromCache = false;
  TulmClntFileAttr fattr;
  // This spelling differs from the one walked above, yet it finds the same cache entry. The count
  // of 2 proves that even the attributes needed no further call.
  EXPECT_EQ(Lookup("/a//far/b/c/file", {.fattr = &fattr, .attrFromCache = &fromCache}), file);
  EXPECT_TRUE(fromCache);
  EXPECT_TRUE(fattr.isRegular());
  EXPECT_EQ(cluster_.Count(test::kAnyFileServerCall), 2);

  Fid walked;
  // DoPathWalk passes the cache by and pays for both containers again: 2 + 2 = 4.
  EXPECT_EQ(client_->DoPathWalk("/a//far/b/c/file", &walked, {}), 0);
  EXPECT_EQ(cluster_.Count(test::kAnyFileServerCall), 4);
}

TEST_F(PathWalkTest, ACachedPathServesOnlyTheUserWhoWalkedIt) {
  cluster_.MakeDirectory("/private", {.mode = 0700});
  const Fid file = cluster_.WriteFile("/private/file");
  EXPECT_EQ(Lookup("/private/file"), file);
  {
    const gid_t groups[] = {4243};
    // The identity lasts until the end of this block, after which the lookups are made as the
    // first user again.
    const ScopedIdentity stranger(4242, groups);
    EXPECT_EQ(LookupError("/private/file"), EACCES);
    InodeRef inode;
    EXPECT_EQ(client_->Open("/private/file", &inode), EACCES);
  }
  // Counted after the stranger's attempts, so the check below shows that their EACCES did not push
  // out the first user's entry.
  const size_t walks = cluster_.Count(PathWalkPlusProc);
  EXPECT_EQ(Lookup("/private/file"), file);
  EXPECT_EQ(cluster_.Count(PathWalkPlusProc), walks);
}

// The FUSE daemon names the requester of each request anew, by its ids and without its groups.
TEST_F(PathWalkTest, AUserNamedByItsIdsAloneFindsItsWalkCached) {
  const Fid file = cluster_.WriteFile("/shared/file");
  const uid_t user = getpwnam("daemon")->pw_uid;
  const size_t walks = cluster_.Count(PathWalkPlusProc);
  for (int request = 0; request < 3; ++request) {
    const ScopedIdentity requester(user);
    EXPECT_EQ(Lookup("/shared/file"), file);
  }
  // Three separate identities with the same uid share one entry: the first request walks and the
  // other two do not.
  EXPECT_EQ(cluster_.Count(PathWalkPlusProc), walks + 1);
}

TEST_F(PathWalkTest, FollowsEveryFormOfTargetFromTheRoot) {
  const Fid file = cluster_.WriteFile("/top/file");
  // Each link lies in /links, so the relative target "top" would mean /links/top if it were taken
  // from the link's directory; it has to lead to /top. A target of "/vesk/c1" alone stands for the
  // root of this cluster.
  const struct {
    const char* target;
    const char* rest;
  } cases[] = {{"/top", "/file"},         {"top", "/file"},          {"/top/file", ""},
               {"/vesk/c1/top", "/file"}, {"/vesk/c1", "/top/file"}, {"/", "/top/file"}};
  int number = 0;
  for (const auto& [target, rest] : cases) {
    const std::string link = "/links/" + std::to_string(number++);
    cluster_.MakeSymlink(link, target);
    EXPECT_EQ(Lookup(link + rest), file) << target;
  }
  EXPECT_EQ(Lookup(""), root_);
  EXPECT_EQ(Lookup("/"), root_);
}

TEST_F(PathWalkTest, GivesUpAtThe32ndLinkOfEitherKind) {
  const Fid file = cluster_.WriteFile("/l0");
  std::string throughVolumes;
  for (int i = 1; i <= 32; ++i) {
    cluster_.MakeSymlink("/l" + std::to_string(i), "/l" + std::to_string(i - 1));
    // Stops one short: the path holds 31 links and resolves, and the "/self" added further down
    // makes the 32nd.
    if (i < 32) throughVolumes += "/self";
  }
  EXPECT_EQ(Lookup("/l31"), file);
  EXPECT_EQ(LookupError("/l32"), ELOOP);

  // The link leads back to the root of the volume it lies in, so the name can be repeated without
  // end.
  cluster_.MakeVolumeLink("/self", test::Cluster::kRootVolume);
  EXPECT_EQ(Lookup(throughVolumes), root_);
  EXPECT_EQ(LookupError(throughVolumes + "/self"), ELOOP);
}

TEST_F(PathWalkTest, ALinkOutOfTheClusterGivesTheWholeTrail) {
  for (const std::string target : {"/vesk/c10/x", "/vesk/other", "veskfs://c1/x"}) {
    cluster_.MakeSymlink("/a/link", target);
    std::string trail;
    InodeRef inode;
    EXPECT_EQ(client_->Open("/a/link/b/c", &inode, true, &trail), kErrCrossClusterSymlink);
    // The caller gets the target with the unwalked rest behind it, such as "/vesk/c10/x/b/c",
    // which is enough to go on in the other cluster.
    EXPECT_EQ(trail, target + "/b/c");

    Lookup("/a");  // Now the open starts from its cached parent.
    EXPECT_EQ(client_->Open("/a/link", &inode, true, &trail), kErrCrossClusterSymlink);
    EXPECT_EQ(trail, target);
    cluster_.Remove("/a/link");
  }
}

TEST_F(PathWalkTest, NoOperationCachesAPathThatEndsInASymlink) {
  const Fid target = cluster_.MakeDirectory("/target");
  const Fid link = cluster_.MakeSymlink("/d/link", "/target");
  const Fid dir = Lookup("/d");
  Fid fid;
  InodeRef inode;
  std::vector<TulmClntFileAttr> entries;

  // Each call up to the Create meets the link in its own way: by following it, by listing its
  // directory or by running into its name.
  EXPECT_EQ(client_->Open("/d/link", &inode, false), 0);
  EXPECT_EQ(client_->Readdir(dir, "/d", &entries, {}), 0);
  EXPECT_EQ(client_->TraverseAndCreateDirs("/d/link", "", &fid, {}), 0);
  EXPECT_EQ(client_->TraverseAndCreateDirs("/d", "link", &fid, {}), 0);
  EXPECT_EQ(fid, target);
  EXPECT_EQ(client_->Create(dir, "link", {}, &inode, {.parent_path = "/d/link"}), EEXIST);
  EXPECT_EQ(Lookup("/d/link", {.resolve_last = true}), target);
  // If any of the calls had cached the target under "/d/link", this lookup would return the target
  // instead of the link itself.
  EXPECT_EQ(Lookup("/d/link", {.resolve_last = false}), link);
  EXPECT_EQ(Cached("/d/link"), std::nullopt);
}

TEST_F(PathWalkTest, NamesAVolumeLinkOnlyAtTheEndOfThePath) {
  const test::Volume volume = cluster_.MakeVolume("v");
  const Fid link = cluster_.MakeVolumeLink("/v", "v", VolLinkAttrTypeWritable);
  cluster_.MakeDirectory("v:/dir");
  cluster_.MakeSymlink("/s", "/v");

  TulmClntFileAttr fattr;
  EXPECT_EQ(Lookup("/v", {.fattr = &fattr}), volume.root);
  ASSERT_TRUE(fattr.volAttr);
  EXPECT_EQ(fattr.volAttr->volName, "v");
  EXPECT_EQ(fattr.volAttr->volLinkAttrType, VolLinkAttrTypeWritable);
  // The lookup returns the root of the volume, while volAttr holds the fid of the link that leads
  // there.
  EXPECT_EQ(fattr.volAttr->fid, link);
  // The same fattr is used again on purpose: the volume attributes left from "/v" must be cleared
  // when the path ends at an ordinary directory.
  Lookup("/s/dir", {.fattr = &fattr});
  EXPECT_FALSE(fattr.volAttr);
}

TEST_F(PathWalkTest, RefusesPathsThatOutgrowTheLimit) {
  std::string longest = "/";
  while (longest.size() < kMaxPathLength) longest += "./";
  // The "./" parts lead nowhere, so the longest path that is accepted still ends at the root.
  EXPECT_EQ(Lookup(longest), root_);
  EXPECT_EQ(LookupError(longest + "."), ENAMETOOLONG);

  cluster_.MakeSymlink("/in", longest.substr(0, 500));
  cluster_.MakeSymlink("/out", "/vesk/other" + longest.substr(0, 500));
  // The 500 characters of the target take the place of "/in" before the remaining 4,000, so it is
  // the path after the link that grows to about 4,500.
  EXPECT_EQ(LookupError("/in" + longest.substr(0, 4000)), ENAMETOOLONG);
  // This link leaves the cluster, but the trail it would give is too long as well, and that error
  // comes before kErrCrossClusterSymlink.
  EXPECT_EQ(LookupError("/out" + longest.substr(0, 4000)), ENAMETOOLONG);
}

TEST_F(PathWalkTest, RefusesRepliesThatCannotBeTrue) {
  // In order: no node, two nodes for one name, one node for two names, an empty fid, a volume link
  // without its volume, a container crossing at the root with no name left to walk, and an error
  // status without an error code.
  const struct {
    const char* path;
    PathWalkPlusResponse reply;
    int err;
  } cases[] = {
      {"/a", Reply(WalkDone, {}), EIO},
      {"/a", Reply(WalkDone, {root_, root_}), EIO},
      {"/a/b", Reply(WalkDone, {root_}), EIO},
      {"/a", Reply(WalkDone, {Fid()}), EIO},
      {"/a", Reply(WalkAbortedAtVolLink, {root_}), EIO},
      {"/", Reply(WalkAbortedAtContainer, {root_}), EIO},
      {"/a", Reply(WalkAbortedOnError, {root_}), EINVAL},
  };
  for (const auto& [path, reply, err] : cases) {
    cluster_.AnswerNext(PathWalkPlusProc, reply);
    EXPECT_EQ(LookupError(path), err) << path << " " << reply.pstatus();
    EXPECT_EQ(Cached(path), std::nullopt);
  }
}

TEST_F(PathWalkTest, LooksTheRootUpAgainWhenItHasExpiredOrNothingIsCached) {
  cluster_.ForgetRequests();
  EXPECT_EQ(client_->GetRootFid(), root_);
  EXPECT_EQ(cluster_.Count(radi::ContainerRootLookupProc), 0);

  // Two seconds past the expiry, so the cached root no longer counts as fresh.
  clock_.ShiftWall(std::chrono::seconds(expireCidCacheInSecs + 2));
  cluster_.FailNext(radi::ContainerRootLookupProc, ENOENT);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client_->GetRootFid(), root_);
  // The first call asks, fails and falls back on the old root. The second asks again and succeeds,
  // and the third is served from the cache.
  EXPECT_EQ(cluster_.Count(radi::ContainerRootLookupProc), 2);

  client_ = Connect(/*dontCache=*/true);
  EXPECT_EQ(Lookup("/"), root_);
  cluster_.FailNext(radi::ContainerRootLookupProc, ENOENT);
  // This client keeps no old root to fall back on, so the failed lookup reaches the caller, as
  // EINVAL.
  EXPECT_EQ(LookupError("/"), EINVAL);
}

TEST_F(PathWalkTest, OpenGetsPastAStaleFileAndAStaleParent) {
  cluster_.WriteFile("/d/file");
  Lookup("/d");
  // The inode is dropped at once; the open is here to leave the path in the cache.
  Open("/d/file");
  cluster_.Remove("/d");
  const Fid file = cluster_.WriteFile("/d/file");
  const Fid other = cluster_.WriteFile("/d/other");

  EXPECT_EQ(Open("/d/file")->primaryFid(), file);
  // "/d/other" was never walked before, so the most the cache can offer is its parent.
  EXPECT_EQ(Open("/d/other")->primaryFid(), other);
}

TEST_F(PathWalkTest, AttributesThatTheWalkLacksAreFetchedWithOneStaleRetry) {
  const Fid dir = cluster_.MakeDirectory("/d");
  const Fid gone = cluster_.WriteFile("/gone");
  cluster_.Remove("/gone");
  Fid parent;
  TulmClntFileAttr fattr;
  InodeRef inode;

  // Two stale answers use up the first try and the single retry, so ESTALE comes through. With one
  // stale answer, as below, the retry gets the true fid.
  cluster_.AnswerNext(PathWalkPlusProc, Reply(WalkDone, {gone}), 2);
  EXPECT_EQ(client_->Open("/d", &inode, false), ESTALE);
  EXPECT_EQ(Cached("/d"), std::nullopt);

  cluster_.AnswerNext(PathWalkPlusProc, Reply(WalkDone, {gone}));
  // "new" does not exist and need not: only the directory above it is looked up.
  EXPECT_EQ(client_->GetParentFid("/d/new", &parent, &fattr), 0);
  EXPECT_EQ(parent, dir);
  EXPECT_TRUE(fattr.isDirectory());
  EXPECT_EQ(client_->GetParentFid("/new", &parent, &fattr), 0);
  EXPECT_EQ(parent, root_);
  EXPECT_EQ(client_->GetParentFid("new", &parent, &fattr), EINVAL);
}

TEST_F(PathWalkTest, EachFormOfOpenChecksTheType) {
  const Fid file = cluster_.WriteFile("/file", "abc");
  const Fid link = cluster_.MakeSymlink("/link", "/file");
  InodeRef inode;
  EXPECT_EQ(client_->Open("/", &inode), EINVAL);
  EXPECT_EQ(client_->Open(root_, &inode), EINVAL);
  EXPECT_EQ(client_->OpenFid(root_, "link", {}, &inode), EINVAL);
  // None of the three refusals may leave an inode behind.
  EXPECT_FALSE(inode);

  EXPECT_EQ(client_->Open("/", &inode, /*failIfNotRegular=*/false), 0);
  // A symlink can be opened by its fid, whereas a directory given by fid is refused above.
  EXPECT_EQ(client_->Open(link, &inode), 0);
  ASSERT_EQ(client_->Open(Fid{file.cid, file.cinum, 0}, &inode), 0);
  // The fid was passed with a last part of 0, and the opened inode carries the full one.
  EXPECT_EQ(inode->primaryFid(), file);
  EXPECT_EQ(inode->name(), file.ToString());
  EXPECT_EQ(client_->OpenFid(root_, "file", {}, &inode), 0);
  EXPECT_EQ(inode->fileSize(), 3);
}

TEST_F(PathWalkTest, OpenWithKnownServersAsksNoRadi) {
  const Fid dir = cluster_.MakeDirectoryInNewContainer("/far");
  const Fid file = cluster_.WriteFile("/far/file");
  const uint64_t server = cluster_.FileServer(1).address();
  cluster_.ForgetRequests();

  InodeRef inode;
  ASSERT_EQ(client_->OpenFidWithParams(file, {&server, 1}, 1 << 20, 77, &inode), 0);
  // The file is empty on the server. The size of 77 is the caller's word, taken without asking,
  // like the chunk size.
  EXPECT_EQ(inode->fileSize(), 77);
  EXPECT_EQ(inode->chunkSize(), 1 << 20);
  EXPECT_EQ(cluster_.Count(), 0);
  EXPECT_EQ(client_->OpenFid(dir, "file", {&server, 1}, &inode), 0);
  EXPECT_EQ(cluster_.Count(test::kAnyRadiCall), 0);
  // A name still has to be looked up, which costs one walk, sent straight to the server that was
  // given.
  EXPECT_EQ(cluster_.FileServer(1).Count(PathWalkPlusProc), 1);
}

}  // namespace
}  // namespace vesk::fs
