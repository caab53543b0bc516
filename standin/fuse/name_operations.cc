// The requests about names, attributes and directories.

#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "standin/fuse/request.h"

namespace vesk::fs::standin {
namespace {

using MallocedText = std::unique_ptr<char, decltype(&std::free)>;

// The kernel has applied the umask already.
constexpr int kNoMask = 0;

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  const Request request(req);
  // Each request gets exactly one reply, so an early return in these handlers sends it and leaves.
  if (IsTooLong(name)) return request.ReplyCode(ENAMETOOLONG);
  fuse_fid directory = request.FidOf(parent);
  Node node{};
  // The name alone marks the node. `describes` keeps a copy of the directory's fid, which later
  // sends GetAttr, Access and GetXAttr down their own branches and lets an open build the text
  // from that directory.
  if (std::string_view(name) == ".dfs_attributes") node.describes = directory;
  fuse_file_attr attr{};
  request.ReplyEntry(lookup_ll(request.fs(), &directory, name, &node.fid, &attr), node, attr);
}

void Forget(fuse_req_t req, fuse_ino_t number, uint64_t lookups) {
  Request(req).nodes().Forget(number, lookups);
  // The kernel expects no answer to a forget, but libfuse needs this call to free the request.
  fuse_reply_none(req);
}

void GetAttr(fuse_req_t req, fuse_ino_t number, fuse_file_info*) {
  const Request request(req);
  Node node = request.nodes().Get(number);
  fuse_file_attr attr{};
  const int code = node.describes ? dfs_getattr_ll(request.fs(), &*node.describes, node.fid, &attr)
                                  : getattr_ll(request.fs(), &node.fid, &attr);
  if (node.unlinked) attr.stbuf.st_nlink = 0;
  request.ReplyAttributes(code, attr);
}

// Bits missing from the table are dropped. For a touch the kernel sends both times along with
// their NOW bits: the loop yields SAAtimeBit | SAMtimeBit, and the last step turns that into
// SAAtimeBit | SAServerMtimeBit.
int AttributeMaskOf(int toSet) {
  static constexpr std::pair<int, int> kBits[] = {
      {FUSE_SET_ATTR_MODE, SAModeBit},   {FUSE_SET_ATTR_UID, SAUserBit},
      {FUSE_SET_ATTR_GID, SAGroupBit},   {FUSE_SET_ATTR_SIZE, SATruncateBit},
      {FUSE_SET_ATTR_ATIME, SAAtimeBit}, {FUSE_SET_ATTR_MTIME, SAMtimeBit}};
  int mask = 0;
  for (const auto& [kernelBit, libraryBit] : kBits) {
    if (toSet & kernelBit) mask |= libraryBit;
  }
  // Whoever may write may touch a file, while only its owner may name a time.
  if (toSet & FUSE_SET_ATTR_MTIME_NOW) mask = (mask & ~SAMtimeBit) | SAServerMtimeBit;
  return mask;
}

// Both NOW bits are required: if just one time is set to now, the access time stays in the
// requester's share of the change.
bool IsTouch(int toSet) {
  return (toSet & FUSE_SET_ATTR_MTIME_NOW) && (toSet & FUSE_SET_ATTR_ATIME_NOW);
}

// The kernel clears the set-id bits of a file as the one who writes it, truncates it or gives it
// away, who need not be its owner.
bool ClearsSetIdBitsOfAnother(const Request& request, fuse_fid fid, mode_t wanted) {
  constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;
  fuse_file_attr now{};
  // On failure the mode change stays in the requester's share, and setattr_ll decides about it.
  if (getattr_ll(request.fs(), &fid, &now) != 0) return false;
  const mode_t mode = now.stbuf.st_mode;
  // At least one set-id bit must go and no other bit may differ. From 06755 to 0755 the first test
  // gives 06000 and the second 0, so it holds; from 06755 to 0700 the permission bits differ by
  // 055, so it does not.
  const bool onlyClears =
      (mode & kSetIdBits & ~wanted) != 0 && ((mode ^ wanted) & ~kSetIdBits) == 0;
  const uid_t requester = request.requester().uid;
  return onlyClears && requester != 0 && requester != now.stbuf.st_uid;
}

// The cluster leaves two changes to the owner that POSIX grants whoever may write: the access time
// of a touch and the clearing of set-id bits. The kernel has checked that right, and the cluster
// checks it again on the rest of the request, made in the requester's name; so the daemon makes
// those two changes with its own rights, and last, so that nothing changes when the rest is
// refused.
void SetAttr(fuse_req_t req, fuse_ino_t number, struct stat* changes, int toSet,
             fuse_file_info* openFile) {
  const Request request(req);
  const Node node = request.nodes().Get(number);
  fuse_fid fid = node.fid;
  int daemonsMask = IsTouch(toSet) ? SAAtimeBit : 0;
  if ((toSet & FUSE_SET_ATTR_MODE) && ClearsSetIdBitsOfAnother(request, fid, changes->st_mode)) {
    daemonsMask |= SAModeBit;
  }
  // The two masks share no bit. A touch leaves SAServerMtimeBit here and SAAtimeBit to the daemon;
  // a truncation that also clears another owner's set-id bits leaves SATruncateBit here and
  // SAModeBit to the daemon.
  const int requestersMask = AttributeMaskOf(toSet) & ~daemonsMask;
  const bool perm = openFile == nullptr;
  fuse_file_attr in{.stbuf = *changes};
  fuse_file_attr out{};
  int code = 0;
  // With both masks empty the call is still made, so that `out` has attributes for the reply. It
  // is skipped when the daemon's mask covers the whole change.
  if (requestersMask != 0 || daemonsMask == 0) {
    code = setattr_ll(request.fs(), &fid, requestersMask, &in, /*replication=*/0, &out, perm);
  }
  // A touch has SAServerMtimeBit in the requester's mask, so the first call has run and `out`
  // holds the server's new time before it is copied below.
  if (code == 0 && daemonsMask != 0) {
    // A touch leaves both times at the server's clock.
    if (IsTouch(toSet)) in.stbuf.st_atim = out.stbuf.st_mtim;
    // Has to live across the next call, which would otherwise be made in the requester's name.
    const Request::AsDaemon daemon(request);
    code = setattr_ll(request.fs(), &fid, daemonsMask, &in, /*replication=*/0, &out, perm);
  }
  if (node.unlinked) out.stbuf.st_nlink = 0;
  request.ReplyAttributes(code, out);
}

void Access(fuse_req_t req, fuse_ino_t number, int mask) {
  const Request request(req);
  Node node = request.nodes().Get(number);
  // Matches what an open of this file allows: R_OK gives 0, R_OK | W_OK gives EACCES.
  if (node.describes) return request.ReplyCode((mask & (W_OK | X_OK)) ? EACCES : 0);
  fuse_file_attr attr{};
  // access_ll must be told whether the object is a directory, which the node does not record.
  int code = getattr_ll(request.fs(), &node.fid, &attr);
  if (code == 0) code = access_ll(request.fs(), &node.fid, mask, S_ISDIR(attr.stbuf.st_mode));
  request.ReplyCode(code);
}

void StatFs(fuse_req_t req, fuse_ino_t number) {
  constexpr uint64_t kBlockSize = 8192;
  const Request request(req);
  fuse_fid fid = request.FidOf(number);
  uint64_t capacity = 0;
  uint64_t used = 0;
  if (int code = statfs_ll(request.fs(), &fid, &capacity, &used)) return request.ReplyCode(code);
  // Without the min, a `used` above `capacity` would wrap round to a huge number; now it gives 0
  // free blocks. A capacity of 81920 with 20000 used gives 61920 / 8192, so 7 free blocks of 10.
  const uint64_t freeBlocks = (capacity - std::min(used, capacity)) / kBlockSize;
  const struct statvfs totals = {.f_bsize = kBlockSize,
                                 .f_frsize = kBlockSize,
                                 .f_blocks = capacity / kBlockSize,
                                 .f_bfree = freeBlocks,
                                 .f_bavail = freeBlocks,
                                 .f_namemax = NAME_MAX};
  fuse_reply_statfs(req, &totals);
}

// ---- New names ----

void MakeNode(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t device) {
  const Request request(req);
  if (IsTooLong(name)) return request.ReplyCode(ENAMETOOLONG);
  fuse_fid directory = request.FidOf(parent);
  Node node{};
  fuse_file_attr attr{};
  // Asking for the attributes here would make a name that is taken a success.
  int code = create_ll(request.fs(), &directory, name, /*flags=*/0, kNoMask, mode, nullptr, &device,
                       &node.fid, nullptr);
  if (code == 0) code = getattr_ll(request.fs(), &node.fid, &attr);
  request.ReplyEntry(code, node, attr);
}

void MakeDirectory(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  const Request request(req);
  if (IsTooLong(name)) return request.ReplyCode(ENAMETOOLONG);
  fuse_fid directory = request.FidOf(parent);
  Node node{};
  fuse_file_attr attr{};
  const int code = mkdir_ll(request.fs(), &directory, name, kNoMask, static_cast<int>(mode),
                            /*compress=*/true, &node.fid, &attr);
  request.ReplyEntry(code, node, attr);
}

void MakeSymlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  const Request request(req);
  if (IsTooLong(name)) return request.ReplyCode(ENAMETOOLONG);
  fuse_fid directory = request.FidOf(parent);
  Node node{};
  fuse_file_attr attr{};
  const int code = symlink_ll(request.fs(), target, &directory, name, kNoMask, &node.fid, &attr);
  request.ReplyEntry(code, node, attr);
}

