// The file calls of hdfs.h. Each refuses misuse with -1 (or null) and errno EINVAL.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "hdfs.h"
#include "rows.h"

namespace vesk::fs::test::misuse {
namespace {

// ---- The handles of a case, made at its first use. ----

hdfsFS Fs() {
  // One connection per process, shared by the cases that run in it; a static local is set up once,
  // even when first reached from several threads. With "default" and port 0, libhdfs takes the
  // file system from its configuration.
  static hdfsFS fs = hdfsConnect("default", 0);
  if (fs == nullptr) SetupFailed("hdfsConnect");
  return fs;
}

hdfsFS ClosedFs() {
  // A new instance on purpose: hdfsConnect may hand out a connection shared with Fs(), and
  // disconnecting that would ruin the handle other cases use. The value returned is stale and
  // serves as an argument to be refused.
  hdfsFS fs = hdfsConnectNewInstance("default", 0);
  if (fs == nullptr) SetupFailed("hdfsConnectNewInstance");
  if (hdfsDisconnect(fs) != 0) SetupFailed("hdfsDisconnect");
  return fs;
}

// The three zeros leave buffer size, replication and block size at their defaults. A failed open
// is reported as a setup failure with its path, so it is not mistaken for the outcome of the case.
hdfsFile Open(hdfsFS fs, const char* path, int flags) {
  hdfsFile file = hdfsOpenFile(fs, path, flags, 0, 0, 0);
  if (file == nullptr) SetupFailed(std::string("hdfsOpenFile ") + path);
  return file;
}

// The process id keeps concurrent test processes off each other's file. The string is static, so a
// c_str() taken from the returned reference stays valid.
const std::string& OwnPath() {
  static const std::string path = "/misuse/w" + std::to_string(getpid());
  return path;
}

hdfsFile File() {
  // Opened for writing alone, so it also supplies the misuse of reading from a write-only file.
  // Opens for writing go to this process's own path, while /misuse/data is opened for reading.
  static hdfsFile file = Open(Fs(), OwnPath().c_str(), O_WRONLY);
  return file;
}
// /misuse/data has to exist beforehand and hold 10 bytes: the rows that ask for INT_MAX bytes
// expect the value 10. The handle is shared, so hdfsRead would not start at 0 if an earlier case
// in the process had read from it.
hdfsFile ReadOnly() {
  static hdfsFile file = Open(Fs(), "/misuse/data", O_RDONLY);
  return file;
}
// Opens a file of its own at each call, so closing it leaves ReadOnly() usable.
hdfsFile ClosedFile() {
  hdfsFile file = Open(Fs(), "/misuse/data", O_RDONLY);
  if (hdfsCloseFile(Fs(), file) != 0) SetupFailed("hdfsCloseFile");
  return file;
}

// A file that stays open on a connection that has been disconnected.
struct Orphan {
  hdfsFS fs;
  hdfsFile file;
};
// The file is opened before the disconnect and is not closed. Both handles come back together,
// because the file has to be passed with the very connection it was opened on; with another one
// the case would test a mismatch instead.
Orphan FileOfClosedFs() {
  hdfsFS fs = hdfsConnectNewInstance("default", 0);
  if (fs == nullptr) SetupFailed("hdfsConnectNewInstance");
  hdfsFile file = Open(fs, "/misuse/data", O_RDONLY);
  if (hdfsDisconnect(fs) != 0) SetupFailed("hdfsDisconnect");
  return {fs, file};
}

// Handles of one kind posing as the other.
hdfsFS FileAsFs() { return reinterpret_cast<hdfsFS>(File()); }
// Such a handle is neither null nor stale: it points to a live object of the wrong kind, so a call
// can refuse it only by telling the kinds apart.
hdfsFile FsAsFile() { return reinterpret_cast<hdfsFile>(Fs()); }

// Scratch memory shared by the rows, which do not look at its content. Reads and writes with a
// proper length pass 4, well within the 64 bytes.
char buffer[64];

// A buffer of INT_MAX bytes that costs nothing until written.
void* HugeBuffer() {
  // INT_MAX is widened to size_t before the 1 is added, which would overflow an int; the result is
  // 2147483648 bytes, a whole number of pages. MAP_NORESERVE asks for no swap to be set aside, and
  // pages are filled in when touched, so storing 10 bytes at the start costs one page. The mapping
  // is kept until the process ends.
  void* b = mmap(nullptr, size_t{INT_MAX} + 1, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (b == MAP_FAILED) SetupFailed("mmap");
  return b;
}

// ---- Rows built from the shape of a call. ----

using FsCall = Answer (*)(hdfsFS);
using PathCall = Answer (*)(hdfsFS, const char*);
using FileCall = Answer (*)(hdfsFS, hdfsFile);

// The handles are made inside the closures, so building the rows connects to nothing and a setup
// failure surfaces in the case that needs the handle. FsCall is a plain function pointer, copied
// by [=], so the closures stay valid after this function returns.
std::vector<Case> WithFs(FsCall call) {
  return {{"null fs", kFailsEinval, [=] { return call(nullptr); }},
          {"closed fs", kFailsEinval, [=] { return call(ClosedFs()); }},
          {"file as fs", kFailsEinval, [=] { return call(FileAsFs()); }}};
}

// Each row has a single fault: a bad connection goes with a path that exists, a bad path with a
// working connection. No row has both right, so even hdfsDelete or hdfsRename is expected to
// change nothing through these rows.
std::vector<Case> WithPath(PathCall call) {
  return {{"null fs", kFailsEinval, [=] { return call(nullptr, "/misuse/data"); }},
          {"closed fs", kFailsEinval, [=] { return call(ClosedFs(), "/misuse/data"); }},
          {"file as fs", kFailsEinval, [=] { return call(FileAsFs(), "/misuse/data"); }},
          {"null path", kFailsEinval, [=] { return call(Fs(), nullptr); }},
          {"empty path", kFailsEinval, [=] { return call(Fs(), ""); }}};
}

// The rows with a bad file pass Fs() along and those with a bad connection pass ReadOnly(). The
// file of a closed fs is the exception and brings its own connection.
std::vector<Case> WithFile(FileCall call) {
  return {{"null fs", kFailsEinval, [=] { return call(nullptr, ReadOnly()); }},
          {"null file", kFailsEinval, [=] { return call(Fs(), nullptr); }},
          {"closed file", kFailsEinval, [=] { return call(Fs(), ClosedFile()); }},
          {"file of a closed fs", kFailsEinval,
           [=] {
             // Kept in a local so that both arguments come from one connection; calling
             // FileOfClosedFs() twice would pair handles of different ones.
             const Orphan orphan = FileOfClosedFs();
             return call(orphan.fs, orphan.file);
           }},
          {"fs as file", kFailsEinval, [=] { return call(Fs(), FsAsFile()); }},
          {"file as fs", kFailsEinval, [=] { return call(FileAsFs(), ReadOnly()); }}};
}

// Appends the special cases of a call to those built from its shape, keeping the order. Both lists
// arrive by value, so the rows can be moved rather than copied.
std::vector<Case> operator+(std::vector<Case> a, std::vector<Case> b) {
  for (Case& c : b) a.push_back(std::move(c));
  return a;
}

// Connections made with misused arguments are judged only by how they end.
std::vector<Case> Connecting(hdfsFS (*connect)(const char* host, const char* user),
                             bool asUser = false) {
  std::vector<Case> cases = {
      {"null host", kSurvives, [=] { return ASK(connect(nullptr, nullptr)); }}};
  // For the connects that take a user. The others drop the argument in their lambda and would
  // connect as usual, so a refusal could not be expected of them.
  if (asUser) {
    cases.push_back({"unknown user", kFailsEinval,
                     [=] { return ASK(connect("default", "no-such-user-of-misuse")); }});
  }
  return cases;
}

// A new builder per call, not a shared one: rows change or free it, and in libhdfs
// hdfsBuilderConnect frees the builder whether or not it connects.
hdfsBuilder* Builder() {
  hdfsBuilder* builder = hdfsNewBuilder();
  if (builder == nullptr) SetupFailed("hdfsNewBuilder");
  return builder;
}
// Gives the address of a builder that is gone, to be passed on and not read here.
hdfsBuilder* FreedBuilder() {
  hdfsBuilder* builder = Builder();
  hdfsFreeBuilder(builder);
  return builder;
}

// A builder call with a text: null builder, freed builder, a file posing as one, and a null text.
std::vector<Case> OnBuilder(Answer (*call)(hdfsBuilder*, const char*), Want want) {
  // want covers the three bad builders. The setters with no result to report a refusal by pass
  // kSurvives; hdfsBuilderConfSetStr and hdfsBuilderConnect return one and pass kFailsEinval. The
  // null text row goes to a good builder and keeps kSurvives whatever want is; for a call that
  // ignores the text, such as hdfsBuilderSetNameNodePort, it amounts to plain correct use.
  return {
      {"null builder", want, [=] { return call(nullptr, "x"); }},
      {"freed builder", want, [=] { return call(FreedBuilder(), "x"); }},
      {"file as builder", want, [=] { return call(reinterpret_cast<hdfsBuilder*>(File()), "x"); }},
      {"null text", kSurvives, [=] { return call(Builder(), nullptr); }}};
}

}  // namespace

// One entry per call: its name and its cases. A call whose arguments fit a shape starts from the
// helper for that shape and adds with + what is peculiar to it; the rest list their cases in full.
// The expected outcome follows what the call can report: a result with errno, errno alone for most
// freeing calls, or merely that the process survives. Lambdas given to the helpers must capture
// nothing, or they would not convert to function pointers.
Rows FileRows() {
  return {
      {"hdfsConnect",
       Connecting([](const char* host, const char*) { return hdfsConnect(host, 0); })},
      {"hdfsConnectAsUser",
       Connecting(
           [](const char* host, const char* user) { return hdfsConnectAsUser(host, 0, user); },
           true)},
      {"hdfsConnectNewInstance",
       Connecting([](const char* host, const char*) { return hdfsConnectNewInstance(host, 0); })},
      {"hdfsConnectAsUserNewInstance",
       Connecting([](const char* host,
                     const char* user) { return hdfsConnectAsUserNewInstance(host, 0, user); },
                  true)},
      {"hdfsDisconnect", WithFs([](hdfsFS fs) { return ASK(hdfsDisconnect(fs)); })},
      {"hdfsNewBuilder", {{"no arguments", kSurvives, [] { return ASK(hdfsNewBuilder()); }}}},
      {"hdfsBuilderSetNameNode",
       OnBuilder([](hdfsBuilder* b, const char* t) { return ASK(hdfsBuilderSetNameNode(b, t)); },
                 kSurvives)},
      {"hdfsBuilderSetNameNodePort",
       OnBuilder([](hdfsBuilder* b, const char*) { return ASK(hdfsBuilderSetNameNodePort(b, 1)); },
                 kSurvives)},
      {"hdfsBuilderSetForceNewInstance",
       OnBuilder([](hdfsBuilder* b, const char*) { return ASK(hdfsBuilderSetForceNewInstance(b)); },
                 kSurvives)},
      {"hdfsBuilderSetUserName",
       OnBuilder([](hdfsBuilder* b, const char* t) { return ASK(hdfsBuilderSetUserName(b, t)); },
                 kSurvives)},
      {"hdfsBuilderSetKerbTicketCachePath",
       OnBuilder([](hdfsBuilder* b,
                    const char* t) { return ASK(hdfsBuilderSetKerbTicketCachePath(b, t)); },
                 kSurvives)},
      {"hdfsBuilderConfSetStr",
       OnBuilder([](hdfsBuilder* b, const char* t) { return ASK(hdfsBuilderConfSetStr(b, t, t)); },
                 kFailsEinval)},
      {"hdfsBuilderConnect",
       OnBuilder([](hdfsBuilder* b, const char*) { return ASK(hdfsBuilderConnect(b)); },
                 kFailsEinval)},
      {"hdfsFreeBuilder",
       {{"null builder", kSurvives, [] { return ASK(hdfsFreeBuilder(nullptr)); }}}},
      {"hdfsSetRpcTimeout",
       {{"zero", kFailsEinval, [] { return ASK(hdfsSetRpcTimeout(0)); }},
        {"negative", kFailsEinval, [] { return ASK(hdfsSetRpcTimeout(INT_MIN)); }},
        {"INT_MAX", kFailsEinval, [] { return ASK(hdfsSetRpcTimeout(INT_MAX)); }}}},
      {"hdfsSetThreads",
       {{"zero", kFailsEinval, [] { return ASK(hdfsSetThreads(0)); }},
        {"negative", kFailsEinval, [] { return ASK(hdfsSetThreads(INT_MIN)); }},
        {"INT_MAX", kSurvives, [] { return ASK(hdfsSetThreads(INT_MAX)); }}}},
      {"hdfsSetWorkingDirectory", WithPath([](hdfsFS fs, const char* path) {
         return ASK(hdfsSetWorkingDirectory(fs, path));
       })},
      {"hdfsGetWorkingDirectory",
       WithFs([](hdfsFS fs) { return ASK(hdfsGetWorkingDirectory(fs, buffer, sizeof buffer)); }) +
           std::vector<Case>{{"null buffer", kFailsEinval,
                              [] { return ASK(hdfsGetWorkingDirectory(Fs(), nullptr, 100)); }},
                             {"zero size", kFails,
                              [] { return ASK(hdfsGetWorkingDirectory(Fs(), buffer, 0)); }}}},
      {"hdfsOpenFile",
       WithPath([](hdfsFS fs, const char* path) {
         // O_RDONLY keeps these rows from creating or truncating a file. The block size rows below
         // open for writing instead, where a block size matters, and use this process's own path.
         return ASK(hdfsOpenFile(fs, path, O_RDONLY, 0, 0, 0));
       }) +
           std::vector<Case>{
               {"negative block size", kFailsEinval,
                [] { return ASK(hdfsOpenFile(Fs(), OwnPath().c_str(), O_WRONLY, 0, 0, INT_MIN)); }},
               {"INT_MAX block size", kFailsEinval,
                [] {
                  // 2147483647 is positive and yet expected to be refused, so a check for negative
                  // sizes is not enough.
                  return ASK(hdfsOpenFile(Fs(), OwnPath().c_str(), O_WRONLY, 0, 0, INT_MAX));
                }}}},
      {"hdfsOpenFile2", WithPath([](hdfsFS fs, const char* path) {
         return ASK(hdfsOpenFile2(fs, path, O_RDONLY, 0, 0, 0, nullptr));
       })},
      {"hdfsCloseFile", WithFile([](hdfsFS fs, hdfsFile f) { return ASK(hdfsCloseFile(fs, f)); })},
      {"hdfsRead", WithFile([](hdfsFS fs, hdfsFile f) { return ASK(hdfsRead(fs, f, buffer, 4)); }) +
                       std::vector<Case>{
                           {"null buffer", kFailsEinval,
                            [] { return ASK(hdfsRead(Fs(), ReadOnly(), nullptr, 4)); }},
                           {"negative length", kFailsEinval,
                            [] { return ASK(hdfsRead(Fs(), ReadOnly(), buffer, INT_MIN)); }},
                           {"INT_MAX into as much", Want{Want::kValue, 10},
                            [] { return ASK(hdfsRead(Fs(), ReadOnly(), HugeBuffer(), INT_MAX)); }},
                           {"write-only file", kFailsEinval,
                            [] { return ASK(hdfsRead(Fs(), File(), buffer, 4)); }}}},
      {"hdfsPread",
       WithFile([](hdfsFS fs, hdfsFile f) { return ASK(hdfsPread(fs, f, 0, buffer, 4)); }) +
           std::vector<Case>{
               {"null buffer", kFailsEinval,
                [] { return ASK(hdfsPread(Fs(), ReadOnly(), 0, nullptr, 4)); }},
               {"negative length", kFailsEinval,
                [] { return ASK(hdfsPread(Fs(), ReadOnly(), 0, buffer, -1)); }},
               {"negative position", kFailsEinval,
                [] { return ASK(hdfsPread(Fs(), ReadOnly(), INT64_MIN, buffer, 4)); }},
               {"INT_MAX into as much", Want{Want::kValue, 10},
                [] { return ASK(hdfsPread(Fs(), ReadOnly(), 0, HugeBuffer(), INT_MAX)); }}}},
      {"hdfsWrite",
       WithFile([](hdfsFS fs, hdfsFile f) { return ASK(hdfsWrite(fs, f, buffer, 4)); }) +
           std::vector<Case>{{"null buffer", kFailsEinval,
                              [] { return ASK(hdfsWrite(Fs(), File(), nullptr, 4)); }},
                             {"negative length", kFailsEinval,
                              [] { return ASK(hdfsWrite(Fs(), File(), buffer, INT_MIN)); }},
                             {"read-only file", kFailsEinval,
                              [] { return ASK(hdfsWrite(Fs(), ReadOnly(), buffer, 4)); }}}},
      {"hdfsPwrite",
       WithFile([](hdfsFS fs, hdfsFile f) { return ASK(hdfsPwrite(fs, f, 0, buffer, 4)); }) +
           std::vector<Case>{{"null buffer", kFailsEinval,
                              [] { return ASK(hdfsPwrite(Fs(), File(), 0, nullptr, 4)); }},
                             {"negative length", kFailsEinval,
                              [] { return ASK(hdfsPwrite(Fs(), File(), 0, buffer, -1)); }},
                             {"negative position", kFailsEinval,
                              [] { return ASK(hdfsPwrite(Fs(), File(), INT64_MIN, buffer, 4)); }},
                             {"read-only file", kFailsEinval,
                              [] { return ASK(hdfsPwrite(Fs(), ReadOnly(), 0, buffer, 4)); }}}},
      {"hdfsFlush", WithFile([](hdfsFS fs, hdfsFile f) { return ASK(hdfsFlush(fs, f)); })},
      {"hdfsSeek",
       WithFile([](hdfsFS fs, hdfsFile f) { return ASK(hdfsSeek(fs, f, 0)); }) +
           std::vector<Case>{{"negative position", kFailsEinval,
                              [] { return ASK(hdfsSeek(Fs(), ReadOnly(), INT64_MIN)); }}}},
      {"hdfsTell", WithFile([](hdfsFS fs, hdfsFile f) { return ASK(hdfsTell(fs, f)); })},
      {"hdfsAvailable", WithFile([](hdfsFS fs, hdfsFile f) { return ASK(hdfsAvailable(fs, f)); })},
      {"hdfsFileGetReadStatistics",
       {{"null file", kFailsEinval,
         [] {
           // This call takes a file without a connection, so WithFile does not fit and the file
           // faults are written out. The out pointer is good in these rows, which leaves the file
           // as the one fault.
           hdfsReadStatistics* stats = nullptr;
           return ASK(hdfsFileGetReadStatistics(nullptr, &stats));
         }},
        {"closed file", kFailsEinval,
         [] {
           hdfsReadStatistics* stats = nullptr;
           return ASK(hdfsFileGetReadStatistics(ClosedFile(), &stats));
         }},
        {"fs as file", kFailsEinval,
         [] {
           hdfsReadStatistics* stats = nullptr;
           return ASK(hdfsFileGetReadStatistics(FsAsFile(), &stats));
         }},
        {"null out", kFailsEinval,
         [] { return ASK(hdfsFileGetReadStatistics(ReadOnly(), nullptr)); }}}},
      {"hdfsReadStatisticsGetRemoteBytesRead",
       {{"null record", kFails,
         [] { return ASK(hdfsReadStatisticsGetRemoteBytesRead(nullptr)); }}}},
      {"hdfsFileFreeReadStatistics",
       {{"null record", kSurvives, [] { return ASK(hdfsFileFreeReadStatistics(nullptr)); }},
        {"freed twice", kErrnoEinval,
         [] {
           // Freeing twice needs a real record, so one is fetched first. The first free runs
           // outside ASK and is not judged; the second returns nothing, which leaves errno as the
           // place to find EINVAL.
           hdfsReadStatistics* stats = nullptr;
           if (hdfsFileGetReadStatistics(ReadOnly(), &stats) != 0) {
             SetupFailed("hdfsFileGetReadStatistics");
           }
           hdfsFileFreeReadStatistics(stats);
           return ASK(hdfsFileFreeReadStatistics(stats));
         }}}},
      {"hdfsExists", WithPath([](hdfsFS fs, const char* p) { return ASK(hdfsExists(fs, p)); })},
      {"hdfsExists2", WithPath([](hdfsFS fs, const char* p) { return ASK(hdfsExists2(fs, p)); })},
      {"hdfsCreateDirectory",
       WithPath([](hdfsFS fs, const char* p) { return ASK(hdfsCreateDirectory(fs, p)); })},
      {"hdfsCreateDirectory2", WithPath([](hdfsFS fs, const char* p) {
         return ASK(hdfsCreateDirectory2(fs, p, nullptr));
       })},
      {"hdfsListDirectory",
       WithPath([](hdfsFS fs, const char* p) {
         // count has to be a good address here, because a null one is a misuse of its own, tried
         // in the added row.
         int count = 0;
         return ASK(hdfsListDirectory(fs, p, &count));
       }) + std::vector<Case>{{"null count", kFailsEinval,
                               [] { return ASK(hdfsListDirectory(Fs(), "/misuse", nullptr)); }}}},
      {"hdfsGetPathInfo",
       WithPath([](hdfsFS fs, const char* p) { return ASK(hdfsGetPathInfo(fs, p)); })},
      {"hdfsFreeFileInfo",
       {{"null records", kErrnoEinval, [] { return ASK(hdfsFreeFileInfo(nullptr, 1)); }},
        {"negative count", kErrnoEinval,
         [] {
           hdfsFileInfo* info = hdfsGetPathInfo(Fs(), "/misuse/data");
           if (info == nullptr) SetupFailed("hdfsGetPathInfo");
           return ASK(hdfsFreeFileInfo(info, INT_MIN));
         }},
        {"count beyond the list", kSurvives,
         [] {
           // hdfsGetPathInfo returns one record while the count claims 2147483647. The call may
           // refuse or free the one record, but must not walk on past it.
           hdfsFileInfo* info = hdfsGetPathInfo(Fs(), "/misuse/data");
           if (info == nullptr) SetupFailed("hdfsGetPathInfo");
           return ASK(hdfsFreeFileInfo(info, INT_MAX));
         }},
        {"freed twice", kErrnoEinval,
         [] {
           hdfsFileInfo* info = hdfsGetPathInfo(Fs(), "/misuse/data");
           if (info == nullptr) SetupFailed("hdfsGetPathInfo");
           // The count of 1 matches the single record, so this free is correct and the next one is
           // the misuse.
           hdfsFreeFileInfo(info, 1);
           return ASK(hdfsFreeFileInfo(info, 1));
         }}}},
      {"hdfsRename",
       WithPath([](hdfsFS fs, const char* p) { return ASK(hdfsRename(fs, p, "/misuse/x")); }) +
           std::vector<Case>{{"null new path", kFailsEinval,
                              [] { return ASK(hdfsRename(Fs(), "/misuse/data", nullptr)); }}}},
      {"hdfsDelete", WithPath([](hdfsFS fs, const char* p) { return ASK(hdfsDelete(fs, p, 0)); })},
      {"hdfsCopy",
       {{"null fs", kFails, [] { return ASK(hdfsCopy(nullptr, "/a", nullptr, "/b")); }},
        {"null paths", kFails, [] { return ASK(hdfsCopy(Fs(), nullptr, Fs(), nullptr)); }}}},
      {"hdfsMove",
       {{"null fs", kFails, [] { return ASK(hdfsMove(nullptr, "/a", nullptr, "/b")); }},
        {"null paths", kFails, [] { return ASK(hdfsMove(Fs(), nullptr, Fs(), nullptr)); }}}},
      {"hdfsChown",
       WithPath([](hdfsFS fs, const char* p) { return ASK(hdfsChown(fs, p, "root", nullptr)); }) +
           std::vector<Case>{
               {"neither name", kFailsEinval,
                [] { return ASK(hdfsChown(Fs(), "/misuse/data", nullptr, nullptr)); }}}},
      {"hdfsChmod", WithPath([](hdfsFS fs, const char* p) { return ASK(hdfsChmod(fs, p, 0644)); })},
      {"hdfsUtime",
       WithPath([](hdfsFS fs, const char* p) { return ASK(hdfsUtime(fs, p, 1, 1)); }) +
           std::vector<Case>{
               {"both zero", kFailsEinval,
                [] { return ASK(hdfsUtime(Fs(), "/misuse/data", 0, 0)); }},
               {"before 1970", kFailsEinval,
                [] { return ASK(hdfsUtime(Fs(), "/misuse/data", INT64_MIN, INT64_MIN)); }},
               {"after 2106", kFailsEinval,
                [] { return ASK(hdfsUtime(Fs(), "/misuse/data", INT64_MAX, INT64_MAX)); }}}},
      {"hdfsSetReplication",
       {{"null fs", kFails, [] { return ASK(hdfsSetReplication(nullptr, "/misuse/data", 1)); }},
        {"null path", kFails, [] { return ASK(hdfsSetReplication(Fs(), nullptr, 1)); }}}},
      {"hdfsGetHosts",
       WithPath([](hdfsFS fs, const char* p) { return ASK(hdfsGetHosts(fs, p, 0, 1)); }) +
           std::vector<Case>{
               {"negative start", kFailsEinval,
                [] { return ASK(hdfsGetHosts(Fs(), "/misuse/data", INT64_MIN, 1)); }},
               {"negative length", kFailsEinval,
                [] { return ASK(hdfsGetHosts(Fs(), "/misuse/data", 0, INT64_MIN)); }},
               {"INT64_MAX length", kSurvives,
                [] { return ASK(hdfsGetHosts(Fs(), "/misuse/data", 0, INT64_MAX)); }}}},
      {"hdfsFreeHosts",
       {{"null lists", kErrnoEinval, [] { return ASK(hdfsFreeHosts(nullptr)); }},
        {"freed twice", kErrnoEinval,
         [] {
           // Start 0 and length 1 ask for the hosts of the block with the first byte, enough to
           // get a list to free.
           char*** hosts = hdfsGetHosts(Fs(), "/misuse/data", 0, 1);
           if (hosts == nullptr) SetupFailed("hdfsGetHosts");
           hdfsFreeHosts(hosts);
           return ASK(hdfsFreeHosts(hosts));
         }}}},
      {"hdfsGetDefaultBlockSize",
       WithFs([](hdfsFS fs) { return ASK(hdfsGetDefaultBlockSize(fs)); })},
      {"hdfsGetDefaultBlockSizeAtPath", WithPath([](hdfsFS fs, const char* p) {
         return ASK(hdfsGetDefaultBlockSizeAtPath(fs, p));
       })},
      {"hdfsGetCapacity", WithFs([](hdfsFS fs) { return ASK(hdfsGetCapacity(fs)); })},
      {"hdfsGetUsed", WithFs([](hdfsFS fs) { return ASK(hdfsGetUsed(fs)); })},
      {"hdfsGetNameContainerSizeBytes", WithPath([](hdfsFS fs, const char* p) {
         return ASK(hdfsGetNameContainerSizeBytes(fs, p));
       })},
      {"hdfsChown2",
       WithPath([](hdfsFS fs, const char* p) { return ASK(hdfsChown2(fs, p, 0, -1)); })},
      {"hdfsUtimeMillis",
       WithPath([](hdfsFS fs, const char* p) { return ASK(hdfsUtimeMillis(fs, p, 1, 1)); }) +
           std::vector<Case>{
               {"before 1970", kFailsEinval,
                [] { return ASK(hdfsUtimeMillis(Fs(), "/misuse/data", INT64_MIN, INT64_MIN)); }}}},
      {"hdfsCreateHardlink", WithPath([](hdfsFS fs, const char* p) {
                               // The varied path is the existing file and the link name is fixed,
                               // so a null link name needs the separate row below.
                               return ASK(hdfsCreateHardlink(fs, p, "/misuse/link"));
                             }) + std::vector<Case>{{"null new path", kFailsEinval,
                                                     [] {
                                                       return ASK(hdfsCreateHardlink(
                                                           Fs(), "/misuse/data", nullptr));
                                                     }}}},
  };
}

}  // namespace vesk::fs::test::misuse
