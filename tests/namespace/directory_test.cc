/*
 * Checks how the client lists directories, renames and hides entries, and removes whole trees.
 * Listing comes as a chain of pages, each continued from the cookie of the last entry, so many
 * tests shape the pages through cluster_ to provoke skipped entries, loops or bad names. Removal
 * is built on listing and must not follow links out of the tree. The removal tests run once for
 * each of two implementations, which have to behave alike.
 */
#include <set>

#include "namespace_fixture.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class DirectoryTest : public NamespaceTest {
 protected:
  // Looks the path up first, so the listing starts from a fid the client knows. A failed Readdir
  // is recorded as a test failure, but the entries received so far are still returned.
  std::vector<TulmClntFileAttr> List(std::string_view path, const ReaddirOptions& options = {}) {
    std::vector<TulmClntFileAttr> entries;
    EXPECT_EQ(client_->Readdir(Lookup(path), path, &entries, options), 0);
    return entries;
  }

  // Builds a successful page that does not set the end mark, so a client is led to ask for more. A
  // null name gives a page without entries; a test that wants the listing to end there has to set
  // eod itself.
  static ReaddirResponse EndlessPage(const char* name, uint64_t cookie) {
    ReaddirResponse page;
    page.set_status(0);
    if (name != nullptr) {
      ReaddirEnt* entry = page.add_ent();
      entry->set_name(name);
      entry->set_cookie(cookie);
    }
    return page;
  }
};

TEST_F(DirectoryTest, ListsALargeDirectoryInGrowingPages) {
  cluster_.MakeFiles("/big", 50000);
  std::set<std::string> names;
  for (const TulmClntFileAttr& entry : List("/big")) {
    if (entry.isRegular()) names.insert(entry.name);
  }
  EXPECT_EQ(names.size(), 50000);

  std::vector<uint32_t> sizes;
  for (const auto& page : cluster_.Messages<ReaddirRequest>(ReaddirProc)) {
    sizes.push_back(page.bytecount());
  }
  // Must precede the resize, which would otherwise pad a short list with zeros. The page size
  // grows fourfold, from 65536 to 262144 to 1048576, and then stays there.
  ASSERT_GE(sizes.size(), 4);
  sizes.resize(4);
  EXPECT_THAT(sizes, ElementsAre(65536, 262144, 1048576, 1048576));
}

TEST_F(DirectoryTest, FillsThePathCacheUnlessToldNotTo) {
  const Fid file = cluster_.WriteFile("/file");
  // Comes before the plain listing, as a cache already filled would hide whether the option works.
  List("/", {.dontCacheFids = true});
  EXPECT_EQ(Cached("/file"), std::nullopt);
  List("/");
  EXPECT_EQ(Cached("/file"), file);
}

TEST_F(DirectoryTest, ShowsVolumeLinksAsTheirVolumes) {
  const Fid volumeRoot = cluster_.MakeVolume("v").root;
  const Fid link = cluster_.MakeVolumeLink("/d/link", "v");
  cluster_.MakeVolumeLink("/d/broken", "no such volume");
  cluster_.MakeVolumeLink("/d/secret", "v", VolLinkAttrTypeDefault, /*hidden=*/true);

  // By default the link appears under its own name but with the fid and type of the volume's root,
  // while the broken and the hidden link are left out.
  auto entries = List("/d");
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0].name, "link");
  EXPECT_EQ(entries[0].fid, volumeRoot);
  EXPECT_TRUE(entries[0].isDirectory());

  entries = List("/d", {.showVols = true, .showHidden = true});
  ASSERT_EQ(entries.size(), 2);
  EXPECT_TRUE(entries[0].isVolLink());
  // With showVols the entry stays a link, and its own fid is found in volAttr. Neither form of
  // listing may have cached the link's path.
  EXPECT_EQ(entries[0].volAttr.value().fid, link);
  EXPECT_EQ(Cached("/d/link"), std::nullopt);
}