void ReadLink(fuse_req_t req, fuse_ino_t number) {
  const Request request(req);
  fuse_fid fid = request.FidOf(number);
  const MallocedText target(readlink_ll(request.fs(), &fid), std::free);
  // errno is read at once, before another call can change it. On success the text is freed when
  // the function returns, after the reply.
  if (!target) return request.ReplyCode(errno);
  fuse_reply_readlink(req, target.get());
}

void Link(fuse_req_t req, fuse_ino_t number, fuse_ino_t parent, const char* name) {
  const Request request(req);
  if (IsTooLong(name)) return request.ReplyCode(ENAMETOOLONG);
  Node node = request.nodes().Get(number);
  fuse_fid directory = request.FidOf(parent);
  fuse_file_attr attr{};
  // A link is one more name for the same object, so the existing node goes into the reply, with
  // its fid and `describes`, and not a fresh one.
  request.ReplyEntry(link_ll(request.fs(), &node.fid, &directory, name, &attr), node, attr);
}

// ---- Moving and removing ----

void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
            const char* newName, unsigned flags) {
  const Request request(req);
  // rename_ll takes no flags. Carrying out RENAME_NOREPLACE or RENAME_EXCHANGE as a plain rename
  // could replace a target that the caller wanted kept.
  if (flags != 0) return request.ReplyCode(EINVAL);
  if (IsTooLong(name) || IsTooLong(newName)) return request.ReplyCode(ENAMETOOLONG);
  fuse_fid from = request.FidOf(parent);
  fuse_fid to = request.FidOf(newParent);
  request.ReplyCode(rename_ll(request.fs(), &from, name, &to, newName));
}

