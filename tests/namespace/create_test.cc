/*
 * Checks how the client creates files, devices, directories, links and dangling files, and what it
 * then keeps in its caches. A test usually prepares the cluster, arms a fault such as a lost reply
 * or a bare success, makes the call, and compares the result with the server's state. Cached and
 * GetAttrFromCache show what the client has kept, where a wrong entry would mislead later calls.
 * Faults must be armed right before the call they are meant for, as they apply to the next
 * matching request.
 */
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "client/identity.h"
#include "namespace_fixture.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;
using CreateTest = NamespaceTest;

TEST_F(CreateTest, MakesAndOpensAFileForTheCallingUser) {
  const gid_t groups[] = {43};
  ScopedIdentity caller(42, groups);
  InodeRef inode;
  TulmClntFileAttr made;
  // Starts at 1, which is no multiple of 8192, so a size that Create left unwritten would fail the
  // check at the end.
  uint64_t containerSize = 1;
  // The mask names just the chunk size, yet the mode has to arrive too. The given parent_path is
  // the new file's own path, and it is this path that must be in the cache afterwards.
  ASSERT_EQ(
      client_->Create(
          root_, "f",
          {.mask = TulmClntFileAttr::AttrMaskChunkSize, .chunkSize = 1 << 20, .mode = 0640}, &inode,
          {.parent_path = "/f", .respFattr = &made, .nameSizeInBytes = &containerSize}),
      0);

  const test::Entry entry = cluster_.Stat("/f");
  EXPECT_EQ(entry.mode, 0640);
  EXPECT_EQ(entry.uid, 42);
  EXPECT_EQ(entry.gid, 43);
  EXPECT_EQ(made.chunkSize, 1 << 20);
  EXPECT_EQ(made.fid, entry.fid);
  EXPECT_EQ(inode->primaryFid(), entry.fid);
  EXPECT_EQ(Cached("/f"), entry.fid);
  EXPECT_EQ(containerSize % 8192, 0);
}

// The server carries out the first request but its reply is lost, so the client sends a second one
// that finds the name taken. It must recognise the file as its own work and report success, not
// EEXIST.
TEST_F(CreateTest, SucceedsOnceAlthoughItsReplyIsLost) {
  InodeRef first;
  cluster_.DropNextReply(CreateProc);
  ASSERT_EQ(client_->Create(root_, "f", {.mode = 0644}, &first, {}), 0);
  EXPECT_EQ(cluster_.Count(CreateProc), 2);

  // Moves the clock so that the second call does not run at the same tick as the first. Its reply
  // is lost as well, but this time the file was there before the call, so EEXIST is the true
  // answer, and the caller still gets the inode that is already open.
  clock_.Advance(1ms);
  InodeRef second;
  cluster_.DropNextReply(CreateProc);
  EXPECT_EQ(client_->Create(root_, "f", {.mode = 0644}, &second, {}), EEXIST);
  EXPECT_EQ(second.get(), first.get());

  const TulmClntFileAttr device{.mode = 0600, .filesubType = FSTDevChar, .major = 4, .minor = 7};
  TulmClntFileAttr made;
  // A device follows the same rule, and the attributes returned after the repeat must be those of
  // the device that was made.
  cluster_.DropNextReply(CreateDevProc);
  EXPECT_EQ(client_->CreateDevice(root_, "tty", device, {.respFattr = &made}), 0);
  EXPECT_EQ(made.fid, cluster_.FidOf("/tty"));
  EXPECT_EQ(made.minor, 7);
  EXPECT_EQ(client_->CreateDevice(root_, "tty", device, {}), EEXIST);
}