TEST_F(DirectoryTest, SinglePagesEndOnlyWithTheDirectory) {
  cluster_.WriteFile("/d/a");
  cluster_.MakeVolumeLink("/d/broken", "no such volume");
  cluster_.WriteFile("/d/z");
  // With one entry per page, the broken link would leave its page empty after filtering. Since the
  // loop below takes an empty page for the end, the client must read on to "z" and not return that
  // page.
  cluster_.SetPageLimit(1);

  std::vector<std::string> names;
  for (uint64_t cookie = 0;;) {
    const auto page = List("/d", {.page = {{.inCookie = cookie, .bufsize = 4096}}});
    if (page.empty()) break;
    ASSERT_EQ(page.size(), 1);
    names.push_back(page[0].name);
    // The offset of the last entry is where the next page continues; without this step the loop
    // would get "." again and again.
    cookie = page[0].offset;
  }
  EXPECT_THAT(names, ElementsAre(".", "..", "a", "z"));
}

TEST_F(DirectoryTest, APageThatLeadsNowhereIsAnError) {
  // The first page has no entry and no end, the second repeats cookie 7 for ever, and the third
  // has a slash in its name. Without a check, listing or removal could loop or leave the
  // directory, so each must stop with EIO.
  for (const auto& page : {EndlessPage(nullptr, 0), EndlessPage(".", 7), EndlessPage("../x", 7)}) {
    auto fault = cluster_.AnswerNext(ReaddirProc, page, test::kAlways);
    std::vector<TulmClntFileAttr> entries;
    EXPECT_EQ(client_->Readdir(root_, "/", &entries, {}), EIO);
    EXPECT_EQ(client_->Rmdirs(root_, std::nullopt), EIO);
    EXPECT_EQ(client_->RmdirsBatched(root_, std::nullopt), EIO);
    // Ends the standing answer before the next round arms its own.
    fault.Release();
  }
}

TEST_F(DirectoryTest, ANameThatACCallerWouldTakeForTheParentIsAnError) {
  ReaddirResponse page = EndlessPage("", 7);
  // The length of 4 keeps the zero byte, so a C string made from this name would read as "..".
  // With eod set, the page is otherwise complete and the name alone has to cause the EIO.
  page.mutable_ent(0)->set_name("..\0x", 4);
  page.set_eod(true);
  cluster_.AnswerNext(ReaddirProc, page);
  std::vector<TulmClntFileAttr> entries;
  EXPECT_EQ(client_->Readdir(root_, "/", &entries, {}), EIO);
}

TEST_F(DirectoryTest, RenameGoesToTheDestinationAndKeepsTheParentsCurrent) {
  const Fid file = cluster_.WriteFile("/old");
  const Fid far = cluster_.MakeDirectoryInNewContainer("/far");
  // Puts the destination's container on another file server, so the count for server 2 below shows
  // that the request follows the destination and not the source.
  cluster_.MoveContainer(far.cid, {2, 1});
  ASSERT_EQ(client_->Rename(root_, far, "old", "new"), 0);
  EXPECT_EQ(cluster_.FidOf("/far/new"), file);
  EXPECT_EQ(cluster_.FileServer(2).Count(RenameProc), 1);
  EXPECT_EQ(client_->Rename(root_, far, "old", "new"), ENOENT);

  TulmClntFileAttr fattr;
  EXPECT_EQ(client_->GetAttrFromCache(far, &fattr), 0);
  // This reply brings no new attributes for the parents, so the cached ones of the destination
  // must be dropped and not kept as current.
  AnswerNextWithBareSuccess(RenameProc);
  EXPECT_EQ(client_->Rename(root_, far, "a", "b"), 0);
  EXPECT_EQ(client_->GetAttrFromCache(far, &fattr), 1);
}

TEST_F(DirectoryTest, AHiddenOpenFileGoesAtItsLastClose) {
  client_->MarkAsFuseClient();
  const Fid file = cluster_.WriteFile("/name");
  InodeRef inode = Open("/name");
  // Marks the open file for deletion together with its parent, which the last close needs to find
  // it. Until then MakeHidden keeps it reachable under ".fusename".
  client_->itab().MarkDelete(file, root_);
  EXPECT_EQ(client_->MakeHidden(root_, ""), EINVAL);
  ASSERT_EQ(client_->MakeHidden(root_, "name"), 0);
  EXPECT_THAT(cluster_.List("/"), ElementsAre(".fusename"));

  EXPECT_EQ(client_->Close(std::move(inode)), 0);
  EXPECT_THAT(cluster_.List("/"), IsEmpty());
}

