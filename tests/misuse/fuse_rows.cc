// The entry points of vesk_fuse.h. Each refuses a null pointer and a handle that cannot be used
// with EINVAL, as a code or as -1 with errno, as the call says.
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>

#include "rows.h"
#include "vesk_fuse.h"

namespace vesk::fs::test::misuse {
namespace {

// The library is initialised first, then the cluster connected, then the calling user registered
// on the connection. All of it runs once, at the first call, so calling Fs() also serves to
// initialise the library. Rows named "before fuseInit" must therefore avoid it, along with the
// helpers that call it, and need a process in which no other case has done so.
hdfsFS Fs() {
  static hdfsFS fs = [] {
    init_params_t params{.ra_sessions = 2};
    if (fuseInit(nullptr, &params) != 0) SetupFailed("fuseInit");
    hdfsFS made = nullptr;
    if (fuseConnectCluster("c1", &made) != 0) SetupFailed("fuseConnectCluster");
    if (fusePopulateUid(made, getuid(), getgid()) != 0) SetupFailed("fusePopulateUid");
    return made;
  }();
  return fs;
}

// A connection of the file calls that has been disconnected.
hdfsFS ClosedFs() {
  // Called for its effect alone: with the library initialised, the disconnect is the one thing
  // wrong with the handle returned.
  Fs();
  // A separate instance, because disconnecting a shared one could take a live connection from
  // other cases.
  hdfsFS fs = hdfsConnectNewInstance("default", 0);
  if (fs == nullptr) SetupFailed("hdfsConnectNewInstance");
  if (hdfsDisconnect(fs) != 0) SetupFailed("hdfsDisconnect");
  return fs;
}

// The fid of "/", looked up once. Callers get the address of the static itself, which fits the
// fuse_fid* parameters and stays valid, but a row that wrote through it would alter the root for
// later cases in the process.
fuse_fid* Root() {
  static fuse_fid root = [] {
    fuse_fid fid{};
    fuse_file_attr attr{};
    if (getattrpath_ll(Fs(), "/", &fid, &attr) != 0) SetupFailed("getattrpath_ll");
    return fid;
  }();
  return &root;
}

// One name within a directory, for the calls that take a directory's fid and a name; OwnPath puts
// a slash before it for the calls that take a path. For process 4321 they are m4321 and /m4321, so
// concurrent processes do not meet in the root directory.
const std::string& OwnName() {
  static const std::string name = "m" + std::to_string(getpid());
  return name;
}
const std::string& OwnPath() {
  static const std::string path = "/" + OwnName();
  return path;
}

// A regular file of this process, in the root directory.
fuse_fid* FileFid() {
  // Created once and opened as often as needed by OpenFile. create_ll wants a directory, so Root()
  // and through it Fs() run first. Nothing in that chain may call back here: a static that is
  // reached again during its own initialisation is undefined behaviour.
  static fuse_fid fid = [] {
    fuse_fid made{};
    fuse_file_attr attr{};
    if (create_ll(Fs(), Root(), OwnName().c_str(), 0, 0, S_IFREG | 0644, nullptr, nullptr, &made,
                  &attr) != 0) {
      SetupFailed("create_ll");
    }
    return made;
  }();
  return &fid;
}

// A new handle at each call, open for both reading and writing, so a refusal cannot be put down to
// the mode.
hdfsFile OpenFile() {
  hdfsFile file = open_ll(Fs(), FileFid(), O_RDWR, 0, nullptr, nullptr, 0);
  if (file == nullptr) SetupFailed("open_ll");
  return file;
}
// The handle shared by the rows that need a good file, or a live object of the wrong kind.
hdfsFile File() {
  static hdfsFile file = OpenFile();
  return file;
}
// Closes a handle of its own and leaves File() open. The pointer returned is stale and meant to be
// refused.
hdfsFile ClosedFile() {
  hdfsFile file = OpenFile();
  if (closefile_ll(Fs(), file, true) != 0) SetupFailed("closefile_ll");
  return file;
}
// Live objects behind the wrong pointer type: null checks let them through, so the call has to
// recognise what kind of handle it was given.
hdfsFS FileAsFs() { return reinterpret_cast<hdfsFS>(File()); }
hdfsFile FsAsFile() { return reinterpret_cast<hdfsFile>(Fs()); }

// An object from fuseGetFid that fuseUnlinkSecondary has already released, so that the address is
// stale. A new one is taken at each call, for which /misuse/data has to exist.
void* FreedFid() {
  Fs();
  void* fid = fuseGetFid(Fs(), "/misuse/data");
  if (fid == nullptr) SetupFailed("fuseGetFid");
  fuseUnlinkSecondary(Fs(), "/misuse/data", fid, 1);
  return fid;
}

// Shared by reads, writes and listings as a good address; the rows look at the outcome of a call,
// not at these bytes.
char buffer[4096];
// Takes the attributes from calls that need somewhere to put them; nothing here reads it.
fuse_file_attr attr;

// Puts a call's own cases after those of its shape. The unnamed namespace gives this file its own
// copy, as it does for Fs, File and the other helpers that the hdfs.h rows define under the same
// names.
std::vector<Case> operator+(std::vector<Case> a, std::vector<Case> b) {
  for (Case& c : b) a.push_back(std::move(c));
  return a;
}

// Builds a single case, with EINVAL expected unless another outcome is given. The outcome comes
// last here so that it can be left out, while a Case holds it between name and call. The call is a
// plain function pointer, so its lambda can capture nothing and has to make what it needs inside
// its body.
Case Also(std::string what, Answer (*call)(), Want want = kFuseEinval) {
  return {std::move(what), want, call};
}

// One want serves all three rows, so it has to hold for a null, a stale and a mistyped connection
// alike. Where they differ, as for fuseIsPartOfGroup, the cases are listed one by one.
std::vector<Case> WithFs(Answer (*call)(hdfsFS), Want want = kFuseEinval) {
  return {{"null fs", want, [=] { return call(nullptr); }},
          {"closed fs", want, [=] { return call(ClosedFs()); }},
          {"file as fs", want, [=] { return call(FileAsFs()); }}};
}

// A bad connection goes with a good fid, a bad fid with a good connection. As no row has both
// right, calls that create, rename or remove can be passed in without any entry being expected to
// change. FileFid() is evaluated for the connection rows too, so the library is initialised even
// where the connection is null.
std::vector<Case> WithFid(Answer (*call)(hdfsFS, fuse_fid*), Want want = kFuseEinval) {
  return {{"null fs", want, [=] { return call(nullptr, FileFid()); }},
          {"closed fs", want, [=] { return call(ClosedFs(), FileFid()); }},
          {"file as fs", want, [=] { return call(FileAsFs(), FileFid()); }},
          {"null fid", want, [=] { return call(Fs(), nullptr); }},
          {"zero fid", want.kind == Want::kCodeOrFails ? kError : want, [=] {
             // A readable fid with every field zero is a wrong value rather than a misused
             // pointer. So where want is of kind kCodeOrFails, this row expects kError instead;
             // any other want is kept. getNameContainerSize_ll passes the value 0, for example,
             // and has to answer 0 here as well.
             fuse_fid zero{};
             return call(Fs(), &zero);
           }}};
}

// The rows with a bad file use the good connection, those with a bad connection the good file.
// Handles are made when a row runs, so building the table opens nothing.
std::vector<Case> WithFile(Answer (*call)(hdfsFS, hdfsFile), Want want = kFuseEinval) {
  return {{"null fs", want, [=] { return call(nullptr, File()); }},
          {"null file", want, [=] { return call(Fs(), nullptr); }},
          {"closed file", want, [=] { return call(Fs(), ClosedFile()); }},
          {"fs as file", want, [=] { return call(Fs(), FsAsFile()); }},
          {"file as fs", want, [=] { return call(FileAsFs(), File()); }}};
}

// The path exists in the rows with a bad connection, which leaves the connection as the fault. An
// empty path is not tried here, in contrast to the rows for hdfs.h.
std::vector<Case> WithPath(Answer (*call)(hdfsFS, const char*), Want want = kFuseEinval) {
  return {{"null fs", want, [=] { return call(nullptr, "/misuse/data"); }},
          {"closed fs", want, [=] { return call(ClosedFs(), "/misuse/data"); }},
          {"file as fs", want, [=] { return call(FileAsFs(), "/misuse/data"); }},
          {"null path", want, [=] { return call(Fs(), nullptr); }}};
}

// For a call that answers 0 of a fid that nothing holds, as of one not open or not cached.
std::vector<Case> ZeroFidIsNoMisuse(std::vector<Case> cases) {
  for (Case& c : cases) {
    // The row is found by its text, so the name here and the one in WithFid must stay the same;
    // with a different spelling it would silently keep kError. The other rows keep the outcome
    // they came with.
    if (c.what == "zero fid") c.want = kSurvives;
  }
  return cases;
}

// A call on an object that fuseGetFid handed out.
std::vector<Case> WithObject(Answer (*call)(hdfsFS, void*)) {
  // Objects travel as void*, so a file can be passed for one without a cast and the compiler does
  // not object. Telling them apart is left to the call at run time.
  return {{"null fs", kFuseEinval,
           [=] {
             // The object comes from a good connection, so the null connection passed beside it is
             // the one fault.
             Fs();
             return call(nullptr, fuseGetFid(Fs(), "/misuse/data"));
           }},
          {"null object", kFuseEinval, [=] { return call(Fs(), nullptr); }},
          {"freed object", kFuseEinval, [=] { return call(Fs(), FreedFid()); }},
          {"file as object", kFuseEinval, [=] { return call(Fs(), File()); }}};
}

}  // namespace

// Rows go roughly from the calls on the library and its connections, through those on a fid and on
// an open file, to those on a path or an object of fuseGetFid. Building the table calls no entry
// point, since handles are made inside the closures; that is what lets a row observe the library
// before fuseInit. For a new call, pick the helper by the handle it takes and add with + a row for
// each further pointer, length or count.
Rows FuseRows() {
  return {
      {"fuseInit",
       {Also(
           "null parameters", [] { return ASK(fuseInit(nullptr, nullptr)); }, kFails)}},
      {"fuseConnectCluster",
       {Also("null name",
             [] {
               hdfsFS fs = nullptr;
               return ASK(fuseConnectCluster(nullptr, &fs));
             }),
        Also("null out",
             [] {
               // Initialises directly and not through Fs(), which would connect to c1 as well.
               // Without fuseInit, a failure could stem from the lack of initialisation instead of
               // the null out pointer.
               init_params_t params{.ra_sessions = 1};
               if (fuseInit(nullptr, &params) != 0) SetupFailed("fuseInit");
               return ASK(fuseConnectCluster("c1", nullptr));
             })}},
      {"fusePopulateUid",
       WithFs([](hdfsFS fs) { return ASK(fusePopulateUid(fs, getuid(), getgid())); })},
      {"fuseIsPartOfGroup",
       {Also(
            "null fs", [] { return ASK(fuseIsPartOfGroup(nullptr, 0, 0)); }, Want{Want::kValue, 0}),
        Also(
            "closed fs", [] { return ASK(fuseIsPartOfGroup(ClosedFs(), 0, 0)); }, kSurvives),
        Also(
            "file as fs", [] { return ASK(fuseIsPartOfGroup(FileAsFs(), 0, 0)); }, kSurvives)}},
      {"fuseMarkClient", WithFs([](hdfsFS fs) { return ASK(fuseMarkClient(fs, 1)); })},
      {"fuseGetDiskStatus",
       WithFs([](hdfsFS fs) { return ASK(fuseGetDiskStatus(fs, nullptr, nullptr)); })},
      {"fuseGetClusters",
       {Also(
            "before fuseInit",
            [] {
              // No helper may be used here: a call to Fs() would initialise the library, and EIO
              // is the answer expected for the very lack of that.
              char* list[4];
              int count = 0;
              return ASK(fuseGetClusters(list, 4, &count));
            },
            Want{Want::kFailsWith, EIO}),
        Also("null list",
             [] {
               // Needed for its effect: before fuseInit the call is expected to fail with EIO,
               // which would hide the EINVAL this row is after.
               Fs();
               int count = 0;
               return ASK(fuseGetClusters(nullptr, 4, &count));
             }),
        Also(
            "negative count",
            [] {
              Fs();
              // Holds four pointers while the count passed is INT_MIN. Whether the call refuses or
              // lists nothing is left open, but it must not write outside the array.
              char* list[4];
              int count = 0;
              return ASK(fuseGetClusters(list, INT_MIN, &count));
            },
            kSurvives),
        Also("null count",
             [] {
               Fs();
               char* list[4];
               return ASK(fuseGetClusters(list, 4, nullptr));
             })}},
      {"fuseLogging",
       {Also(
            "null format", [] { return ASK(fuseLogging(0, 0, 0, nullptr)); }, kSurvives),
        Also(
            "level out of range", [] { return ASK(fuseLogging(INT_MAX, 1, UINT_MAX, "x")); },
            kSurvives)}},
      {"fuseGetVeskAccessBits",
       {Also(
           "every bit", [] { return ASK(fuseGetVeskAccessBits(-1)); }, kSurvives)}},
      {"getVeskAccessBitsFromMask",
       {Also(
           "every bit", [] { return ASK(getVeskAccessBitsFromMask(-1, true)); }, kSurvives)}},
      {"canReadAhead",
       {Also(
           "before fuseInit", [] { return ASK(canReadAhead()); }, kSurvives)}},
      {"closeRASession",
       {Also(
           "none taken", [] { return ASK(closeRASession()); }, kSurvives)}},
      {"fuseReadAhead",
       {Also(
            "null fs", [] { return ASK(fuseReadAhead(nullptr, File(), 0, 1, 4096)); },
            kErrnoEinval),
        Also(
            "null file", [] { return ASK(fuseReadAhead(Fs(), nullptr, 0, 1, 4096)); },
            kErrnoEinval),
        Also(
            "closed file", [] { return ASK(fuseReadAhead(Fs(), ClosedFile(), 0, 1, 4096)); },
            kErrnoEinval),
        Also(
            "whole range in units of 0",
            [] { return ASK(fuseReadAhead(Fs(), File(), 0, UINT64_MAX, 0)); }, kSurvives)}},
      {"fuseGetFileSize",
       WithFile([](hdfsFS fs, hdfsFile f) { return ASK(fuseGetFileSize(fs, f)); })},
      {"fuseSetFileSize",
       WithFile([](hdfsFS fs, hdfsFile f) { return ASK(fuseSetFileSize(fs, f, 1)); }) +
           std::vector<Case>{
               Also("UINT64_MAX", [] { return ASK(fuseSetFileSize(Fs(), File(), UINT64_MAX)); })}},
      {"fuseSetPrimary",
       WithFile([](hdfsFS fs, hdfsFile f) { return ASK(fuseSetPrimary(fs, f, 1)); })},
      {"set_primary_ll",
       WithFile([](hdfsFS fs, hdfsFile f) { return ASK(set_primary_ll(fs, f, 1)); })},
      {"fuseIncrVersion",
       WithFile([](hdfsFS fs, hdfsFile f) { return ASK(fuseIncrVersion(fs, f, 0)); })},

      {"lookup_ll",
       WithFid([](hdfsFS fs, fuse_fid* f) {
         // A good place for the result, so that the fid or the connection is what gets refused;
         // the null out pointer has its own row.
         fuse_fid found{};
         return ASK(lookup_ll(fs, f, "x", &found, nullptr));
       }) +
           std::vector<Case>{
               Also("null name",
                    [] {
                      fuse_fid found{};
                      return ASK(lookup_ll(Fs(), Root(), nullptr, &found, nullptr));
                    }),
               Also("null out",
                    [] { return ASK(lookup_ll(Fs(), Root(), "misuse", nullptr, nullptr)); })}},
      {"getattr_ll",
       WithFid([](hdfsFS fs, fuse_fid* f) { return ASK(getattr_ll(fs, f, &attr)); }) +
           std::vector<Case>{
               Also("null out", [] { return ASK(getattr_ll(Fs(), FileFid(), nullptr)); })}},
      {"getattrcache_ll",
       WithFid([](hdfsFS fs, fuse_fid* f) { return ASK(getattrcache_ll(fs, f, &attr)); }) +
           std::vector<Case>{
               Also("null out", [] { return ASK(getattrcache_ll(Fs(), FileFid(), nullptr)); })}},
      {"getattr_by_name_ll", WithFid([](hdfsFS fs, fuse_fid* f) {
                               return ASK(getattr_by_name_ll(fs, f, "x", nullptr));
                             }) + std::vector<Case>{Also("null name",
                                                         [] {
                                                           return ASK(getattr_by_name_ll(
                                                               Fs(), Root(), nullptr, nullptr));
                                                         })}},
      {"getattrpath_ll",
       WithPath([](hdfsFS fs, const char* p) {
         // Both results have somewhere to go; the added row passes null for the two at once.
         fuse_fid fid{};
         return ASK(getattrpath_ll(fs, p, &fid, &attr));
       }) +
           std::vector<Case>{
               Also("null outs", [] { return ASK(getattrpath_ll(Fs(), "/", nullptr, nullptr)); })}},
      {"inode_filetype_ll",
       WithFid([](hdfsFS fs, fuse_fid* f) {
         int mode = 0;
         return ASK(inode_filetype_ll(fs, f, &mode));
       }) +
           std::vector<Case>{
               Also("null out", [] { return ASK(inode_filetype_ll(Fs(), FileFid(), nullptr)); })}},
      {"access_ll",
       WithFid([](hdfsFS fs, fuse_fid* f) { return ASK(access_ll(fs, f, R_OK, false)); })},
      {"getxattr_ll",
       WithFid([](hdfsFS fs, fuse_fid* f) {
         // value and length have good addresses here, and the name is a well-formed one. The added
         // rows then spoil the name alone, or the two outputs together.
         char* value = nullptr;
         int length = 0;
         return ASK(getxattr_ll(fs, f, "user.x", &value, &length, 16, false));
       }) + std::vector<Case>{Also("null name",
                                   [] {
                                     char* value = nullptr;
                                     int length = 0;
                                     return ASK(getxattr_ll(Fs(), FileFid(), nullptr, &value,
                                                            &length, 16, false));
                                   }),
                              Also("null outs",
                                   [] {
                                     return ASK(getxattr_ll(Fs(), FileFid(), "user.x", nullptr,
                                                            nullptr, 16, false));
                                   })}},
      {"setxattr_ll",
       WithFid([](hdfsFS fs, fuse_fid* f) { return ASK(setxattr_ll(fs, f, "user.x", "v", 1)); }) +
           std::vector<Case>{
               Also("null name", [] { return ASK(setxattr_ll(Fs(), FileFid(), nullptr, "v", 1)); }),
               Also("null value",
                    [] { return ASK(setxattr_ll(Fs(), FileFid(), "user.x", nullptr, 1)); }),
               Also(
                   "SIZE_MAX value",
                   [] { return ASK(setxattr_ll(Fs(), FileFid(), "user.x", "v", SIZE_MAX)); },
                   kError)}},
      {"removexattr_ll",
       WithFid([](hdfsFS fs, fuse_fid* f) { return ASK(removexattr_ll(fs, f, "user.x")); }) +
           std::vector<Case>{
               Also("null name", [] { return ASK(removexattr_ll(Fs(), FileFid(), nullptr)); })}},
      {"readlink_ll", WithFid([](hdfsFS fs, fuse_fid* f) { return ASK(readlink_ll(fs, f)); })},
      {"statfs_ll",
       ZeroFidIsNoMisuse(WithFid([](hdfsFS fs, fuse_fid* f) {
         // statfs_ll is one of the calls where a zero fid may still succeed, so ZeroFidIsNoMisuse
         // is wrapped around WithFid before the other row is added.
         uint64_t cap = 0, used = 0;
         return ASK(statfs_ll(fs, f, &cap, &used));
       })) +
           std::vector<Case>{Also(
               "null outs", [] { return ASK(statfs_ll(Fs(), FileFid(), nullptr, nullptr)); })}},
      {"get_diskstatus",
       WithFs([](hdfsFS fs) {
         // Null outputs have merely to be survived by this call, while statfs_ll, with the same
         // two outputs, is expected to refuse them.
         uint64_t cap = 0, used = 0;
         return ASK(get_diskstatus(fs, &cap, &used));
       }) +
           std::vector<Case>{Also(
               "null outs", [] { return ASK(get_diskstatus(Fs(), nullptr, nullptr)); },
               kSurvives)}},
      {"getNameContainerSize_ll",
       WithFid([](hdfsFS fs, fuse_fid* f) { return ASK(getNameContainerSize_ll(fs, f)); },
               Want{Want::kValue, 0})},
      {"getBlockInfo_ll",
       WithFid(
           [](hdfsFS fs, fuse_fid* f) { return ASK(getBlockInfo_ll(fs, f, 0, LONG_MAX, true)); },
           kFails)},
      {"dfs_getattr_ll",
       WithFid(
           [](hdfsFS fs, fuse_fid* f) { return ASK(dfs_getattr_ll(fs, f, fuse_fid{}, &attr)); }) +
           std::vector<Case>{Also(
               "null out", [] { return ASK(dfs_getattr_ll(Fs(), Root(), fuse_fid{}, nullptr)); })}},
      {"dfs_attr_get_size",
       {Also(
           "null attributes", [] { return ASK(dfs_attr_get_size(nullptr)); }, kFails)}},
      {"dfs_get_nr_char_in_number",
       {Also(
           "UINT64_MAX", [] { return ASK(dfs_get_nr_char_in_number(UINT64_MAX)); },
           Want{Want::kValue, 20})}},
      {"dfs_get_inum",
       {Also(
           "before fuseInit", [] { return ASK(dfs_get_inum()); }, kSurvives)}},

      {"create_ll", WithFid([](hdfsFS fs, fuse_fid* f) {
                      return ASK(create_ll(fs, f, "c", 0, 0, S_IFREG | 0644, nullptr, nullptr,
                                           nullptr, nullptr));
                    }) + std::vector<Case>{Also("null name",
                                                [] {
                                                  return ASK(create_ll(Fs(), Root(), nullptr, 0, 0,
                                                                       S_IFREG | 0644, nullptr,
                                                                       nullptr, nullptr, nullptr));
                                                })}},
      {"mkdir_ll", WithFid([](hdfsFS fs, fuse_fid* f) {
                     return ASK(mkdir_ll(fs, f, "d", 0, 0755, false, nullptr, nullptr));
                   }) + std::vector<Case>{Also("null name",
                                               [] {
                                                 return ASK(mkdir_ll(Fs(), Root(), nullptr, 0, 0755,
                                                                     false, nullptr, nullptr));
                                               })}},
      {"symlink_ll", WithFid([](hdfsFS fs, fuse_fid* f) {
                       return ASK(symlink_ll(fs, "/t", f, "l", 0, nullptr, nullptr));
                     }) + std::vector<Case>{Also("null target",
                                                 [] {
                                                   // The target comes before the directory in this
                                                   // call, so the null is the second argument here and
                                                   // Root() the third.
                                                   return ASK(symlink_ll(Fs(), nullptr, Root(), "l",
                                                                         0, nullptr, nullptr));
                                                 })}},
      {"link_ll",
       WithFid([](hdfsFS fs, fuse_fid* f) { return ASK(link_ll(fs, f, Root(), "h", nullptr)); }) +
           std::vector<Case>{
               Also("null directory",
                    [] { return ASK(link_ll(Fs(), FileFid(), nullptr, "h", nullptr)); }),
               Also("null name",
                    [] { return ASK(link_ll(Fs(), FileFid(), Root(), nullptr, nullptr)); })}},
      {"rename_ll",
       WithFid([](hdfsFS fs, fuse_fid* f) { return ASK(rename_ll(fs, f, "a", Root(), "b")); }) +
           std::vector<Case>{Also(
               "null name", [] { return ASK(rename_ll(Fs(), Root(), nullptr, Root(), "b")); })}},
      {"remove_ll",
       WithFid([](hdfsFS fs, fuse_fid* f) { return ASK(remove_ll(fs, f, "a", nullptr, false)); }) +
           std::vector<Case>{Also(
               "null name", [] { return ASK(remove_ll(Fs(), Root(), nullptr, nullptr, false)); })}},
      {"mark_delete",
       ZeroFidIsNoMisuse(WithFid([](hdfsFS fs, fuse_fid* f) {
         // Takes the answer of the call and goes unread; it is there because a null address is a
         // misuse of its own, as the added row checks.
         bool can = false;
         return ASK(mark_delete(fs, f, Root(), &can));
       })) +
           std::vector<Case>{Also(
               "null out", [] { return ASK(mark_delete(Fs(), FileFid(), Root(), nullptr)); })}},
      {"make_hidden",
       WithFid([](hdfsFS fs, fuse_fid* f) { return ASK(make_hidden(fs, f, "a")); }) +
           std::vector<Case>{
               Also("null name", [] { return ASK(make_hidden(Fs(), Root(), nullptr)); })}},
      {"unlink_ll", WithFid([](hdfsFS fs, fuse_fid* f) { return ASK(unlink_ll(fs, f, "a")); }) +
                        std::vector<Case>{Also(
                            "null name", [] { return ASK(unlink_ll(Fs(), Root(), nullptr)); })}},
      {"rmdir_ll", WithFid([](hdfsFS fs, fuse_fid* f) { return ASK(rmdir_ll(fs, f, "a")); }) +
                       std::vector<Case>{
                           Also("null name", [] { return ASK(rmdir_ll(Fs(), Root(), nullptr)); })}},
      {"setattr_ll", WithFid([](hdfsFS fs, fuse_fid* f) {
                       // SAModeBit says the mode is to be set, so the call has cause to read the
                       // structure. It is present here and null in the added row, where the call
                       // has to notice that before reading.
                       fuse_file_attr in{};
                       return ASK(setattr_ll(fs, f, SAModeBit, &in, 0, nullptr, false));
                     }) + std::vector<Case>{Also("null attributes",
                                                 [] {
                                                   return ASK(setattr_ll(Fs(), FileFid(), SAModeBit,
                                                                         nullptr, 0, nullptr,
                                                                         false));
                                                 })}},
      {"invalidate_inode", ZeroFidIsNoMisuse(WithFid([](hdfsFS fs, fuse_fid* f) {
         return ASK(invalidate_inode(fs, f, false));
       }))},
      {"rename_ll_secondary", ZeroFidIsNoMisuse(WithFid([](hdfsFS fs, fuse_fid* f) {
         return ASK(rename_ll_secondary(fs, f, Root()));
       }))},
      {"unlink_ll_secondary", ZeroFidIsNoMisuse(WithFid([](hdfsFS fs, fuse_fid* f) {
         // The fid under test goes last, with Root() before it, so WithFid varies the last
         // argument here and not the first fid.
         return ASK(unlink_ll_secondary(fs, Root(), f));
       }))},
      {"setattr_ll_secondary",
       ZeroFidIsNoMisuse(WithFid([](hdfsFS fs, fuse_fid* f) {
         // The keyword struct is required, because stat is also the name of a function, which
         // hides the type.
         struct stat st{};
         return ASK(setattr_ll_secondary(fs, f, SAModeBit, &st));
       })) +
           std::vector<Case>{Also(
               "null attributes",
               [] { return ASK(setattr_ll_secondary(Fs(), FileFid(), SAModeBit, nullptr)); })}},

      {"open_ll", WithFid([](hdfsFS fs, fuse_fid* f) {
         // Returns a handle and not a code, so a refusal shows as null with errno set.
         return ASK(open_ll(fs, f, O_RDONLY, 0, nullptr, nullptr, 0));
       })},
      {"read_ll",
       WithFile([](hdfsFS fs, hdfsFile f) {
         // Every output has its place and the range is an ordinary one, 4096 bytes from offset 0,
         // so the connection or the file is the one fault in these rows.
         iovec iov[4];
         void* pages[4];
         int count = 0, direct = 0;
         bool eof = false;
         return ASK(read_ll(fs, f, iov, &count, 0, 4096, &eof, pages, &direct, 0, 0));
       }) + std::vector<Case>{Also("null arrays",
                                   [] {
                                     int count = 0, direct = 0;
                                     bool eof = false;
                                     return ASK(read_ll(Fs(), File(), nullptr, &count, 0, 4096,
                                                        &eof, nullptr, &direct, 0, 0));
                                   }),
                              Also(
                                  "UINT32_MAX length",
                                  [] {
                                    // The arrays have four slots whatever length is asked for, and
                                    // 4294967295 bytes in pages of 4096 would take 1048576 of
                                    // them. The call may return less or refuse, but must stay
                                    // within the slots.
                                    iovec iov[4];
                                    void* pages[4];
                                    int count = 0, direct = 0;
                                    bool eof = false;
                                    return ASK(read_ll(Fs(), File(), iov, &count, 0, UINT32_MAX,
                                                       &eof, pages, &direct, 0, 0));
                                  },
                                  kSurvives)}},
      {"release_pages",
       {Also(
            "null file", [] { return ASK(release_pages(nullptr, buffer, 1, 0)); }, kSurvives),
        Also(
            "null pages", [] { return ASK(release_pages(File(), nullptr, 1, 0)); }, kSurvives),
        Also(
            "closed file",
            [] {
              void* pages[1] = {nullptr};
              return ASK(release_pages(ClosedFile(), pages, 1, 0));
            },
            kSurvives),
        Also(
            "pages never lent",
            [] {
              // An address that read_ll did not hand out. The call has to refuse it with EINVAL in
              // errno and not try to release static memory.
              void* pages[1] = {buffer};
              return ASK(release_pages(File(), pages, 1, 0));
            },
            kErrnoEinval),
        Also(
            "count beyond the list",
            [] {
              // The array has one entry and the count claims 2147483647. The first entry was not
              // lent, so a call that stops at it does not reach pages[1], which lies outside the
              // array.
              void* pages[1] = {buffer};
              return ASK(release_pages(File(), pages, INT_MAX, 0));
            },
            kErrnoEinval)}},
      {"writev_ll",
       WithFile([](hdfsFS fs, hdfsFile f) {
         // One vector of 4 bytes and a length of 4 agree, which leaves the connection or the file
         // as the fault.
         iovec iov{buffer, 4};
         return ASK(writev_ll(fs, f, &iov, 1, 0, 4));
       }) + std::vector<Case>{Also("null vector",
                                   [] { return ASK(writev_ll(Fs(), File(), nullptr, 1, 0, 4)); }),
                              Also("negative count",
                                   [] {
                                     iovec iov{buffer, 4};
                                     return ASK(writev_ll(Fs(), File(), &iov, INT_MIN, 0, 4));
                                   }),
                              Also("length beyond the vector",
                                   [] {
                                     // The vector covers 4 bytes and the length claims 4294967295.
                                     // Going by the length alone would mean reading far past
                                     // buffer, so the two have to be compared first.
                                     iovec iov{buffer, 4};
                                     return ASK(writev_ll(Fs(), File(), &iov, 1, 0, UINT32_MAX));
                                   })}},
      {"flush_ll", WithFile([](hdfsFS fs, hdfsFile f) { return ASK(flush_ll(fs, f)); })},
      {"flush_ino_ll",
       ZeroFidIsNoMisuse(WithFid([](hdfsFS fs, fuse_fid* f) { return ASK(flush_ino_ll(fs, f)); }))},
      {"flush_ll_secondary", ZeroFidIsNoMisuse(WithFid([](hdfsFS fs, fuse_fid* f) {
         return ASK(flush_ll_secondary(fs, f, 0));
       }))},
      {"closefile_ll",
       WithFile([](hdfsFS fs, hdfsFile f) { return ASK(closefile_ll(fs, f, true)); })},
      {"inode_has_pending_bufs",
       {Also(
            "null fs", [] { return ASK(inode_has_pending_bufs(nullptr, FileFid())); },
            Want{Want::kValue, 0}),
        Also(
            "closed fs", [] { return ASK(inode_has_pending_bufs(ClosedFs(), FileFid())); },
            Want{Want::kValue, 0}),
        Also(
            "null fid", [] { return ASK(inode_has_pending_bufs(Fs(), nullptr)); },
            Want{Want::kValue, 0})}},
      {"readdir_ll",
       WithFid([](hdfsFS fs, fuse_fid* f) {
         // readdir_ll reports through err and its return value is dropped, so the Answer is built
         // from err by hand and not by ASK. err starts at 0, so a call that left it untouched
         // would not count as a refusal.
         int err = 0;
         readdir_ll(fs, f, false, false, false, nullptr, &err, 0, false, buffer, sizeof buffer);
         return Answer{err};
       }) + std::vector<Case>{Also("null buffer",
                                   [] {
                                     int err = 0;
                                     readdir_ll(Fs(), Root(), false, false, false, nullptr, &err, 0,
                                                false, nullptr, 4096);
                                     return Answer{err};
                                   }),
                              Also("zero size",
                                   [] {
                                     // Here the buffer is good and the size 0, too little for any
                                     // entry, which has to end in EINVAL and not in an empty
                                     // listing.
                                     int err = 0;
                                     readdir_ll(Fs(), Root(), false, false, false, nullptr, &err, 0,
                                                false, buffer, 0);
                                     return Answer{err};
                                   })}},

      {"fuseOpenFile",
       WithPath([](hdfsFS fs, const char* p) { return ASK(fuseOpenFile(fs, p, O_RDONLY, 0, 0)); })},
      {"fuseCreateFile", WithPath([](hdfsFS fs, const char* p) {
         return ASK(fuseCreateFile(fs, p, O_RDWR, 022, 0644));
       })},
      {"fuseCloseFile", WithFile([](hdfsFS fs, hdfsFile f) { return ASK(fuseCloseFile(fs, f)); })},
      {"fuseRead",
       WithFile([](hdfsFS fs, hdfsFile f) { return ASK(fuseRead(fs, f, buffer, 4, 0, 0, 0)); }) +
           std::vector<Case>{
               Also("null buffer", [] { return ASK(fuseRead(Fs(), File(), nullptr, 4, 0, 0, 0)); }),
               Also("SIZE_MAX length",
                    [] { return ASK(fuseRead(Fs(), File(), buffer, SIZE_MAX, 0, 0, 0)); }),
               Also("negative offset",
                    [] { return ASK(fuseRead(Fs(), File(), buffer, 4, INT64_MIN, 0, 0)); })}},
      {"fuseWrite",
       WithFile([](hdfsFS fs, hdfsFile f) { return ASK(fuseWrite(fs, f, buffer, 4, 0)); }) +
           std::vector<Case>{
               Also("null buffer", [] { return ASK(fuseWrite(Fs(), File(), nullptr, 4, 0)); }),
               Also("SIZE_MAX length",
                    [] { return ASK(fuseWrite(Fs(), File(), buffer, SIZE_MAX, 0)); }),
               Also("negative offset",
                    [] { return ASK(fuseWrite(Fs(), File(), buffer, 4, INT64_MIN)); })}},
      {"fuseFlushBuffers",
       WithFile([](hdfsFS fs, hdfsFile f) { return ASK(fuseFlushBuffers(fs, f)); })},
      {"fuseGetAttr",
       WithPath([](hdfsFS fs, const char* p) { return ASK(fuseGetAttr(fs, p, &attr)); }) +
           std::vector<Case>{
               Also("null out", [] { return ASK(fuseGetAttr(Fs(), "/misuse", nullptr)); })}},
      {"fuseListDirectory",
       WithPath([](hdfsFS fs, const char* p) {
         // The cookie starts at 0 for a listing not yet begun. The size passed is 4096 / 3 = 1365,
         // so even three times as much, 4095 bytes, would fit in buffer.
         uint64_t cookie = 0;
         return ASK(fuseListDirectory(fs, p, nullptr, &cookie, buffer, sizeof buffer / 3));
       }) + std::vector<Case>{Also("null cookie",
                                   [] {
                                     return ASK(fuseListDirectory(Fs(), "/misuse", nullptr, nullptr,
                                                                  buffer, 1024));
                                   }),
                              Also("null buffer",
                                   [] {
                                     uint64_t cookie = 0;
                                     return ASK(fuseListDirectory(Fs(), "/misuse", nullptr, &cookie,
                                                                  nullptr, 1024));
                                   }),
                              Also("zero size",
                                   [] {
                                     uint64_t cookie = 0;
                                     return ASK(fuseListDirectory(Fs(), "/misuse", nullptr, &cookie,
                                                                  buffer, 0));
                                   })}},
      {"fuseCreateDirectory", WithPath([](hdfsFS fs, const char* p) {
         return ASK(fuseCreateDirectory(fs, p, 022, 0755));
       })},
      {"fuseCreateDevice", WithPath([](hdfsFS fs, const char* p) {
         // A FIFO has no device number, so the 0 at the end is right for it and the type is not
         // what gets refused.
         return ASK(fuseCreateDevice(fs, p, 022, S_IFIFO | 0644, 0));
       })},
      {"fuseCreateSymlink",
       WithPath([](hdfsFS fs, const char* p) { return ASK(fuseCreateSymlink(fs, "/t", p, 0)); }) +
           std::vector<Case>{
               Also("null target",
                    [] { return ASK(fuseCreateSymlink(Fs(), nullptr, OwnPath().c_str(), 0)); })}},
      {"fuseReadLink",
       WithPath([](hdfsFS fs, const char* p) { return ASK(fuseReadLink(fs, p, buffer, 16)); }) +
           std::vector<Case>{Also("null buffer",
                                  [] { return ASK(fuseReadLink(Fs(), "/misuse", nullptr, 16)); })}},
      {"fuseRename",
       WithPath([](hdfsFS fs, const char* p) { return ASK(fuseRename(fs, p, "/misuse/x")); }) +
           std::vector<Case>{Also("null new path",
                                  [] { return ASK(fuseRename(Fs(), "/misuse/data", nullptr)); })}},
      {"fuseChown",
       WithPath([](hdfsFS fs, const char* p) { return ASK(fuseChown(fs, p, 0, -1)); }) +
           std::vector<Case>{
               Also("neither", [] { return ASK(fuseChown(Fs(), "/misuse/data", -1, -1)); })}},
      {"fuseTruncate",
       WithPath([](hdfsFS fs, const char* p) { return ASK(fuseTruncate(fs, p, 0)); }) +
           std::vector<Case>{
               Also("negative size",
                    [] { return ASK(fuseTruncate(Fs(), "/misuse/data", INT64_MIN)); })}},
      {"fuseUtimens",
       WithPath([](hdfsFS fs, const char* p) { return ASK(fuseUtimens(fs, p, nullptr)); })},
      {"fuseGetFid", WithPath([](hdfsFS fs, const char* p) { return ASK(fuseGetFid(fs, p)); })},
      {"fuseTruncateSecondary", WithObject([](hdfsFS fs, void* o) {
         return ASK(fuseTruncateSecondary(fs, nullptr, o, 0, 0));
       })},
      {"fuseUnlinkSecondary", WithObject([](hdfsFS fs, void* o) {
         // In the freed object row, FreedFid has already made this same call once on the object,
         // with 1 as the last argument, so this is the second time it is handed in.
         return ASK(fuseUnlinkSecondary(fs, "/misuse/data", o, 0));
       })},
      {"fuseRenameSecondary", WithPath([](hdfsFS fs, const char* p) {
                                return ASK(fuseRenameSecondary(fs, p, "/misuse/x"));
                              }) + std::vector<Case>{Also("null destination",
                                                          [] {
                                                            return ASK(fuseRenameSecondary(
                                                                Fs(), "/misuse/data", nullptr));
                                                          })}},
  };
}

}  // namespace vesk::fs::test::misuse
