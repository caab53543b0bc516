// One thread's random calls of the C interface, each checked against the thread's model.
//
// The mount is hard, so no fault excuses an error or a wrong result, but for these:
// - An update whose reply was lost is sent again and finds its own work done. Deleting and renaming
//   then give ENOENT and linking EEXIST, the change has been made, and only a recursive delete may
//   have stopped half-way.
// - A read gives EIO when two of its replies are damaged.
// - A damaged write makes the file's writes, flushes and closes give EBADE until its last close,
//   and so do the reads that find nothing where the write was to extend the file.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cluster_fixture/cluster.h"
#include "hdfs.h"
#include "soak/dice.h"
#include "soak/journal.h"
#include "soak/model.h"
#include "soak/saboteur.h"

namespace vesk::fs::soak {

inline constexpr int kWorkers = 4;

// All workers write to this file at once. It is cut into records, which belong to them in turn.
inline constexpr char kSharedFile[] = "/shared";

// What all workers have in common.
struct Stage {
  hdfsFS fs;
  const test::Cluster& cluster;
  Saboteur& saboteur;
  uint64_t seed;
};

// Used by one thread at a time.
class Worker {
 public:
  struct Totals {
    uint64_t steps = 0;
    uint64_t bytesWritten = 0;
    uint64_t bytesRead = 0;
    uint64_t bytesReadLocally = 0;
    uint64_t excusedErrors = 0;
  };

  // Works below `root`, an empty directory, and in `kSharedFile`.
  Worker(const Stage& stage, int index, const std::string& root);

  // Ends with every file closed, and with the servers' state compared with the model.
  void RunRound(Weather weather, int steps);
  // Deletes all below the root, and forgets the shared file.
  void Clear();

  const Totals& totals() const { return totals_; }

 private:
  struct Stream {
    bool reads() const { return (flags & O_ACCMODE) != O_WRONLY; }
    bool writes() const { return (flags & O_ACCMODE) != O_RDONLY; }

    int id;
    hdfsFile file;
    int flags;
    NodePtr node;
    size_t position;
    uint64_t damagedReadsBefore;
  };

  // ---- worker.cc ----
  void Step();
  void CompareWithServers();
  void Expect(int err, int expected) const;
  // The same for an update that gives `whenRepeated` if it is carried out twice. One that was sent
  // again and ends ETIMEDOUT, its outcome not known to the library, has to have left the servers
  // as the model says: refused where the model refuses it, and done where the model has it done.
  void ExpectUpdate(const std::function<int()>& call, int expected, int whenRepeated);
  void ExpectBytes(const char* source, size_t offset, std::string_view seen,
                   std::string_view expected) const;
  std::string SomeBytes(size_t length);

  // ---- name_steps.cc ----
  void MakeDirectory();
  void Delete();
  void Rename();
  void Link();
  void ChangeMode();
  void Stat();
  void List();
  void DeleteTree(const std::string& path);
  void CheckInfo(const hdfsFileInfo& info, const std::string& path, bool seesBufferedWrites) const;
  std::string SomePath(bool directory);

  // ---- stream_steps.cc ----
  void Open();
  void Read();
  void Write();
  void Seek();
  void Flush();
  void Close();
  Stream* SomeStream(bool (Stream::*able)() const = nullptr);
  size_t SomeOffset(const Stream& stream);
  size_t SomeLength();
  void SeekTo(Stream& stream, size_t position);
  // Nothing when the read has failed and is excused, which may have closed the stream.
  std::optional<std::string> ReadFrom(const Stream& stream, std::optional<size_t> offset,
                                      size_t length);
  int CloseFile(const Stream& stream);
  // By value: callers pass an element of `streams_`, which the close removes.
  void CloseStream(Stream stream);
  void CloseStreamsBelow(const std::string& path);
  bool IsOpen(const NodePtr& node) const;
  static bool TellsOfALostWrite(int err);
  bool MayHaveLostWrites(const Node& node) const;
  void Settle(const NodePtr& node, int err);
  void RecoverFromLostWrite(const NodePtr& node, int err);
  std::string StoredBytes(const NodePtr& node) const;

  // ---- shared_steps.cc ----
  void UseSharedFile();
  void OpenSharedFile();
  void WriteRecord();
  void ReadRecord();
  void CheckSharedSize();
  void CloseSharedFile();

  const Stage& stage_;
  const hdfsFS fs_;
  const int index_;
  Dice dice_;
  Journal journal_;
  Totals totals_;
  Weather weather_ = Weather::kOrdinary;

  Tree tree_;
  std::list<Stream> streams_;
  int nextStreamId_ = 0;

  std::optional<Stream> shared_;
  std::map<size_t, std::string> records_;  // The worker's own in the shared file, by offset.
};

// 0, or the errno of a call that has returned -1 or null.
inline int ErrorOf(int result) { return result < 0 ? errno : 0; }
inline int ErrorOf(const void* result) { return result == nullptr ? errno : 0; }

}  // namespace vesk::fs::soak
