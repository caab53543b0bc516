// A worker's steps on paths.

#include <algorithm>
#include <vector>

#include "soak/worker.h"

namespace vesk::fs::soak {

// Few names, so that they are used again while the caches still know their last bearers. Files and
// directories have different ones.
std::string Worker::SomePath(bool directory) {
  // The root is left out, so that no step deletes, renames or changes it.
  std::vector<std::string> known;
  for (const auto& [path, node] : tree_.nodes()) {
    if (node->isDirectory == directory && path != tree_.root()) known.push_back(path);
  }
  if (!known.empty() && !dice_.OneIn(3)) return dice_.Among(known);

  // The path made up here may exist or not, which is how steps also meet missing files and
  // parents. A directory needs at least one level, or it would be the root; a file may lie
  // directly in the root.
  std::string path = tree_.root();
  for (size_t depth = dice_.Between(directory ? 1 : 0, 2); depth > 0; --depth) {
    path += dice_.OneOf({"/d", "/dd"});
  }
  return directory ? path : path + dice_.OneOf({"/f", "/ff", "/g"});
}

void Worker::MakeDirectory() {
  const std::string path = SomePath(/*directory=*/true);
  journal_.Note("mkdir %s", path.c_str());
  // No error is expected even if the directory exists or its parents do not. No file can be in the
  // way, as files never bear the names of directories.
  tree_.MakeDirectories(path);
  Expect(ErrorOf(hdfsCreateDirectory(fs_, path.c_str())), 0);
}

void Worker::Delete() {
  const std::string path = SomePath(/*directory=*/dice_.OneIn(2));
  CloseStreamsBelow(path);
  if (tree_.Find(path) && dice_.OneIn(3)) return DeleteTree(path);
  journal_.Note("delete %s", path.c_str());
  // The model's delete is an argument, so it has already happened when ExpectUpdate makes the
  // call. ENOENT is what a second try would meet if the first had worked.
  ExpectUpdate([&] { return hdfsDelete(fs_, path.c_str(), /*recursive=*/0); },
               tree_.Delete(path, /*recursive=*/false), ENOENT);
}

void Worker::DeleteTree(const std::string& path) {
  tree_.Delete(path, /*recursive=*/true);
  do {
    journal_.Note("delete %s and all below", path.c_str());
    // Counted anew for each try, so that only a backoff during this very call can excuse ENOENT.
    // Every other outcome, success included, goes to Expect and ends the loop.
    const uint64_t backoffs = Saboteur::BackoffsOfThisThread();
    const int err = ErrorOf(hdfsDelete(fs_, path.c_str(), /*recursive=*/1));
    if (err != ENOENT || Saboteur::BackoffsOfThisThread() == backoffs) return Expect(err, 0);
    // An excused ENOENT does not prove that the tree is gone, so the cluster itself is asked, and
    // the delete is repeated while the path is still there.
    ++totals_.excusedErrors;
  } while (stage_.cluster.Exists(path));
}

void Worker::Rename() {
  const bool directory = dice_.OneIn(2);
  const std::string from = SomePath(directory);
  std::string to = SomePath(directory);
  // Naming the parent makes the rename go into a directory: "/w0/d/f" to "/w0/dd" ends up as
  // "/w0/dd/f".
  if (!directory && dice_.OneIn(4) && tree_.Find(ParentOf(to))) to = ParentOf(to);
  const std::string place = tree_.Destination(from, to);
  // A file at the place is about to be replaced. Directories need no such care: one with entries
  // is refused as a target, and an empty one has no files below it.
  if (!directory && place != from) CloseStreamsBelow(place);

  // Taken before the model renames, after which the old paths can no longer be listed from it.
  const std::vector<std::string> moved = tree_.Subtree(from);
  journal_.Note("rename %s to %s", from.c_str(), to.c_str());
  ExpectUpdate([&] { return hdfsRename(fs_, from.c_str(), to.c_str()); }, tree_.Rename(from, to),
               ENOENT);

  // The caches may know the old paths, which nothing else would be likely to ask for in time.
  for (const std::string& path : moved) {
    journal_.Note("exists %s", path.c_str());
    const bool exists = hdfsExists(fs_, path.c_str()) == 0;
    // An old path may rightly still exist, when the rename was refused or led to the same place,
    // so the model decides. Any failure of hdfsExists counts as ENOENT here.
    Expect(exists ? 0 : ENOENT, tree_.Find(path) ? 0 : ENOENT);
  }
}

void Worker::Link() {
  const std::string from = SomePath(/*directory=*/false);
  const std::string to = SomePath(/*directory=*/false);
  journal_.Note("link %s as %s", from.c_str(), to.c_str());
  // EEXIST is what a repeated link would meet, namely the name that the first try had made.
  ExpectUpdate([&] { return hdfsCreateHardlink(fs_, from.c_str(), to.c_str()); },
               tree_.Link(from, to), EEXIST);
}

void Worker::ChangeMode() {
  const std::string path = SomePath(/*directory=*/dice_.OneIn(4));
  // The owner keeps all rights and only the other six bits vary, from 0700 to 0777: a draw of 025
  // gives 0725.
  const auto mode = static_cast<short>(0700 | dice_.Below(0100));
  journal_.Note("chmod %s to %o", path.c_str(), mode);
  const NodePtr node = tree_.Find(path);
  Expect(ErrorOf(hdfsChmod(fs_, path.c_str(), mode)), node ? 0 : ENOENT);
  if (node) node->mode = mode;
}

void Worker::Stat() {
  const std::string path = SomePath(/*directory=*/dice_.OneIn(4));
  journal_.Note("stat %s", path.c_str());
  hdfsFileInfo* info = hdfsGetPathInfo(fs_, path.c_str());
  const int err = ErrorOf(info);
  Expect(err, tree_.Find(path) ? 0 : ENOENT);
  if (info == nullptr) return;
  CheckInfo(*info, path, /*seesBufferedWrites=*/true);
  hdfsFreeFileInfo(info, 1);
}

void Worker::List() {
  const std::string path = dice_.OneIn(3) ? tree_.root() : SomePath(/*directory=*/true);
  journal_.Note("list %s", path.c_str());
  int count = 0;
  hdfsFileInfo* entries = hdfsListDirectory(fs_, path.c_str(), &count);
  const int err = ErrorOf(entries);
  Expect(err, tree_.Find(path) ? 0 : ENOENT);
  if (entries == nullptr) return;

  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) paths.emplace_back(entries[i].mName);
  std::ranges::sort(paths);
  // The model's children come sorted from its map, so the listing is sorted too. Comparing whole
  // vectors also finds an entry that is given twice or left out, say between two pages.
  if (paths != tree_.Children(path)) journal_.Fail("the %d entries are the wrong ones", count);
  for (int i = 0; i < count; ++i) CheckInfo(entries[i], entries[i].mName, false);
  hdfsFreeFileInfo(entries, count);
}

// `path` has to be in the model, as its node is used unchecked. Stat has compared the error with
// the model first, and List the names.
void Worker::CheckInfo(const hdfsFileInfo& info, const std::string& path,
                       bool seesBufferedWrites) const {
  const NodePtr node = tree_.Find(path);
  if ((info.mKind == kObjectKindDirectory) != node->isDirectory) {
    journal_.Fail("%s is of the wrong kind", path.c_str());
  }
  if (node->mode && info.mPermissions != *node->mode) {
    journal_.Fail("%s has mode %o and not %o", path.c_str(), info.mPermissions, *node->mode);
  }
  if (node->isDirectory) return;

  const auto size = static_cast<size_t>(info.mSize);
  const size_t most = node->contents.bytes().size();
  const bool exact = seesBufferedWrites && !MayHaveLostWrites(*node);
  // With 100 bytes acknowledged and 40 written since, a stat has to give 140, but a listing may
  // give anything from 100 to 140. So may a stat once writes may have been lost.
  const size_t least = exact ? most : node->contents.acknowledgedSize();
  if (size < least || size > most) {
    journal_.Fail("%s has size %zu and not %zu to %zu", path.c_str(), size, least, most);
  }
}

}  // namespace vesk::fs::soak
