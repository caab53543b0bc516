// Rights that change while this process has the paths cached. A cached path spares a user the walk
// that the servers check, so it may serve only as long as the walk that proved it.

#include <grp.h>
#include <pwd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "end_to_end/hdfs_fixture.h"
#include "fileserver.pb.h"
#include "support/fake_clock.h"

namespace vesk::fs::test {
namespace {

using namespace std::chrono_literals;

// How long a walk's proof lasts in the path cache.
constexpr auto kPathLife = 3s;

uint32_t UidOf(const char* user) { return getpwnam(user)->pw_uid; }
uint32_t GidOf(const char* group) { return getgrnam(group)->gr_gid; }

// Whether `fs` can open and read `path`, and whether it can get its attributes.
struct Outcome {
  bool opened;
  bool described;
};
Outcome TryRead(hdfsFS fs, const std::string& path) {
  Outcome outcome{};
  if (hdfsFile file = hdfsOpenFile(fs, path.c_str(), O_RDONLY, 0, 0, 0)) {
    char byte = 0;
    outcome.opened = hdfsRead(fs, file, &byte, 1) == 1;
    hdfsCloseFile(fs, file);
  }
  if (hdfsFileInfo* info = hdfsGetPathInfo(fs, path.c_str())) {
    outcome.described = true;
    hdfsFreeFileInfo(info, 1);
  }
  return outcome;
}

// The secure stand-in lets the process act as any user, so one client serves both users here.
class RightsTest : public testing::Test {
 protected:
  ~RightsTest() override {
    hdfsDisconnect(nobody_);
    hdfsDisconnect(self_);
  }