// Serves for files and directories: the kernel has checked which of them it is.
void Remove(fuse_req_t req, fuse_ino_t parent, const char* name) {
  const Request request(req);
  if (IsTooLong(name)) return request.ReplyCode(ENAMETOOLONG);
  fuse_fid directory = request.FidOf(parent);
  fuse_fid child{};
  fuse_file_attr attr{};
  // Comes before the removal because remove_ll needs the child's fid, and because the link count
  // must be the one from before the name goes.
  int code = lookup_ll(request.fs(), &directory, name, &child, &attr);
  if (code == 0) code = remove_ll(request.fs(), &directory, name, &child, /*recursive=*/false);
  // A count of 1 means that this name was the last; with 2 another remains. After a failed lookup
  // the zeroed `attr` would pass this test too, so `code` is checked as well before the node is
  // marked.
  const bool wasLastName = !S_ISDIR(attr.stbuf.st_mode) && attr.stbuf.st_nlink <= 1;
  if (code == 0 && wasLastName) request.nodes().MarkUnlinked(child);
  request.ReplyCode(code);
}

// ---- Directories ----

void ReadDirectory(fuse_req_t req, fuse_ino_t number, size_t size, off_t offset, fuse_file_info*) {
  const Request request(req);
  fuse_fid directory = request.FidOf(number);
  // One request handles at most 128 entries. The kernel asks again from the offset of the last
  // entry it got, until a reply is empty.
  std::array<read_dir_entry, 128> entries{};
  int count = 0;
  int code = 0;
  readdir_ll(request.fs(), &directory, /*showVols=*/false, /*needSlashVesk=*/false,
             /*showHidden=*/false, &count, &code, offset, /*needsChildAttrs=*/true,
             reinterpret_cast<char*>(entries.data()), sizeof(entries));
  if (code != 0) return request.ReplyCode(code);

  std::vector<char> reply(size);
  size_t used = 0;
  for (const read_dir_entry& entry : std::span(entries).first(count)) {
    // When an entry does not fit, fuse_add_direntry writes nothing and still returns the size
    // needed. With a size of 100 and 32 bytes an entry, three fit and `used` is 96; the fourth
    // needs 32 of the 4 left and ends the loop. The next request reads it again.
    const size_t needed = fuse_add_direntry(req, reply.data() + used, size - used, entry.filename,
                                            &entry.stbuf, static_cast<off_t>(entry.offset));
    if (needed > size - used) break;
    used += needed;
  }
  fuse_reply_buf(req, reply.data(), used);
}