// The callers' clocks often show the same tick, which must not make both of them the creator.
TEST_F(CreateTest, OfRacingCreatorsJustOneWins) {
  constexpr int kNames = 100;
  std::atomic<int> wins = 0;
  {
    // The vector lives in a block of its own because destroying a jthread joins it, so wins is
    // read only after the four threads have finished.
    std::vector<std::jthread> creators;
    for (int i = 0; i < 4; ++i) {
      creators.emplace_back([&] {
        // The threads all go through the same 100 names, so of 400 calls exactly 100 may return 0
        // and the other 300 must return EEXIST.
        for (int name = 0; name < kNames; ++name) {
          InodeRef inode;
          const int err = client_->Create(root_, std::to_string(name), {.mode = 0644}, &inode, {});
          EXPECT_THAT(err, testing::AnyOf(0, EEXIST));
          wins += err == 0;
        }
      });
    }
  }
  EXPECT_EQ(wins, kNames);
}

// A reply that says success but lacks the expected result must not pass unfinished data to the
// caller. Most calls turn it into EIO, Mkdir gives EINVAL, and GetMountPath returns no path.
TEST_F(CreateTest, ASuccessWithoutItsResultIsAFailure) {
  Fid fid;
  InodeRef inode;
  TulmClntFileAttr fattr{.filesubType = FSTDevPipe};
  CredentialsMsg creds;
  ASSERT_EQ(client_->AddCredentials(&creds), 0);
  std::string text;
  uint64_t size = 0;
  int bits = 0;
  for (const FSProg procedure :
       {CreateProc, CreateDevProc, MkdirProc, SymlinkProc, CreateDanglingWithTimeoutProc,
        ReadlinkProc, GetattrProc, SetattrProc, PermissionProc, ContainerStatProc, GetRootProc,
        GetPathForFidProc}) {
    AnswerNextWithBareSuccess(procedure, test::kAlways);
  }

  EXPECT_EQ(client_->Create(root_, "x", {}, &inode, {.parent_path = "/x"}), EIO);
  EXPECT_EQ(client_->CreateDevice(root_, "x", fattr, {.respFattr = &fattr}), EIO);
  // The same bare reply is enough here, since without respFattr the caller asks for no result that
  // could be missing.
  EXPECT_EQ(client_->CreateDevice(root_, "x", fattr, {.parent_path = "/x"}), 0);  // Wants none.
  EXPECT_EQ(client_->Mkdir(root_, "x", &fid, {}), EINVAL);
  EXPECT_EQ(client_->createSymlink(root_, "t", "x", &fid), EIO);
  EXPECT_EQ(
      client_->CreateDanglingWithTimeout(root_.cid, nullptr, FTRegular, FSTRegSpill, creds, &fid),
      EIO);
  EXPECT_EQ(client_->Readlink(root_, &text), EIO);
  EXPECT_EQ(client_->GetAttr(root_, &fattr), EIO);
  EXPECT_EQ(client_->GetFileSize(root_, &size), EIO);
  EXPECT_EQ(client_->SetAttr(root_, {.mask = TulmClntFileAttr::AttrMaskMode}, {.retAttr = &fattr}),
            EIO);
  EXPECT_EQ(client_->GetUserPermission(root_, 1, &bits), EIO);
  EXPECT_EQ(client_->GetNameContainerSize(root_, &size), EIO);
  // The argument is also an input, so it is set to the root within the call; the assignment yields
  // fid itself, whose address is then passed.
  EXPECT_EQ(client_->GetRootInfo(&(fid = root_)), EIO);
  EXPECT_EQ(client_->GetMountPath(root_), std::nullopt);
  // A failed Create must not cache the path it was given, nor may the empty replies leave
  // attributes for the root behind; the 1 below means not cached.
  EXPECT_EQ(Cached("/x"), std::nullopt);
  EXPECT_EQ(client_->GetAttrFromCache(root_, &fattr), 1);
}

