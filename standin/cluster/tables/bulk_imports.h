// What the table server keeps of bulk imports: the partitions that tests give tablets, the replies
// they script, and the requests that arrived.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "client/fid.h"

namespace vesk::fs::standin::tables {

struct BulkImports {
  // One scripted outcome of a segment in a reply; a split key goes with it when given.
  struct Outcome {
    int status = 0;
    std::optional<std::string> splitKey;
  };
  struct Script {
    uint16_t procedure = 0;  // ImportSegmentProc or ImportBucketProc.
    int count = 1;           // Requests still to strike.
    int whole = 0;           // The status of the whole reply.
    // For the segments in turn, the last one for all that follow; empty: as the import finds.
    std::vector<Outcome> outcomes;
    std::optional<int> results;          // Cuts the reply's list of segments to this many.
    std::optional<std::string> splitAt;  // The tablet is split here before the import is made.
    bool unread = false;                 // The outcomes are answered without reading the files.
  };
  // One segment or bucket as it arrived, and what became of it.
  struct Record {
    uint16_t procedure = 0;
    int request = 0;  // Counted from 1, over all imports.
    Fid tablet;
    Fid file;
    std::string startKey;
    std::string endKey;
    bool hasFirst = false;
    bool isFirst = false;
    int64_t numLogicalBlocks = 0;
    int status = 0;
    uint64_t rows = 0;  // That it brought into the tablet.
  };

  // The scripts of the next imports, the oldest first.
  std::vector<Script> scripts;
  // By tablet, the start keys of its partitions, as GetPartitionSplitsProc lists them.
  struct ByFid {
    bool operator()(const Fid& a, const Fid& b) const {
      return std::tie(a.cid, a.cinum, a.uniq) < std::tie(b.cid, b.cinum, b.uniq);
    }
  };
  std::map<Fid, std::vector<std::string>, ByFid> partitions;
  std::vector<Record> records;
  int requests = 0;
};

}  // namespace vesk::fs::standin::tables