  Cluster cluster_{{.secure = true}};
  hdfsFS self_ = hdfsConnect("default", 0);
  hdfsFS nobody_ = hdfsConnectAsUser("default", 0, "nobody");
};

// Another client takes the right away. This one hears nothing of it, and keeps using the path at
// the rhythm of each row; the path serves only until its walk's time is up.
TEST_F(RightsTest, ARightTakenAwayElsewhereEndsWithinThePathCachesTimeWhateverTheRhythm) {
  hdfsFS elsewhere = hdfsConnectNewInstance("default", 0);
  cluster_.MakeDirectory("/locked", {.mode = 0700});
  const struct {
    const char* change;
    std::function<int(const std::string& top)> revoke;
  } changes[] = {
      {"mode", [&](const std::string& top) { return hdfsChmod(elsewhere, top.c_str(), 0700); }},
      {"rename into a private directory",
       [&](const std::string& top) {
         return hdfsRename(elsewhere, top.c_str(), ("/locked" + top).c_str());
       }},
  };
  int n = 0;
  for (const auto rhythm : {500ms, 1000ms, 2000ms}) {
    for (const auto& [change, revoke] : changes) {
      SCOPED_TRACE(std::string(change) + " every " + std::to_string(rhythm.count()) + " ms");
      const std::string top = "/pub" + std::to_string(++n);
      cluster_.WriteFile(top + "/f", "data", {.mode = 0644});
      FakeClock clock;
      ASSERT_TRUE(TryRead(nobody_, top + "/f").opened);
      ASSERT_EQ(revoke(top), 0);
      for (auto since = 0ms; since < kPathLife; since += rhythm) {
        clock.Advance(rhythm);
        TryRead(nobody_, top + "/f");
      }
      const Outcome late = TryRead(nobody_, top + "/f");
      EXPECT_FALSE(late.opened);
      EXPECT_FALSE(late.described);
    }
  }
  hdfsDisconnect(elsewhere);
}

// The time of day may be set back while a path is cached; its proof runs out by the time that has
// passed since the walk all the same.
TEST_F(RightsTest, APathsProofEndsThoughTheTimeOfDayIsSetBack) {
  hdfsFS elsewhere = hdfsConnectNewInstance("default", 0);
  cluster_.WriteFile("/back/f", "data", {.mode = 0644});
  FakeClock clock;
  ASSERT_TRUE(TryRead(nobody_, "/back/f").opened);
  clock.ShiftWall(-1h);
  ASSERT_EQ(hdfsChmod(elsewhere, "/back", 0700), 0);
  clock.Advance(kPathLife);
  const Outcome late = TryRead(nobody_, "/back/f");
  EXPECT_FALSE(late.opened);
  EXPECT_FALSE(late.described);
  hdfsDisconnect(elsewhere);
}

// A listing of the root enters its children, which need the right to search the root; the
// listing has to know that right as it is now, not as cached attributes last told it.
TEST_F(RightsTest, AListingOfTheRootProvesNoRightThatItsCachedAttributesOutlived) {
  hdfsFS elsewhere = hdfsConnectNewInstance("default", 0);
  cluster_.WriteFile("/open/f", "data", {.mode = 0644});
  FakeClock clock;
  const auto list = [&] {
    int count = 0;
    hdfsFileInfo* infos = hdfsListDirectory(nobody_, "/", &count);
    if (infos != nullptr) hdfsFreeFileInfo(infos, count);
    return infos != nullptr;
  };
  ASSERT_TRUE(list());
  ASSERT_EQ(hdfsChmod(elsewhere, "/", 0744), 0);
  for (auto since = 0ms; since < kPathLife; since += 500ms) {
    clock.Advance(500ms);
    list();
    TryRead(nobody_, "/open/f");
  }
  const Outcome late = TryRead(nobody_, "/open/f");
  EXPECT_FALSE(late.opened);
  EXPECT_FALSE(late.described);
  hdfsChmod(elsewhere, "/", 0755);
  hdfsDisconnect(elsewhere);
}

// A walk, a listing, a mkdir or a create that starts at a cached directory proves no more than that
// directory's entry did, even when that entry's time runs out while the call is on its way. Else
// each such call just before the end would give a path below one more lease, level by level.
TEST_F(RightsTest, APathFoundBelowACachedDirectoryExpiresWithItThoughTheCallOutlivesIt) {
  hdfsFS elsewhere = hdfsConnectNewInstance("default", 0);
  const struct {
    const char* call;
    Procedure proc;
    std::function<void(const std::string& dir)> find;
    const char* learnt;  // Below the directory: what the call found and the cache may have kept.
  } finds[] = {
      {"walk", PathWalkPlusProc, [&](const std::string& dir) { TryRead(nobody_, dir + "/f"); },
       "/f"},
      {"listing", ReaddirProc,
       [&](const std::string& dir) {
         int count = 0;
         hdfsFileInfo* entries = hdfsListDirectory(nobody_, dir.c_str(), &count);
         if (entries != nullptr) hdfsFreeFileInfo(entries, count);
       },
       "/f"},
      {"mkdir of a directory that exists", MkdirSUProc,
       [&](const std::string& dir) { hdfsCreateDirectory(nobody_, (dir + "/sub").c_str()); },
       "/sub/f"},
      {"mkdir of a new directory", MkdirSUProc,
       [&](const std::string& dir) { hdfsCreateDirectory(nobody_, (dir + "/new").c_str()); },
       "/new"},
      {"create", CreateProc,
       [&](const std::string& dir) {
         hdfsFile file = hdfsOpenFile(nobody_, (dir + "/made").c_str(), O_WRONLY, 0, 0, 0);
         if (file != nullptr) hdfsCloseFile(nobody_, file);
       },
       "/made"},
  };
  int n = 0;
  for (const auto& [call, proc, find, learnt] : finds) {
    SCOPED_TRACE(call);
    const std::string top = "/below" + std::to_string(++n);
    const std::string dir = top + "/pub";
    cluster_.WriteFile(dir + "/f", "data", {.mode = 0644});
    cluster_.WriteFile(dir + "/sub/f", "data", {.mode = 0644});
    cluster_.MakeDirectory(dir, {.mode = 0777});
    FakeClock clock;
    hdfsFileInfo* info = hdfsGetPathInfo(nobody_, dir.c_str());
    ASSERT_NE(info, nullptr);
    hdfsFreeFileInfo(info, 1);
    ASSERT_EQ(hdfsChmod(elsewhere, top.c_str(), 0700), 0);

    // The cache counts whole seconds, so its entry has between two and three seconds to go.
    clock.Advance(kPathLife - 1500ms);
    const size_t calls = cluster_.Count(proc);
    Fault held = cluster_.HoldNextReply(proc);
    std::thread finder([&] { find(dir); });
    cluster_.AwaitCount(proc, calls + 1);
    clock.Advance(2s);
    held.Release();
    finder.join();

    const Outcome late = TryRead(nobody_, dir + learnt);
    EXPECT_FALSE(late.opened);
    EXPECT_FALSE(late.described);
  }
  hdfsDisconnect(elsewhere);
}

// The servers check a walk's rights when they carry it out, which may be long before its reply
// comes: the path's time runs from when the walk began.
TEST_F(RightsTest, AWalksProofRunsFromItsStartHoweverLateItsReply) {
  hdfsFS elsewhere = hdfsConnectNewInstance("default", 0);
  cluster_.WriteFile("/late/pub/f", "data", {.mode = 0644});
  FakeClock clock;
  const size_t walks = cluster_.Count(PathWalkPlusProc);
  Fault held = cluster_.HoldNextReply(PathWalkPlusProc);
  std::thread reader([&] { EXPECT_TRUE(TryRead(nobody_, "/late/pub/f").opened); });
  cluster_.AwaitCount(PathWalkPlusProc, walks + 1);
  ASSERT_EQ(hdfsChmod(elsewhere, "/late", 0700), 0);
  clock.Advance(2s);
  held.Release();
  reader.join();

  clock.Advance(kPathLife - 2s);
  const Outcome late = TryRead(nobody_, "/late/pub/f");
  EXPECT_FALSE(late.opened);
  EXPECT_FALSE(late.described);
  hdfsDisconnect(elsewhere);
}

// However a caller spells a path, this client's own change reaches the entry it left in the cache.
TEST_F(RightsTest, AChangeThroughThisClientReachesEverySpellingOfAPath) {
  cluster_.MakeDirectory("/locked", {.mode = 0700});
  const struct {
    const char* change;
    std::function<int(const std::string& top)> revoke;
  } changes[] = {
      {"rename into a private directory",
       [&](const std::string& top) {
         return hdfsRename(self_, (top + "/d").c_str(), ("/locked" + top).c_str());
       }},
      {"rename of the top, spelt otherwise",
       [&](const std::string& top) {
         return hdfsRename(self_, ("/" + top).c_str(), ("/locked" + top).c_str());
       }},
      {"mode of the top",
       [&](const std::string& top) { return hdfsChmod(self_, top.c_str(), 0700); }},
      {"mode of the directory, spelt otherwise",
       [&](const std::string& top) {
         return hdfsChmod(self_, ("/" + top + "//d/").c_str(), 0700);
       }},
  };
  int n = 0;
  for (const auto& [change, revoke] : changes) {
    SCOPED_TRACE(change);
    const std::string top = "/spelt" + std::to_string(++n);
    cluster_.WriteFile(top + "/d/f", "data", {.mode = 0644});
    cluster_.MakeDirectory(top + "/x");
    const std::string spellings[] = {top + "/d/f",   top + "//d/f",    "/" + top + "/d/f",
                                     top + "/d//f",  top + "/d/f/",    top + "/./d/f",
                                     top + "/d/./f", top + "/x/../d/f"};
    FakeClock clock;
    for (const std::string& path : spellings) {
      ASSERT_TRUE(TryRead(nobody_, path).described) << path;
    }
    ASSERT_EQ(revoke(top), 0);
    for (const std::string& path : spellings) {
      const Outcome refused = TryRead(nobody_, path);
      EXPECT_FALSE(refused.opened) << path;
      EXPECT_FALSE(refused.described) << path;
    }
  }
}

// A directory made or found through a symbolic link is cached under the path that the servers
// resolved, so a change of the link's target through this client reaches it.
TEST_F(RightsTest, AChangeThroughThisClientReachesWhatWasMadeThroughASymbolicLink) {
  cluster_.WriteFile("/real/sub/old/f", "data", {.mode = 0644});
  cluster_.MakeDirectory("/real/sub", {.mode = 0777});
  cluster_.MakeSymlink("/link", "/real");
  FakeClock clock;
  hdfsFileInfo* info = hdfsGetPathInfo(nobody_, "/real");
  ASSERT_NE(info, nullptr);
  hdfsFreeFileInfo(info, 1);
  for (const char* made : {"/link/sub/old", "/link/sub/new"}) {
    ASSERT_EQ(hdfsCreateDirectory(nobody_, made), 0) << made;
  }
  cluster_.WriteFile("/real/sub/new/f", "data", {.mode = 0644});
  ASSERT_EQ(hdfsChmod(self_, "/real", 0700), 0);
  for (const char* path : {"/link/sub/old/f", "/link/sub/new/f", "/real/sub/new/f"}) {
    const Outcome refused = TryRead(nobody_, path);
    EXPECT_FALSE(refused.opened) << path;
    EXPECT_FALSE(refused.described) << path;
  }
}

// A path is cached as the servers resolved it, so a rename named through a symbolic link has to
// reach it as well.
TEST_F(RightsTest, ARenameThroughASymbolicLinkReachesThePathsAsResolved) {
  cluster_.MakeDirectory("/hidden", {.mode = 0700});
  cluster_.WriteFile("/linked/d/f", "data", {.mode = 0644});
  cluster_.WriteFile("/linked/g", "data", {.mode = 0644});
  cluster_.MakeSymlink("/alias", "/linked");
  FakeClock clock;
  for (const char* path : {"/linked/d/f", "/linked/g"}) {
    ASSERT_TRUE(TryRead(nobody_, path).opened) << path;
  }
  ASSERT_EQ(hdfsRename(self_, "/alias/d", "/hidden/d"), 0);
  ASSERT_EQ(hdfsRename(self_, "/alias/g", "/hidden/g"), 0);
  for (const char* path : {"/linked/d/f", "/linked/g", "/alias/d/f", "/alias/g"}) {
    const Outcome refused = TryRead(nobody_, path);
    EXPECT_FALSE(refused.opened) << path;
    EXPECT_FALSE(refused.described) << path;
  }
}

// The servers resolve ".." from the directory that the walk has reached, which a symbolic link
// makes another than the name before it in the text.
TEST_F(RightsTest, ADotDotAfterASymbolicLinkLeadsWhereTheLinkLeads) {
  cluster_.WriteFile("/s/f", "lexical", {.mode = 0644});
  cluster_.WriteFile("/s/real/f", "walked", {.mode = 0644});
  cluster_.MakeDirectory("/s/real/deep");
  cluster_.MakeSymlink("/s/link", "/s/real/deep");
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(TryRead(nobody_, "/s/f").opened);
    hdfsFile file = hdfsOpenFile(nobody_, "/s/link/../f", O_RDONLY, 0, 0, 0);
    ASSERT_NE(file, nullptr) << round;
    char text[16] = {};
    EXPECT_EQ(hdfsRead(nobody_, file, text, sizeof text), 6) << round;
    EXPECT_STREQ(text, "walked") << round;
    hdfsCloseFile(nobody_, file);
  }
}

// This client made the change, so it knows at once which of its cached paths no longer hold.
TEST_F(RightsTest, AChangeOfADirectorysRightsThroughThisClientTakesEffectAtOnce) {
  const uint32_t nobody = UidOf("nobody");
  const struct {
    const char* change;
    Attributes before;
    std::function<int(const char* top)> revoke;
  } changes[] = {
      {"mode", {.mode = 0755}, [&](const char* top) { return hdfsChmod(self_, top, 0700); }},
      {"owner",
       {.mode = 0700, .uid = nobody},
       [&](const char* top) { return hdfsChown(self_, top, "daemon", nullptr); }},
      {"group",
       {.mode = 0070, .uid = 0, .gid = GidOf("nogroup")},
       [&](const char* top) { return hdfsChown(self_, top, nullptr, "root"); }},
  };
  int n = 0;
  for (const auto& [change, before, revoke] : changes) {
    SCOPED_TRACE(change);
    const std::string top = "/dir" + std::to_string(++n);
    cluster_.MakeDirectory(top, before);
    for (const char* file : {"/f", "/sub/f"}) {
      cluster_.WriteFile(top + file, "data", {.mode = 0644});
      // One path holds the entry of one user at a time: the last to walk it.
      ASSERT_TRUE(TryRead(self_, top + file).opened) << file;
      ASSERT_TRUE(TryRead(nobody_, top + file).opened) << file;
    }
    ASSERT_EQ(revoke(top.c_str()), 0);
    for (const char* file : {"/f", "/sub/f"}) {
      const Outcome refused = TryRead(nobody_, top + file);
      EXPECT_FALSE(refused.opened) << file;
      EXPECT_FALSE(refused.described) << file;
      // Nothing that the servers allow is refused.
      const Outcome allowed = TryRead(self_, top + file);
      EXPECT_TRUE(allowed.opened && allowed.described) << file;
    }
  }
}

}  // namespace
}  // namespace vesk::fs::test
