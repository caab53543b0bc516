/*
 * Checks the volume side of the client: mounts and volume links, snapshots, and the calls a
 * tiering gateway makes to list containers and inodes, report tasks and purge data. Each test
 * makes its change through the client and then compares the result with the cluster's own record
 * or with the last request sent. Lost, amended and bare replies show how calls that change
 * something are sent again and how malformed answers are refused. The volume starts out unmounted,
 * so its files are reached through the "v:" prefix until a test mounts it.
 */
#include <functional>

#include "namespace_fixture.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

class VolumeTest : public NamespaceTest {
 protected:
  int TakeSnapshot(std::string_view name, bool mirror = false) {
    clock_.Advance(1ms);  // A verifier of its own.
    // Advancing the clock first lets two calls with the same name count as separate requests
    // rather than as one sent twice.
    return client_->createSnapshot("v", volume_.id, volume_.root.cid, name, mirror, nullptr);
  }

  // The next snapshot's first reply is lost, and the second try finds it unfinished.
  void InterruptNextSnapshot() {
    SnapVolumeResponse unfinished;
    unfinished.mutable_snapshotinfo()->set_snapshotinprogress(true);
    // The two faults apply to successive replies: the first is dropped, and the reply to the
    // repeated request is the one marked unfinished.
    cluster_.DropNextReply(SnapVolumeV2Proc);
    cluster_.AmendNextReply(SnapVolumeV2Proc, unfinished);
  }

  const test::Volume volume_ = cluster_.MakeVolume("v", {.dataContainers = 4});
};

TEST_F(VolumeTest, AMountGivesTheVolumeAPath) {
  const Fid file = cluster_.WriteFile("v:/c");
  const Fid dir = cluster_.MakeDirectory("/a");
  // A file has no path from the root while its volume is mounted nowhere.
  EXPECT_EQ(client_->GetMountPath(file), std::nullopt);

  ASSERT_EQ(client_->MountVolume(dir, "b", "/a/b", "v", nullptr, 0755), 0);
  EXPECT_EQ(client_->MountVolume(dir, "c", "/a/c", "v", nullptr, 0755), EBUSY);
  // The volume is mounted already, yet the unknown owner is what gets reported, so the owner is
  // checked before the mount is tried.
  EXPECT_EQ(client_->MountVolume(dir, "c", "/a/c", "v", "no such user", 0755), EINVAL);
  EXPECT_EQ(Lookup("/a/b/c"), file);
  EXPECT_EQ(client_->GetMountPath(file), "/a/b/c");
  EXPECT_EQ(client_->GetMountPath(dir), "/a");

  GetPathForFidResponse tooLong;
  // sizeof counts the terminator, so the name has 4096 - 5 + 1 = 4092 characters. With the four of
  // "/a/b" in front the path comes to 4096, which is too long to be given out.
  tooLong.set_pathname(std::string(4096 - sizeof("/a/b") + 1, 'x'));
  cluster_.AmendNextReply(GetPathForFidProc, tooLong);
  EXPECT_EQ(client_->GetMountPath(file), std::nullopt);

  ASSERT_EQ(client_->UnmountVolume(dir, "b", "v", nullptr), 0);
  EXPECT_EQ(client_->UnmountVolume(dir, "b", "v", nullptr), ENOENT);
  cluster_.ForgetRequests();
  Fid root;
  EXPECT_EQ(client_->GetVolumeRootFidAndAttr("v", VolLinkAttrTypeDefault, &root, nullptr, &dir), 0);
  // The unmount has made the client forget the volume's root, so it has to ask for it once more.
  EXPECT_EQ(cluster_.Count(radi::ContainerRootLookupProc), 1);
}

TEST_F(VolumeTest, LinksComeAndGo) {
  ASSERT_EQ(client_->createVolLink("v", root_, "link", /*writeable=*/false, /*hidden=*/true), 0);
  const SetattrMsg sent = cluster_.Last<VolLinkAddRequest>(VolLinkAddProc).sattr();
  EXPECT_EQ(sent.mode(), 0666);
  // A link that is not writeable is sent as one of the mirror type.
  EXPECT_EQ(sent.vollinkattr().type(), VolLinkAttrTypeMirror);
  EXPECT_TRUE(sent.vollinkattr().hidden());
  EXPECT_EQ(Lookup("/link"), volume_.root);

  EXPECT_EQ(client_->createVolLink("v", root_, "link", true, false), EEXIST);
  EXPECT_EQ(client_->deleteVolLink(root_, "link"), 0);
  EXPECT_EQ(client_->deleteVolLink(root_, "link"), ENOENT);
}