// ---- Extended attributes ----

// A null `name` asks for the list of names.
void GetXAttr(fuse_req_t req, fuse_ino_t number, const char* name, size_t size) {
  const Request request(req);
  Node node = request.nodes().Get(number);
  if (node.describes) return request.ReplyCode(ENOTSUP);
  char* value = nullptr;
  int length = 0;
  const int code = getxattr_ll(request.fs(), &node.fid, name, &value, &length, size, !name);
  // Takes the buffer before the first return, so that each path below frees it.
  const MallocedText owner(value, std::free);
  if (code != 0) return request.ReplyCode(code);
  // A size of 0 asks how long the value is. This must precede the ERANGE test, which a size of 0
  // would fail for any value that is not empty.
  if (size == 0) return (void)fuse_reply_xattr(req, length);
  if (size < static_cast<size_t>(length)) return request.ReplyCode(ERANGE);
  fuse_reply_buf(req, value, length);
}

void ListXAttr(fuse_req_t req, fuse_ino_t number, size_t size) {
  GetXAttr(req, number, nullptr, size);
}

void SetXAttr(fuse_req_t req, fuse_ino_t number, const char* name, const char* value, size_t size,
              int /*flags*/) {
  const Request request(req);
  // The servers would store a POSIX access list and not obey it. Told so, tools set the mode.
  if (std::string_view(name).starts_with("system.posix_acl_")) return request.ReplyCode(ENOTSUP);
  fuse_fid fid = request.FidOf(number);
  request.ReplyCode(setxattr_ll(request.fs(), &fid, name, value, size));
}

void RemoveXAttr(fuse_req_t req, fuse_ino_t number, const char* name) {
  const Request request(req);
  fuse_fid fid = request.FidOf(number);
  request.ReplyCode(removexattr_ll(request.fs(), &fid, name));
}

}  // namespace

// Must run before fuse_session_new, which copies the table. The entries set here and those of
// AddFileOperations do not overlap, so the two may be called in either order.
void AddNameOperations(fuse_lowlevel_ops* operations) {
  operations->lookup = Lookup;
  operations->forget = Forget;
  operations->getattr = GetAttr;
  operations->setattr = SetAttr;
  operations->access = Access;
  operations->statfs = StatFs;
  operations->mknod = MakeNode;
  operations->mkdir = MakeDirectory;
  operations->symlink = MakeSymlink;
  operations->readlink = ReadLink;
  operations->link = Link;
  operations->rename = Rename;
  operations->unlink = Remove;
  operations->rmdir = Remove;
  operations->readdir = ReadDirectory;
  operations->getxattr = GetXAttr;
  operations->listxattr = ListXAttr;
  operations->setxattr = SetXAttr;
  operations->removexattr = RemoveXAttr;
}

}  // namespace vesk::fs::standin