class RemoveTreeTest : public NamespaceTest, public testing::WithParamInterface<bool> {
 protected:
  // With a name, the directory of that name goes too; without one, the parent is emptied but
  // stays.
  int RemoveTree(const Fid& parent, std::optional<std::string_view> name) {
    return GetParam() ? client_->RmdirsBatched(parent, name) : client_->Rmdirs(parent, name);
  }
};

INSTANTIATE_TEST_SUITE_P(, RemoveTreeTest, testing::Bool(),
                         [](const auto& test) { return test.param ? "Batched" : "Whole"; });

TEST_P(RemoveTreeTest, RemovesTheTreeAndNothingThatItLinksTo) {
  cluster_.MakeVolume("v");
  cluster_.WriteFile("v:/kept");
  cluster_.WriteFile("/target/kept");
  cluster_.MakeFiles("/tree", 7);
  cluster_.MakeDirectoryInNewContainer("/tree/far");
  cluster_.MakeFiles("/tree/far/deep/er", 3);
  cluster_.MakeSymlink("/tree/far/symlink", "/target");
  cluster_.MakeVolumeLink("/tree/volume", "v");
  cluster_.MakeVolumeLink("/tree/broken", "no such volume");
  // Three entries per page spread the seven files over several pages, so the removal has to carry
  // on while the directory shrinks under it.
  cluster_.SetPageLimit(3);

  EXPECT_EQ(RemoveTree(root_, "tree"), 0);
  EXPECT_THAT(cluster_.List("/"), ElementsAre("target"));
  EXPECT_TRUE(cluster_.Exists("v:/kept"));
  EXPECT_TRUE(cluster_.Exists("/target/kept"));

  EXPECT_EQ(RemoveTree(cluster_.FidOf("/target"), std::nullopt), 0);
  EXPECT_THAT(cluster_.List("/target"), IsEmpty());
}

TEST_P(RemoveTreeTest, TouchesNothingUnlessTheNameIsADirectoryOfItsOwn) {
  cluster_.MakeVolume("v", {.mountAt = "/d/volume"});
  cluster_.WriteFile("v:/kept");
  cluster_.WriteFile("/d/sub/kept");
  cluster_.MakeSymlink("/d/symlink", "/d/sub");
  // A symlink or a mounted volume gives ENOTDIR although it leads to a directory, and "sub/" is
  // refused although "sub" exists. The final count shows that these cases sent no unlink or rmdir.
  const std::pair<const char*, int> cases[] = {
      {"symlink", ENOTDIR}, {"volume", ENOTDIR}, {"missing", ENOENT}, {"", EINVAL},
      {".", EINVAL},        {"..", EINVAL},      {"sub/", EINVAL}};
  for (const auto& [name, err] : cases) {
    EXPECT_EQ(RemoveTree(cluster_.FidOf("/d"), name), err) << name;
  }
  EXPECT_EQ(cluster_.Count(UnlinkProc) + cluster_.Count(RmdirProc), 0);
}

TEST_P(RemoveTreeTest, RetriesAStaleListingOnceAndStopsAtTheFirstFailure) {
  cluster_.MakeFiles("/tree/sub", 3);
  // Two stale answers use up the first try and the single retry, so the error reaches the caller;
  // one alone, as below, is overcome.
  cluster_.FailNext(ReaddirProc, ESTALE, 2);
  EXPECT_EQ(RemoveTree(root_, "tree"), ESTALE);

  cluster_.FailNext(ReaddirProc, ESTALE);
  // Lets one unlink through and fails the next: one of the three files is gone, and the other two
  // must remain because the removal stops there.
  cluster_.FailNext(UnlinkProc, EACCES, {1, /*after=*/1});
  EXPECT_EQ(RemoveTree(root_, "tree"), EACCES);
  EXPECT_THAT(cluster_.List("/tree/sub"), ElementsAre("f1", "f2"));
}

}  // namespace
}  // namespace vesk::fs