// Each call is carried out and its reply lost. The copy sent again answers for what the lost try
// did, which may have been this call's own, so the call ends ETIMEDOUT, its outcome not known.
TEST_F(VolumeTest, AVolumeCallWhoseReplyWasLostIsNotToldWhatItsOwnTryDid) {
  const Fid dir = cluster_.MakeDirectory("/a");
  // The order matters: each removal needs what the entry before it made. That the removals find
  // something to remove depends on the lost tries having been carried out.
  const struct {
    const char* name;
    test::Procedure procedure;
    std::function<int()> call;
  } cases[] = {
      {"link added", VolLinkAddProc,
       [&] { return client_->createVolLink("v", root_, "link", false, false); }},
      {"link removed", VolLinkRemoveProc, [&] { return client_->deleteVolLink(root_, "link"); }},
      {"mounted", VolMountProc,
       [&] { return client_->MountVolume(dir, "b", "/a/b", "v", nullptr, 0755); }},
      {"unmounted", VolUnmountProc, [&] { return client_->UnmountVolume(dir, "b", "v", nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Fault dropped = cluster_.DropNextReply(c.procedure);
    EXPECT_EQ(c.call(), ETIMEDOUT);
    // Just one reply was lost, so ETIMEDOUT does not come from the server being silent throughout.
    EXPECT_EQ(dropped.hits(), 1);
  }
  EXPECT_FALSE(cluster_.Exists("/link"));
  EXPECT_FALSE(cluster_.Exists("/a/b"));
}

TEST_F(VolumeTest, ReportsTheNameContainersSizeInBytes) {
  ContainerStatResponse tenBlocks;
  tenBlocks.set_nblocks(10);
  cluster_.AmendNextReply(ContainerStatProc, tenBlocks);
  uint64_t size = 0;
  EXPECT_EQ(client_->GetNameContainerSize(root_, &size), 0);
  // The server counts in blocks of 8192 bytes: 10 * 8192 = 81920.
  EXPECT_EQ(size, 81920);
}

TEST_F(VolumeTest, ASnapshotIsTakenOnceAlthoughItsReplyIsLost) {
  cluster_.DropNextReply(SnapVolumeV2Proc);
  EXPECT_EQ(TakeSnapshot("s"), 0);
  // The lost reply makes the client send the request twice, and the second is recognized as the
  // same snapshot, hence 0 and not EEXIST.
  EXPECT_EQ(cluster_.Count(SnapVolumeV2Proc), 2);
  // A new call for the same name is a different request, so here the existing snapshot is an
  // error.
  EXPECT_EQ(TakeSnapshot("s"), EEXIST);
  EXPECT_EQ(cluster_.SnapshotsOf("v").size(), 1);

  EXPECT_EQ(TakeSnapshot("m", /*mirror=*/true), 0);
  EXPECT_FALSE(cluster_.Last<SnapVolumeV2Request>(SnapVolumeV2Proc).matchfeaturelist());
}

TEST_F(VolumeTest, AnOwnUnfinishedSnapshotIsDeletedAndTakenAgain) {
  InterruptNextSnapshot();
  EXPECT_EQ(TakeSnapshot("s"), 0);
  // The unfinished snapshot is removed once and then taken anew, which leaves one and not two.
  EXPECT_EQ(cluster_.Count(radi::SnapshotRemoveProc), 1);
  EXPECT_EQ(cluster_.SnapshotsOf("v").size(), 1);

  InterruptNextSnapshot();
  cluster_.FailNext(radi::SnapshotRemoveProc, EPERM);
  // When the leftover cannot be removed, the caller hears that the name is taken and not the EPERM
  // of the removal.
  EXPECT_EQ(TakeSnapshot("t"), EEXIST);
}

TEST_F(VolumeTest, TheGatewayPagesThroughInodesAndSnapshots) {
  cluster_.MakeFiles("v:/", 4);
  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(TakeSnapshot(name), 0);
  cluster_.SetPageLimit(2);
  const int cid = volume_.root.cid;

  int numInodes = 0;
  // The cookie carries the position from one call to the next, so it has to outlive the loop body.
  InodeIteratorCookie cookie;
  InodeListMsg inodes;
  bool eof = false;
  while (!eof) {
    ASSERT_EQ(client_->GetInodes(cid, 0, &cookie, &eof, &inodes), 0);
    // Each call replaces the contents of inodes; if it appended, earlier pages would be counted
    // again.
    numInodes += inodes.inodemetadata_size();
  }
  // The four files and the root directory of the volume.
  EXPECT_EQ(numInodes, 5);

  SnapshotList list;
  ASSERT_EQ(client_->GetSnapshotList(cid, &list), 0);
  // One call collects all the pages, although a page holds two entries. The three snapshots come
  // first and the volume itself last, under snapid 1.
  ASSERT_EQ(list.snapshotinfo_size(), 4);
  EXPECT_EQ(list.snapshotinfo(2).snapcid(), cluster_.SnapshotsOf("v")[2].rootCid);
  EXPECT_EQ(list.snapshotinfo(3).snapid(), 1);
  EXPECT_EQ(list.snapshotinfo(3).snapcid(), cid);

  AnswerNextWithBareSuccess(GetInodeAttributesProc);
  // A success without the expected contents is refused; taken at its word, it could leave a caller
  // waiting for an end of list that never comes.
  EXPECT_EQ(client_->GetInodes(cid, 0, &cookie, &eof, &inodes), EIO);
  AnswerNextWithBareSuccess(GetSnapshotListProc);
  EXPECT_EQ(client_->GetSnapshotList(cid, &list), EIO);
  // A server that does not know the procedure is left for another.
  cluster_.RejectNext(GetInodeAttributesProc);
  EXPECT_EQ(client_->GetInodes(cid, 0, &cookie, &eof, &inodes), 0);
}

TEST_F(VolumeTest, AContainerListNeverOverrunsItsRoom) {
  radi::VolumeContainersMapResponse surplus;
  // The first reply thus names one container more than the two that were asked for.
  surplus.add_containers()->set_containerid(999999);
  cluster_.AmendNextReply(radi::VolumeContainersMapProc, surplus);

  std::vector<uint32_t> all;
  // The third element lies beyond the room that is announced and has to keep its -1.
  int page[3] = {-1, -1, -1};
  int count = 0;
  int start = 0;
  for (bool hasMore = true; hasMore;) {
    // On the way in count is the room in page, and on the way out the number of ids written, so it
    // must be set again before each call.
    count = 2;
    ASSERT_EQ(client_->GetContainerList(volume_.id, page, &count, &start, &hasMore), 0);
    EXPECT_EQ(cluster_.Last<radi::VolumeContainersMapRequest>(radi::VolumeContainersMapProc)
                  .numcontainers(),
              2);
    all.insert(all.end(), page, page + count);
  }
  // Id 999999 is missing from the result, so the surplus was dropped and the next page still began
  // at the right place.
  EXPECT_THAT(all, ElementsAreArray(volume_.containers));
  EXPECT_EQ(page[2], -1);

  const int end = start;
  bool hasMore = false;
  EXPECT_EQ(client_->GetContainerList(volume_.id, page, &count, &start, &hasMore), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(start, end);
  // count is still 0 from the call before, and a list without room is refused.
  EXPECT_EQ(client_->GetContainerList(volume_.id, page, &count, &start, &hasMore), EINVAL);
  count = 1;
  radi::VolumeContainersMapResponse endless;
  endless.set_hasmorecontainers(true);
  cluster_.AmendNextReply(radi::VolumeContainersMapProc, endless);
  // A reply that promises more but brings nothing would keep the loop above going forever.
  EXPECT_EQ(client_->GetContainerList(volume_.id, page, &count, &start, &hasMore), EIO);
  EXPECT_EQ(client_->GetContainerList(424242, page, &count, &start, &hasMore), ENOENT);
}

TEST_F(VolumeTest, TheGatewayFindsRootsAndReadWriteContainers) {
  // Only the container is given, here the volume's last one. GetRootInfo overwrites the fid with
  // that of the volume's root.
  Fid fid{.cid = volume_.containers.back()};
  EXPECT_EQ(client_->GetRootInfo(&fid), 0);
  EXPECT_EQ(fid, volume_.root);

  ASSERT_EQ(TakeSnapshot("s"), 0);
  int err = -1;
  // The id of a snapshot's container leads back to the writable one it was taken from.
  EXPECT_EQ(client_->GetRWContainerId(cluster_.SnapshotsOf("v")[0].rootCid, &err), fid.cid);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(client_->GetRWContainerId(256000048, &err), 256000048);
  // 0 is the return value for a failure, and err holds the cause.
  EXPECT_EQ(client_->GetRWContainerId(2147483600, &err), 0);
  EXPECT_EQ(err, ENOENT);
}

TEST_F(VolumeTest, TheGatewayReportsItsTasks) {
  const auto report = [&](radi::VolumeTierOp op, int state) {
    return client_->SendGWJobStatusToRADI(77, volume_.id, op, state, 5);
  };
  const auto sent = [&] {
    return cluster_.Last<radi::UpdateTaskStatusRequest>(radi::UpdateTaskStatusProc);
  };
  EXPECT_EQ(report(radi::RECALL, radi::OFFLOAD_ABORT_END), 0);
  EXPECT_EQ(sent().otask().op(), radi::RECALL);
  EXPECT_EQ(sent().otask().state(), radi::OFFLOAD_ABORT_END);
  EXPECT_EQ(report(radi::COMPACTION, radi::COMPACTION_END), 0);
  EXPECT_EQ(sent().ctask().gatewayid(), 77);
  // The task goes into one of two parts of the message by its kind: otask for offload and recall,
  // ctask for compaction. The other has to stay unset.
  EXPECT_FALSE(sent().has_otask());

  // The state belongs to the other kind of task, so the pair is refused.
  EXPECT_EQ(report(radi::COMPACTION, radi::OFFLOAD_ABORT_END), EINVAL);
  cluster_.FailNext(radi::UpdateTaskStatusProc, EPERM);
  EXPECT_EQ(report(radi::OFFLOAD, radi::OFFLOAD_END), EPERM);
}

TEST_F(VolumeTest, APurgeOffloadsAndNamesStaleContainers) {
  cluster_.MakeVolume("tiered", {.tiered = true});
  const Fid file = cluster_.WriteFile("tiered:/file", "data");
  bool offloaded = true;
  bool hasVcd = false;
  EXPECT_EQ(client_->completelyOffloaded(file, &offloaded, &hasVcd), 0);
  // The data has been written and is still local; after the purge below the same question is
  // answered with true.
  EXPECT_FALSE(offloaded);
  EXPECT_TRUE(hasVcd);

  TieredDataPurgeRequest request;
  ASSERT_EQ(client_->AddCredentials(request.mutable_creds()), 0);
  uint32_t stale[2] = {};
  int numStale = -1;
  // The request names nothing to purge yet.
  EXPECT_EQ(client_->SendTieredDataPurgeReq(file.cid, request, stale, &numStale), EINVAL);
  file.CopyTo(request.add_vcdlists()->mutable_fid());
  EXPECT_EQ(client_->SendTieredDataPurgeReq(file.cid, request, stale, &numStale), 0);
  EXPECT_EQ(client_->completelyOffloaded(file, &offloaded, &hasVcd), 0);
  EXPECT_TRUE(offloaded);

  // These come on top of the file's own entry, which stays in the request.
  for (const uint32_t cid : {71, 72, 73}) request.add_vcdlists()->mutable_fid()->set_cid(cid);
  EXPECT_EQ(client_->SendTieredDataPurgeReq(file.cid, request, stale, &numStale), ESTALE);
  // Three containers are unknown but stale has room for two, so the first two are named and 73 is
  // left out.
  EXPECT_EQ(numStale, 2);
  EXPECT_THAT(stale, ElementsAre(71, 72));
}

}  // namespace
}  // namespace vesk::fs