TEST_F(CreateTest, AnOldServerGetsThePlainProceduresFromTheSecondTryOn) {
  // Collects the procedure numbers really sent, in order, as a request and its plain fallback are
  // recorded under the same key.
  const auto proceduresOf = [&](FSProg procedure) {
    std::vector<int> ids;
    for (const auto& request : cluster_.Requests(procedure)) ids.push_back(request.procedure);
    return ids;
  };
  const TulmClntFileAttr change{.mask = TulmClntFileAttr::AttrMaskMode, .mode = 0700};
  cluster_.RefuseNewerProcedures();
  Fid dir;
  EXPECT_EQ(client_->Mkdir(root_, "a", &dir, {}), 0);
  EXPECT_EQ(client_->Mkdir(root_, "b", &dir, {}), 0);
  // The first Mkdir tries 124, is refused and falls back to 12; the second goes straight to 12.
  // That makes three requests for two calls.
  EXPECT_THAT(proceduresOf(MkdirProc), ElementsAre(124, 12, 12));

  // A new client has learnt nothing about the server yet, so SetAttr has to show the same pattern
  // by itself: 125 once, then 2 for both calls.
  client_ = Connect();
  EXPECT_EQ(client_->SetAttr(dir, change, {}), 0);
  EXPECT_EQ(client_->SetAttr(dir, change, {}), 0);
  EXPECT_THAT(proceduresOf(SetattrProc), ElementsAre(125, 2, 2));
  EXPECT_EQ(cluster_.Stat("/b").mode, 0700);
}

TEST_F(CreateTest, MkdirOfATakenNameDependsOnWhatIsThere) {
  const Fid dir = cluster_.MakeDirectory("/dir");
  const Fid volumeRoot = cluster_.MakeVolume("v", {.mountAt = "/volume"}).root;
  cluster_.WriteFile("/file");
  cluster_.MakeSymlink("/toDir", "/dir");
  cluster_.MakeSymlink("/toFile", "/file");
  cluster_.MakeSymlink("/toNothing", "/nothing");
  // Mkdir accepts a name that leads elsewhere, even a symlink to a file, and returns the target's
  // fid; for a plain directory it gives EEXIST but fills in the fid as well. TraverseAndCreateDirs
  // wants a directory in the end, so "dir" is a success there and "toFile" is EEXIST.
  const struct {
    const char* name;
    int mkdirErr;
    Fid fid;
    int traverseErr;
  } cases[] = {{"dir", EEXIST, dir, 0},
               {"volume", 0, volumeRoot, 0},
               {"toDir", 0, dir, 0},
               {"file", EEXIST, {}, EEXIST},
               {"toFile", 0, cluster_.FidOf("/file"), EEXIST},
               {"toNothing", ENOENT, {}, ENOENT}};
  for (const auto& [name, mkdirErr, expected, traverseErr] : cases) {
    // Declared anew for each case, so that a call which leaves it alone compares equal to the
    // empty fid in the table.
    Fid fid;
    EXPECT_EQ(client_->Mkdir(root_, name, &fid, {}), mkdirErr) << name;
    EXPECT_EQ(fid, expected) << name;
    EXPECT_EQ(client_->TraverseAndCreateDirs("/", name, &fid, {}), traverseErr) << name;
  }
  EXPECT_EQ(Cached("/file"), std::nullopt);
}

TEST_F(CreateTest, MkdirsAcrossAVolumeCachesOnlyTruePaths) {
  cluster_.MakeVolume("v", {.mountAt = "/mnt/v"});
  cluster_.MakeDirectoryInNewContainer("/mnt/v/far");
  cluster_.MakeDirectory("/mnt/v/far/a");
  Fid fid;
  // Without createIntermediate the missing "b" ends the call, and nothing may have been made on
  // the way.
  EXPECT_EQ(client_->TraverseAndCreateDirs("/mnt/v/far/a/b/c", "d", &fid, {}), ENOENT);
  EXPECT_FALSE(cluster_.Exists("/mnt/v/far/a/b"));

  ASSERT_EQ(client_->TraverseAndCreateDirs("/mnt/v/far/a/b/c", "d", &fid,
                                           {.mask = TulmClntFileAttr::AttrMaskChunkSize,
                                            .mode = 0455,
                                            .chunkSize = 1 << 17,
                                            .createIntermediate = true}),
            0);
  for (const std::string path : {"/a/b", "/a/b/c", "/a/b/c/d"}) {
    const test::Entry entry = cluster_.Stat("/mnt/v/far" + path);
    EXPECT_EQ(Cached("/mnt/v/far" + path), entry.fid);
    // The part below "/mnt/v/far" is no path from the root, so caching it alone would point "/a/b"
    // at a directory that is not there.
    EXPECT_EQ(Cached(path), std::nullopt);
    // The requested mode goes to the last directory only, "d"; "b" and "c" get 0755. The chunk
    // size goes to all three.
    EXPECT_EQ(entry.mode, entry.fid == fid ? 0455 : 0755);
    EXPECT_EQ(entry.chunkSize, 1 << 17);
  }
  EXPECT_EQ(client_->GetMountPath(fid), "/mnt/v/far/a/b/c/d");
}

TEST_F(CreateTest, MkdirsRefusesAnAncestorThatIsNoDirectory) {
  const MkdirOptions options{.createIntermediate = true};
  cluster_.WriteFile("/file");
  Fid fid;
  // An empty name makes the path itself the goal. The call is repeated because the second answer
  // may come from the cache and must be the same.
  EXPECT_EQ(client_->TraverseAndCreateDirs("/file", "", &fid, options), ENOTDIR);
  EXPECT_EQ(client_->TraverseAndCreateDirs("/file", "", &fid, options), ENOTDIR);  // Cached.
  EXPECT_EQ(client_->TraverseAndCreateDirs("/file/a", "b", &fid, options), ENOTDIR);

  // The file appears between the walk and the first mkdir.
  auto gate = cluster_.HoldNext(MkdirProc);
  // The rival waits until the mkdir of "/late" has reached the server, puts a file there and lets
  // the request go on, so the mkdir meets a file that the walk did not see. Being declared after
  // the gate, the thread is joined before the gate is destroyed.
  std::jthread rival([&] {
    gate.AwaitHits();
    cluster_.WriteFile("/late");
    gate.Release();
  });
  EXPECT_EQ(client_->TraverseAndCreateDirs("/late/a", "b", &fid, options), ENOTDIR);
  EXPECT_EQ(Cached("/late"), std::nullopt);
  EXPECT_EQ(client_->TraverseAndCreateDirs(std::string(4094, '/'), "b", &fid, options), EINVAL);
}

TEST_F(CreateTest, MkdirsWalksAgainWhenTheCachedParentIsStale) {
  cluster_.MakeDirectory("/a");
  // Puts the directory's fid in the path cache; the removal below bypasses the client, which
  // therefore starts from a stale parent. It has to walk again and make "/a" anew before "b".
  Lookup("/a");
  cluster_.Remove("/a");
  Fid fid;
  EXPECT_EQ(client_->TraverseAndCreateDirs("/a", "b", &fid, {.createIntermediate = true}), 0);
  EXPECT_EQ(fid, cluster_.FidOf("/a/b"));
}

TEST_F(CreateTest, MakesLinksOfBothKinds) {
  const Fid file = cluster_.WriteFile("/file");
  TulmClntFileAttr fattr;
  ASSERT_EQ(client_->Link(file, root_, "second", &fattr), 0);
  EXPECT_EQ(fattr.nlink, 2);
  EXPECT_EQ(cluster_.FidOf("/second"), file);
  EXPECT_EQ(client_->Link(file, root_, "second"), EEXIST);

  EXPECT_EQ(client_->GetAttrFromCache(file, &fattr), 0);
  // The link changed the file's link count, but this reply does not bring the new attributes. The
  // cached ones must go, hence the change from 0 to 1 around the call.
  AnswerNextWithBareSuccess(HardLinkProc);
  EXPECT_EQ(client_->Link(file, root_, "third"), 0);
  EXPECT_EQ(client_->GetAttrFromCache(file, &fattr), 1);
  cluster_.RejectNext(HardLinkProc);
  EXPECT_EQ(client_->Link(file, root_, "third"), ENOSYS);

  Fid link;
  std::string target;
  ASSERT_EQ(client_->createSymlink(root_, "/some where", "link", &link, &fattr), 0);
  EXPECT_TRUE(fattr.isSymboliclink());
  EXPECT_EQ(fattr.mode, 0777);
  EXPECT_EQ(client_->Readlink(link, &target), 0);
  EXPECT_EQ(target, "/some where");
  EXPECT_EQ(client_->Readlink(file, &target), EINVAL);
}

// A link whose reply brings no attributes, or whose reply was lost so that the copy sent again
// finds the name taken, leaves the source's open inode to its holders: their reads and writes go
// on, and a later open of the file shares the inode.
TEST_F(CreateTest, ALinkWithoutAttributesInItsReplyLeavesTheOpenSourceUsable) {
  // The faults are kept as functions so that each is armed only once its file exists and is open,
  // directly before Link.
  const struct {
    const char* name;
    std::function<void()> fault;
  } cases[] = {
      {"bare", [&] { AnswerNextWithBareSuccess(HardLinkProc); }},
      {"lost", [&] { cluster_.DropNextReply(HardLinkProc); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name;
    const Fid file = cluster_.WriteFile(path, "12345");
    InodeRef inode = Open(path);

    c.fault();
    ASSERT_EQ(client_->Link(file, root_, std::string(c.name) + "-link"), 0);
    EXPECT_TRUE(inode->valid());
    uint64_t size = 0;
    EXPECT_EQ(client_->GetFileSizeFromCache(file, &size), 0);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(Open(path).get(), inode.get());

    // Appends at offset 5 through the inode opened before the link, so the five old bytes and the
    // three new ones make "12345678".
    Write(inode, 5, "678");
    EXPECT_EQ(client_->Close(std::move(inode)), 0);
    EXPECT_EQ(cluster_.ReadFile(path), "12345678");
  }
}

TEST_F(CreateTest, ADanglingFileBelongsToTheGivenUser) {
  CredentialsMsg creds;
  creds.set_uid(42);
  Fid fid;
  // Captures by reference, so each call sends the credentials as they stand: first without a
  // group, which is EINVAL, then with group 43.
  const auto create = [&] {
    return client_->CreateDanglingWithTimeout(root_.cid, &root_, FTRegular, FSTRegSpill, creds,
                                              &fid);
  };
  EXPECT_EQ(create(), EINVAL);
  creds.add_gids(43);
  // The server's own error has to reach the caller unchanged, and the same call must succeed once
  // the fault is used up.
  cluster_.FailNext(CreateDanglingWithTimeoutProc, EDQUOT);
  EXPECT_EQ(create(), EDQUOT);
  ASSERT_EQ(create(), 0);

  const TulmClntFileAttr fattr = AttrOf(fid);
  EXPECT_EQ(fattr.uid, 42);
  EXPECT_EQ(fattr.gid, 43);
  EXPECT_EQ(fattr.chunkSize, 0);
  EXPECT_EQ(fattr.compressorType, FCT_LZ4);
  EXPECT_EQ(fattr.filesubType, FSTRegSpill);
  const auto sent = cluster_.Last<CreateDanglingWithTimeoutRequest>(CreateDanglingWithTimeoutProc);
  // The caller names no lifetime, so the two hours and the delete flag are what the client fills
  // in itself.
  EXPECT_EQ(sent.deleteaftersecs(), 7200);
  EXPECT_EQ(sent.deleteflags(), DeleteTypeMe);
}

}  // namespace
}  // namespace vesk::fs
